// The two placeholder exports the library has always carried beside the
// netclient_ family; callers that probe for the library look them up.
#include <netclient.h>

extern "C" {

NETCLIENT_API int nparlix_onvif_client = 0;

NETCLIENT_API int fnparlix_onvif_client(void) { return 42; }

}  // extern "C"
