// The settings window of the device-settings library offscreen, over the
// real device access library against the device simulator, on a K2V login
// and on a KXP2P login through its rendezvous service: the pages show
// what the device holds, Apply writes the device's block and reports the
// event with its payload (a PTZ block or a channel's name with its channel), a channel's
// stream set to another codec and size sends pictures of that size on its
// live stream, a channel's
// on-screen name, picture and motion detection, NTP and the clock are set
// on the device, a disk is formatted only once the operator agreed, on the
// device (another channel's blocks untouched), the online state the
// caller tells is shown, and no callback comes once ShowSettingsWindow
// returned. Grabs of every page are saved under grabs/.
#include "analysis.h"
#include "devsim.h"
#include "device_settings.h"
#include "login_param.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The simulator serves these clips. Their codecs and sizes are also what the Streams page offers,
// so adding a clip of a new codec or size changes the count of 4 that the streams test expects.
const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";

// Reads a block's word by memcpy, so the offset needs no alignment; the byte order is the host's.
// The caller keeps at + 4 within the block, as nothing here checks it.
uint32_t Word(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Reads a fixed-width text field of a block. It ends at the first zero byte or after width bytes,
// whichever comes first, so a field filled to its last byte, with no terminator, is still read
// within its bounds.
std::string Text(const std::vector<uint8_t>& b, size_t at, size_t width)
{
    const auto* p = reinterpret_cast<const char*>(b.data() + at);
    return std::string(p, strnlen(p, width));
}

// One call of the window's callback. The payload is a copy, because the tests look at it after
// ShowSettingsWindow has returned. The value is the channel index, counted from 0, for a PTZ or
// name event, and 0 for the other events.
struct Event {
    int32_t type;
    std::vector<uint8_t> payload;
    int32_t value;
};
// Filled by Record in the order of the calls and emptied by SetUp. Its address also serves as the
// user pointer, which lets Record check that the window hands that pointer back unchanged.
std::vector<Event> g_events;

// The callback gets a pointer without a length, so the number of bytes to copy has to follow from
// the event's type. A type not listed gives 0: such an event is still recorded, with an empty
// payload, and so still counts in g_events.size().
size_t PayloadSize(int32_t type)
{
    switch (type) {
    case CUI_EVENT_ADDRESS: return CUI_NETWORK_SIZE;
    case CUI_EVENT_PORTS: return CUI_PORTS_SIZE;
    case CUI_EVENT_PASSWORD: return CUI_ACCOUNT_SIZE;
    case CUI_EVENT_PTZ: return CUI_PTZ_CONFIG_SIZE;
    case CUI_EVENT_CHANNEL_NAME: return CUI_MULTI_OSD_SIZE;
    default: return 0;
    }
}

// The callback given in Param(). The arguments come as type, value, payload, while Event keeps the
// value last, so the order changes in the push_back.
int Record(int32_t type, int32_t value, const void* payload, void* user)
{
    EXPECT_EQ(user, &g_events);
    const auto* p = static_cast<const uint8_t*>(payload);
    g_events.push_back({type, std::vector<uint8_t>(p, p + PayloadSize(type)), value});
    return 0;
}

// Finds a widget by its object name at any depth below the window, hidden pages included, so a
// test can set a field without opening its page first. ASSERT cannot be used in a function that
// returns a value: a missing name fails the test here and null goes back to the caller.
template <class W>
W* Child(QWidget* window, const char* name)
{
    W* w = window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(w) << name;
    return w;
}

// The picture size of the first key frame a live stream brings.
struct FirstKeyFrame {
    // Guards the fields below, which Proc writes and the test reads while it waits on cv.
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    bool h264 = false;
    int width = 0, height = 0;

    // Static, so that it fits the library's plain function pointer; the receiver comes back
    // through user. Frames whose header does not decode and frames that are not key frames are
    // passed over, and the wait goes on.
    static int Proc(int, const MediaFrameRecord* r, void* user)
    {
        auto* self = static_cast<FirstKeyFrame*>(user);
        MediaFrameHeader h{};
        if (media_frame_header_decode(r->data, size_t(r->length), &h) != 0 || h.frame_type != MEDIA_FRAME_TYPE_KEY)
            return 0;
        // The codec named in the frame header picks the parser for the payload, and is also what
        // the test compares with the chosen codec.
        const bool h264 = media_codec_is_h264(h.codec);
        const auto codec = h264 ? Nalscope::Codec::H264 : Nalscope::Codec::H265;
        const uint8_t* payload = r->data + MEDIA_FRAME_HEADER_SIZE;
        const size_t size = size_t(r->length) - MEDIA_FRAME_HEADER_SIZE;
        Nalscope::NalUnit sps;
        SpsPictureInfo info{};
        // The size comes from the parameter set inside the picture data, not from what the device
        // says about itself, so a stream that kept its old size is noticed. GetPictureInfo runs
        // only when an SPS was found, as sps is not filled otherwise.
        const bool read = Nalscope::FindLeadingSps(codec, payload, size, &sps) &&
                          Nalscope::GetPictureInfo(codec, sps.data, sps.size, &info) == Nalscope::SpsError::None;
        std::lock_guard<std::mutex> lock(self->mu);
        // Later key frames change nothing, so the values the test compares are those of the first
        // one.
        if (self->got)
            return 0;
        self->got = true;
        self->h264 = h264;
        // A key frame whose size cannot be read still ends the wait. The -1 then fails the size
        // comparison at once, where dropping the frame would end in the 30 second timeout.
        self->width = read ? info.width : -1;
        self->height = read ? info.height : -1;
        self->cv.notify_all();
        return 0;
    }
};

// Given both to the simulator as its device ID and to the login as its address. The two must be
// the same for the KXP2P login to name this device.
constexpr char kP2pId[] = "KXWIN-0000-0001-ABC";

// The login's protocol: kCuiProtocolK2V or kCuiProtocolKXP2P.
class SettingsWindowDevsim : public ::testing::TestWithParam<int32_t> {
protected:
    // Runs once for the whole suite, as a process holds one QApplication at a time. The platform
    // has to be chosen before the constructor, which loads the platform plugin. QApplication keeps
    // referring to argc and argv for its whole life, hence the statics.
    static void SetUpTestSuite()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "settings_window_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete app_;
        app_ = nullptr;
    }
    // Brings up a fresh device for each test and logs in to it, so no test sees blocks another one
    // wrote. The order matters: the port and the rendezvous service's address are asked of the
    // device only after Start, and the login needs both the device and the started library.
    void SetUp() override
    {
        devsim::Options o;
        // Port 0 lets the system pick a free one; device_->port() then tells which.
        o.port = 0;
        o.probe = false;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = kClips;
        // Two channels are the least that show a write to one leaving the other alone.
        o.channel_count = 2;
        // The PTZ speed both channels start with. The first test sets channel 2 to 9 and expects
        // channel 1 still at 7.
        o.ptz_speed = 7;
        o.p2p = Kxp2p();
        o.p2p_device_id = kP2pId;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        // Set before the library starts and logs in. TearDown takes it back, so that a K2V test
        // run later in the same process does not find it.
        if (Kxp2p())
            ::setenv("TALVORO_KXP2P_SERVICE", device_->p2p_access().c_str(), 1);
        ASSERT_EQ(DRSA_StartUp(), 0);
        DeviceLoginInfo info{};
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "secret");
        if (Kxp2p()) {
            std::strcpy(info.address, kP2pId);
            // Four bytes: the three letters and their terminating zero.
            std::memcpy(info.role, "OWN", 4);
            info.protocol_kind = DRSA_PROTOCOL_KXP2P;
        } else {
            // Only this branch sets a port; the KXP2P login finds the device by its ID and leaves
            // the port at zero.
            std::strcpy(info.address, "127.0.0.1");
            info.port = device_->port();
            info.protocol_kind = DRSA_PROTOCOL_K2V;
        }
        ASSERT_EQ(DRSA_UserLogin(&login_, &info), 0);
        // The vector outlives the tests, so events of an earlier one are dropped here.
        g_events.clear();
    }
    // The library is cleaned up while the device still runs, and only then is the device stopped.
    void TearDown() override
    {
        DRSA_CleanUp();
        device_->Stop();
        ::unsetenv("TALVORO_KXP2P_SERVICE");
    }
    // The test parameter is the settings window's protocol constant. SetUp turns it into the
    // matching DRSA_PROTOCOL_ constant for the access library, which has its own set.
    bool Kxp2p() const { return GetParam() == kCuiProtocolKXP2P; }

    CuiLoginParam Param()
    {
        CuiLoginParam p;
        // Every field not set below is zero, and the strings copied in by strcpy lie on zeroed
        // memory.
        std::memset(&p, 0, sizeof p);
        p.login_mode = 1;
        p.protocol = GetParam();
        p.device_type = 3;
        p.channel_count = 2;
        p.port = device_->port();
        p.http_port = 80;
        p.login_handle = login_;
        // Eight bytes are the four UTF-16 digits without their terminator.
        std::memcpy(p.language, u"0409", 8);
        std::strcpy(p.account, "admin");
        std::strcpy(p.password, "secret");
        std::strcpy(p.address, "127.0.0.1");
        p.callback = &Record;
        p.user = &g_events;
        return p;
    }
    // Reads a block from the device itself over the test's login, past the window, so a check does
    // not rest on what the window shows. A null path is for blocks of the whole device. Channel
    // paths count from 1: channel index 1 is "/PTZ/2/Config". The buffer starts zeroed, so a
    // failed read fails here and leaves zeros rather than stray bytes.
    std::vector<uint8_t> Block(int command, const char* path, size_t size)
    {
        _CUI_LOGIN_PARAM l{};
        l.login_mode = 1;
        l.protocol = GetParam();
        l.login_handle = login_;
        CCommonComandSender s;
        EXPECT_EQ(s.Init(&l), 0);
        std::vector<uint8_t> b(size, 0);
        int n = int(size);
        EXPECT_EQ(s.Get(command, 0, 0, path, b.data(), &n), 0);
        return b;
    }
    // Runs the window with script running inside it, then closing it.
    int Run(const std::function<void(QWidget*)>& script)
    {
        // ShowSettingsWindow returns only after the window is closed, so the script has to be
        // queued before the call. The zero timer fires once the event loop runs inside it, with
        // the window already up.
        QTimer::singleShot(0, [script] {
            QWidget* window = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "SettingsWindow" && w->isVisible())
                    window = w;
            EXPECT_TRUE(window);
            if (!window)
                return;
            // An ASSERT that fails in script leaves only that lambda. Control comes back here, the
            // window is closed all the same, and ShowSettingsWindow can return.
            script(window);
            window->close();
        });
        return ShowSettingsWindow();
    }

    static QApplication* app_;
    std::unique_ptr<devsim::Device> device_;
    // The one login shared by the window, by Block and by the live streams.
    int login_ = -1;
};
QApplication* SettingsWindowDevsim::app_ = nullptr;

