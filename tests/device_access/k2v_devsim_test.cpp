// The device access library with its K2V adapter against the device
// simulator on 127.0.0.1: logins and their codes, the device description,
// live streams of two channels carrying the fixture clips, quality changes,
// PTZ, events with device loss and return, device failures as codes, and
// the LAN probe through the library's export.
#include "application/service.h"
#include "devsim.h"
#include "test_support.h"
#include "frame_builder.h"
#include "tarnlink.h"

#include <omnivane.h>
#include <waiter.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using DRSA_ApplicationLayer::CDeviceAccessService;
using DRSA_ApplicationLayer::StreamKey;

// The simulator is given this folder as its clip directory and ClipUnits reads from it too, so the
// tests compare what arrives with the same files the device sends.
const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";

using Waiter = talvoro_test::WaiterOf<10000>;

// If the header does not decode, payload stays empty while record_type is still set. The playback
// test tells the header block and the end record apart by record_type alone.
struct FrameCopy {
    MediaFrameHeader header{};
    int record_type = 0;
    std::vector<uint8_t> payload;
};

// The media layer of the application: a copy of every frame per handle.
class FrameSink : public DRSA_ApplicationLayer::IMediaLayer, public Waiter {
public:
    int StreamOpened(StreamKey, int) override { return 0; }
    void StreamClosing(StreamKey) override {}
    // A handle put into closed is not taken out again for the life of the sink. From here on each
    // frame dispatched under that handle counts as late, which is how the tests show that a
    // disconnect lets nothing through after it returns.
    int StreamClosed(StreamKey key, int, int) override
    {
        std::lock_guard<std::mutex> lock(mu);
        closed.insert(key.id);
        return 0;
    }
    // Decoding and copying happen before the lock is taken, so a test that is looking at the
    // frames holds up delivery only for the short append. A late frame is counted and still
    // stored, so the counter has to be checked on its own.
    int DispatchFrame(int handle, const MediaFrameRecord* r) override
    {
        FrameCopy c;
        c.record_type = r->frame_type;
        if (media_frame_header_decode(r->data, size_t(r->length), &c.header) == 0)
            c.payload.assign(r->data + MEDIA_FRAME_HEADER_SIZE, r->data + r->length);
        std::lock_guard<std::mutex> lock(mu);
        if (closed.count(handle))
            ++late;
        auto& v = frames[handle];
        // The cap bounds memory when a stream runs on while a test is busy. Frames past the 2000th
        // under one handle are dropped although waiters are still notified, so a wait for a higher
        // count, or for an end record that comes later than that, could not be met.
        if (v.size() < 2000)
            v.push_back(std::move(c));
        cv.notify_all();
        return 0;
    }
    bool IsSynchronisedMember(int) override { return false; }
    void TalkClosed(int handle) override
    {
        std::lock_guard<std::mutex> lock(mu);
        talks_closed.push_back(handle);
    }
    void CleanUp() override {}

    // Takes no lock of its own, since it serves as the predicate of WaitVideo; a test that wants
    // frames outside a wait goes through Take. Everything that is not audio counts as video. The
    // lookup by operator[] adds an empty list for a handle not seen yet, so even this count writes
    // to the map.
    size_t Video(int handle)
    {
        size_t n = 0;
        for (const FrameCopy& f : frames[handle])
            n += f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO;
        return n;
    }
    bool WaitVideo(int handle, size_t n)
    {
        return WaitFor([&] { return Video(handle) >= n; });
    }
    // Returns a copy made under the lock, so a test can walk the frames at leisure while the
    // stream goes on appending to the original.
    std::vector<FrameCopy> Take(int handle)
    {
        std::lock_guard<std::mutex> lock(mu);
        return frames[handle];
    }

    std::map<int, std::vector<FrameCopy>> frames;  // under mu
    std::set<int> closed;
    std::vector<int> talks_closed;
    int late = 0;
};

// The access units of a fixture clip as the frames carry them.
std::vector<std::vector<uint8_t>> ClipUnits(const std::string& name)
{
    std::vector<framebuilder::AccessUnit> units;
    std::string err;
    // The file name decides the codec: "h265_640x360_main.hevc" is read as hevc, and a name
    // without ".hevc" as h264. A read error is reported as a test failure but does not stop the
    // caller, which then works with whatever units were read.
    const bool h265 = name.find(".hevc") != std::string::npos;
    EXPECT_TRUE(framebuilder::ReadAnnexB(kClips + "/" + name, h265 ? "hevc" : "h264", units, &err)) << err;
    std::vector<std::vector<uint8_t>> out;
    // Annex B allows start codes of three or four bytes. Bringing them all to four here lets the
    // tests compare a received payload with a clip unit byte for byte.
    for (const auto& u : units)
        out.push_back(framebuilder::FourByteStartCodes(u.data));
    return out;
}

// Events are kept in order of arrival, and the device loss test relies on their positions. Has
// takes no lock, because it is meant to be called from a WaitFor predicate.
struct Events : Waiter {
    struct E {
        int login, code, d1, d2, d3;
    };
    std::vector<E> got;
    bool Has(int code)
    {
        for (const E& e : got)
            if (e.code == code)
                return true;
        return false;
    }
};

// The user pointer must be the Events object given to SubscribeEvent, and that object has to live
// until the subscription has ended, because each call locks and appends to it.
int OnEvent(int login, int code, int d1, int d2, int d3, void* user)
{
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(e->mu);
    e->got.push_back({login, code, d1, d2, d3});
    e->cv.notify_all();
    return 0;
}

