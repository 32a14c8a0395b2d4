// The library against the device simulator on 127.0.0.1: login, live
// streams, configuration, PTZ, events, device loss, probe.
#include "devsim.h"
#include "tarnlink.h"
#include "tarnlink_test_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

using tarnlink_test::LoginInfo;
using tarnlink_test::Waiter;

// Owns a copy of the payload, so the checks can run after the callback has returned without
// depending on how long the library keeps its record.
struct FrameCopy {
    MediaFrameHeader header{};
    int record_type = 0;
    int record_length = 0;
    int library_value = 0;
    uint16_t seconds_low = 0;
    std::vector<uint8_t> payload;
};

// The inherited mu guards got. closed and late are atomics because OnFrame uses them before it
// takes the lock.
struct Frames : Waiter {
    std::vector<FrameCopy> got;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};  // callbacks after the disconnect returned
    // Frames beyond this count are dropped, not queued. A test that waits for more frames than
    // this would never see its condition come true.
    size_t limit = 200;
};

int OnFrame(int, MediaFrameRecord* r, void* user)
{
    auto* f = static_cast<Frames*>(user);
    // A late frame is counted and then still recorded like any other; the tests check the count at
    // their end.
    if (f->closed)
        ++f->late;
    FrameCopy c;
    media_frame_header_decode(r->data, size_t(r->length), &c.header);
    c.record_type = r->frame_type;
    c.record_length = r->length;
    c.library_value = r->library_value;
    c.seconds_low = r->seconds_low;
    // The payload size comes from the record length and not from the decoded header, so the two
    // can be compared with each other later.
    c.payload.assign(r->data + MEDIA_FRAME_HEADER_SIZE, r->data + r->length);
    std::lock_guard<std::mutex> lock(f->mu);
    if (f->got.size() < f->limit)
        f->got.push_back(std::move(c));
    // Notifies even when the frame was dropped at the limit.
    f->cv.notify_all();
    return 0;
}

struct Events : Waiter {
    struct E {
        int login, code, d1, d2, d3;
    };
    std::vector<E> got;
    // Takes no lock itself. The tests call it from the predicates they hand to WaitFor.
    bool Has(int code)
    {
        for (auto& e : got)
            if (e.code == code)
                return true;
        return false;
    }
};

int OnEvent(int login, int code, int d1, int d2, int d3, void* user)
{
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(e->mu);
    // Appended in order of arrival, so an index into got is also the event's place in the
    // sequence. The alarm test relies on this.
    e->got.push_back({login, code, d1, d2, d3});
    e->cv.notify_all();
    return 0;
}

class TarnlinkDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o;
        // Port 0 lets the system pick a free port, so runs side by side don't collide. Tests must
        // ask the device for the port it got.
        o.port = 0;
        o.probe_port = 0;
        o.accounts = {{"admin", "secret"}, {"viewer", "view"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.rate = 8;  // eight times real time keeps the tests short
        o.io_timeout_ms = 2000;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        ASSERT_EQ(Tarnlink_Start(), TARNLINK_OK);
        Tarnlink_SetAttribute(TARNLINK_ATTR_CONNECT_TIMEOUT_MS, 1000);
        Tarnlink_SetAttribute(TARNLINK_ATTR_COMMAND_TIMEOUT_MS, 1000);
        // A short heartbeat and a short reconnect delay let the tests that lose the device see the
        // offline and online events quickly.
        Tarnlink_SetAttribute(TARNLINK_ATTR_HEARTBEAT_MS, 100);
        Tarnlink_SetAttribute(TARNLINK_ATTR_RECONNECT_MS, 50);
    }
    void TearDown() override
    {
        // The library stops before the device, so it does not see the device vanish and start to
        // reconnect during the teardown.
        Tarnlink_Stop();
        device_->Stop();
    }
    // Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a
    // failed login the test therefore goes on, with a handle that later calls should refuse.
    int Login()
    {
        int login = -1;
        const TarnlinkLoginInfo info = LoginInfo(device_->port());
        EXPECT_EQ(Tarnlink_UserLogin(&login, &info), TARNLINK_OK);
        return login;
    }

    std::unique_ptr<devsim::Device> device_;
};