// Goes through the pages the way an operator would, then compares three records of it: the fields
// in the window, the events in the order of the clicks, and the blocks read back from the device.
TEST_P(SettingsWindowDevsim, PagesShowTheDeviceAndApplyWritesAndReports)
{
    const CuiLoginParam p = Param();
    ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
    const uint16_t port = device_->port();
    const int rc = Run([&](QWidget* w) {
        EXPECT_EQ(Child<QLineEdit>(w, "address")->text(), "127.0.0.1");
        // The port the system picked for this run, so a constant built into the page cannot pass.
        EXPECT_EQ(Child<QSpinBox>(w, "commandPort")->value(), port);
        EXPECT_EQ(Child<QSpinBox>(w, "ptzSpeed")->value(), 7);
        EXPECT_EQ(Child<QLineEdit>(w, "account")->text(), "admin");
        auto* pages = Child<QTabWidget>(w, "pages");
        const QString dir = QString(TALVORO_BIN_DIR) + "/grabs";
        QDir().mkpath(dir);
        // Each page is made current before the grab, since the picture shows the page in front.
        // The file is named after the tab's text in lower case.
        for (int i = 0; i < pages->count(); ++i) {
            pages->setCurrentIndex(i);
            w->grab().save(dir + "/settings_window_" + pages->tabText(i).toLower() + ".png");
        }

        // Called while the window is open. The label has to change within the call itself, as no
        // event loop runs between the call and the check.
        NotifyDeviceStatus(0);
        EXPECT_EQ(Child<QLabel>(w, "state")->property("online").toBool(), false);
        NotifyDeviceStatus(1);
        EXPECT_EQ(Child<QLabel>(w, "state")->property("online").toBool(), true);

        Child<QSpinBox>(w, "httpPort")->setValue(8088);
        pages->setCurrentIndex(1);
        // The loop below takes index 1 for the Ports page, so a changed page order stops the
        // script here.
        ASSERT_EQ(pages->tabText(1), "Ports");
        Child<QPushButton>(w, "applyPorts")->click();
        // "Saved" shows on the page it was given on, no other.
        auto* result = Child<QLabel>(w, "result");
        EXPECT_EQ(result->text(), "Saved");
        // Page 0 comes first and must show an empty result, then page 1 must show "Saved" again:
        // the message is kept with its page and is not merely wiped by a page change.
        for (int i = 0; i < pages->count(); ++i) {
            pages->setCurrentIndex(i);
            EXPECT_EQ(result->text(), i == 1 ? "Saved" : "") << pages->tabText(i).toStdString();
        }
        pages->setCurrentIndex(0);
        // The channel is chosen before the speed is entered, since the speed belongs to the
        // channel shown. Index 1 is the device's path /PTZ/2.
        Child<QComboBox>(w, "ptzChannel")->setCurrentIndex(1);
        Child<QSpinBox>(w, "ptzSpeed")->setValue(9);
        Child<QPushButton>(w, "applyPtz")->click();
        // The second channel's on-screen name, and the clock.
        auto* osd_channel = Child<QComboBox>(w, "osdChannel");
        // The name field must follow the chooser: it is compared with the device's own name for
        // channel index 1 before it is overwritten.
        osd_channel->setCurrentIndex(1);
        EXPECT_EQ(Child<QLineEdit>(w, "osdName")->text().toStdString(), device_->ChannelName(1));
        Child<QLineEdit>(w, "osdName")->setText(QStringLiteral("Dock"));
        Child<QPushButton>(w, "applyOsd")->click();
        EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt(), 0);
        EXPECT_EQ(device_->ChannelName(1), "Dock");
        EXPECT_EQ(Child<QLabel>(w, "timeZone")->text(), "GMT+08:00");
        Child<QPushButton>(w, "setTime")->click();
        EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt(), 0);
        // The device's clock counts local seconds, so at GMT+08:00 it runs 8 * 3600 = 28800 ahead
        // of std::time: a time of 1000 reads 29800 on the device. Two seconds are left for the
        // click and the call.
        EXPECT_NEAR(double(device_->Clock()), double(std::time(nullptr) + 8 * 3600), 2.0);
        // The account is changed near the end, and the network block is applied after it over the
        // login made with the old password. That login has to go on working, for the Block calls
        // further down as well.
        Child<QLineEdit>(w, "password")->setText("n3w");
        Child<QPushButton>(w, "applyAccount")->click();
        Child<QPushButton>(w, "applyNetwork")->click();
        EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt(), 0);
    });
    EXPECT_EQ(rc, 0);

    // Five clicks report an event: ports, PTZ, channel name, account and network, in that order.
    // Setting the clock is the sixth click and adds none.
    ASSERT_EQ(g_events.size(), 5u);
    EXPECT_EQ(g_events[0].type, CUI_EVENT_PORTS);
    EXPECT_EQ(Word(g_events[0].payload, CUI_PORTS_HTTP), 8088u);
    // The whole block goes out with Apply, so the command port nobody touched must still be the
    // device's own beside the new HTTP port.
    EXPECT_EQ(Word(g_events[0].payload, CUI_PORTS_COMMAND), port);
    EXPECT_EQ(g_events[1].type, CUI_EVENT_PTZ);
    EXPECT_EQ(Word(g_events[1].payload, CUI_PTZ_SPEED), 9u);
    EXPECT_EQ(g_events[1].value, 1) << "the channel of the PTZ block";
    EXPECT_EQ(g_events[2].type, CUI_EVENT_CHANNEL_NAME);
    EXPECT_EQ(Text(g_events[2].payload, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH), "Dock");
    EXPECT_EQ(g_events[2].value, 1) << "the channel of the name";
    // Goes over all five once more, so that the events without a channel are held to a value of 0
    // too.
    for (size_t i = 0; i < g_events.size(); ++i)
        EXPECT_EQ(g_events[i].value, i == 1 || i == 2 ? 1 : 0) << i;
    EXPECT_EQ(g_events[3].type, CUI_EVENT_PASSWORD);
    EXPECT_EQ(Text(g_events[3].payload, CUI_ACCOUNT_NAME, CUI_ACCOUNT_TEXT_WIDTH), "admin");
    EXPECT_EQ(Text(g_events[3].payload, CUI_ACCOUNT_PASSWORD, CUI_ACCOUNT_TEXT_WIDTH), "n3w");
    EXPECT_EQ(g_events[4].type, CUI_EVENT_ADDRESS);
    EXPECT_EQ(Text(g_events[4].payload, CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH), "127.0.0.1");

    // The device holds what the window wrote.
    EXPECT_EQ(Word(Block(CUI_CMD_PORTS, nullptr, CUI_PORTS_SIZE), CUI_PORTS_HTTP), 8088u);
    // Channel 2 took the 9 and channel 1 kept the 7 from SetUp, which shows that the chosen
    // channel reached the path.
    EXPECT_EQ(Word(Block(CUI_CMD_PTZ_CONFIG, "/PTZ/2/Config", CUI_PTZ_CONFIG_SIZE), CUI_PTZ_SPEED), 9u);
    EXPECT_EQ(Word(Block(CUI_CMD_PTZ_CONFIG, "/PTZ/1/Config", CUI_PTZ_CONFIG_SIZE), CUI_PTZ_SPEED), 7u);

    // A second window of the same login calls no callback of the first run.
    g_events.clear();
    // ConfigurationUISetLoginparam is not called again here. The window still opens with the login
    // from before, but the callback given with it was good for one run only.
    EXPECT_EQ(Run([](QWidget* w) { Child<QPushButton>(w, "applyPorts")->click(); }), 0);
    EXPECT_TRUE(g_events.empty());
}

