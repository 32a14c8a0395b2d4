// The settings window offscreen on an ONVIF login of the real device access
// library against devsim's ONVIF device (its streams on rtspd): the pages
// the ONVIF library's operations serve are read from the camera, changed,
// applied and read back by a second window, as the camera then holds them
// (encoder, imaging, overlays, network address, clock); the pages and
// fields those operations cannot carry are disabled with a line saying
// why, and a page the camera refuses to give is disabled with the reason
// instead of failing on Apply. Node's onvif client reads the new encoder
// configuration from the camera as well. Grabs of every page are saved
// under grabs/.
#include "device_settings.h"
#include "login_param.h"
#include "rtspd_peer.h"
#include "settings_window_driver.h"
#include "soap_support.h"
#include "test_support.h"

#include <omnivane.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Opens the real settings window on a login to a simulated ONVIF camera, works its widgets by
// object name and then checks the camera's own state. Run passes the login and the Record callback
// to the library, queues a script and opens the window, which blocks until the script has finished
// and the window is closed. Record gathers the window's events in g_events for the test to check
// afterwards. The Qt application and the stream server are shared by the suite, while the camera
// and the login are new for each test.
struct Event {
    int32_t type;
    std::string address;  // of an address event
};
// Global because Record is handed over as a plain function pointer and keeps no state of its own;
// SetUp empties it so that events do not carry over between tests.
std::vector<Event> g_events;

// An address event's payload is read as a network block, with the address at CUI_NETWORK_ADDRESS
// and bounded by its width. Other events, or a null payload, are recorded with an empty address.
int Record(int32_t type, int32_t, const void* payload, void*)
{
    Event e{type, {}};
    if (type == CUI_EVENT_ADDRESS && payload) {
        const auto* p = static_cast<const char*>(payload) + CUI_NETWORK_ADDRESS;
        e.address.assign(p, strnlen(p, CUI_NETWORK_ADDRESS_WIDTH));
    }
    g_events.push_back(e);
    return 0;
}

using settings_window_driver::Child;
using settings_window_driver::ResultCode;

// The values are passed to QTabWidget::widget as page indexes, so their order must match the order
// of the window's tabs.
enum Tab { kNetwork, kPorts, kAccount, kPtz, kStreams, kImage, kAlarms, kStorage, kTime };

class OnvifSettingsWindow : public ::testing::Test {
protected:
    // Qt allows one QApplication at a time, so it is made once for the suite and not for each
    // test.
    static void SetUpTestSuite()
    {
        // Qt picks its platform when the application is constructed, so this has to come first; it
        // lets the window run without a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // and not locals that end with this function.
        static int argc = 1;
        static char name[] = "onvif_settings_window_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        const rtspd_peer::Media& m = rtspd_peer::Containers();
        rtspd_peer::Options o;
        o.user = soaptest::kUser;
        o.password = soaptest::kPassword;
        o.auth = "digest";
        o.mounts = {{"/main", rtspd_peer::FileMount(m.h264_pcmu_mov, false, "pcmu")}};
        server_ = new rtspd_peer::Rtspd(o);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete app_;
        app_ = nullptr;
    }
    // Each test gets its own camera, so settings applied or faults set in one test are not seen by
    // the next.
    void SetUp() override
    {
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifProfiles(1);
        // The camera only names the stream; the suite's shared server delivers it, so the path
        // must match the mount made in SetUpTestSuite.
        o.profiles[0].stream_uri = server_->Url("/main");
        device_ = soaptest::StartDevice(o);
        ASSERT_TRUE(device_);
        ASSERT_EQ(DRSA_StartUp(), 0);
        DeviceLoginInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        std::snprintf(info.user, sizeof info.user, "%s", soaptest::kUser);
        std::snprintf(info.password, sizeof info.password, "%s", soaptest::kPassword);
        info.http_port = uint16_t(device_->port());
        info.protocol_kind = DRSA_PROTOCOL_ONVIF;
        ASSERT_EQ(DRSA_UserLogin(&login_, &info), 0) << "the camera did not log in";
        g_events.clear();
    }
    void TearDown() override
    {
        // login_ is still -1 when SetUp stopped before the login, and TearDown runs then too. The
        // logout comes before the library is cleaned up.
        if (login_ >= 0)
            DRSA_UserLogout(login_);
        DRSA_CleanUp();
    }
    // Runs the window on the login with script inside it, then closes it.
    void Run(const std::function<void(QWidget*)>& script)
    {
        CuiLoginParam p;
        // Clears the whole structure, so the fields not set below are zero.
        std::memset(&p, 0, sizeof p);
        p.login_mode = 1;
        p.protocol = kCuiProtocolOnvif;
        p.device_type = 1;
        p.channel_count = 1;
        p.http_port = uint16_t(device_->port());
        p.login_handle = login_;
        std::strcpy(p.account, soaptest::kUser);
        std::strcpy(p.address, "127.0.0.1");
        p.callback = &Record;
        // The window takes its login from this call, so it must come before ShowSettingsWindow.
        ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
        bool ran = false;
        // Queued before the window opens, because ShowSettingsWindow does not return until the
        // window is closed; the timer fires inside its event loop and runs the script there.
        settings_window_driver::DriveOpenWindowSoon(script, &ran);
        EXPECT_EQ(ShowSettingsWindow(), 0);
        // Without this check a window that was never found would let the test pass with none of
        // the script's checks made.
        EXPECT_TRUE(ran) << "the window did not open";
    }
    static QWidget* Page(QWidget* w, int tab) { return Child<QTabWidget>(w, "pages")->widget(tab); }