// Every test gets its own simulator, sink and service. Helpers that return a value report errors
// with EXPECT and hand back the handle as the service left it, so a failed login or connect shows
// up first in the helper and then in whatever the test does with the handle.
class K2VDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zero asks for a free port, which lets tests run side by side. StartDevice writes the
        // port really taken back into options_, and from then on the number there is a fixed one.
        options_.port = 0;
        options_.probe_port = 0;
        options_.accounts = {{"admin", "secret"}};
        options_.clip_dir = kClips;
        options_.rate = 8;  // eight times real time keeps the tests short
        options_.io_timeout_ms = 2000;
        options_.identity.device_id = "K2V-CLOUD-0042";
        StartDevice();
        service_ = std::make_unique<CDeviceAccessService>();
        ASSERT_EQ(service_->SetMediaLayer(&sink_), 0);
        ASSERT_EQ(service_->SetRuntimeLibraries(nullptr), 0);
        ASSERT_EQ(service_->StartUp(), 0);
        // Through the library's attribute ids: time-outs and the pace of loss
        // detection that keep device loss quick to see.
        service_->SetAttribute(1, 1000);  // connect
        service_->SetAttribute(2, 1000);  // command
        service_->SetAttribute(3, 250);   // heartbeat
        service_->SetAttribute(4, 50);    // reconnect
    }
    void TearDown() override
    {
        // The service goes first, while the device still answers. Stopping the device before that
        // would look like a device loss to sessions that are still logged in, and the library
        // would start its reconnects in the middle of the teardown.
        service_->CleanUp();
        device_->Stop();
    }
    // Serves both the first start and a restart within a test. A restart builds a fresh Device,
    // and the assignment destroys the old one before Start runs, so the earlier ports can be taken
    // again provided the test has called Stop. A failed ASSERT in here leaves only this helper,
    // not the test that called it.
    void StartDevice()
    {
        device_ = std::make_unique<devsim::Device>(options_);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        // A restart keeps the address the library logs in to again.
        options_.port = device_->port();
        options_.probe_port = device_->probe_port();
    }

    // The structure is zeroed first and strncpy is given one byte less than each field holds, so
    // even a name that is too long ends in a terminator. The port is read from the running device
    // on each call.
    DeviceLoginInfo Info(const char* user = "admin", const char* password = "secret") const
    {
        DeviceLoginInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        info.port = device_->port();
        std::strncpy(info.user, user, sizeof info.user - 1);
        std::strncpy(info.password, password, sizeof info.password - 1);
        info.protocol_kind = DRSA_PROTOCOL_K2V;
        return info;
    }
    // The copy for out is made after the login, because the login writes the device's ports into
    // the structure. Tests take info.media_port from there for their stream requests.
    int Login(DeviceLoginInfo* out = nullptr)
    {
        DeviceLoginInfo info = Info();
        int login = -1;
        EXPECT_EQ(service_->UserLogin(&login, &info), 0);
        if (out)
            *out = info;
        return login;
    }
    // Opens the stream without starting delivery. Frames begin to flow with
    // StreamMediaControl(handle, 1), which Live adds; tests that need several streams open before
    // the first frame call Connect and start them themselves.
    int Connect(int login, int channel, int type, uint16_t media_port)
    {
        StreamConnectRequest request{};
        request.channel = channel;
        request.media_port = media_port;
        request.stream_type = type;
        int handle = -1;
        EXPECT_EQ(service_->RealStreamConnect(&handle, login, &request), 0);
        return handle;
    }
    int Live(int login, int channel, int type, uint16_t media_port)
    {
        const int handle = Connect(login, channel, type, media_port);
        EXPECT_EQ(service_->StreamMediaControl(handle, 1), 0);
        return handle;
    }

    devsim::Options options_;
    std::unique_ptr<devsim::Device> device_;
    FrameSink sink_;  // declared before the service, which uses it until destroyed
    std::unique_ptr<CDeviceAccessService> service_;
};

TEST_F(K2VDevsim, LoginAnswersWithTheLibrarysCodesAndReturnsTheDevicesPorts)
{
    // A second simulator takes a free port and is destroyed at the end of the block, which leaves
    // a port number that was valid a moment ago and has no listener now. Its probe is off because
    // the copied options already hold the probe port the main device is using.
    uint16_t dead_port;
    {
        devsim::Options o = options_;
        o.port = 0;
        o.probe = false;
        devsim::Device gone(o);
        std::string err;
        ASSERT_TRUE(gone.Start(&err)) << err;
        dead_port = gone.port();
    }
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool dead_port;
        int expect;
    } cases[] = {
        {"wrong password", "admin", "wrong", false, 10213},
        {"unknown user", "nobody", "secret", false, 10213},
        {"nothing listens on the port: unreachable", "admin", "secret", true, 10251},
        {"right account", "admin", "secret", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLoginInfo info = Info(c.user, c.password);
        if (c.dead_port)
            info.port = dead_port;
        // Values no simulator port is expected to have, so it shows whether the login wrote to the
        // fields. In the same way login starts at 77 to prove that a failed call sets it to -1 and
        // does not merely leave it alone.
        info.http_port = 1111;
        info.media_port = 2222;
        int login = 77;
        EXPECT_EQ(service_->UserLogin(&login, &info), c.expect);
        if (c.expect != 0) {
            EXPECT_EQ(login, -1);
            EXPECT_EQ(info.media_port, 2222) << "a failed login writes no ports";
            continue;
        }
        EXPECT_EQ(info.http_port, device_->web_port()) << "the device announces its web port";
        EXPECT_EQ(info.media_port, device_->port());
        EXPECT_EQ(service_->UserLogout(login), 0);
    }
    // The wrong password and the unknown user make two. The attempt on the dead port never reached
    // this device and must not be counted.
    EXPECT_EQ(device_->stats().failed_logins, 2);
}