// A stream set to another codec and size: the device keeps the block and
// its live stream then sends pictures of that codec and size.
TEST_P(SettingsWindowDevsim, StreamsPageSwitchesWhatTheStreamSends)
{
    // One stream to change. The channel counts from 0 for the choosers and the live stream, while
    // path counts from 1: channel 1 goes with "/Streams/2/Sub".
    struct Case {
        int channel;
        const char* kind;  // the stream chooser's text
        int stream_type;
        const char* shown;   // the device's codec and size before
        const char* chosen;  // and the one chosen
        bool h264;
        int width, height;
        int command;
        const char* path;
    };
    // All cases run on the same device, one after the other. Each takes a different stream, so the
    // text in shown is still the device's own setting when its turn comes. The first two change
    // the size alone, the third changes codec and size together.
    const Case cases[] = {
        {0, "Main stream", DRSA_STREAM_MAIN, "H.264 640x360", "H.264 352x288", true, 352, 288, CUI_CMD_MAIN_STREAM,
         "/Streams/1/Main"},
        {1, "Sub stream", DRSA_STREAM_SUB, "H.265 352x288", "H.265 640x360", false, 640, 360, CUI_CMD_SUB_STREAM,
         "/Streams/2/Sub"},
        {0, "Sub stream", DRSA_STREAM_SUB, "H.264 352x288", "H.265 640x360", false, 640, 360, CUI_CMD_SUB_STREAM,
         "/Streams/1/Sub"},
    };
    // Each stream's receiver lives to the end: no callback finds it gone.
    std::vector<std::unique_ptr<FirstKeyFrame>> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " of channel " + std::to_string(c.channel + 1) + " to " + c.chosen);
        const CuiLoginParam p = Param();
        ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
        const int rc = Run([&](QWidget* w) {
            // Channel and kind together say which stream is shown, so both are set before the
            // current values are read.
            Child<QComboBox>(w, "streamChannel")->setCurrentIndex(c.channel);
            auto* kind = Child<QComboBox>(w, "streamKind");
            kind->setCurrentIndex(kind->findText(QString::fromLatin1(c.kind)));
            auto* resolution = Child<QComboBox>(w, "resolution");
            EXPECT_EQ(resolution->currentText().toStdString(), c.shown);
            EXPECT_EQ(resolution->count(), 4) << "each codec and size of the clip folder once";
            EXPECT_EQ(Child<QSpinBox>(w, "frameRate")->value(), 25);
            const int choice = resolution->findText(QString::fromLatin1(c.chosen));
            // findText gives -1 for a text that is not offered, and setting that index would clear
            // the choice. The script stops here before anything is applied.
            ASSERT_GE(choice, 0);
            resolution->setCurrentIndex(choice);
            // 15 differs from the 25 read above, so the check of the block cannot be met by a
            // frame rate that was never written.
            Child<QSpinBox>(w, "frameRate")->setValue(15);
            Child<QSpinBox>(w, "bitRate")->setValue(1000);
            Child<QComboBox>(w, "bitRateMode")->setCurrentIndex(1);
            Child<QSpinBox>(w, "keyInterval")->setValue(30);
            Child<QPushButton>(w, "applyStream")->click();
            EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt(), 0);
        });
        EXPECT_EQ(rc, 0);

        // First the stored block is compared, then the pictures: a device could keep the block and
        // go on sending the old stream.
        const auto block = Block(c.command, c.path, CUI_STREAM_SIZE);
        EXPECT_EQ(Word(block, CUI_STREAM_CODEC), c.h264 ? CUI_STREAM_CODEC_H264 : CUI_STREAM_CODEC_H265);
        EXPECT_EQ(Word(block, CUI_STREAM_WIDTH), uint32_t(c.width));
        EXPECT_EQ(Word(block, CUI_STREAM_HEIGHT), uint32_t(c.height));
        EXPECT_EQ(Word(block, CUI_STREAM_FRAME_RATE), 15u);
        EXPECT_EQ(Word(block, CUI_STREAM_BIT_RATE), 1000u);
        EXPECT_EQ(Word(block, CUI_STREAM_BIT_RATE_MODE), 1u);
        EXPECT_EQ(Word(block, CUI_STREAM_KEY_INTERVAL), 30u);

        // Held by pointer, because the library gets the receiver's address: when the vector grows,
        // only the pointers move and the earlier receivers stay where they are.
        keys.push_back(std::make_unique<FirstKeyFrame>());
        FirstKeyFrame& key = *keys.back();
        StreamConnectRequest r{};
        r.channel = c.channel;
        r.stream_type = c.stream_type;
        int handle = -1;
        ASSERT_EQ(DRSA_RealStreamConnect(&handle, login_, &r), 0);
        // The receiver is registered before the control call below, so the first key frame cannot
        // come by without it.
        ASSERT_EQ(DRSA_StreamMediaCB(handle, &FirstKeyFrame::Proc, &key), 0);
        ASSERT_EQ(DRSA_StreamMediaControl(handle, 1), 0);
        {
            // The predicate is tested before waiting, so a key frame that came earlier counts. The
            // lock ends with this scope: a Proc call still under way can then take the mutex and
            // finish while the calls below are made.
            std::unique_lock<std::mutex> lock(key.mu);
            // A bound for a broken stream, not a speed goal.
            EXPECT_TRUE(key.cv.wait_for(lock, std::chrono::seconds(30), [&] { return key.got; }))
                << "no key frame on the live stream";
            EXPECT_EQ(key.h264, c.h264);
            EXPECT_EQ(key.width, c.width);
            EXPECT_EQ(key.height, c.height);
        }
        EXPECT_EQ(DRSA_StreamMediaControl(handle, 2), 0);
        EXPECT_EQ(DRSA_StreamMediaCB(handle, nullptr, nullptr), 0);
    }
}