// First NAL unit type after the leading 4-byte start code.
int FirstNalType(const std::vector<uint8_t>& p, bool h265)
{
    // Five bytes are the least that hold the start code and one byte of NAL header. Anything else
    // gives -1, which matches no expected type.
    if (p.size() < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1)
        return -1;
    // H.265 keeps the type in bits 1 to 6, so 0x40 gives 32, a VPS. H.264 keeps it in the low five
    // bits, so 0x67 gives 7, an SPS.
    return h265 ? (p[4] >> 1) & 0x3F : p[4] & 0x1F;
}

TEST_F(TarnlinkDevsim, LiveFramesArriveInOrderWithHeadersAndStopAtDisconnect)
{
    struct Case {
        const char* name;
        int channel, stream;
        uint8_t codec;
        bool audio;
    } cases[] = {
        {"H.264 main stream with A-law audio", 0, TARNLINK_STREAM_MAIN, MEDIA_CODEC_H264, true},
        {"H.265 sub stream", 1, TARNLINK_STREAM_SUB, MEDIA_CODEC_H265, false},
    };
    const int login = Login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frames frames;
        // The wait below is for exactly this many, and OnFrame drops the rest, so got holds the
        // first 60 frames of the stream without a gap.
        frames.limit = 60;
        TarnlinkLiveRequest req{c.channel, 1, c.stream, 0, 0};
        int stream = -1;
        ASSERT_EQ(Tarnlink_RealStreamConnect(&stream, login, &req), TARNLINK_OK);
        ASSERT_EQ(Tarnlink_ForceIFrame(login, c.channel), TARNLINK_OK);
        // The callback is set before media is switched on, so the first frame delivered is also
        // the first one recorded. The key frame check on front() needs that.
        ASSERT_EQ(Tarnlink_StreamMediaCB(stream, OnFrame, &frames), TARNLINK_OK);
        ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
        ASSERT_TRUE(frames.WaitFor([&] { return frames.got.size() >= frames.limit; }));
        ASSERT_EQ(Tarnlink_RealStreamDisconnect(stream), TARNLINK_OK);
        // Set only once the disconnect has returned, so any callback that counts as late has
        // broken the promise that none follows.
        frames.closed = true;

        std::lock_guard<std::mutex> lock(frames.mu);
        const auto& g = frames.got;
        EXPECT_EQ(g.front().header.frame_type, MEDIA_FRAME_TYPE_KEY) << "delivery starts at a key frame";
        EXPECT_EQ(FirstNalType(g.front().payload, c.codec == MEDIA_CODEC_H265), c.codec == MEDIA_CODEC_H265 ? 32 : 7)
            << "key frames lead with their parameter sets";
        bool saw_audio = false;
        for (size_t i = 0; i < g.size(); ++i) {
            const FrameCopy& f = g[i];
            EXPECT_EQ(f.record_length, int(MEDIA_FRAME_HEADER_SIZE + f.header.payload_length));
            EXPECT_EQ(f.header.payload_length, f.payload.size());
            EXPECT_EQ(f.record_type, f.header.frame_type);
            EXPECT_EQ(f.library_value, c.channel);
            // The record carries only the low 16 bits of the seconds: 65537 would arrive as 1.
            EXPECT_EQ(f.seconds_low, uint16_t(f.header.seconds));
            if (f.header.frame_type == MEDIA_FRAME_TYPE_AUDIO) {
                saw_audio = true;
                EXPECT_EQ(f.header.codec, MEDIA_CODEC_G711A);
                // A-law takes one byte a sample at 8000 samples a second, so 320 bytes are 40 ms
                // of sound, the same span as one picture step below.
                EXPECT_EQ(f.payload.size(), 320u);
            } else {
                EXPECT_EQ(f.header.codec, c.codec);
            }
            if (i == 0)
                continue;
            const FrameCopy& p = g[i - 1];
            // Audio and video share one sequence, so the check runs over neighbours of either kind
            // and a lost frame shows at once.
            EXPECT_EQ(f.header.sequence, p.header.sequence + 1) << i;
            // Unsigned subtraction stays right when the stamp wraps: 2304 after 4294966000 still
            // gives 3600.
            const uint32_t step = f.header.time_stamp - p.header.time_stamp;
            // At 90 kHz, 3600 ticks are 40 ms, or 25 pictures a second, hence the 40000
            // microseconds expected below. A step of 0 is allowed, as audio and video may share a
            // stamp.
            EXPECT_TRUE(step == 0 || step == 3600) << "stamp step " << step << " at " << i;
            // Widened before the multiplication, since seconds times 1000000 no longer fits 32
            // bits from 4295 seconds on.
            const uint64_t pt = uint64_t(p.header.seconds) * 1000000 + p.header.microseconds;
            const uint64_t ft = uint64_t(f.header.seconds) * 1000000 + f.header.microseconds;
            EXPECT_GE(ft, pt) << i;
            if (step == 3600) {
                EXPECT_EQ(ft - pt, 40000u) << "wall clock follows the 90 kHz stamps at " << i;
            }
        }
        // Works both ways: it also fails when audio turns up on the stream that should have none.
        EXPECT_EQ(saw_audio, c.audio);
        EXPECT_EQ(frames.late.load(), 0);
    }
    // The streams are gone on the device too.
    Waiter w;
    // Waits instead of checking once, because the device may notice the disconnect a little after
    // the library call has returned.
    EXPECT_TRUE(w.WaitFor([&] { return device_->stats().open_streams == 0; }));
}

