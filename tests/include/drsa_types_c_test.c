/* The device access library's records and exports must compile as C. */
#include <omnivane.h>

int drsa_types_c_login_size(void) { return (int)sizeof(DeviceLoginInfo); }