    static QApplication* app_;
    static rtspd_peer::Rtspd* server_;
    std::unique_ptr<devsim::OnvifDevice> device_;
    int login_ = -1;
};
QApplication* OnvifSettingsWindow::app_ = nullptr;
rtspd_peer::Rtspd* OnvifSettingsWindow::server_ = nullptr;

TEST_F(OnvifSettingsWindow, ServedPagesReadChangeApplyAndReadBack)
{
    // Puts the camera 5 hours (18000 s) behind, so the 5-second comparison further down can pass
    // only if the window really set the clock.
    device_->SetClock(int64_t(std::time(nullptr)) - 5 * 3600);
    // What the camera holds first, and what the window writes.
    const struct {
        const char* widget;
        // before is the camera's starting level and after the one written; they differ in every
        // row, so a level that was not applied is noticed.
        int before, after;
    } levels[] = {{"brightness", 50, 80}, {"contrast", 50, 20}, {"saturation", 50, 65}, {"sharpness", 50, 10}};
    Run([&](QWidget* w) {
        // Pages and fields the ONVIF operations do not carry.
        for (int tab : {kPorts, kAccount, kPtz, kAlarms, kStorage}) {
            SCOPED_TRACE(tab);
            EXPECT_FALSE(Page(w, tab)->isEnabled());
            // A disabled page must also hold a label named "unserved" that gives the reason; being
            // greyed out is not enough.
            EXPECT_TRUE(Page(w, tab)->findChild<QLabel*>(QStringLiteral("unserved")));
        }
        for (int tab : {kNetwork, kStreams, kImage, kTime}) {
            SCOPED_TRACE(tab);
            EXPECT_TRUE(Page(w, tab)->isEnabled());
            EXPECT_FALSE(Page(w, tab)->findChild<QLabel*>(QStringLiteral("unserved")));
        }
        // These fields are off while the pages they sit on stay enabled, so a page can be served
        // in part.
        for (const char* field : {"keyInterval", "bitRateMode", "flip", "mirror", "ntpEnabled", "ntpServer"})
            EXPECT_FALSE(Child<QWidget>(w, field)->isEnabled()) << field;
        EXPECT_EQ(Child<QSpinBox>(w, "keyInterval")->text(), "Not offered");
        auto* pages = Child<QTabWidget>(w, "pages");
        const QString dir = QString(TALVORO_BIN_DIR) + "/grabs";
        QDir().mkpath(dir);
        // Each page is made current before the grab so that the picture shows it. This happens
        // before any edit, so the images show the camera's starting values.
        for (int i = 0; i < pages->count(); ++i) {
            pages->setCurrentIndex(i);
            w->grab().save(dir + "/settings_window_onvif_" + pages->tabText(i).toLower() + ".png");
        }
        pages->setCurrentIndex(0);

        // Read.
        EXPECT_EQ(Child<QLineEdit>(w, "address")->text(), "192.168.1.64");
        auto* resolution = Child<QComboBox>(w, "resolution");
        EXPECT_EQ(resolution->currentText(), "H.264 1920x1080");
        EXPECT_EQ(Child<QSpinBox>(w, "frameRate")->value(), 25);
        EXPECT_EQ(Child<QSpinBox>(w, "bitRate")->value(), 4096);
        for (const auto& l : levels)
            EXPECT_EQ(Child<QSpinBox>(w, l.widget)->value(), l.before) << l.widget;
        EXPECT_EQ(Child<QLineEdit>(w, "osdName")->text(), "Camera 1");
        EXPECT_TRUE(Child<QCheckBox>(w, "showTime")->isChecked());

        // Change and Apply, page by page.
        Child<QLineEdit>(w, "address")->setText("192.168.1.70");
        // click() runs the button's handler before it returns, so the result line can be read on
        // the next line.
        Child<QPushButton>(w, "applyNetwork")->click();
        EXPECT_EQ(ResultCode(w), 0) << "network";
        const int choice = resolution->findText("H.264 1280x720");
        // findText gives -1 when the entry is missing. The ASSERT leaves only this script; the
        // driver still closes the window afterwards.
        ASSERT_GE(choice, 0) << "the encoder's offers are not listed";
        resolution->setCurrentIndex(choice);
        Child<QSpinBox>(w, "frameRate")->setValue(15);
        Child<QSpinBox>(w, "bitRate")->setValue(2048);
        Child<QPushButton>(w, "applyStream")->click();
        EXPECT_EQ(ResultCode(w), 0) << "stream";
        for (const auto& l : levels)
            Child<QSpinBox>(w, l.widget)->setValue(l.after);
        // The time overlay is applied together with the picture levels, by applyPicture, while the
        // name has its own button.
        Child<QCheckBox>(w, "showTime")->setChecked(false);
        Child<QPushButton>(w, "applyPicture")->click();
        EXPECT_EQ(ResultCode(w), 0) << "picture";
        Child<QLineEdit>(w, "osdName")->setText("Lobby");
        Child<QPushButton>(w, "applyOsd")->click();
        EXPECT_EQ(ResultCode(w), 0) << "on-screen name";
        Child<QPushButton>(w, "setTime")->click();
        EXPECT_EQ(ResultCode(w), 0) << "clock";
    });

    // The camera holds it.
    EXPECT_EQ(device_->Network().interfaces.at(0).address, "192.168.1.70");
    const devsim::OnvifProfileSpec encoder = device_->Encoder(0);
    EXPECT_EQ(encoder.width, 1280);
    EXPECT_EQ(encoder.height, 720);
    EXPECT_EQ(encoder.fps, 15);
    EXPECT_EQ(encoder.bitrate_kbps, 2048);
    const devsim::OnvifImagingSpec imaging = device_->Imaging();
    EXPECT_DOUBLE_EQ(imaging.brightness.value, 80);
    EXPECT_DOUBLE_EQ(imaging.contrast.value, 20);
    EXPECT_DOUBLE_EQ(imaging.color_saturation.value, 65);
    EXPECT_DOUBLE_EQ(imaging.sharpness.value, 10);
    // The camera may hold several overlays, so all are scanned: one plain text "Lobby" is enough
    // for the name, but a single DateAndTime overlay left over means the time was not switched
    // off.
    bool named = false, timed = false;
    for (const devsim::OnvifOsdSpec& osd : device_->Osds()) {
        named = named || (osd.text_type == "Plain" && osd.plain_text == "Lobby");
        timed = timed || osd.text_type == "DateAndTime";
    }
    EXPECT_TRUE(named) << "the name overlay";
    EXPECT_FALSE(timed) << "the time overlay is still on";
    EXPECT_NEAR(double(device_->ClockNow()), double(std::time(nullptr)), 5.0) << "the clock was not set";
    // An outside client (node's onvif) reads the camera's new encoder too.
    const testsupport::RunResult node =
        testsupport::Run({"node", std::string(TALVORO_SOURCE_DIR) + "/tests/platform/brevicam/onvif_npm_client.js",
                          BREVICAM_NPM_DIR, "127.0.0.1", std::to_string(device_->port()), soaptest::kUser,
                          soaptest::kPassword});
    // A status of -1 means node did not run at all; any other nonzero status means the client
    // script failed, and its output is shown.
    ASSERT_NE(node.status, -1) << "node could not run (scripts/setup installs nodejs)";
    ASSERT_EQ(node.status, 0) << node.out << node.err << " (scripts/setup installs node's onvif client)";
    EXPECT_NE(node.out.find("profile=Profile_1 H264 1280x720\n"), std::string::npos) << node.out;
    // Five applies but two events: only the address and the name are reported, in the order they
    // were applied. The stream, picture and clock changes raise none.
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].type, CUI_EVENT_ADDRESS);
    EXPECT_EQ(g_events[0].address, "192.168.1.70");
    EXPECT_EQ(g_events[1].type, CUI_EVENT_CHANNEL_NAME);

    // A second window reads it back.
    Run([&](QWidget* w) {
        EXPECT_EQ(Child<QLineEdit>(w, "address")->text(), "192.168.1.70");
        EXPECT_EQ(Child<QComboBox>(w, "resolution")->currentText(), "H.264 1280x720");
        EXPECT_EQ(Child<QSpinBox>(w, "frameRate")->value(), 15);
        EXPECT_EQ(Child<QSpinBox>(w, "bitRate")->value(), 2048);
        for (const auto& l : levels)
            EXPECT_EQ(Child<QSpinBox>(w, l.widget)->value(), l.after) << l.widget;
        EXPECT_EQ(Child<QLineEdit>(w, "osdName")->text(), "Lobby");
        EXPECT_FALSE(Child<QCheckBox>(w, "showTime")->isChecked());
    });
}

