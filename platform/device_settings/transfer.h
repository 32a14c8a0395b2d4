// One HTTP exchange with the device over a login's command transfer
// (DRSA_TransferCGICommand), shared by the settings commands and the album.
#pragma once

#include <string>

namespace device_settings {

// Sends request; the reply's body in *body. A reply in HTTP form (as KXP2P
// logins give it) is judged by its status: 200 is 0, 400 10001, 401 10221,
// 404 10240, any other or a reply without a head 10222. A bare reply (K2V)
// is the body. Otherwise the device access library's result.
int TransferRequest(int login, const std::string& request, std::string* body);

}  // namespace device_settings
