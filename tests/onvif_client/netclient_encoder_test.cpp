// Encoder configuration of the ONVIF client library against the simulated
// device: key-frame requests through netclient_forcekeyframe, in the media
// or media2 form by what the device offers, for each stream's profile, and
// every request and answer checked by xmllint and the namespace table.
#include "netclient_support.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using devsim::OnvifFaultKind;
using nctest::StatusLog;

namespace {

class NetclientEncoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nctest::StartFastLibrary(); }
    void TearDown() override { nctest::LogoutAll(); }

    // log: a fresh one per login, so that READY is this login's.
    int Start(devsim::OnvifOptions options, StatusLog* log)
    {
        device_ = soaptest::StartDevice(std::move(options));
        int slot = -1;
        EXPECT_EQ(netclient_login(&slot, device_->options().address.c_str(), device_->port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &StatusLog::Callback, log, 0),
                  NETCLIENT_OK);
        EXPECT_TRUE(log->WaitFor(NETCLIENT_STATUS_READY));
        return slot;
    }

    // The SetSynchronizationPoint requests as "<path> <body has token>".
    std::vector<std::string> KeyFrameRequests() const
    {
        std::vector<std::string> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests()) {
            if (e.operation != "SetSynchronizationPoint")
                continue;
            std::string token = "?";
            for (const char* t : {"Profile_1", "Profile_2"})
                if (e.body.find(std::string(">") + t + "<") != std::string::npos)
                    token = t;
            out.push_back(e.path + " " + token + (e.status == 200 ? "" : " refused"));
        }
        return out;
    }

    std::unique_ptr<devsim::OnvifDevice> device_;
};

using Lines = std::vector<std::string>;

TEST_F(NetclientEncoder, KeyFramesAreAskedForTheStreamsProfileInTheFormTheDeviceOffers)
{
    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifProfiles(2);
        o.media2 = media2;
        StatusLog log;
        const int slot = Start(o, &log);
        const std::string path = media2 ? "/onvif/media2_service" : "/onvif/media_service";
        device_->ClearRequests();

        // Stream 1 is the first profile (main stream), stream 0 the second.
        EXPECT_EQ(netclient_forcekeyframe(slot, 1), NETCLIENT_OK);
        EXPECT_EQ(netclient_forcekeyframe(slot, 0), NETCLIENT_OK);
        EXPECT_EQ(netclient_forcekeyframe(slot, 2), NETCLIENT_OK);  // no such stream: nothing sent
        // A refusal still answers 0: callers carry on without the key frame.
        device_->SetFault("SetSynchronizationPoint", {OnvifFaultKind::Receiver, 0, 1});
        EXPECT_EQ(netclient_forcekeyframe(slot, 1), NETCLIENT_OK);
        EXPECT_EQ(KeyFrameRequests(),
                  (Lines{path + " Profile_1", path + " Profile_2", path + " Profile_1 refused"}));
        EXPECT_EQ(soaptest::WireProblems(device_->Requests()), "");
        nctest::LogoutAll();
    }
}

TEST_F(NetclientEncoder, AnUnusedSlotIsRefused)
{
    EXPECT_NE(netclient_forcekeyframe(63, 0), NETCLIENT_OK);
    EXPECT_NE(netclient_forcekeyframe(-1, 0), NETCLIENT_OK);
}

}  // namespace