TEST_F(K2VDevsim, DeviceInfoIsReadInTheNewestFormTheDeviceKnows)
{
    struct Case {
        const char* name;
        unsigned forms;  // bit 0, 1, 2: the device answers form 1, 2, 3
    } cases[] = {
        {"every form", 7},
        {"forms 1 and 2", 3},
        {"only form 1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the login, because the login reads the configuration as well: with no
        // form answered, as at the end of this test, it leaves the caller's ports untouched. The
        // mask 3 is bits 0 and 1, so forms 1 and 2 are answered and form 3 is refused, yet the
        // same values must come out.
        device_->SetConfigForms(c.forms);
        const int login = Login();
        DeviceInfo info{};
        ASSERT_EQ(service_->GetDeviceInfo(login, &info), 0);
        EXPECT_EQ(info.device_value, 3) << "a device of several channels is a recorder";
        EXPECT_EQ(info.device_value2, 1);
        EXPECT_EQ(info.channel_count, 2);
        EXPECT_STREQ(info.board_type, "K2V-SIM");
        EXPECT_STREQ(info.serial_number, "SIM0000001");
        EXPECT_STREQ(info.firmware_version, "1.0.0");
        EXPECT_STREQ(info.mac_address, "02-00-00-00-00-01");
        EXPECT_STREQ(info.device_id, "K2V-CLOUD-0042");
        EXPECT_STREQ(info.manufacturer, "");
        EXPECT_EQ(service_->UserLogout(login), 0);
    }

    // A device that answers no configuration form: the login stands, the
    // caller's ports stay as it set them, the description is refused.
    device_->SetConfigForms(0);
    DeviceLoginInfo info = Info();
    info.http_port = 1111;
    info.media_port = 2222;
    // Refusing every form must not fail the login itself. Only the later GetDeviceInfo reports it,
    // so the two calls are checked for different results.
    int login = -1;
    ASSERT_EQ(service_->UserLogin(&login, &info), 0);
    EXPECT_EQ(info.http_port, 1111);
    EXPECT_EQ(info.media_port, 2222);
    DeviceInfo none{};
    EXPECT_EQ(service_->GetDeviceInfo(login, &none), 10100);
}

TEST_F(K2VDevsim, MainAndSubStreamsOfTwoChannelsCarryTheClipsAccessUnitsInOrder)
{
    DeviceLoginInfo info;
    const int login = Login(&info);
    struct Case {
        int channel, type;
        const char* clip;
        uint8_t codec;
        const char* audio;  // empty: none
    } cases[] = {
        {0, DRSA_STREAM_MAIN, "h264_640x360_high.h264", MEDIA_CODEC_H264, "tone.alaw"},
        {0, DRSA_STREAM_SUB, "h264_352x288_baseline.h264", MEDIA_CODEC_H264, ""},
        {1, DRSA_STREAM_MAIN, "h265_640x360_main.hevc", MEDIA_CODEC_H265, ""},
        {1, DRSA_STREAM_SUB, "h265_352x288_main.hevc", MEDIA_CODEC_H265, ""},
    };
    // Each connect asks for a key frame on every stream of its channel;
    // connected first and started after, no stream jumps to a key frame
    // mid-way.
    std::vector<int> handles;
    for (const Case& c : cases)
        handles.push_back(Connect(login, c.channel, c.type, info.media_port));
    for (int h : handles)
        EXPECT_EQ(service_->StreamMediaControl(h, 1), 0);
    // Sixty video frames per stream are awaited before the first disconnect, so all four streams
    // run at once for a while and a mix-up between channels or stream types would show in the
    // payloads.
    for (int h : handles)
        ASSERT_TRUE(sink_.WaitVideo(h, 60)) << "handle " << h;
    for (int h : handles)
        EXPECT_EQ(service_->RealStreamDisconnect(h), 0);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.clip);
        const auto units = ClipUnits(c.clip);
        std::vector<std::vector<uint8_t>> audio;
        if (*c.audio)
            audio = framebuilder::ReadG711Blocks(kClips + "/" + c.audio);
        const std::vector<FrameCopy> got = sink_.Take(handles[i]);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.front().header.frame_type, MEDIA_FRAME_TYPE_KEY) << "delivery starts at a key frame";
        // Where in the clip the stream began: a key frame of it.
        size_t at = 0;
        // The stream may begin at any key frame, so its place in the clip is found by comparing
        // the first payload with each unit in turn. If none matches, at ends equal to units.size()
        // and the ASSERT below stops the test before it is used as an index.
        while (at < units.size() && units[at] != got.front().payload)
            ++at;
        ASSERT_LT(at, units.size()) << "the first frame is none of the clip's pictures";
        size_t video = 0, audio_frames = 0;
        uint32_t last_stamp = 0;
        // Holds the index of the latest picture, so that an audio frame, which follows its
        // picture, is compared with the audio block of the same index.
        size_t unit = at;
        for (const FrameCopy& f : got) {
            EXPECT_EQ(f.record_type, f.header.frame_type);
            EXPECT_EQ(size_t(f.header.payload_length), f.payload.size());
            if (f.header.frame_type == MEDIA_FRAME_TYPE_AUDIO) {
                // Also guards the index in audio[unit] below. For the streams without audio the
                // list is empty, so a single audio frame is enough to fail here.
                ASSERT_LT(unit, audio.size()) << "audio where the clip has none";
                EXPECT_EQ(f.header.codec, MEDIA_CODEC_G711A);
                EXPECT_EQ(f.payload, audio[unit]) << "the audio block of picture " << unit;
                EXPECT_EQ(uint32_t(f.header.time_stamp), last_stamp) << "audio shares its picture's stamp";
                ++audio_frames;
                continue;
            }
            // The device plays the clip in a loop, hence the modulo. In a clip of 75 pictures
            // entered at picture 50, video frame 30 is (50 + 30) % 75, picture 5. A dropped,
            // repeated or reordered picture makes this and the following comparisons fail.
            unit = (at + video) % units.size();
            EXPECT_EQ(f.header.codec, c.codec);
            EXPECT_EQ(f.payload, units[unit]) << "video frame " << video << " is picture " << unit;
            if (video > 0) {
                // The step must hold across the end of the clip too, where the picture index
                // returns to 0 but the stamp keeps growing. One missing picture would show as
                // 7200. The first video frame has no predecessor and is left out.
                EXPECT_EQ(f.header.time_stamp - last_stamp, 3600u) << "stamps grow by one frame at " << video;
            }
            last_stamp = f.header.time_stamp;
            ++video;
        }
        EXPECT_GE(video, 60u);
        // Works in both directions: the stream with an audio clip must have delivered some audio,
        // and the others none.
        EXPECT_EQ(audio_frames > 0, *c.audio != 0);
    }
    Waiter w;
    // The device may notice the closing a little after the disconnect has returned, so its count
    // is awaited and not read once. Nothing notifies this local waiter; the change is seen when
    // WaitFor looks at the condition again.
    EXPECT_TRUE(w.WaitFor([&] { return device_->stats().open_streams == 0; }));
    std::lock_guard<std::mutex> lock(sink_.mu);
    EXPECT_EQ(sink_.late, 0) << "frames after the disconnect returned";
}

