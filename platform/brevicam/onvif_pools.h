// The buffer-pool calls of the ONVIF library. This library allocates what
// each request needs on its own, so the calls only keep the call order of
// their callers (init at start, deinit at the end) and always succeed.
#pragma once

int sys_buf_init(int count);
int http_msg_buf_fl_init(int count);
int rtsp_parse_buf_init(int count);
int rtsp_msg_buf_fl_init(int count);
void sys_buf_deinit();
void http_msg_buf_fl_deinit();
void rtsp_parse_buf_deinit();
void rtsp_msg_buf_fl_deinit();
