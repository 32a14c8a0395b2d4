// Command transfer: a device command in HTTP form over the control
// connection, answered by the device as its web port would.
#include "internal.h"
#include "library.h"
#include "session.h"

#include <cstdlib>
#include <cstring>

namespace tarnlink {

int TransparentData(int login, const void* request, int length, void** reply, int* reply_length)
{
    if (!request || !reply || !reply_length || length <= 0 || uint32_t(length) > wire::kMaxCgiRequest)
        return TARNLINK_ERR_BAD_ARG;
    *reply = nullptr;
    *reply_length = 0;
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    std::vector<uint8_t> payload;
    int rc = session->Request(wire::kCgiTransfer,
                              std::span(static_cast<const uint8_t*>(request), size_t(length)), &payload);
    wire::CgiReply answer;
    if (rc == TARNLINK_OK && !wire::Parse(payload, answer))
        rc = TARNLINK_ERR_PROTOCOL;
    if (rc != TARNLINK_OK)
        return rc;
    if (answer.http_status == 404)
        return TARNLINK_ERR_DEVICE_UNSUPPORTED;
    if (answer.http_status != 200)
        return TARNLINK_ERR_DEVICE;
    // The body and one zero byte, so callers may read it as text.
    auto* buffer = static_cast<char*>(std::malloc(answer.body.size() + 1));
    if (!buffer)
        return TARNLINK_ERR_NO_MEMORY;
    std::memcpy(buffer, answer.body.data(), answer.body.size());
    buffer[answer.body.size()] = 0;
    *reply = buffer;
    *reply_length = int(answer.body.size());
    return TARNLINK_OK;
}

int ReleaseTransparentData(void* buffer)
{
    std::free(buffer);
    return TARNLINK_OK;
}

}  // namespace tarnlink