// Each field of a page against its word in the block the device then holds:
// the second channel is written, the first keeps the device's defaults.
TEST_P(SettingsWindowDevsim, PictureAndMotionPagesWriteTheChannelsBlocks)
{
    // A widget and the place of its word in the block. The device starts with before and the test
    // enters after; the two differ in each row, so a value that was never written shows.
    struct Field {
        const char* widget;
        bool is_switch;
        size_t offset;
        uint32_t before, after;
    };
    // The four numbers get four different values, 80, 0, 100 and 1, so two swapped offsets cannot
    // pass unnoticed. They also reach both ends of a range from 0 to 100.
    const Field picture[] = {
        {"brightness", false, CUI_PICTURE_BRIGHTNESS, 50, 80}, {"contrast", false, CUI_PICTURE_CONTRAST, 50, 0},
        {"saturation", false, CUI_PICTURE_SATURATION, 50, 100}, {"sharpness", false, CUI_PICTURE_SHARPNESS, 50, 1},
        {"flip", true, CUI_PICTURE_FLIP, 0, 1},                 {"mirror", true, CUI_PICTURE_MIRROR, 0, 1},
        {"showTime", true, CUI_PICTURE_SHOW_TIME, 1, 0},
    };
    const Field motion[] = {
        {"motionEnabled", true, CUI_MOTION_ENABLED, 0, 1},
        {"motionSensitivity", false, CUI_MOTION_SENSITIVITY, 50, 100},
    };
    // Brings a check box and a spin box to the same kind of number as the block's word, so that
    // one table serves the window and the device alike.
    const auto show = [](QWidget* w, const Field& f) {
        return f.is_switch ? uint32_t(Child<QCheckBox>(w, f.widget)->isChecked())
                           : uint32_t(Child<QSpinBox>(w, f.widget)->value());
    };
    const auto enter = [](QWidget* w, const Field& f) {
        if (f.is_switch)
            Child<QCheckBox>(w, f.widget)->setChecked(f.after != 0);
        else
            Child<QSpinBox>(w, f.widget)->setValue(int(f.after));
    };
    const CuiLoginParam p = Param();
    ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
    const int rc = Run([&](QWidget* w) {
        // The picture fields follow the chooser of the on-screen name; they have none of their
        // own. The motion page below has its own.
        Child<QComboBox>(w, "osdChannel")->setCurrentIndex(1);
        // Each field is read just before it is set, so an entry that changed a later field would
        // show as a wrong before value.
        for (const Field& f : picture) {
            EXPECT_EQ(show(w, f), f.before) << f.widget;
            enter(w, f);
        }
        Child<QPushButton>(w, "applyPicture")->click();
        EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt(), 0);
        // Back to the first channel and again to the second: read anew.
        Child<QComboBox>(w, "osdChannel")->setCurrentIndex(0);
        for (const Field& f : picture)
            EXPECT_EQ(show(w, f), f.before) << f.widget;
        Child<QComboBox>(w, "osdChannel")->setCurrentIndex(1);
        for (const Field& f : picture)
            EXPECT_EQ(show(w, f), f.after) << f.widget;

        Child<QComboBox>(w, "motionChannel")->setCurrentIndex(1);
        // 396 is CUI_MOTION_COLUMNS times CUI_MOTION_ROWS, the same product the byte counts at the
        // end of the test expect.
        EXPECT_EQ(Child<QLabel>(w, "motionArea")->text(), "396 of 396 cells watched");
        for (const Field& f : motion) {
            EXPECT_EQ(show(w, f), f.before) << f.widget;
            enter(w, f);
        }
        // The label must say 0 at once, before Apply has sent anything.
        Child<QPushButton>(w, "motionAreaNone")->click();
        EXPECT_EQ(Child<QLabel>(w, "motionArea")->text(), "0 of 396 cells watched");
        Child<QPushButton>(w, "applyMotion")->click();
        EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt(), 0);
        // Reaches the two pages through the parent of one of their fields. A served page is
        // enabled and has no "unserved" label, the opposite of what the test with the other
        // protocol finds.
        for (QWidget* page : {Child<QWidget>(w, "brightness")->parentWidget(),
                              Child<QWidget>(w, "motionEnabled")->parentWidget()}) {
            EXPECT_TRUE(page->isEnabled());
            EXPECT_FALSE(page->findChild<QLabel*>(QStringLiteral("unserved")));
        }
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(g_events.empty()) << "picture and motion blocks are no events";

    // The written channel must hold each new value, and its neighbour each old one.
    const auto second_picture = Block(CUI_CMD_PICTURE, "/Pictures/2/Color", CUI_PICTURE_SIZE);
    const auto first_picture = Block(CUI_CMD_PICTURE, "/Pictures/1/Color", CUI_PICTURE_SIZE);
    for (const Field& f : picture) {
        EXPECT_EQ(Word(second_picture, f.offset), f.after) << f.widget;
        EXPECT_EQ(Word(first_picture, f.offset), f.before) << f.widget;
    }
    const auto second_motion = Block(CUI_CMD_MOTION, "/Alarm/2/Motion", CUI_MOTION_SIZE);
    const auto first_motion = Block(CUI_CMD_MOTION, "/Alarm/1/Motion", CUI_MOTION_SIZE);
    for (const Field& f : motion) {
        EXPECT_EQ(Word(second_motion, f.offset), f.after) << f.widget;
        EXPECT_EQ(Word(first_motion, f.offset), f.before) << f.widget;
    }
    // The area has one byte for each cell, from CUI_MOTION_AREA to the end of the block: 0 is not
    // watched, 1 is watched. All 396 are counted, so one cell left over fails.
    EXPECT_EQ(std::count(second_motion.begin() + CUI_MOTION_AREA, second_motion.end(), 0),
              CUI_MOTION_COLUMNS * CUI_MOTION_ROWS)
        << "no cell watched on the second channel";
    EXPECT_EQ(std::count(first_motion.begin() + CUI_MOTION_AREA, first_motion.end(), 1),
              CUI_MOTION_COLUMNS * CUI_MOTION_ROWS)
        << "every cell still watched on the first";
}

