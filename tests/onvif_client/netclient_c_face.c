/* netclient.h compiled as C: its records and their size checks hold for a
 * C caller too. */
#include <netclient.h>

int netclient_c_face_motion_cells(void) { return (int)sizeof(OnvifMotionConfig); }
/* --- encoder configuration */
int netclient_c_face_encoder_options(void) { return (int)sizeof(OnvifEncoderOptions); }
int netclient_c_face_codec_capability(void) { return (int)sizeof(stream_codec_capability_t); }
/* --- end of encoder configuration */
