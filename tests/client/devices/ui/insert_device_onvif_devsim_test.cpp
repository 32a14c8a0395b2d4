// The add-device dialog adding ONVIF cameras through the real registry and
// device access library (libOmnivane.so) against devsim's ONVIF device,
// whose stream is served by rtspd with the camera's account: the right
// account adds the camera; a refused password, a closed port and an HTTP
// server that is not an ONVIF camera each say what failed, and so does a
// camera that refuses the login's tokens for its clock. A closed port is
// no time-out, for a K2V device either.
#include "insert_device_dlg.h"

#include <QComboBox>
#include <QLineEdit>

#include "cloud_stub.h"
#include "devsim_registry.h"
#include "language.h"
#include "message_box.h"
#include "rtspd_peer.h"
#include "soap_support.h"
#include "text_ids.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("insert_device_onvif_devsim"));

class InsertOnvifDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    InsertOnvifDevsim() : DevsimRegistry("insert_onvif_devsim") {}
    void SetUp() override
    {
        rtspd_peer::Options r;
        r.user = soaptest::kUser;
        r.password = soaptest::kPassword;
        r.auth = "digest";
        r.mounts = {{"/main", rtspd_peer::FileMount(rtspd_peer::Containers().h264_mp4, false, "")}};
        rtspd_ = std::make_unique<rtspd_peer::Rtspd>(r);
        ASSERT_TRUE(rtspd_->running()) << "rtspd, the camera's RTSP server, did not start";
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifCameraProfiles(1);
        o.profiles[0].stream_uri = rtspd_->Url("/main");
        camera_ = soaptest::StartDevice(o);
        ASSERT_TRUE(camera_) << "devsim's ONVIF device did not start";
        ASSERT_TRUE(web_.Running()) << "the plain HTTP server did not start";
        ASSERT_NE(closed_.port(), 0) << "no loopback port to leave closed";
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(OmnivaneContext()));
        SetAdminUser();
        ASSERT_TRUE(StartLibrary(5000));
    }
    void TearDown() override
    {
        CloseRegistry();
        ClearCurrentUser();
    }

    // Fills the dialog as the operator does and presses OK.
    void Add(CInsertDeviceDlg& dlg, int port, const char* password, int kind = kProtocolOnvif,
             const char* account = soaptest::kUser)
    {
        auto* protocol = static_cast<QComboBox*>(dlg.Control(insctl::kProtocol));
        const int item = protocol->findData(kind);
        ASSERT_GE(item, 0);
        protocol->setCurrentIndex(item);
        emit protocol->activated(item);
        static_cast<QLineEdit*>(dlg.Control(insctl::kAddress))->setText("127.0.0.1");
        static_cast<QLineEdit*>(dlg.Control(insctl::kPort))->setText(QString::number(port));
        static_cast<QLineEdit*>(dlg.Control(insctl::kAccount))->setText(account);
        static_cast<QLineEdit*>(dlg.Control(insctl::kPassword))->setText(password);
        dlg.Ok();
        ui_test::Flush();
    }

    std::unique_ptr<rtspd_peer::Rtspd> rtspd_;
    std::unique_ptr<devsim::OnvifDevice> camera_;
    testsupport::CloudStub web_;
    testsupport::ClosedPort closed_;
    ui_test::ScriptedPresenter presenter_;
};

std::string ErrorText(int code)
{
    const std::optional<MessageBoxModel> box = ErrorBox(ClientLanguage(), code);
    return box ? box->text : "(no box for " + std::to_string(code) + ")";
}