// The camera refuses an operation a page is read through: that page is
// disabled with the reason when the window opens, the others stay served.
TEST_F(OnvifSettingsWindow, APageTheCameraDoesNotGiveIsDisabledWithTheReason)
{
    struct Case {
        // The first entry also serves as the trace label, so the list must not be empty.
        std::vector<std::string> operations;  // refused by the camera
        int tab;
        const char* field;  // a field of the page that must be disabled
    };
    const Case cases[] = {
        {{"GetNetworkInterfaces"}, kNetwork, "address"},
        {{"GetVideoEncoderConfigurations", "GetProfiles"}, kStreams, "resolution"},
        {{"GetImagingSettings"}, kImage, "brightness"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operations.front());
        // The camera is shared by all the cases of this test, so the previous case's faults are
        // removed first; otherwise its page would be off as well.
        device_->ClearFaults();
        for (const std::string& operation : c.operations)
            device_->SetFault(operation, devsim::OnvifFault{devsim::OnvifFaultKind::Receiver});
        Run([&](QWidget* w) {
            // isEnabled is also false when a parent widget is disabled, so this holds whether the
            // field or its whole page was turned off.
            EXPECT_FALSE(Child<QWidget>(w, c.field)->isEnabled());
            QWidget* page = Page(w, c.tab);
            const bool page_off = !page->isEnabled();
            // The reason has a different label name in each form: "unserved" when the whole page
            // is off, "unservedPart" when only some of its fields are.
            const QLabel* why = page->findChild<QLabel*>(page_off ? QStringLiteral("unserved")
                                                                   : QStringLiteral("unservedPart"));
            ASSERT_TRUE(why) << "no line says why";
            EXPECT_TRUE(why->text().contains("camera")) << why->text().toStdString();
            // The pages whose operations still work must stay enabled, so one refusal does not
            // spread to the others.
            for (int tab : {kNetwork, kStreams, kImage, kTime})
                if (tab != c.tab)
                    EXPECT_TRUE(Page(w, tab)->isEnabled()) << tab;
            // The refusal is told on the page itself; the result line, which reports on Apply, has
            // to stay empty when the window merely opens.
            EXPECT_TRUE(Child<QLabel>(w, "result")->text().isEmpty()) << "an error was shown";
        });
    }
}

}  // namespace