// Alarm inputs and outputs edited one at a time and written whole: each
// entry keeps what was entered while another one was shown.
TEST_P(SettingsWindowDevsim, AlarmInputsAndOutputsAreWrittenWhole)
{
    const CuiLoginParam p = Param();
    ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
    // Input 2 is edited, then input 1 is brought back to the front, and Apply is pressed from
    // there. The edit of input 2 is no longer on screen at that moment, so it reaches the device
    // only if the page kept it.
    EXPECT_EQ(Run([](QWidget* w) {
                  auto* input = Child<QComboBox>(w, "alarmInput");
                  ASSERT_EQ(input->count(), 2);
                  ASSERT_EQ(Child<QComboBox>(w, "alarmOutput")->count(), 1);
                  EXPECT_TRUE(Child<QCheckBox>(w, "inputEnabled")->isChecked());
                  EXPECT_EQ(Child<QSpinBox>(w, "outputHold")->value(), 10);
                  input->setCurrentIndex(1);
                  Child<QCheckBox>(w, "inputEnabled")->setChecked(false);
                  Child<QCheckBox>(w, "inputNormallyClosed")->setChecked(true);
                  input->setCurrentIndex(0);
                  // The fields must show input 1's own values again, not those just entered for
                  // input 2.
                  EXPECT_TRUE(Child<QCheckBox>(w, "inputEnabled")->isChecked()) << "the first input as it was";
                  EXPECT_FALSE(Child<QCheckBox>(w, "inputNormallyClosed")->isChecked());
                  Child<QSpinBox>(w, "outputHold")->setValue(30);
                  Child<QPushButton>(w, "applyAlarmIo")->click();
                  EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt(), 0);
              }),
              0);
    const auto block = Block(CUI_CMD_ALARM_IO, nullptr, CUI_ALARM_IO_SIZE);
    // An entry starts with its on switch. The word 4 bytes on is the contact kind for an input and
    // the hold time in seconds for an output. The second input's entry begins CUI_ALARM_ENTRY_SIZE
    // after the first.
    const struct {
        const char* what;
        size_t offset;
        uint32_t value;
    } words[] = {
        {"input 1 on", CUI_ALARM_INPUT_ENTRIES, 1},
        {"input 1 normally open", CUI_ALARM_INPUT_ENTRIES + 4, 0},
        {"input 2 off", CUI_ALARM_INPUT_ENTRIES + CUI_ALARM_ENTRY_SIZE, 0},
        {"input 2 normally closed", CUI_ALARM_INPUT_ENTRIES + CUI_ALARM_ENTRY_SIZE + 4, 1},
        {"output 1 on", CUI_ALARM_OUTPUT_ENTRIES, 1},
        {"output 1 held 30 s", CUI_ALARM_OUTPUT_ENTRIES + 4, 30},
    };
    for (const auto& word : words)
        EXPECT_EQ(Word(block, word.offset), word.value) << word.what;
}