TEST_F(K2VDevsim, QualityChangeSwitchesThePictureUnderTheSameHandle)
{
    DeviceLoginInfo info;
    const int login = Login(&info);
    const auto sub = ClipUnits("h264_352x288_baseline.h264");
    const auto main = ClipUnits("h264_640x360_high.h264");
    // A picture is assigned to a stream by finding its exact bytes among the clip's units. That is
    // how the test tells sub from main, since both are H.264 and arrive under one handle.
    auto is_of = [](const std::vector<std::vector<uint8_t>>& units, const std::vector<uint8_t>& p) {
        return std::find(units.begin(), units.end(), p) != units.end();
    };
    const int h = Live(login, 0, DRSA_STREAM_SUB, info.media_port);
    ASSERT_TRUE(sink_.WaitVideo(h, 10));
    size_t before;
    {
        std::lock_guard<std::mutex> lock(sink_.mu);
        // Counts all frames, audio included, up to just before the request. It is the lower bound
        // for the first main-stream picture: one found earlier would mean the wrong stream was
        // delivered from the beginning.
        before = sink_.frames[h].size();
    }

    StreamConnectRequest request{};
    request.channel = 0;
    request.media_port = info.media_port;
    request.stream_type = DRSA_STREAM_MAIN;
    ASSERT_EQ(service_->SetRealStreamQuality(h, &request), 0);
    // Sixty more frames of any kind are awaited, because the sub stream may go on for some
    // pictures after the call returned. Where the switch really happened is worked out below from
    // the payloads.
    ASSERT_TRUE(sink_.WaitFor([&] { return sink_.frames[h].size() >= before + 60; }));
    Waiter w;
    EXPECT_TRUE(w.WaitFor([&] { return device_->stats().open_streams == 1; })) << "the sub stream was closed";
    {
        // Sub-stream pictures, then main-stream pictures from a key frame on,
        // never mixed.
        const std::vector<FrameCopy> got = sink_.Take(h);
        // Starts at the size of the list, which stands for "not found" and makes the ASSERT after
        // the loop fail before the value is used as an index.
        size_t first_main = got.size();
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].header.frame_type != MEDIA_FRAME_TYPE_AUDIO && is_of(main, got[i].payload)) {
                first_main = i;
                break;
            }
        ASSERT_LT(first_main, got.size()) << "no main-stream picture after the change";
        EXPECT_GE(first_main, before);
        EXPECT_EQ(got[first_main].header.frame_type, MEDIA_FRAME_TYPE_KEY);
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i].header.frame_type == MEDIA_FRAME_TYPE_AUDIO)
                continue;
            EXPECT_TRUE(i < first_main ? is_of(sub, got[i].payload) : is_of(main, got[i].payload)) << i;
        }
    }

    // A change the device refuses is reported, and the stream goes on as it was.
    request.channel = 9;
    EXPECT_EQ(service_->SetRealStreamQuality(h, &request), 10001);
    size_t now;
    {
        std::lock_guard<std::mutex> lock(sink_.mu);
        now = sink_.frames[h].size();
    }
    // The frames counted from now on were stored after the refusal, so twenty more prove that the
    // stream still runs, and the loop that follows proves that it is still the main stream.
    ASSERT_TRUE(sink_.WaitFor([&] { return sink_.frames[h].size() >= now + 20; }));
    const std::vector<FrameCopy> after = sink_.Take(h);
    for (size_t i = now; i < after.size(); ++i) {
        if (after[i].header.frame_type != MEDIA_FRAME_TYPE_AUDIO) {
            EXPECT_TRUE(is_of(main, after[i].payload)) << i;
        }
    }
    EXPECT_EQ(service_->StreamMediaControl(h, 2), 0) << "the handle still names a live stream";
    EXPECT_EQ(service_->RealStreamDisconnect(h), 0);
    std::lock_guard<std::mutex> lock(sink_.mu);
    EXPECT_EQ(sink_.late, 0);
}

