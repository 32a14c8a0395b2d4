#include <drsa_types.h>

#include <gtest/gtest.h>

#include <cstring>

extern "C" int drsa_types_c_login_size(void);
extern "C" int drsa_types_c_talk_request_size(void);
extern "C" int drsa_types_c_voice_state_size(void);

namespace {

// Callers fill the login record by byte offset; the fields must land where
// the library reads them, in C and in C++ alike.
TEST(DeviceLoginInfo, FieldsSitAtTheirByteOffsets)
{
    EXPECT_EQ(drsa_types_c_login_size(), 4180);
    EXPECT_EQ(drsa_types_c_talk_request_size(), 1028);
    EXPECT_EQ(drsa_types_c_voice_state_size(), 32);
    uint8_t raw[sizeof(DeviceLoginInfo)] = {};
    std::memcpy(raw, "10.1.2.3", 9);
    raw[256] = 0x9C;  // port 6300, little-endian
    raw[257] = 0x18;
    std::memcpy(raw + 260, "admin", 6);
    std::memcpy(raw + 292, "pw", 3);
    raw[324] = 80;
    raw[326] = 0xA4;  // media port 6052
    raw[327] = 0x17;
    raw[328] = 0xFF;  // ProtocolKind -1: a signed byte
    std::memcpy(raw + 329, "token", 6);
    std::memcpy(raw + 393, "OWN", 4);
    DeviceLoginInfo info;
    std::memcpy(&info, raw, sizeof info);
    EXPECT_STREQ(info.address, "10.1.2.3");
    EXPECT_EQ(info.port, 6300);
    EXPECT_STREQ(info.user, "admin");
    EXPECT_STREQ(info.password, "pw");
    EXPECT_EQ(info.http_port, 80);
    EXPECT_EQ(info.media_port, 6052);
    EXPECT_EQ(info.protocol_kind, -1);
    EXPECT_STREQ(info.cloud_token, "token");
    EXPECT_STREQ(info.role, "OWN");
}

}  // namespace