// The format asks first: No leaves the disk, Yes empties it; the table
// shows what the device then reports.
TEST_P(SettingsWindowDevsim, StorageFormatsADiskOnlyOnceConfirmed)
{
    // The button to press, and the free space the device and the table must then show.
    struct Case {
        QMessageBox::StandardButton answer;
        uint32_t free_mib;
        const char* free_shown;
    };
    // The device counts in MiB and the table shows GiB: 524288 / 1024 = 512.0 and 1048576 / 1024 =
    // 1024.0. No has to come first, as each round expects the disk to start with 512.0 GiB free,
    // and Yes ends that.
    const Case cases[] = {{QMessageBox::No, 524288, "512.0 GiB"}, {QMessageBox::Yes, 1048576, "1024.0 GiB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer == QMessageBox::Yes ? "Yes" : "No");
        const CuiLoginParam p = Param();
        ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
        bool asked = false;
        const int rc = Run([&](QWidget* w) {
            auto* disks = Child<QTableWidget>(w, "disks");
            ASSERT_EQ(disks->rowCount(), 1);
            EXPECT_EQ(disks->item(0, 1)->text(), "1024.0 GiB");
            EXPECT_EQ(disks->item(0, 2)->text(), "512.0 GiB");
            EXPECT_EQ(disks->item(0, 3)->text(), "Normal");
            // Queued before the click, because the click does not return until the question is
            // answered: the timer fires in the event loop the box runs. For the same reason the
            // references it captures are still valid then.
            QTimer::singleShot(0, [&] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(top); box && box->objectName() == "formatConfirm" &&
                                                                      box->isVisible()) {
                        asked = true;
                        box->button(c.answer)->click();
                    }
            });
            Child<QPushButton>(w, "formatDisk")->click();
            // The click has returned, so the answer was given and the table must already show the
            // new state.
            EXPECT_EQ(disks->item(0, 2)->text(), c.free_shown);
        });
        EXPECT_EQ(rc, 0);
        // Without this a page that formats with no question would pass the Yes case.
        EXPECT_TRUE(asked) << "no confirmation was asked";
        // Offsets within the first disk's entry, the only one the table lists.
        const auto block = Block(CUI_CMD_DISKS, nullptr, CUI_DISKS_SIZE);
        EXPECT_EQ(Word(block, CUI_DISKS_ENTRIES + CUI_DISK_FREE), c.free_mib);
    }
}

