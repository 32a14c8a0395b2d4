/* netclient.h compiled as C: its records and their size checks hold for a
 * C caller too. */
#include <netclient.h>

int netclient_c_face_motion_cells(void) { return (int)sizeof(OnvifMotionConfig); }