TEST_F(K2VDevsim, PtzCommandsReachTheDeviceAndRefusalsComeBackAsCodes)
{
    const int login = Login();
    struct Case {
        const char* name;
        int channel, code, p1, p2, p3, p4;
        int expect;
    } cases[] = {
        {"pan right at speed 5", 1, 24, 1, 5, 0, 0, 0},
        {"stop", 1, 24, 0, 5, 0, 0, 0},
        {"set preset 3", 1, 40, 3, 0, 0, 0, 0},
        {"tilt up at speed 2", 1, 21, 1, 2, 0, 0, 0},
        {"go to preset 3", 1, 42, 3, 0, 0, 0, 0},
        {"cruise point", 1, 53, 0, 3, 10, 5, 0},
        {"channel the device lacks", 9, 21, 1, 1, 0, 0, 10001},
        {"command the device does not know", 0, 99, 0, 0, 0, 0, 10100},
        {"preset never set", 0, 42, 77, 0, 0, 0, 10208},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service_->PtzControl(login, c.channel, c.code, c.p1, c.p2, c.p3, c.p4), c.expect);
    }
    // The rows build on each other, so their order matters. Channel 1 pans to 5 and saves that
    // position as preset 3; the tilt that follows is undone by going to the preset, which leaves
    // pan 5 and tilt 0. The cruise point is the sixth accepted command and therefore the last one
    // recorded. The three refused rows are not counted, which is why channel 0 stays at zero
    // commands.
    const devsim::PtzState s = device_->Ptz(1);
    EXPECT_EQ(s.commands, 6);
    EXPECT_EQ(s.last_command, 53);
    EXPECT_EQ(s.last_params, (std::array<int, 4>{0, 3, 10, 5}));
    EXPECT_EQ(s.pan, 5);
    EXPECT_EQ(s.tilt, 0) << "back at the preset";
    EXPECT_EQ(device_->Ptz(0).commands, 0);
    // The number after the only handle in use belongs to no login, so the refusal comes from the
    // service itself and carries a library code instead of a translated device code.
    EXPECT_EQ(service_->PtzControl(login + 1, 0, 21, 1, 1, 0, 0), 105) << "a handle without a session";
}