TEST_F(TarnlinkDevsim, MediaOffStopsCallbacksAndOnStartsAgainWithAKeyFrame)
{
    const int login = Login();
    Frames frames;
    // Well above the frames this test needs. If got filled up, the frames after the restart would
    // be dropped and the second wait could not succeed.
    frames.limit = 1000;
    TarnlinkLiveRequest req{0, 1, TARNLINK_STREAM_MAIN, 0, 0};
    int stream = -1;
    ASSERT_EQ(Tarnlink_RealStreamConnect(&stream, login, &req), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaCB(stream, OnFrame, &frames), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    ASSERT_TRUE(frames.WaitFor([&] { return frames.got.size() >= 30; }));
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 2), TARNLINK_OK);
    size_t at_off;
    {
        std::lock_guard<std::mutex> lock(frames.mu);
        // Read after the switch-off has returned, so this is the index of the first frame after
        // the restart. With 34 frames stored, got[34] must be the key frame.
        at_off = frames.got.size();
    }
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    ASSERT_TRUE(frames.WaitFor([&] { return frames.got.size() >= at_off + 10; }));
    {
        std::lock_guard<std::mutex> lock(frames.mu);
        EXPECT_EQ(frames.got[at_off].header.frame_type, MEDIA_FRAME_TYPE_KEY);
    }
    EXPECT_EQ(Tarnlink_StreamMediaControl(stream, 3), TARNLINK_ERR_BAD_ARG);
    ASSERT_EQ(Tarnlink_StreamMediaCB(stream, nullptr, nullptr), TARNLINK_OK);
    // Set before the disconnect, unlike in the test above: here removing the callback must already
    // be enough to silence it.
    frames.closed = true;  // no callback after removing it
    EXPECT_EQ(Tarnlink_RealStreamDisconnect(stream), TARNLINK_OK);
    // The first disconnect used up the handle, so a second one must report a bad stream and not
    // succeed again.
    EXPECT_EQ(Tarnlink_RealStreamDisconnect(stream), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(frames.late.load(), 0);
}

