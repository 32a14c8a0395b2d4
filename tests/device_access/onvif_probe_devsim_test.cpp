// The LAN probe of the exports finds ONVIF cameras through the shipped
// ONVIF client library: inside a network namespace of the test's own,
// devsim's WS-Discovery responder answers and DRSA_DeviceProbeStartV2
// reports it as a ProbeRecord of kind 3. Where namespaces are refused the
// test fails with the reason.
#include <omnivane.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "onvif_probe_responder.h"
#include "private_network.h"

namespace {

struct Found {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ProbeRecord> records;
};
Found g_found;

int OnProbe(const ProbeRecord* record)
{
    {
        std::lock_guard<std::mutex> lock(g_found.mu);
        if (record->kind == 3)
            g_found.records.push_back(*record);
    }
    g_found.cv.notify_all();
    return 0;
}

class OnvifProbe : public ::testing::Test {
protected:
    // Before any thread starts: the namespace is the process's. The library
    // probes from the default route's interface: the loopback here.
    static void SetUpTestSuite() { why_not_ = testsupport::EnterPrivateNetwork(true); }
    void SetUp() override
    {
        if (why_not_.empty())
            return;
        FAIL() << "no network namespace (" << why_not_ << "): discovery cannot be tested";
    }
    static std::string why_not_;
};
std::string OnvifProbe::why_not_;

TEST_F(OnvifProbe, DevsimIsReportedAsAnOnvifRecord)
{
    devsim::OnvifProbeOptions o;
    o.endpoint = "urn:uuid:1a2b3c4d-0000-4000-8000-0000000000e1";
    o.xaddrs = "http://127.0.0.1:8099/onvif/device_service";
    devsim::OnvifProbeResponder responder(o);
    ASSERT_TRUE(responder.Start());

    ASSERT_EQ(DRSA_StartUp(), 0);
    ASSERT_EQ(DRSA_DeviceProbeStartV2(nullptr, &OnProbe), 0);
    {
        std::unique_lock<std::mutex> lock(g_found.mu);
        ASSERT_TRUE(g_found.cv.wait_for(lock, std::chrono::seconds(20), [] { return !g_found.records.empty(); }))
            << responder.Probes().size() << " probes reached the device";
    }
    EXPECT_EQ(DRSA_DeviceProbeStopV2(), 0);
    {
        std::lock_guard<std::mutex> lock(g_found.mu);
        const ProbeRecord& r = g_found.records.front();
        const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
        EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 340), "1a2b3c4d-0000-4000-8000-0000000000e1");
        EXPECT_STREQ(r.ip, "127.0.0.1");
        EXPECT_EQ(r.http_port, 8099);
        EXPECT_EQ(r.media_port, 554);
        EXPECT_STREQ(r.board_type_text, "Devsim Camera");
        EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 404), "Devsim");
    }
    EXPECT_EQ(DRSA_CleanUp(), 0);
}

}  // namespace