TEST_F(K2VDevsim, AlarmThenOfflineWhenTheDeviceStopsAndOnlineWhenItRestarts)
{
    DeviceLoginInfo info;
    const int login = Login(&info);
    Events ev;
    ASSERT_EQ(service_->SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, OnEvent, &ev), 0);
    device_->RaiseEvent(DRSA_EVENT_ALARM, 1, 1, 1);  // motion on channel 1 begins
    ASSERT_TRUE(ev.WaitFor([&] { return ev.got.size() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(ev.mu);
        const Events::E& e = ev.got[0];
        EXPECT_EQ(e.login, login) << "the LoginHandle, not the library's login id";
        EXPECT_EQ(e.code, DRSA_EVENT_ALARM);
        EXPECT_EQ(e.d1, 1);
        EXPECT_EQ(e.d2, 1);
        EXPECT_EQ(e.d3, 1);
    }

    device_->Stop();
    ASSERT_TRUE(ev.WaitFor([&] { return ev.Has(DRSA_EVENT_OFFLINE); }));
    // While the device is away its calls answer "offline".
    StreamConnectRequest request{};
    request.stream_type = DRSA_STREAM_MAIN;
    // Preset to a value other than -1, so that the check below proves the refused connect wrote
    // the -1.
    int handle = 5;
    EXPECT_EQ(service_->RealStreamConnect(&handle, login, &request), 10218);
    EXPECT_EQ(handle, -1);
    DeviceInfo away{};
    EXPECT_EQ(service_->GetDeviceInfo(login, &away), 10218);

    // The device comes back on the port it had before, because the first start stored it in
    // options_. The login handle and info.media_port therefore remain usable below without a
    // second login.
    StartDevice();
    ASSERT_TRUE(ev.WaitFor([&] { return ev.Has(DRSA_EVENT_ONLINE); }));
    // Back: streams open again and the subscription came back with the login.
    const int h = Live(login, 1, DRSA_STREAM_SUB, info.media_port);
    EXPECT_TRUE(sink_.WaitVideo(h, 5));
    device_->RaiseEvent(DRSA_EVENT_ALARM, 8, 0, 1);
    ASSERT_TRUE(ev.WaitFor([&] { return ev.got.size() >= 4; }));
    {
        std::lock_guard<std::mutex> lock(ev.mu);
        // The wait is met by four or more events; this demands exactly four: alarm, offline,
        // online, alarm. A repeated offline or online report during the reconnect would be caught
        // here.
        ASSERT_EQ(ev.got.size(), 4u);
        EXPECT_EQ(ev.got[1].code, DRSA_EVENT_OFFLINE);
        EXPECT_EQ(ev.got[2].code, DRSA_EVENT_ONLINE);
        EXPECT_EQ(ev.got[3].d1, 8);
    }
    // Unsubscribed: no more events once the call returned.
    ASSERT_EQ(service_->UnSubscribeEvent(login, DRSA_EVENT_MASK_USUAL), 0);
    device_->RaiseEvent(DRSA_EVENT_ALARM, 1, 0, 1);
    // A wait that is expected to fail always costs its full time, hence the short 200 ms in place
    // of the default. Ending the subscription here also matters for ev, which is a local variable
    // the callback writes to.
    EXPECT_FALSE(ev.WaitFor([&] { return ev.got.size() > 4; }, 200ms));
}

// The test sets closed once TalkDisconnect has returned, and the callback counts each later call
// in late. Both are atomic because OnVoice reads and raises them before it takes the lock.
struct Voice : Waiter {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> handles;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
};

int OnVoice(int talk, int, const VoiceBlock* block, void* user)
{
    auto* v = static_cast<Voice*>(user);
    if (v->closed)
        ++v->late;
    std::lock_guard<std::mutex> lock(v->mu);
    v->blocks.emplace_back(block->data, block->data + block->length);
    v->handles.push_back(talk);
    v->cv.notify_all();
    return 0;
}

TEST_F(K2VDevsim, TalkThroughTheSessionReachesTheDeviceOnItsAnnouncedPort)
{
    const int login = Login();
    VoiceTalkRequest request{};
    request.audio_type = 2;  // G.711 mu-law
    request.channel = 1;
    int talk = -1;
    ASSERT_EQ(service_->TalkConnect(&talk, login, &request), 0);
    Voice voice;
    // The callback is set before the talk is started, so the first block coming back cannot arrive
    // without a receiver.
    ASSERT_EQ(service_->TalkSetCallback(talk, OnVoice, &voice), 0);
    ASSERT_EQ(service_->TalkControl(talk, 1), 0);
    std::vector<uint8_t> block(320);
    for (int i = 0; i < 5; ++i) {
        // Each block is filled with its own byte, 0x10 up to 0x14, so the comparison with the
        // device's copies below shows a lost, swapped or damaged block.
        std::fill(block.begin(), block.end(), uint8_t(0x10 + i));
        const VoiceBlock b{block.data(), uint32_t(block.size()), 2};
        ASSERT_EQ(service_->TalkSend(talk, &b), 0);
    }
    ASSERT_TRUE(voice.WaitFor([&] { return voice.blocks.size() >= 5; }));
    Waiter w;
    // The test for an empty list comes first because the second half indexes into it. Both
    // directions are awaited before the disconnect, which could otherwise cut off blocks still on
    // their way.
    ASSERT_TRUE(w.WaitFor([&] { return !device_->Talks().empty() && device_->Talks()[0].received == 5; }));
    ASSERT_EQ(service_->TalkDisconnect(talk), 0);
    voice.closed = true;

    const devsim::TalkInfo info = device_->Talks()[0];
    EXPECT_EQ(info.channel, 1);
    EXPECT_EQ(info.audio_type, 2);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(info.blocks[size_t(i)], std::vector<uint8_t>(320, uint8_t(0x10 + i)));
    {
        std::lock_guard<std::mutex> lock(voice.mu);
        for (size_t i = 0; i < voice.blocks.size(); ++i) {
            EXPECT_EQ(voice.handles[i], talk) << "the receive callback names the talk by its MediaHandle";
            EXPECT_EQ(voice.blocks[i].size(), 320u);
        }
    }
    EXPECT_EQ(voice.late.load(), 0);
    // Checked without waiting, so TalkClosed must have reached the media layer by the time
    // TalkDisconnect returns. The same is asked of UserLogout below for the talk it ends.
    EXPECT_EQ(sink_.talks_closed, std::vector<int>{talk});

    // A talk still open at logout ends with the login.
    int second = -1;
    ASSERT_EQ(service_->TalkConnect(&second, login, &request), 0);
    ASSERT_EQ(service_->UserLogout(login), 0);
    EXPECT_EQ(sink_.talks_closed, (std::vector<int>{talk, second}));
    EXPECT_TRUE(w.WaitFor([&] { return !device_->Talks()[1].open; }));
}

TEST_F(K2VDevsim, DeviceFailuresComeBackAsCodesWithoutHanging)
{
    DeviceLoginInfo info;
    const int login = Login(&info);
    StreamConnectRequest request{};
    request.channel = 9;
    request.stream_type = DRSA_STREAM_SUB;
    int handle = 5;
    EXPECT_EQ(service_->RealStreamConnect(&handle, login, &request), 10001) << "a channel the device lacks";
    EXPECT_EQ(handle, -1);

    // A device that hangs: the read ends at the command time-out, or as
    // offline once the library declared the device lost.
    device_->SetStalled(true);
    DeviceInfo none{};
    const auto t0 = std::chrono::steady_clock::now();
    const int r = service_->GetDeviceInfo(login, &none);
    EXPECT_TRUE(r == 10209 || r == 10218) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "one time-out, not one per configuration form";
    // Lets the device answer again before TearDown, so that the service's CleanUp does not have to
    // deal with a hanging device.
    device_->SetStalled(false);
}

struct Probed : Waiter {
    std::vector<ProbeRecord> got;
};
// The probe callback has no user pointer, so the receiver is reached through this global. OnProbe
// uses it without a null check: it must be set before the probe starts and may be cleared only
// after the stop call has returned.
Probed* g_probed = nullptr;

int OnProbe(const ProbeRecord* r)
{
    std::lock_guard<std::mutex> lock(g_probed->mu);
    g_probed->got.push_back(*r);
    g_probed->cv.notify_all();
    return 0;
}

TEST_F(K2VDevsim, ProbeThroughTheLibraryExportReportsTheDevicesRecord)
{
    // The probe export of the deliverable; it shares the process's K2V
    // library, which the service started.
    void* lib = dlopen((std::string(TALVORO_BIN_DIR) + "/libOmnivane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // The pointer types are taken from the declarations in omnivane.h, so the calls below follow
    // the header's signatures while the code comes from the loaded library.
    auto start = reinterpret_cast<decltype(&DRSA_DeviceProbeStartV2)>(dlsym(lib, "DRSA_DeviceProbeStartV2"));
    auto stop = reinterpret_cast<decltype(&DRSA_DeviceProbeStopV2)>(dlsym(lib, "DRSA_DeviceProbeStopV2"));
    ASSERT_TRUE(start && stop);

    Probed probed;
    g_probed = &probed;
    TarnlinkProbePorts ports{};
    ports.device_port = device_->probe_port();
    // The loopback address in network byte order, which directs the probe at the simulator on this
    // machine.
    ports.address = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(start(&ports, OnProbe), 0);
    ASSERT_TRUE(probed.WaitFor([&] { return !probed.got.empty(); }));
    EXPECT_EQ(stop(), 0);
    g_probed = nullptr;

    // Read without the lock, because the stop call has returned and no callback is expected to add
    // records any more.
    const ProbeRecord& r = probed.got[0];
    EXPECT_EQ(r.board_type, 0x1001u);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.mac[0], 2);
    EXPECT_EQ(r.mac[5], 1);
    EXPECT_STREQ(r.ip, "127.0.0.1");
    EXPECT_EQ(r.command_port, device_->port());
    EXPECT_EQ(r.http_port, device_->web_port());
    EXPECT_STREQ(r.firmware, "1.0.0");
    EXPECT_STREQ(r.cloud_id, "K2V-CLOUD-0042");
    EXPECT_STREQ(r.board_type_text, "K2V-SIM");
    EXPECT_STREQ(r.serial, "SIM0000001");
    EXPECT_EQ(r.kind, 1);
}

// The recordings side: two short recordings a day on the last two days of
// February 2024, an upload folder, and the device's web port.
class K2VRecordings : public K2VDevsim {
protected:
    void SetUp() override
    {
        // The options must be filled in before the base SetUp, which builds and starts the device
        // from them. The attributes further down must come after it, because the base sets its own
        // quick values for the same ids.
        options_.recordings.days = 2;
        options_.recordings.per_day = 2;
        options_.recordings.seconds = 2;
        options_.recordings.year = 2024;
        options_.recordings.month = 2;
        options_.recordings.day = 29;
        options_.upload_dir = uploads_.path();
        K2VDevsim::SetUp();
        // No loss is tested here; the device syncs an upload to disk before it
        // answers, which on a slow disk outlasts the quick loss detection above.
        service_->SetAttribute(2, 10000);  // command
        service_->SetAttribute(3, 2000);   // heartbeat
    }
    // Keeps the order of the device's own list. The search test compares its results with this
    // list index by index, so both have to run in the same order.
    std::vector<devsim::RecordingInfo> Recorded(int channel, int day)
    {
        std::vector<devsim::RecordingInfo> out;
        for (const auto& r : device_->Recordings())
            if (r.channel == channel && r.start.day == day)
                out.push_back(r);
        return out;
    }
    static HistoryTime Time(const TarnlinkTime& t)
    {
        return {t.year, t.month, t.day, t.hour, t.minute, t.second};
    }
    static std::string Text(const HistoryTime& t)
    {
        // Six integers of at most 11 characters and five separators make 71 characters, so 80 hold
        // any value. Numbers are not padded, as in 2024-2-29 0:0:10; the text only serves for
        // comparing and for readable failure messages.
        char s[80];
        std::snprintf(s, sizeof s, "%d-%d-%d %d:%d:%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
        return s;
    }

    // Created with the fixture, so the path exists when SetUp hands it to the device. As a member
    // of the derived class it is destroyed before device_, but by then TearDown has stopped the
    // device.
    testsupport::TempDir uploads_{"k2v_uploads"};
};

TEST_F(K2VRecordings, DayMapSearchAndPlaybackToTheEndRecord)
{
    const int login = Login();
    uint32_t days = 0;
    ASSERT_EQ(service_->DataExistCheck(login, 0, "202402", &days), 0);
    // Day d is bit d - 1, so the 28th is bit 27 and the 29th bit 28. The March query reuses the
    // variable while it still holds these bits, which proves that an empty month writes a zero.
    EXPECT_EQ(days, (1u << 27) | (1u << 28)) << "the 28th and the 29th";
    ASSERT_EQ(service_->DataExistCheck(login, 0, "202403", &days), 0);
    EXPECT_EQ(days, 0u);

    RecordSearchRequest query{0, 1, 0, 2024, 2, 29};
    int search = -1;
    ASSERT_EQ(service_->HistoryStreamQueryConnect(&search, login, &query), 0);
    std::vector<RecordSearchEntry> found;
    RecordSearchEntry entry;
    // The loop ends at the first result other than 0, be it the end of the list or an error. A
    // search cut short is noticed by the size comparison below, which also protects the indexing
    // of expected.
    while (service_->HistoryStreamQueryNext(search, &entry) == 0)
        found.push_back(entry);
    EXPECT_EQ(service_->HistoryStreamQueryDisconnect(search), 0);
    const auto expected = Recorded(1, 29);
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].value0, 1);
        EXPECT_EQ(found[i].value1, 1) << "the channel";
        EXPECT_EQ(found[i].value2, expected[i].type);
        EXPECT_EQ(Text(found[i].start), Text(Time(expected[i].start)));
        EXPECT_EQ(Text(found[i].end), Text(Time(expected[i].end)));
    }

    // The second recording of the day, unpaced, from its header block to
    // its end record.
    HistoryStreamRequest request{};
    request.channel = 1;
    request.start = found[1].start;
    request.end = found[1].end;
    int h = -1;
    ASSERT_EQ(service_->HistoryStreamCreate(&h, login, &request), 0);
    // Set before the start, so that no part of the recording is sent at playing speed.
    EXPECT_EQ(service_->HistoryStreamSetSpeed(h, TARNLINK_SPEED_UNPACED), 0);
    ASSERT_EQ(service_->HistoryStreamControl(h, 1), 0);
    // The end record is the last thing a playback delivers, so finding it at the back means the
    // list is complete. The check for an empty list has to come first, since back() on an empty
    // vector is undefined.
    ASSERT_TRUE(sink_.WaitFor([&] {
        return !sink_.frames[h].empty() && sink_.frames[h].back().record_type == MEDIA_RECORD_DOWNLOAD_END;
    }));
    const std::vector<FrameCopy> got = sink_.Take(h);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].record_type, MEDIA_RECORD_HEADER_BLOCK);
    EXPECT_EQ(got[1].record_type, MEDIA_RECORD_KEY);
    EXPECT_EQ(got[1].header.codec, MEDIA_CODEC_H265) << "channel 1 records its H.265 clip";
    size_t video = 0;
    // Key and other video records are added up. The header block, audio and the end record do not
    // count towards the device's number of video frames.
    for (const FrameCopy& f : got)
        video += f.record_type == MEDIA_RECORD_KEY || f.record_type == MEDIA_RECORD_VIDEO;
    EXPECT_EQ(video, expected[1].video_frames);

    // A jump back to the start plays the recording again from its key frame.
    sink_.frames[h].clear();
    // The copies are cleared beforehand because the old end record at the back would satisfy the
    // next wait at once. After the end of a playback the new position alone is not enough; the
    // control call starts delivery again.
    EXPECT_EQ(service_->HistoryStreamPosition(h, &found[1].start), 0);
    ASSERT_EQ(service_->HistoryStreamControl(h, 1), 0);
    ASSERT_TRUE(sink_.WaitFor([&] {
        return !sink_.frames[h].empty() && sink_.frames[h].back().record_type == MEDIA_RECORD_DOWNLOAD_END;
    }));
    EXPECT_EQ(service_->HistoryStreamDestroy(h), 0);

    // A range without recordings.
    request.start = {2024, 2, 29, 0, 0, 0};
    request.end = {2024, 2, 29, 0, 0, 10};
    // The range covers the first ten seconds of the day, where the device has nothing recorded.
    // The refusal comes from the create call itself, and h, which still held the destroyed handle,
    // must be set to -1.
    EXPECT_EQ(service_->HistoryStreamCreate(&h, login, &request), 10212);
    EXPECT_EQ(h, -1);
    std::lock_guard<std::mutex> lock(sink_.mu);
    EXPECT_EQ(sink_.late, 0);
}