TEST_F(TarnlinkDevsim, SwitchedClipChangesThePictureAtAKeyFrame)
{
    const int login = Login();
    Frames frames;
    frames.limit = 1000;
    TarnlinkLiveRequest req{0, 1, TARNLINK_STREAM_SUB, 0, 0};
    int stream = -1;
    ASSERT_EQ(Tarnlink_RealStreamConnect(&stream, login, &req), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaCB(stream, OnFrame, &frames), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    ASSERT_TRUE(frames.WaitFor([&] { return frames.got.size() >= 5; }));
    std::string err;
    ASSERT_TRUE(device_->SetClip(0, TARNLINK_STREAM_SUB, {"h264_640x360_high.h264", ""}, &err)) << err;
    size_t at;
    {
        std::lock_guard<std::mutex> lock(frames.mu);
        // Taken once SetClip has returned. The search below starts here, so a key frame of the old
        // clip from before the change is not considered.
        at = frames.got.size();
    }
    ASSERT_TRUE(frames.WaitFor([&] { return frames.got.size() >= at + 60; }));
    EXPECT_EQ(Tarnlink_RealStreamDisconnect(stream), TARNLINK_OK);
    // The new clip is bigger per frame; its first frame is a key frame.
    std::lock_guard<std::mutex> lock(frames.mu);
    bool switched = false;
    // Looks for a key frame that follows its predecessor without a gap in the sequence and whose
    // size differs from the first frame's. That shows a new picture within the same running
    // stream.
    for (size_t i = at; i < frames.got.size() && !switched; ++i)
        if (frames.got[i].header.frame_type == MEDIA_FRAME_TYPE_KEY && i > 0 &&
            frames.got[i].header.sequence == frames.got[i - 1].header.sequence + 1 &&
            frames.got[i].payload.size() != frames.got[0].payload.size())
            switched = true;
    EXPECT_TRUE(switched);
}

TEST_F(TarnlinkDevsim, LoginIsRefusedForWrongPasswordUnknownUserAndDeadPort)
{
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool dead_port;
        int expect;
    } cases[] = {
        {"wrong password", "admin", "wrong", false, TARNLINK_ERR_BAD_PASSWORD},
        {"unknown user", "nobody", "secret", false, TARNLINK_ERR_BAD_PASSWORD},
        {"password of another account", "viewer", "secret", false, TARNLINK_ERR_BAD_PASSWORD},
        {"nothing listens", "admin", "secret", true, TARNLINK_ERR_CONNECT},
        {"second account", "viewer", "view", false, TARNLINK_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = device_->port();
        if (c.dead_port) {
            // A second simulator is started only to learn a port that was free a moment ago. Once
            // it has stopped nothing listens there, so the connect fails without touching the main
            // device.
            devsim::Options o;
            o.port = 0;
            o.probe = false;
            o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
            o.channel_count = 1;
            devsim::Device gone(o);
            std::string err;
            ASSERT_TRUE(gone.Start(&err)) << err;
            port = gone.port();
            gone.Stop();
        }
        TarnlinkLoginInfo info = LoginInfo(port, c.user, c.password);
        // A value no case expects, so finding -1 after a failure proves that the library wrote the
        // handle.
        int login = 12345;
        EXPECT_EQ(Tarnlink_UserLogin(&login, &info), c.expect);
        if (c.expect == TARNLINK_OK)
            EXPECT_EQ(Tarnlink_UserLogout(login), TARNLINK_OK);
        else
            EXPECT_EQ(login, -1);
    }
    // Of the five cases one succeeds and one never reaches this device, which leaves the three
    // refused passwords.
    EXPECT_EQ(device_->stats().failed_logins, 3);
    EXPECT_EQ(Tarnlink_UserLogout(777), TARNLINK_ERR_BAD_LOGIN);
}

TEST_F(TarnlinkDevsim, ConfigurationBlocksRoundTripInEveryFormAndFallBack)
{
    const int login = Login();
    auto req = std::make_unique<TarnlinkConfigRequest>();
    *req = {};
    req->block = TARNLINK_BLOCK_DESCRIPTION;
    req->channel = -1;
    req->length = TARNLINK_BLOCK123_SIZE;
    ASSERT_EQ(Tarnlink_GetConfigV3(login, req.get()), TARNLINK_OK);
    TarnlinkDeviceDescription desc;
    // Copied into a real object instead of casting the byte buffer, which avoids alignment and
    // aliasing trouble.
    std::memcpy(&desc, req->data, sizeof desc);
    EXPECT_STREQ(desc.serial, "SIM0000001");
    EXPECT_STREQ(desc.board_type, "K2V-SIM");
    EXPECT_EQ(desc.channels, 2);

    *req = {};
    req->block = TARNLINK_BLOCK_NETWORK;
    req->channel = -1;
    req->length = TARNLINK_BLOCK101_SIZE;
    ASSERT_EQ(Tarnlink_GetConfigV2(login, req.get()), TARNLINK_OK);
    // The block stores the port as little-endian, so it is read bytewise and not through the
    // host's own byte order.
    EXPECT_EQ(media_rd_le16(req->data + TARNLINK_BLOCK101_MEDIA_PORT), device_->port());
    EXPECT_STREQ(reinterpret_cast<const char*>(req->data + TARNLINK_BLOCK101_MAC), "02-00-00-00-00-01");

    // A block written in one form reads back in every form; a device that
    // knows only the first form refuses the others, which callers fall back from.
    std::vector<uint8_t> data(3000);
    // The pattern wraps at 256 (index 36 gives 252, index 37 gives 3) and repeats only every 256
    // bytes, so a shifted or cut copy does not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    auto v1 = std::make_unique<TarnlinkConfigRequestV1>();
    *v1 = {};
    v1->block = 200;
    v1->channel = 1;
    v1->length = int(data.size());
    std::memcpy(v1->data, data.data(), data.size());
    ASSERT_EQ(Tarnlink_SetConfig(login, v1.get()), TARNLINK_OK);
    // Asks the simulator directly, so the write is proved without relying on the library's own
    // reads.
    EXPECT_EQ(device_->Block(200, 1), data);
    // A bit mask of the forms the device knows, with form n at bit n - 1: 7 allows all three, 1
    // only the first.
    for (unsigned forms : {7u, 1u}) {
        SCOPED_TRACE(forms);
        device_->SetConfigForms(forms);
        for (int form = 1; form <= 3; ++form) {
            *req = {};
            req->block = 200;
            req->channel = 1;
            req->length = int(data.size()) + 10;  // longer than the block: zero-filled
            // With forms 1 and form 2, 1 >> 1 is 0 and the call must be refused. With forms 7 and
            // form 3, 7 >> 2 is 1 and it must succeed.
            const int expect = (forms >> (form - 1)) & 1 ? TARNLINK_OK : TARNLINK_ERR_DEVICE_UNSUPPORTED;
            int rc;
            if (form == 1) {
                *v1 = {};
                v1->block = 200;
                v1->channel = 1;
                v1->length = req->length;
                rc = Tarnlink_GetConfig(login, v1.get());
                // The first form has its own request type. Its data is moved into req so that the
                // checks below serve all three forms; they look at it only after a success.
                std::memcpy(req->data, v1->data, size_t(req->length));
            } else {
                rc = form == 2 ? Tarnlink_GetConfigV2(login, req.get()) : Tarnlink_GetConfigV3(login, req.get());
            }
            EXPECT_EQ(rc, expect) << "form " << form;
            if (rc == TARNLINK_OK) {
                EXPECT_EQ(std::memcmp(req->data, data.data(), data.size()), 0);
                // Index 3009 is the last of the 3010 bytes asked for and lies beyond the 3000
                // written, so it must read as zero.
                EXPECT_EQ(req->data[data.size() + 9], 0);
            }
        }
    }
    *req = {};
    req->block = 999;
    req->channel = -1;
    req->length = 16;
    // The loop leaves the device knowing only the first form. Without this reset the call below
    // would fail for its form and not for the unknown block.
    device_->SetConfigForms(7);
    EXPECT_EQ(Tarnlink_GetConfigV3(login, req.get()), TARNLINK_ERR_DEVICE);
    EXPECT_EQ(Tarnlink_GetConfigV3(login + 1000, req.get()), TARNLINK_ERR_BAD_LOGIN);
    req->length = 0;
    EXPECT_EQ(Tarnlink_GetConfigV3(login, req.get()), TARNLINK_ERR_BAD_ARG);
}

TEST_F(TarnlinkDevsim, PtzCommandsReachTheDevice)
{
    const int login = Login();
    EXPECT_EQ(Tarnlink_PTZControl(login, 1, 24, 1, 5, 0, 0), TARNLINK_OK);  // right, speed 5
    EXPECT_EQ(Tarnlink_PTZControl(login, 1, 24, 0, 5, 0, 0), TARNLINK_OK);  // stop
    EXPECT_EQ(Tarnlink_PTZControl(login, 1, 40, 3, 0, 0, 0), TARNLINK_OK);  // set preset 4
    EXPECT_EQ(Tarnlink_PTZControl(login, 1, 21, 1, 2, 0, 0), TARNLINK_OK);  // up
    EXPECT_EQ(Tarnlink_PTZControl(login, 1, 42, 3, 0, 0, 0), TARNLINK_OK);  // back to preset 4
    EXPECT_EQ(Tarnlink_PTZControl(login, 1, 53, 0, 3, 10, 5), TARNLINK_OK); // cruise point
    // A snapshot of channel 1, so the calls made further down do not change s.
    const devsim::PtzState s = device_->Ptz(1);
    EXPECT_EQ(s.commands, 6);
    EXPECT_EQ(s.last_command, 53);
    EXPECT_EQ(s.last_params, (std::array<int, 4>{0, 3, 10, 5}));
    // The preset is stored at pan 5, tilt 0. The later move up changes the tilt, and going back to
    // the preset restores it, so the tilt of 0 shows that the recall worked.
    EXPECT_EQ(s.pan, 5);
    EXPECT_EQ(s.tilt, 0);
    // Presets are numbered from 0 on the wire, so the preset 4 of the comments above is key 3.
    ASSERT_EQ(s.presets.count(3), 1u);
    EXPECT_EQ(s.history, (std::vector<devsim::PtzCommand>{{24, {1, 5, 0, 0}},
                                                          {24, {0, 5, 0, 0}},
                                                          {40, {3, 0, 0, 0}},
                                                          {21, {1, 2, 0, 0}},
                                                          {42, {3, 0, 0, 0}},
                                                          {53, {0, 3, 10, 5}}}));
    EXPECT_EQ(device_->Ptz(0).commands, 0);

    // Three kinds of refusal: a channel that does not exist is a bad argument, an unknown command
    // is unsupported, and a missing preset is an error from the device.
    EXPECT_EQ(Tarnlink_PTZControl(login, 9, 21, 1, 1, 0, 0), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_PTZControl(login, 0, 99, 0, 0, 0, 0), TARNLINK_ERR_DEVICE_UNSUPPORTED);
    EXPECT_EQ(Tarnlink_PTZControl(login, 0, 42, 77, 0, 0, 0), TARNLINK_ERR_DEVICE);  // no such preset
    EXPECT_EQ(device_->Ptz(1).commands, 6);
    EXPECT_EQ(device_->Ptz(1).history.size(), 6u);

    // The list is bounded: the oldest commands make room.
    for (size_t i = 0; i < devsim::kPtzCommandsKept + 4; ++i)
        ASSERT_EQ(Tarnlink_PTZControl(login, 0, 61, int(i), 0, 0, 0), TARNLINK_OK);
    const devsim::PtzState full = device_->Ptz(0);
    ASSERT_EQ(full.history.size(), devsim::kPtzCommandsKept);
    // The loop numbers its commands in the first parameter, from 0 to kPtzCommandsKept + 3. The
    // four oldest, 0 to 3, have been pushed out, so the list starts at 4.
    EXPECT_EQ(full.history.front().params[0], 4);
    EXPECT_EQ(full.history.back().params[0], int(devsim::kPtzCommandsKept + 3));
}

TEST_F(TarnlinkDevsim, AlarmOfflineAndOnlineEventsAndUnsubscribe)
{
    const int login = Login();
    Events ev;
    // The events form a bit mask: 23 is 16 + 4 + 2 + 1, which takes in the alarm (1) and the
    // notice (16). The offline and online events arrive through it too.
    ASSERT_EQ(Tarnlink_SubscribeEvent(login, 23, OnEvent, &ev), TARNLINK_OK);
    device_->RaiseEvent(TARNLINK_EVENT_ALARM, 1, 1, 1);
    ASSERT_TRUE(ev.WaitFor([&] { return ev.got.size() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(ev.mu);
        EXPECT_EQ(ev.got[0].login, login);
        EXPECT_EQ(ev.got[0].code, 1);
        EXPECT_EQ(ev.got[0].d1, 1);
        EXPECT_EQ(ev.got[0].d2, 1);
        EXPECT_EQ(ev.got[0].d3, 1);
    }

    device_->SetOnline(false);
    // The offline event must be seen before the calls below. Until the library has noticed the
    // loss, they could end with an error other than offline.
    ASSERT_TRUE(ev.WaitFor([&] { return ev.Has(TARNLINK_EVENT_OFFLINE); }));
    auto req = std::make_unique<TarnlinkConfigRequest>();
    *req = {};
    req->block = TARNLINK_BLOCK_DESCRIPTION;
    req->channel = -1;
    req->length = 16;
    EXPECT_EQ(Tarnlink_GetConfigV3(login, req.get()), TARNLINK_ERR_OFFLINE);
    TarnlinkLiveRequest live{0, 1, TARNLINK_STREAM_MAIN, 0, 0};
    int stream = -1;
    EXPECT_EQ(Tarnlink_RealStreamConnect(&stream, login, &live), TARNLINK_ERR_OFFLINE);

    device_->SetOnline(true);
    ASSERT_TRUE(ev.WaitFor([&] { return ev.Has(TARNLINK_EVENT_ONLINE); }));
    EXPECT_EQ(Tarnlink_GetConfigV3(login, req.get()), TARNLINK_OK);
    // The subscription came back with the login.
    device_->RaiseEvent(TARNLINK_EVENT_ALARM, 8, 0, 1);
    ASSERT_TRUE(ev.WaitFor([&] { return ev.got.size() >= 4; }));
    {
        std::lock_guard<std::mutex> lock(ev.mu);
        // An exact count: alarm, offline, online, alarm. A loss or a return reported twice would
        // make it five and shift the indexes.
        ASSERT_EQ(ev.got.size(), 4u);
        EXPECT_EQ(ev.got[1].code, TARNLINK_EVENT_OFFLINE);
        EXPECT_EQ(ev.got[2].code, TARNLINK_EVENT_ONLINE);
        EXPECT_EQ(ev.got[3].d1, 8);
    }
    // Unsubscribed bits stay quiet; a notice (16) after the alarm shows the
    // alarm would have come first.
    ASSERT_EQ(Tarnlink_UnSubscribeEvent(login, TARNLINK_EVENT_ALARM), TARNLINK_OK);
    device_->RaiseEvent(TARNLINK_EVENT_ALARM, 1, 0, 1);
    device_->RaiseEvent(TARNLINK_EVENT_NOTICE, 0, 0, 0);
    ASSERT_TRUE(ev.WaitFor([&] { return ev.got.size() >= 5; }));
    std::lock_guard<std::mutex> lock(ev.mu);
    EXPECT_EQ(ev.got.back().code, TARNLINK_EVENT_NOTICE);
    EXPECT_EQ(ev.got.size(), 5u);
}

TEST_F(TarnlinkDevsim, AStalledDeviceTimesOutAndIsDeclaredLost)
{
    const int login = Login();
    Events ev;
    ASSERT_EQ(Tarnlink_SubscribeEvent(login, 23, OnEvent, &ev), TARNLINK_OK);
    // Stalled only after the subscription, which itself needs an answer from the device.
    device_->SetStalled(true);
    auto req = std::make_unique<TarnlinkConfigRequest>();
    *req = {};
    req->block = TARNLINK_BLOCK_DESCRIPTION;
    req->channel = -1;
    req->length = 16;
    const int rc = Tarnlink_GetConfigV3(login, req.get());
    // Both results are right, since two clocks race: the command time-out of 1000 ms and the
    // heartbeat that declares the device lost.
    EXPECT_TRUE(rc == TARNLINK_ERR_TIMEOUT || rc == TARNLINK_ERR_OFFLINE) << rc;
    ASSERT_TRUE(ev.WaitFor([&] { return ev.Has(TARNLINK_EVENT_OFFLINE); }));
    // The device has to answer again before the library can log in anew, so this must come before
    // the wait for the online event.
    device_->SetStalled(false);
    ASSERT_TRUE(ev.WaitFor([&] { return ev.Has(TARNLINK_EVENT_ONLINE); }));
    EXPECT_EQ(Tarnlink_GetConfigV3(login, req.get()), TARNLINK_OK);
}

struct Probed : Waiter {
    std::vector<TarnlinkProbeRecord> got;
};
// The probe callback gets no user pointer, so the collector is reached through this global. It
// must be set before the probe starts and stay valid until the probe has stopped.
Probed* g_probed = nullptr;

int OnProbe(const TarnlinkProbeRecord* r)
{
    std::lock_guard<std::mutex> lock(g_probed->mu);
    g_probed->got.push_back(*r);
    g_probed->cv.notify_all();
    return 0;
}

TEST_F(TarnlinkDevsim, ProbeReportsTheDeviceOncePerRun)
{
    Probed probed;
    g_probed = &probed;
    Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_RESEND_MS, 20);
    TarnlinkProbePorts ports{};
    ports.device_port = device_->probe_port();
    // The address is in network byte order, hence htonl: the bytes in memory are 127, 0, 0, 1.
    ports.address = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(Tarnlink_DeviceProbeStartV2(&ports, OnProbe), TARNLINK_OK);
    ASSERT_TRUE(probed.WaitFor([&] { return probed.got.size() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(probed.mu);
        const TarnlinkProbeRecord& r = probed.got[0];
        EXPECT_STREQ(r.ip, "127.0.0.1");
        EXPECT_EQ(r.command_port, device_->port());
        EXPECT_EQ(r.channels, 2);
        EXPECT_EQ(r.mac[5], 1);
        EXPECT_STREQ(r.serial, "SIM0000001");
        EXPECT_STREQ(r.board_type_text, "K2V-SIM");
        EXPECT_EQ(r.kind, 1);
    }
    // Requests repeat every 20 ms; the answers of one run count once.
    Waiter idle;
    // Here the time-out is the success. 200 ms leave room for about ten resends, so an answer that
    // was counted twice would show up.
    EXPECT_FALSE(idle.WaitFor([&] { return probed.got.size() > 1; }, 200ms));
    // A refresh begins a new run, so the same device may be reported once more and the count goes
    // to two.
    ASSERT_EQ(Tarnlink_DeviceProbeRefreshV2(0), TARNLINK_OK);
    ASSERT_TRUE(probed.WaitFor([&] { return probed.got.size() >= 2; }));
    ASSERT_EQ(Tarnlink_DeviceProbeStopV2(), TARNLINK_OK);
    size_t n;
    {
        std::lock_guard<std::mutex> lock(probed.mu);
        n = probed.got.size();
    }
    // Counted after the stop. Exactly two means one report for each run, the first and the
    // refreshed one.
    EXPECT_EQ(n, 2u);
    // Cleared only after the stop, since OnProbe uses the pointer without a test and probed ends
    // with this function.
    g_probed = nullptr;
}

// Callbacks may end their own stream or login without deadlock.
struct SelfClose {
    std::atomic<int> calls{0};
    // -100 means that the closing call has not returned yet; the tests wait for the value to
    // change.
    std::atomic<int> rc{-100};
    Waiter w;
};

int CloseFromFrame(int stream, MediaFrameRecord*, void* user)
{
    auto* s = static_cast<SelfClose*>(user);
    // The increment yields the old value, so the fourth callback sees 3 and closes the stream. The
    // test then expects exactly 4 calls, which shows that none followed the disconnect.
    if (s->calls++ == 3) {
        s->rc = Tarnlink_RealStreamDisconnect(stream);
        // Locked only after the library call has returned, so the callback does not hold the
        // test's mutex while the library tears the stream down.
        std::lock_guard<std::mutex> lock(s->w.mu);
        s->w.cv.notify_all();
    }
    return 0;
}

int LogoutFromEvent(int login, int, int, int, int, void* user)
{
    auto* s = static_cast<SelfClose*>(user);
    // Ends the login from inside one of its own event callbacks, so the library must not wait here
    // for this very callback to finish.
    s->rc = Tarnlink_UserLogout(login);
    std::lock_guard<std::mutex> lock(s->w.mu);
    s->w.cv.notify_all();
    return 0;
}

TEST_F(TarnlinkDevsim, CallbacksMayCloseTheirOwnStreamAndLogin)
{
    const int login = Login();
    SelfClose frames;
    TarnlinkLiveRequest req{0, 1, TARNLINK_STREAM_MAIN, 0, 0};
    int stream = -1;
    ASSERT_EQ(Tarnlink_RealStreamConnect(&stream, login, &req), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaCB(stream, CloseFromFrame, &frames), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    ASSERT_TRUE(frames.w.WaitFor([&] { return frames.rc != -100; }));
    EXPECT_EQ(frames.rc.load(), TARNLINK_OK);
    EXPECT_EQ(frames.calls.load(), 4);

    SelfClose events;
    // A mask of 1 subscribes to the alarm alone, so no other event can trigger the logout.
    ASSERT_EQ(Tarnlink_SubscribeEvent(login, 1, LogoutFromEvent, &events), TARNLINK_OK);
    device_->RaiseEvent(TARNLINK_EVENT_ALARM, 0, 0, 1);
    ASSERT_TRUE(events.w.WaitFor([&] { return events.rc != -100; }));
    EXPECT_EQ(events.rc.load(), TARNLINK_OK);
    // The callback's logout already ended the login, so the handle must be unknown now.
    EXPECT_EQ(Tarnlink_UserLogout(login), TARNLINK_ERR_BAD_LOGIN);
}

}  // namespace