// NTP as the device keeps it; one it refuses (on without a server) shows
// the failure and leaves the device's block.
TEST_P(SettingsWindowDevsim, NtpIsSetOrTheRefusalShown)
{
    struct Case {
        const char* server;
        bool refused;
    };
    const Case cases[] = {{"ntp.example.test", false}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const CuiLoginParam p = Param();
        ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
        // Read anew in each round: the second case starts from what the first one wrote, so a
        // refusal is held against that block and not the device's defaults.
        const auto before = Block(CUI_CMD_NTP, nullptr, CUI_NTP_SIZE);
        EXPECT_EQ(Run([&](QWidget* w) {
                      EXPECT_EQ(Child<QLineEdit>(w, "ntpServer")->text().toStdString(),
                                Text(before, CUI_NTP_SERVER, CUI_NTP_SERVER_WIDTH));
                      Child<QCheckBox>(w, "ntpEnabled")->setChecked(true);
                      Child<QLineEdit>(w, "ntpServer")->setText(QString::fromUtf8(c.server));
                      Child<QSpinBox>(w, "ntpInterval")->setValue(30);
                      Child<QPushButton>(w, "applyNtp")->click();
                      // Only whether the code is zero matters, since the test does not fix which
                      // error a refusal gives.
                      EXPECT_EQ(Child<QLabel>(w, "result")->property("code").toInt() != 0, c.refused);
                  }),
                  0);
        const auto after = Block(CUI_CMD_NTP, nullptr, CUI_NTP_SIZE);
        if (c.refused) {
            // The whole block is compared, so a refusal that had stored some of the fields would
            // show too.
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(Word(after, CUI_NTP_ENABLED), 1u);
            EXPECT_EQ(Text(after, CUI_NTP_SERVER, CUI_NTP_SERVER_WIDTH), c.server);
            EXPECT_EQ(Word(after, CUI_NTP_INTERVAL), 30u);
        }
    }
}

