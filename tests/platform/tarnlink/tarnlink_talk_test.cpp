// Talks of the library against the device simulator on 127.0.0.1: blocks
// reach the device in order, the device's audio reaches the callback
// (never after media off or disconnect), and talks fail cleanly when the
// device or the request is wrong.
#include "devsim.h"
#include "tarnlink.h"
#include "tarnlink_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

using tarnlink_test::LoginInfo;
using tarnlink_test::Waiter;

// Passed to the library as the callback's user pointer, so it must outlive its talk's last
// callback. Entry i of blocks, formats and kinds comes from one and the same callback; all three
// vectors are guarded by the mu inherited from Waiter.
struct Heard : Waiter {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> formats, kinds;
    // Raised by the test right after the call that should end delivery has returned, so any
    // callback entering later counts as late.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};  // callbacks after media off or disconnect returned
};

// Records one delivered block and wakes the waiting test. The bytes are copied, so the checks can
// run after the callback has returned.
int OnAudio(int, const void* format, int kind, const void* data, int length, void* user)
{
    auto* h = static_cast<Heard*>(user);
    // Checked before taking the lock: a callback is judged by when it entered, not by how long it
    // waited for mu.
    if (h->closed)
        ++h->late;
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(h->mu);
    h->blocks.emplace_back(p, p + length);
    // Only the leading 32-bit integer of the format is read; the tests compare it with the audio
    // type the talk asked for.
    h->formats.push_back(*static_cast<const int32_t*>(format));
    h->kinds.push_back(kind);
    h->cv.notify_all();
    return 0;
}

class TarnlinkTalk : public ::testing::Test {
protected:
    // Brings up the simulator, then the library, then one login that the talks of a test share.
    // The types are the talk formats the device will accept.
    void StartDevice(std::vector<int> types = {1, 2, 5})
    {
        devsim::Options o;
        // Port 0 leaves the choice of a free port to the system; the login below asks the device
        // which one it got.
        o.port = 0;
        o.probe = false;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        // With one channel, talks to 0 (the device) and 1 succeed, while channel 2 is refused.
        o.channel_count = 1;
        o.rate = 8;
        o.io_timeout_ms = 2000;
        o.talk_audio_types = std::move(types);
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        ASSERT_EQ(Tarnlink_Start(), TARNLINK_OK);
        // Short timeouts and intervals keep the tests that lose or refuse a connection quick.
        Tarnlink_SetAttribute(TARNLINK_ATTR_CONNECT_TIMEOUT_MS, 1000);
        Tarnlink_SetAttribute(TARNLINK_ATTR_COMMAND_TIMEOUT_MS, 1000);
        Tarnlink_SetAttribute(TARNLINK_ATTR_HEARTBEAT_MS, 100);
        Tarnlink_SetAttribute(TARNLINK_ATTR_RECONNECT_MS, 50);
        const TarnlinkLoginInfo info = LoginInfo(device_->port());
        ASSERT_EQ(Tarnlink_UserLogin(&login_, &info), TARNLINK_OK);
    }
    // The library stops first, while the device is still there to talk to. device_ is null if a
    // test ended before creating it.
    void TearDown() override
    {
        Tarnlink_Stop();
        if (device_)
            device_->Stop();
    }

    std::unique_ptr<devsim::Device> device_;
    int login_ = -1;
};

