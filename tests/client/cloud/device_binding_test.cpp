// The binding between the client core's device record and what the cloud
// service knows of a device: each field both ways, what an operation brings
// back, and a listed device becoming a cloud device's record.
#include "cloud_seam.h"
#include "device_record.h"

#include <gtest/gtest.h>

using namespace talvoro;

namespace {

TEST(DeviceRecordBinding, MapsEveryCloudFieldBothWays)
{
    const CloudDeviceBinding b = DeviceRecordBinding();
    ASSERT_TRUE(b.Complete());
    DeviceRecord r;
    r.origin = 1;
    r.guest = 1;
    r.capabilities = 0x5;
    r.protocol = kProtocolKXP2P;
    r.id = -42;
    r.cloud_token = "token";
    r.alias = "Gate";
    r.account = "admin";
    r.password = "secret";
    r.cloud_id = "ABCDEF-123456-GHIJK";
    r.serial = "not the service's";
    const CloudDevice d = b.to_cloud(r);
    EXPECT_EQ(d, (CloudDevice{1, 1, 0x5, kProtocolKXP2P, -42, "token", "Gate", "admin", "secret",
                              "ABCDEF-123456-GHIJK"}));

    // What an add or a binding brings back: the id and the token.
    CloudDevice answer = d;
    answer.id = -77;
    answer.token = "new-token";
    answer.alias = "ignored";
    DeviceRecord updated = r;
    b.update(answer, updated);
    EXPECT_EQ(updated.id, -77);
    EXPECT_EQ(updated.cloud_token, "new-token");
    EXPECT_EQ(updated.alias, "Gate");

    std::vector<DeviceRecord> list;
    CloudDevice listed = d;
    listed.origin = 0;
    listed.alias = std::string(100, 'a');
    b.append(listed, &list);
    ASSERT_EQ(list.size(), 1u);
    const DeviceRecord& got = list[0];
    EXPECT_EQ(got.origin, 1) << "a device of the service is a cloud device";
    EXPECT_EQ(got.guest, 1);
    EXPECT_EQ(got.capabilities, 0x5);
    EXPECT_EQ(got.protocol, kProtocolKXP2P);
    EXPECT_EQ(got.id, -42);
    EXPECT_EQ(got.cloud_token, "token");
    EXPECT_EQ(got.alias, std::string(kAliasChars, 'a'));
    EXPECT_EQ(got.account, "admin");
    EXPECT_EQ(got.password, "secret");
    EXPECT_EQ(got.cloud_id, "ABCDEF-123456-GHIJK");
}

}  // namespace
