/*
 * Sends a request over the login's command transfer, copies the reply into a string and turns an
 * HTTP head into a result code.
 */
#include "transfer.h"

#include <omnivane.h>

#include <cstdio>

namespace device_settings {

int TransferRequest(int login, const std::string& request, std::string* body)
{
    char* reply = nullptr;
    int length = 0;
    const int rc = DRSA_TransferCGICommand(login, request.data(), int(request.size()), &reply, &length);
    // Copied before the library's buffer is released, which happens on a failed transfer too.
    std::string answer(reply ? reply : "", reply && length > 0 ? size_t(length) : 0);
    if (reply)
        DRSA_ReleaseTransferCGIBuffer(login, reply);
    if (rc != DRSA_OK)
        return rc;
    if (answer.rfind("HTTP/1.", 0) != 0) {
        *body = std::move(answer);
        return DRSA_OK;
    }
    int status = 0;
    const size_t head_end = answer.find("\r\n\r\n");
    // The version digit is matched but not stored, so sscanf counts just the status and must
    // return 1.
    if (head_end == std::string::npos || std::sscanf(answer.c_str(), "HTTP/1.%*1[01] %3d", &status) != 1)
        return DRSA_ERR_CGI_BAD_REPLY;
    switch (status) {
    case 200: break;
    case 400: return DRSA_ERR_BAD_ARGUMENT;  // the device refuses the request
    case 401: return DRSA_ERR_CGI_UNAUTHORISED;
    case 404: return DRSA_ERR_CGI_NOT_FOUND;
    default: return DRSA_ERR_CGI_BAD_REPLY;
    }
    body->assign(answer, head_end + 4, std::string::npos);
    return DRSA_OK;
}

}  // namespace device_settings