TEST_F(TarnlinkTalk, BlocksReachTheDeviceInOrderAndItsAudioReachesTheCallback)
{
    StartDevice();
    // Sizes follow from 8 kHz audio, 320 samples in 40 ms: G.711 takes 8 bits each, 320 bytes;
    // G.726 at 3 bits gives 120; IMA ADPCM at 4 bits gives 160 plus a 4-byte header, 164.
    struct Case {
        const char* name;
        int audio_type;
        size_t block;  // bytes of a 40 ms block
        int channel;   // 0 the device, 1 its first channel
    } cases[] = {{"G.726 to the device", TARNLINK_TALK_AUDIO_G726, 120, 0},
                 {"G.711 mu-law to channel 1", TARNLINK_TALK_AUDIO_G711U, 320, 1},
                 {"IMA ADPCM to the device", TARNLINK_TALK_AUDIO_IMA_ADPCM, 164, 0}};
    // The device keeps finished talks in its list, so the expected length grows by one with each
    // case.
    size_t talks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        const TarnlinkTalkRequest req{c.channel, c.audio_type, 1, 0, 0};
        int talk = -1;
        ASSERT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_, &req), TARNLINK_OK);
        ++talks;
        ASSERT_EQ(Tarnlink_VoiceStreamCB(talk, OnAudio, &heard), TARNLINK_OK);
        ASSERT_EQ(Tarnlink_StreamMediaControl(talk, 1), TARNLINK_OK);
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 30; ++i) {
            // Every block is distinct, so a lost, repeated or swapped one breaks the comparison
            // with sent. Block 29 starts with 0xBD and is filled with 0x1D.
            std::vector<uint8_t> block(c.block, uint8_t(i));
            block[0] = uint8_t(0xA0 + i);
            const TarnlinkVoiceBlock b{block.data(), uint32_t(block.size()), 2};
            ASSERT_EQ(Tarnlink_VoiceStreamSend(talk, &b), TARNLINK_OK);
            sent.push_back(std::move(block));
        }
        ASSERT_TRUE(heard.WaitFor([&] { return heard.blocks.size() >= 10; }));
        Waiter w;
        // A successful send does not mean the device has counted the block yet, so wait for all 30
        // before disconnecting. The length is compared first, which keeps back() off an empty list
        // and off the previous case's talk.
        ASSERT_TRUE(w.WaitFor([&] { return device_->Talks().size() == talks && device_->Talks().back().received == 30; }));
        ASSERT_EQ(Tarnlink_VoiceStreamDisconnect(talk), TARNLINK_OK);
        heard.closed = true;

        const devsim::TalkInfo info = device_->Talks().back();
        EXPECT_EQ(info.audio_type, c.audio_type);
        EXPECT_EQ(info.channel, c.channel);
        EXPECT_EQ(info.blocks, sent);
        std::lock_guard<std::mutex> lock(heard.mu);
        for (size_t i = 0; i < heard.blocks.size(); ++i) {
            EXPECT_EQ(heard.blocks[i].size(), c.block) << i;
            EXPECT_EQ(heard.formats[i], c.audio_type) << i;
            EXPECT_EQ(heard.kinds[i], 2) << i;
        }
        EXPECT_EQ(heard.late.load(), 0);
        // The first disconnect used up the handle, so a second one is an error.
        EXPECT_EQ(Tarnlink_VoiceStreamDisconnect(talk), TARNLINK_ERR_BAD_STREAM);
    }
    // The device may notice a disconnect a little after the call returns, hence a wait rather than
    // a single check.
    Waiter w;
    EXPECT_TRUE(w.WaitFor([&] {
        for (const auto& t : device_->Talks())
            if (t.open)
                return false;
        return true;
    }));
}