TEST_F(InsertOnvifDevsim, AFailedAddSaysWhatFailed)
{
    const std::string unknown = ErrorText(10000);
    // A camera 5 h ahead that refuses tokens 5 min off its clock, and
    // whose clock cannot be read: the login's tokens go by ours.
    devsim::OnvifOptions o = camera_->options();
    o.port = 0;
    o.clock_offset_s = 5 * 3600;
    o.created_window_s = 300;
    auto unread = soaptest::StartDevice(o);
    unread->SetFault("GetSystemDateAndTime", {devsim::OnvifFaultKind::Receiver, 0, -1});
    struct Case {
        const char* name;
        int port;
        const char* password;
        std::string want;  // the box's text; empty: added, no box
        int32_t protocol = kProtocolOnvif;
    };
    const Case cases[] = {
        {"a refused password", camera_->port(), "not-the-password", ErrorText(10213)},
        {"a closed port: unreachable, not timed out", closed_.port(), soaptest::kPassword, ErrorText(10251)},
        {"a K2V device on a closed port: unreachable", closed_.port(), soaptest::kPassword, ErrorText(10251),
         kProtocolK2V},
        {"a web server that is no ONVIF camera", web_.Port(), soaptest::kPassword, ErrorText(10006)},
        {"a token refused for the camera's clock", unread->port(), soaptest::kPassword, ErrorText(10250)},
        {"the camera's account: added", camera_->port(), soaptest::kPassword, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presenter_.boxes.clear();
        CInsertDeviceDlg dlg(registry_.get(), kFormAddManual);
        dlg.show();
        ui_test::Flush();
        ASSERT_NO_FATAL_FAILURE(Add(dlg, c.port, c.password, c.protocol));
        if (c.want.empty()) {
            EXPECT_EQ(presenter_.Texts(), std::vector<std::string>{});
            EXPECT_EQ(dlg.result(), 1);
            EXPECT_TRUE(registry_->FindDevice(dlg.Record().id));
            continue;
        }
        EXPECT_EQ(presenter_.Texts(), std::vector<std::string>{c.want});
        for (const std::string& text : presenter_.Texts()) {
            EXPECT_NE(text, unknown);
            EXPECT_NE(text, ErrorText(10209)) << "nothing timed out";
        }
        // The dialog stays open for the operator to mend the entry.
        EXPECT_TRUE(dlg.isVisible());
    }
}

// Port forwarding puts a recorder and cameras behind one public address:
// an ONVIF camera at a K2V recorder's address on another port is another
// device, and so is a second camera on a third port; the same camera again
// (same address and port) is refused before any connection.
TEST_F(InsertOnvifDevsim, DevicesBehindOneAddressDifferByPort)
{
    ASSERT_TRUE(StartDevice(client_test::LocalDevsimOptions(1)));
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifCameraProfiles(1);
    o.profiles[0].stream_uri = rtspd_->Url("/main");
    std::unique_ptr<devsim::OnvifDevice> second = soaptest::StartDevice(o);
    ASSERT_TRUE(second) << "the second ONVIF device did not start";
    struct Case {
        const char* name;
        int kind;
        int port;
        const char* account;
        const char* password;
        std::string want;  // the box's text; empty: added, no box
    };
    const Case cases[] = {
        {"the recorder", kProtocolK2V, devices_[0]->port(), "admin", "secret", ""},
        {"a camera at the recorder's address", kProtocolOnvif, camera_->port(), soaptest::kUser, soaptest::kPassword,
         ""},
        {"a second camera on another port", kProtocolOnvif, second->port(), soaptest::kUser, soaptest::kPassword, ""},
        {"the first camera again", kProtocolOnvif, camera_->port(), soaptest::kUser, soaptest::kPassword,
         ErrorText(kAppSameAddressAdded)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presenter_.boxes.clear();
        const size_t requests = camera_->Requests().size();
        CInsertDeviceDlg dlg(registry_.get(), kFormAddManual);
        dlg.show();
        ui_test::Flush();
        ASSERT_NO_FATAL_FAILURE(Add(dlg, c.port, c.password, c.kind, c.account));
        EXPECT_EQ(presenter_.Texts(), c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
        if (c.want.empty()) {
            EXPECT_EQ(dlg.result(), 1);
            EXPECT_TRUE(registry_->FindDevice(dlg.Record().id));
        } else {
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(camera_->Requests().size(), requests) << "the refused camera was asked";
        }
    }
    EXPECT_EQ(registry_->ListedSessions(), 3u);
}

}  // namespace
