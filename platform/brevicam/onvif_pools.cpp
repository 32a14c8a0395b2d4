/*
 * Satisfies the pool calls without any state, so counts are ignored and repeated or unpaired calls
 * change nothing.
 */
#include "onvif_pools.h"

int sys_buf_init(int) { return 1; }
int http_msg_buf_fl_init(int) { return 1; }
int rtsp_parse_buf_init(int) { return 1; }
int rtsp_msg_buf_fl_init(int) { return 1; }
void sys_buf_deinit() {}
void http_msg_buf_fl_deinit() {}
void rtsp_parse_buf_deinit() {}
void rtsp_msg_buf_fl_deinit() {}