TEST_F(TarnlinkTalk, MediaOffSilencesTheDeviceAndOnResumesIt)
{
    StartDevice();
    Heard heard;
    const TarnlinkTalkRequest req{0, TARNLINK_TALK_AUDIO_G711U, 1, 0, 0};
    int talk = -1;
    ASSERT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_, &req), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_VoiceStreamCB(talk, OnAudio, &heard), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(talk, 1), TARNLINK_OK);
    ASSERT_TRUE(heard.WaitFor([&] { return heard.blocks.size() >= 5; }));
    ASSERT_EQ(Tarnlink_StreamMediaControl(talk, 2), TARNLINK_OK);
    heard.closed = true;
    // Blocks still in flight are dropped, not delivered.
    const uint64_t sent = device_->Talks().back().sent;
    Waiter w;
    // The result is ignored on purpose: this is only a window in which late blocks could show up.
    // With sent at 12 it ends once the device reaches 18, or after 300 ms if it has gone quiet.
    w.WaitFor([&] { return device_->Talks().back().sent > sent + 5; }, 300ms);
    EXPECT_EQ(heard.late.load(), 0);
    // Lowered before media goes on again, or the resumed callbacks would count as late.
    heard.closed = false;
    size_t at_off;
    {
        std::lock_guard<std::mutex> lock(heard.mu);
        // Resuming is measured from here: with 7 blocks heard so far, the wait below needs 12.
        at_off = heard.blocks.size();
    }
    ASSERT_EQ(Tarnlink_StreamMediaControl(talk, 1), TARNLINK_OK);
    EXPECT_TRUE(heard.WaitFor([&] { return heard.blocks.size() >= at_off + 5; }));
    EXPECT_EQ(Tarnlink_VoiceStreamDisconnect(talk), TARNLINK_OK);
}

TEST_F(TarnlinkTalk, RefusesBadRequestsBlocksAndHandles)
{
    StartDevice({TARNLINK_TALK_AUDIO_G711U});
    int talk = -1;
    struct Case {
        const char* name;
        TarnlinkTalkRequest req;
        int expected;
    } cases[] = {{"audio type 3", {0, 3, 1, 0, 0}, TARNLINK_ERR_BAD_ARG},
                 {"negative channel", {-1, 2, 1, 0, 0}, TARNLINK_ERR_BAD_ARG},
                 {"UDP", {0, 2, 2, 0, 0}, TARNLINK_ERR_NOT_SUPPORTED},
                 {"a channel the device lacks", {2, 2, 1, 0, 0}, TARNLINK_ERR_BAD_ARG},
                 {"a type the device does not speak", {0, 5, 1, 0, 0}, TARNLINK_ERR_DEVICE_UNSUPPORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_, &c.req), c.expected);
        // A refused connect must leave the caller's handle untouched.
        EXPECT_EQ(talk, -1);
    }
    const TarnlinkTalkRequest ok{0, TARNLINK_TALK_AUDIO_G711U, 1, 0, 0};
    EXPECT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_ + 1000, &ok), TARNLINK_ERR_BAD_LOGIN);
    EXPECT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_, nullptr), TARNLINK_ERR_BAD_ARG);
    ASSERT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_, &ok), TARNLINK_OK);

    std::vector<uint8_t> big(TARNLINK_TALK_BLOCK_MAX + 1, 0xFF);
    // The pointer is valid, so only the zero length can cause the refusal.
    const TarnlinkVoiceBlock empty{big.data(), 0, 2};
    const TarnlinkVoiceBlock too_long{big.data(), uint32_t(big.size()), 2};
    const TarnlinkVoiceBlock largest{big.data(), TARNLINK_TALK_BLOCK_MAX, 2};
    EXPECT_EQ(Tarnlink_VoiceStreamSend(talk, &empty), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_VoiceStreamSend(talk, &too_long), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_VoiceStreamSend(talk, nullptr), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_VoiceStreamSend(talk, &largest), TARNLINK_OK);
    // A talk is not a live stream, and a live stream is not a talk.
    EXPECT_EQ(Tarnlink_StreamMediaCB(talk, nullptr, nullptr), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_RealStreamDisconnect(talk), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_StreamMediaControl(talk, 3), TARNLINK_ERR_BAD_ARG);
    const TarnlinkLiveRequest live{0, 1, TARNLINK_STREAM_SUB, 0, 0};
    int stream = -1;
    ASSERT_EQ(Tarnlink_RealStreamConnect(&stream, login_, &live), TARNLINK_OK);
    EXPECT_EQ(Tarnlink_VoiceStreamDisconnect(stream), TARNLINK_ERR_BAD_STREAM);
    // The talk accepted this same block above, so the refusal is down to the kind of handle.
    EXPECT_EQ(Tarnlink_VoiceStreamSend(stream, &largest), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_RealStreamDisconnect(stream), TARNLINK_OK);
    Waiter w;
    // Exactly one block arrived: the refused sends never reached the device.
    EXPECT_TRUE(w.WaitFor([&] { return device_->Talks().back().received == 1; }));
    EXPECT_EQ(device_->Talks().back().blocks.back().size(), size_t(TARNLINK_TALK_BLOCK_MAX));
    EXPECT_EQ(Tarnlink_VoiceStreamDisconnect(talk), TARNLINK_OK);
}

