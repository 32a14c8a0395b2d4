// Configuration blocks: reads and writes in the three request forms.
#include "internal.h"
#include "library.h"
#include "session.h"

#include <cstring>

namespace tarnlink {

namespace {

uint16_t GetType(int version)
{
    return version == 1 ? wire::kConfigGetV1 : version == 2 ? wire::kConfigGetV2 : wire::kConfigGetV3;
}
uint16_t SetType(int version)
{
    return version == 1 ? wire::kConfigSetV1 : version == 2 ? wire::kConfigSetV2 : wire::kConfigSetV3;
}

}  // namespace

int GetConfig(int login, int version, int block, int channel, uint8_t* data, int length)
{
    if (!data || length <= 0 || length > TARNLINK_CONFIG_DATA_MAX)
        return TARNLINK_ERR_BAD_ARG;
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    wire::ConfigGetRequest req;
    req.block = block;
    req.channel = channel;
    req.length = uint32_t(length);
    std::vector<uint8_t> payload;
    const int rc = session->Request(GetType(version), wire::Body(req), &payload);
    if (rc != TARNLINK_OK)
        return rc;
    // A device may keep a shorter block; it never sends more than asked.
    if (payload.size() > size_t(length))
        return TARNLINK_ERR_PROTOCOL;
    // An empty reply has no buffer to copy from: it reads as a block of zeros.
    if (!payload.empty())
        std::memcpy(data, payload.data(), payload.size());
    std::memset(data + payload.size(), 0, size_t(length) - payload.size());
    return TARNLINK_OK;
}

int SetConfig(int login, int version, int block, int channel, const uint8_t* data, int length)
{
    if (!data || length <= 0 || length > TARNLINK_CONFIG_DATA_MAX)
        return TARNLINK_ERR_BAD_ARG;
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    return session->Request(SetType(version),
                            wire::EncodeConfigSet(block, channel, std::span<const uint8_t>(data, size_t(length))));
}

}  // namespace tarnlink