struct UploadProgress : Waiter {
    std::vector<std::pair<int, int>> got;  // bytes, status
};

// Status 0 means the upload is still running; the test waits for the first other value and takes
// the byte count beside it as the final one.
int OnUpload(int, int bytes, int status, int, int, int, void* user)
{
    auto* p = static_cast<UploadProgress*>(user);
    std::lock_guard<std::mutex> lock(p->mu);
    p->got.emplace_back(bytes, status);
    p->cv.notify_all();
    return 0;
}

TEST_F(K2VRecordings, DeviceLogUploadAndCommandTransferThroughTheSession)
{
    const int login = Login();

    LogSearchRequest log{};
    log.start = {2024, 2, 28, 0, 0, 0};
    log.end = {2024, 2, 29, 23, 59, 59};
    int search = -1;
    ASSERT_EQ(service_->HistoryLogQueryConnect(&search, login, &log), 0);
    EXPECT_EQ(search, login) << "the session's search goes by its LoginHandle";
    std::vector<LogSearchEntry> entries;
    LogSearchEntry e;
    while (service_->HistoryLogQueryNext(search, &e) == 0)
        entries.push_back(e);
    EXPECT_EQ(service_->HistoryLogQueryDisconnect(search), 0);
    ASSERT_FALSE(entries.empty());
    struct tm from {};
    // The struct tm counts years from 1900 and months from 0, so 124 and 1 mean February 2024.
    // With tm_isdst at -1, mktime works out daylight saving itself. The log times are thus
    // expected to lie within the 172800 seconds from local midnight on the 28th.
    from.tm_year = 124;
    from.tm_mon = 1;
    from.tm_mday = 28;
    from.tm_isdst = -1;
    const int64_t start = mktime(&from);
    for (const LogSearchEntry& x : entries) {
        EXPECT_GE(x.time, start);
        EXPECT_LT(x.time, start + 2 * 86400);
        EXPECT_NE(x.text[0], 0) << "every entry names its user";
    }

    // An upload into the device's folder, with progress to the end.
    testsupport::TempDir local("k2v_upload_src");
    {
        std::ofstream f(local.file("notes.txt"), std::ios::binary);
        f << std::string(100000, 'n');
    }
    FileUploadRequest up{};
    up.kind = 4;
    std::strcpy(up.remote_name, "notes.txt");
    std::strncpy(up.local_path, local.file("notes.txt").c_str(), sizeof up.local_path - 1);
    int upload = -1;
    ASSERT_EQ(service_->FileUploadConnect(&upload, login, &up), 0);
    UploadProgress progress;
    // Registered before the upload is started, so that no progress report, in particular the final
    // one, is missed.
    ASSERT_EQ(service_->FileUploadCB(upload, OnUpload, &progress), 0);
    ASSERT_EQ(service_->FileUploadControl(upload, 1), 0);
    ASSERT_TRUE(progress.WaitFor([&] { return !progress.got.empty() && progress.got.back().second != 0; }));
    EXPECT_EQ(progress.got.back(), (std::pair<int, int>{100000, TARNLINK_UPLOAD_DONE}));
    EXPECT_EQ(service_->FileUploadDisconnect(upload), 0);
    // cmp ends with status 0 only if the two files are the same byte for byte, which checks the
    // stored file and not just the reported count of 100000.
    EXPECT_EQ(testsupport::Run({"cmp", local.file("notes.txt"), uploads_.file("notes.txt")}).status, 0);
    std::strcpy(up.remote_name, ".hidden");
    EXPECT_EQ(service_->FileUploadConnect(&upload, login, &up), 10001) << "a name the device refuses";

    // A command in HTTP form to the device's web port, with the session's account.
    const std::string get = "GET /cgi-bin/channelName.cgi?channel=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    // The library allocates the reply, and the caller gives it back through
    // ReleaseTransferCGIBufferV2 with the same login. The text is built from reply and length, so
    // no terminator is needed. Channels count from 0 in the request, so channel=1 is answered with
    // the name Channel 02.
    char* reply = nullptr;
    int length = 0;
    ASSERT_EQ(service_->TransferCGICommandV2(login, get.c_str(), int(get.size()), &reply, &length), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(std::string(reply, size_t(length)).find("<name>Channel 02</name>"), std::string::npos);
    EXPECT_EQ(service_->ReleaseTransferCGIBufferV2(login, reply), 0);
    const std::string bad = "GET /cgi-bin/channelName.cgi?channel=7 HTTP/1.1\r\n\r\n";
    reply = nullptr;
    // A refused command must leave reply at null, so there is no buffer to give back on this path.
    EXPECT_EQ(service_->TransferCGICommandV2(login, bad.c_str(), int(bad.size()), &reply, &length), 10001)
        << "the device's statusCode, translated";
    EXPECT_EQ(reply, nullptr);
}

}  // namespace