TEST_F(TarnlinkTalk, LosingTheDeviceEndsTheTalkCleanly)
{
    StartDevice();
    Heard heard;
    const TarnlinkTalkRequest req{0, TARNLINK_TALK_AUDIO_IMA_ADPCM, 1, 0, 0};
    int talk = -1;
    ASSERT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_, &req), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_VoiceStreamCB(talk, OnAudio, &heard), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(talk, 1), TARNLINK_OK);
    ASSERT_TRUE(heard.WaitFor([&] { return !heard.blocks.empty(); }));

    device_->SetOnline(false);
    std::vector<uint8_t> block(164, 0);
    const TarnlinkVoiceBlock b{block.data(), uint32_t(block.size()), 2};
    Waiter w;
    // Sends fail once the connection is seen gone; the talk stays a handle
    // until disconnected.
    EXPECT_TRUE(w.WaitFor([&] { return Tarnlink_VoiceStreamSend(talk, &b) != TARNLINK_OK; }));
    // The error is about the connection, not a bad stream: the handle is still known.
    EXPECT_EQ(Tarnlink_StreamMediaControl(talk, 1), TARNLINK_ERR_RECV);
    int again = -1;
    const int rc = Tarnlink_VoiceStreamConnect(&again, login_, &req);
    // Which error comes back depends on how far the login has got in noticing the loss.
    EXPECT_TRUE(rc == TARNLINK_ERR_OFFLINE || rc == TARNLINK_ERR_CONNECT || rc == TARNLINK_ERR_RECV) << rc;
    EXPECT_EQ(again, -1);
    EXPECT_EQ(Tarnlink_VoiceStreamDisconnect(talk), TARNLINK_OK);
    heard.closed = true;
    EXPECT_EQ(heard.late.load(), 0);
}

// The device's audio at a high rate while the talk is closed from another
// thread: no callback may follow the disconnect.
TEST_F(TarnlinkTalk, DisconnectRacingTheCallbacksLeavesNoneAfterIt)
{
    StartDevice();
    // Each round waits for one more block, 1 to 5, so the disconnect lands at a different point in
    // the audio.
    for (int round = 0; round < 5; ++round) {
        Heard heard;
        const TarnlinkTalkRequest req{0, TARNLINK_TALK_AUDIO_G711U, 1, 0, 0};
        int talk = -1;
        ASSERT_EQ(Tarnlink_VoiceStreamConnect(&talk, login_, &req), TARNLINK_OK);
        ASSERT_EQ(Tarnlink_VoiceStreamCB(talk, OnAudio, &heard), TARNLINK_OK);
        ASSERT_EQ(Tarnlink_StreamMediaControl(talk, 1), TARNLINK_OK);
        ASSERT_TRUE(heard.WaitFor([&] { return heard.blocks.size() >= size_t(1 + round); }));
        ASSERT_EQ(Tarnlink_VoiceStreamDisconnect(talk), TARNLINK_OK);
        // heard is destroyed at the end of the round, so a callback after the disconnect could
        // write to a dead object.
        heard.closed = true;
        EXPECT_EQ(heard.late.load(), 0);
    }
}

}  // namespace