// A login of a protocol that carries no configuration blocks: every page
// disabled with the reason, none read as an error.
TEST_P(SettingsWindowDevsim, PagesOfAProtocolWithoutBlocksAreDisabledWithTheReason)
{
    // The login behind the handle is still the real one. Only the protocol told to the window
    // changes, to a number that is neither of the two the suite runs with.
    CuiLoginParam p = Param();
    p.protocol = 7;
    ASSERT_EQ(ConfigurationUISetLoginparam(&p, nullptr, 0), 0);
    EXPECT_EQ(Run([](QWidget* w) {
                  auto* pages = Child<QTabWidget>(w, "pages");
                  EXPECT_EQ(pages->count(), 9);
                  for (int i = 0; i < pages->count(); ++i) {
                      SCOPED_TRACE(pages->tabText(i).toStdString());
                      EXPECT_FALSE(pages->widget(i)->isEnabled());
                      const auto* why = pages->widget(i)->findChild<QLabel*>(QStringLiteral("unserved"));
                      // ASSERT, as the label is read on the next line. A failure leaves the
                      // script, and Run still closes the window.
                      ASSERT_TRUE(why);
                      EXPECT_TRUE(why->text().contains("protocol"));
                  }
                  // The reason stands on each page; the result label is kept for the outcome of an
                  // action and must stay empty.
                  EXPECT_TRUE(Child<QLabel>(w, "result")->text().isEmpty());
              }),
              0);
}

// Null parameters give 10001 and no window is opened. The status call after it must then be
// harmless, since a caller may report a state at any time.
TEST_P(SettingsWindowDevsim, RefusesWithoutLoginParameters)
{
    EXPECT_EQ(ConfigurationUISetLoginparam(nullptr, nullptr, 0), 10001);
    NotifyDeviceStatus(0);  // no window: nothing
}

// Runs each test above once for each protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, SettingsWindowDevsim, ::testing::Values(kCuiProtocolK2V, kCuiProtocolKXP2P),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                             // The name becomes part of the test's name, where gtest takes only
                             // letters, digits and underscores.
                             return std::string(p.param == kCuiProtocolK2V ? "K2V" : "KXP2P");
                         });

}  // namespace
