// Voice talk through the DRSA_ exports (the deliverable's shims, linked in)
// with the real K2V and KXP2P adapters and the device simulator: the microphone's
// tone reaches the device decodable in every device audio type, the
// device's tone reaches the talk's output and the caller's VoiceStreamProc,
// nothing is called after a disconnect, and the connect's failures leave
// nothing behind. The microphone and the outputs are test devices.
#include "application/service.h"
#include "devsim.h"
#include "media/nettalk.h"
#include "media/talk_codec.h"
#include "talk_audio_testing.h"

#include <omnivane.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The process's sound devices: a 1 kHz tone for the microphone, four
// blocks per 40 ms; outputs that record.
std::shared_ptr<audio::TestBackend> Devices()
{
    // The function-local static is built once per process, so SetBackend runs a single time and
    // the tests share one backend. Its lists of outputs and its capture count carry over from test
    // to test; compare them with values read beforehand, not with absolute numbers.
    static const auto devices = [] {
        auto d = std::make_shared<audio::TestBackend>();
        d->tone_hz = 1000;
        d->tone_amplitude = 8000;
        d->block_period_us = 10000;
        audio::SetBackend(d);
        return d;
    }();
    return devices;
}

// Polls from the calling thread. The predicate runs before the clock is looked at, so a condition
// that already holds returns without sleeping, and even a limit of 0 gets one try. The predicate
// takes the locks it needs itself.
template <class F>
bool WaitUntil(F pred, std::chrono::milliseconds limit = 10000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Both values stay 0 for fewer than two samples, so an empty recording fails the comparison with a
// 1000 Hz tone instead of dividing by zero.
struct Signal {
    double hz = 0;   // from the rising zero crossings
    double rms = 0;
};

// A tone crosses zero upwards once per period, so crossings over the duration give its frequency:
// 400 crossings in 3200 samples are 400 * 8000 / 3200 = 1000 Hz. The rate of 8000 samples a second
// is fixed here.
Signal Measure(const std::vector<int16_t>& s)
{
    Signal out;
    if (s.size() < 2)
        return out;
    int crossings = 0;
    double energy = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // The sum is a double because an int total would overflow early: at amplitude 8000 the
        // mean square is 32 million, so about 67 samples would fill it.
        energy += double(s[i]) * s[i];
        // The test of i keeps the first sample from reading before the vector. Zero counts as the
        // positive side, so -5, 0, 5 is one crossing and not two.
        if (i && s[i - 1] < 0 && s[i] >= 0)
            ++crossings;
    }
    out.hz = crossings * 8000.0 / double(s.size());
    out.rms = std::sqrt(energy / double(s.size()));
    return out;
}

// Written by OnVoice while the test polls it. The four vectors grow together under mu, so one
// index describes one call in all of them; closed and late are atomics because they are used
// without the lock.
struct Heard {
    std::mutex mu;
    std::vector<TalkAudioFormat> formats;
    std::vector<int> kinds, lengths, handles;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return lengths.size();
    }
};

// The user pointer is the Heard registered with the talk, which must outlive the talk's calls. The
// format is copied because the record keeps it beyond the call.
int OnVoice(int handle, const TalkAudioFormat* format, int kind, const uint8_t*, int length, void* user)
{
    auto* h = static_cast<Heard*>(user);
    // The test sets closed once the disconnect has returned, so a call that finishes while the
    // disconnect is still running does not count as late.
    if (h->closed)
        ++h->late;
    std::lock_guard<std::mutex> lock(h->mu);
    h->formats.push_back(*format);
    h->kinds.push_back(kind);
    h->lengths.push_back(length);
    h->handles.push_back(handle);
    return 0;
}

VoiceTalkRequest Request(int audio_type, int channel = 0)
{
    VoiceTalkRequest r{};
    r.audio_type = audio_type;
    r.channel = channel;
    return r;
}

// Gives each test a fresh simulator, a started library and one K2V login. Only the sound devices
// are shared with the other tests.
class TalkDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        devices = Devices();
        // The backend outlives the test, and one test turns this off; setting it here keeps a test
        // that ended early from refusing outputs to the next one.
        devices->playback_opens = true;
        devsim::Options o;
        // With port 0 the port is chosen at the start, and Login asks the device for it, so the
        // device must be started before the first login.
        o.port = 0;
        o.probe = false;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.channel_count = 1;
        o.rate = 4;
        o.io_timeout_ms = 2000;
        o.p2p = true;  // the same device answers KXP2P logins too
        device = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device->Start(&err)) << err;
        ::setenv("TALVORO_KXP2P_SERVICE", device->p2p_access().c_str(), 1);
        // The device runs and the environment names its KXP2P service before the library starts,
        // so both are in place for a login of either protocol.
        ASSERT_EQ(DRSA_StartUp(), 0);
        login = Login();
    }
    // Some tests return with logins and talks still open. The library is cleaned up while the
    // device still answers, and the variable goes last so that no later test inherits the address
    // of a stopped device.
    void TearDown() override
    {
        DRSA_CleanUp();
        device->Stop();
        ::unsetenv("TALVORO_KXP2P_SERVICE");
    }
    // A KXP2P login puts a device id in the address field and leaves the port at 0 from the zeroed
    // record; a K2V login uses the loopback address and the simulator's port. A failed login is
    // only an EXPECT, so the caller still gets a handle value back.
    int Login(int protocol = DRSA_PROTOCOL_K2V)
    {
        DeviceLoginInfo info{};
        if (protocol == DRSA_PROTOCOL_KXP2P) {
            std::strcpy(info.address, "KXSIM0-000001-ABCDE");
        } else {
            std::strcpy(info.address, "127.0.0.1");
            info.port = device->port();
        }
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "secret");
        info.protocol_kind = int8_t(protocol);
        int h = -1;
        EXPECT_EQ(DRSA_UserLogin(&h, &info), 0);
        return h;
    }

    std::shared_ptr<audio::TestBackend> devices;
    std::unique_ptr<devsim::Device> device;
    int login = -1;
};

// The request carries audio_type and the device reports it back; codec_type is what the
// procedure's format must name and what the test's own decoder is made from. A G.711 block has one
// byte per sample, so its 320 bytes are 40 ms at 8000 samples a second.
struct TypeCase {
    const char* name;
    int audio_type;
    int codec_type;
    int block_bytes;
    int protocol = DRSA_PROTOCOL_K2V;
};

class TalkTypes : public TalkDevsim, public ::testing::WithParamInterface<TypeCase> {};

// Both directions run at once until each has enough blocks. The disconnect comes before the
// measuring, so the recordings are examined after the talk has ended.
TEST_P(TalkTypes, MicrophoneReachesTheDeviceAndTheDeviceReachesOutputAndProcedure)
{
    const TypeCase& c = GetParam();
    // SetUp has already logged in over K2V. That login stays open until the cleanup; only the
    // handle the test uses is replaced.
    if (c.protocol != DRSA_PROTOCOL_K2V)
        login = Login(c.protocol);
    // Outputs of earlier tests are still in the list, so the new talk must add exactly one, and
    // that one is the last.
    const size_t outputs_before = devices->Outputs().size();
    const VoiceTalkRequest request = Request(c.audio_type);
    int talk = -1;
    ASSERT_EQ(DRSA_VoiceStreamConnect(&talk, login, &request), 0);
    ASSERT_GE(talk, 0);
    Heard heard;
    // The procedure is set after the connect, so blocks that came in between may be missing from
    // heard. The checks at the end therefore run over the calls it did record, at least ten.
    ASSERT_EQ(DRSA_VoiceStreamCB(talk, OnVoice, &heard), 0);
    ASSERT_EQ(devices->Outputs().size(), outputs_before + 1);
    const auto output = devices->Outputs().back();

    // The device may not list the talk yet, hence the test for empty before back(). Five of the 30
    // blocks are dropped before measuring, which leaves at least 25, or a full second of G.711.
    ASSERT_TRUE(WaitUntil([&] { return !device->Talks().empty() && device->Talks().back().received >= 30; }));
    ASSERT_TRUE(WaitUntil([&] {
        // The playback side appends to samples under this lock. The 9600 samples waited for are
        // 1.2 s of sound.
        std::lock_guard<std::mutex> lock(output->mu);
        return output->samples.size() >= 30 * 320;
    }));
    ASSERT_TRUE(WaitUntil([&] { return heard.Count() >= 10; }));
    ASSERT_EQ(DRSA_VoiceStreamDisconnect(talk), 0);
    heard.closed = true;

    // What the device heard decodes to the microphone's tone.
    const devsim::TalkInfo info = device->Talks().back();
    EXPECT_EQ(info.audio_type, c.audio_type);
    // One decoder takes all blocks in order, because an adaptive coder carries its state from
    // block to block. The first blocks are decoded too, though they are not measured.
    auto decoder = DRSA_Media::CreateTalkCodec(c.codec_type);
    std::vector<int16_t> heard_by_device;
    for (size_t i = 0; i < info.blocks.size(); ++i) {
        const auto& b = info.blocks[i];
        EXPECT_EQ(int(b.size()), c.block_bytes) << "block " << i;
        // The size is passed in bytes, 1028 here, and the decoder reports bytes as well, hence the
        // division by 2 below: 640 bytes are 320 samples.
        int16_t pcm[514];
        int bytes = 0;
        ASSERT_EQ(decoder->Decode(b.data(), int(b.size()), pcm, sizeof pcm, &bytes), 0);
        if (i >= 5)  // the adaptive coders settle first
            heard_by_device.insert(heard_by_device.end(), pcm, pcm + bytes / 2);
    }
    const Signal at_device = Measure(heard_by_device);
    std::printf("%s: device heard %.1f Hz at RMS %.0f\n", c.name, at_device.hz, at_device.rms);
    EXPECT_NEAR(at_device.hz, 1000, 50);
    // A sine of amplitude 8000 has an RMS of 8000 / 1.414, about 5657; with 20 percent either way,
    // roughly 4526 to 6788 passes.
    EXPECT_NEAR(at_device.rms, 8000 / std::sqrt(2.0), 8000 / std::sqrt(2.0) * 0.2);

    // What the output played is the device's tone.
    const Signal at_device_tone = Measure(device->TalkSamples());
    std::vector<int16_t> played;
    {
        std::lock_guard<std::mutex> lock(output->mu);
        // Skips the first 1600 samples, five blocks, as on the device's side. The min keeps the
        // start from passing the end of a short recording.
        played.assign(output->samples.begin() + std::min<size_t>(output->samples.size(), 5 * 320),
                      output->samples.end());
        EXPECT_TRUE(output->closed) << "the output closes with the talk";
    }
    const Signal at_output = Measure(played);
    std::printf("%s: output played %.1f Hz at RMS %.0f (device's tone %.1f Hz, RMS %.0f)\n", c.name, at_output.hz,
                at_output.rms, at_device_tone.hz, at_device_tone.rms);
    // The expected values are measured from the samples the device sent, so the limits follow the
    // simulator's tone if it changes.
    EXPECT_NEAR(at_output.hz, at_device_tone.hz, at_device_tone.hz * 0.05);
    EXPECT_NEAR(at_output.rms, at_device_tone.rms, at_device_tone.rms * 0.25);

    EXPECT_EQ(DRSA_VoiceStreamCB(talk, OnVoice, &heard), DRSA_ERR_NO_TALK_SESSION);
    // The procedure saw every block before it was played, as it came.
    std::lock_guard<std::mutex> lock(heard.mu);
    for (size_t i = 0; i < heard.lengths.size(); ++i) {
        EXPECT_EQ(heard.handles[i], talk);
        EXPECT_EQ(heard.kinds[i], 2);
        // The procedure gets the coded block, not the decoded sound: 320 bytes for G.711, where
        // the decoded block would have 640. The 16 bits in the format describe the decoded
        // samples.
        EXPECT_EQ(heard.lengths[i], c.block_bytes);
        EXPECT_EQ(heard.formats[i].codec_type, c.codec_type);
        EXPECT_EQ(heard.formats[i].channels, 1);
        EXPECT_EQ(heard.formats[i].bits_per_sample, 16);
        EXPECT_EQ(heard.formats[i].samples_per_second, 8000);
    }
    EXPECT_EQ(heard.late.load(), 0);
}

// Each of the three audio types runs over both protocols with the same codec and block size
// expected. The names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AudioTypes, TalkTypes,
                         ::testing::Values(TypeCase{"G726", 1, DRSA_Media::kTalkCodecG726, 120},
                                           TypeCase{"G711u", 2, DRSA_Media::kTalkCodecG711U, 320},
                                           TypeCase{"ImaAdpcm", 5, DRSA_Media::kTalkCodecImaAdpcm, 164},
                                           TypeCase{"Kxp2pG726", 1, DRSA_Media::kTalkCodecG726, 120,
                                                    DRSA_PROTOCOL_KXP2P},
                                           TypeCase{"Kxp2pG711u", 2, DRSA_Media::kTalkCodecG711U, 320,
                                                    DRSA_PROTOCOL_KXP2P},
                                           TypeCase{"Kxp2pImaAdpcm", 5, DRSA_Media::kTalkCodecImaAdpcm, 164,
                                                    DRSA_PROTOCOL_KXP2P}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TalkDevsim, FailedConnectsLeaveNothingBehind)
{
    // Starts at a value other than -1, so the check below proves that the failed connect wrote the
    // handle.
    int talk = 7;
    const int captures = devices->captures_opened();
    const VoiceTalkRequest type3 = Request(3);
    EXPECT_EQ(DRSA_VoiceStreamConnect(&talk, login, &type3), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(talk, -1);
    EXPECT_EQ(devices->captures_opened(), captures) << "an unknown type opens nothing, not even the capture";
    EXPECT_EQ(DRSA_VoiceStreamConnect(&talk, login, nullptr), DRSA_ERR_BAD_ARGUMENT);
    const VoiceTalkRequest ok = Request(2);
    EXPECT_EQ(DRSA_VoiceStreamConnect(nullptr, login, &ok), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(DRSA_VoiceStreamConnect(&talk, 511, &ok), DRSA_ERR_BAD_LOGIN);
    EXPECT_EQ(DRSA_VoiceStreamConnect(&talk, -1, &ok), DRSA_ERR_BAD_LOGIN);
    // The simulator has one channel. The request is well formed apart from that, and the test
    // accepts any code but 0.
    const VoiceTalkRequest no_channel = Request(2, 9);
    EXPECT_NE(DRSA_VoiceStreamConnect(&talk, login, &no_channel), 0) << "a channel the device lacks";
    EXPECT_EQ(talk, -1);

    // An output that cannot open: 10205, and the talk is gone on both sides.
    devices->playback_opens = false;
    EXPECT_EQ(DRSA_VoiceStreamConnect(&talk, login, &ok), DRSA_ERR_AUDIO_OUTPUT);
    EXPECT_EQ(talk, -1);
    devices->playback_opens = true;
    // The device learns of the close over its connection, possibly after the connect has returned
    // its error, so its list is polled until no talk in it is open.
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& t : device->Talks())
            if (t.open)
                return false;
        return true;
    }));

    // Handles without a talk.
    EXPECT_EQ(DRSA_VoiceStreamCB(3, nullptr, nullptr), DRSA_ERR_NO_TALK_SESSION);
    EXPECT_EQ(DRSA_VoiceStreamCB(-1, nullptr, nullptr), DRSA_ERR_NO_TALK_SESSION);
    // A disconnect without a talk is a success, unlike setting a procedure, so a caller may
    // disconnect the same handle twice.
    EXPECT_EQ(DRSA_VoiceStreamDisconnect(3), 0);
    EXPECT_EQ(DRSA_VoiceStreamDisconnect(-1), 0);

    // Both talk streams of the login are free again: two talks, a third 10007.
    int a = -1, b = -1, c = 5;
    ASSERT_EQ(DRSA_VoiceStreamConnect(&a, login, &ok), 0);
    ASSERT_EQ(DRSA_VoiceStreamConnect(&b, login, &ok), 0);
    EXPECT_EQ(DRSA_VoiceStreamConnect(&c, login, &ok), DRSA_ERR_NO_FREE_RESOURCE);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(DRSA_VoiceStreamDisconnect(a), 0);
    EXPECT_EQ(DRSA_VoiceStreamDisconnect(b), 0);

    DRSA_CleanUp();
    // The login handle died with the cleanup, yet the answer is "not started" and not "bad login":
    // the library's state is checked first.
    EXPECT_EQ(DRSA_VoiceStreamConnect(&talk, login, &ok), DRSA_ERR_NOT_STARTED);
    EXPECT_EQ(talk, -1);
    // Started again so that TearDown cleans up a running library.
    ASSERT_EQ(DRSA_StartUp(), 0);
}

// Two limits meet here: two talks for a login and ten for the process. Six logins could carry
// twelve talks, so the eleventh is refused by the process limit alone, with a code different from
// the one for a full login.
TEST_F(TalkDevsim, TheEleventhTalkOfTheProcessFindsNoSessionAndFreesItsStream)
{
    std::vector<int> logins = {login};
    for (int i = 1; i < 6; ++i)
        logins.push_back(Login());
    const VoiceTalkRequest ok = Request(2);
    std::vector<int> talks;
    for (int i = 0; i < 10; ++i) {
        int t = -1;
        // i / 2 puts two talks on each of the logins 0 to 4 and leaves logins[5] without any.
        ASSERT_EQ(DRSA_VoiceStreamConnect(&t, logins[size_t(i / 2)], &ok), 0) << i;
        talks.push_back(t);
    }
    int eleventh = 5;
    EXPECT_EQ(DRSA_VoiceStreamConnect(&eleventh, logins[5], &ok), DRSA_ERR_STREAM_TABLE);
    EXPECT_EQ(eleventh, -1);
    ASSERT_EQ(DRSA_VoiceStreamDisconnect(talks[3]), 0);
    // The sixth login's talk streams are both free: the eleventh fits now.
    int t1 = -1, t2 = -1;
    // Takes the place talks[3] gave up, so ten are open again; the next connect fails although
    // this login still has a free stream.
    ASSERT_EQ(DRSA_VoiceStreamConnect(&t1, logins[5], &ok), 0);
    EXPECT_EQ(DRSA_VoiceStreamConnect(&t2, logins[5], &ok), DRSA_ERR_STREAM_TABLE);
    // A logout closes its login's talks and sessions.
    ASSERT_EQ(DRSA_UserLogout(logins[0]), 0);
    EXPECT_EQ(DRSA_VoiceStreamCB(talks[0], nullptr, nullptr), DRSA_ERR_NO_TALK_SESSION);
    EXPECT_EQ(DRSA_VoiceStreamCB(talks[1], nullptr, nullptr), DRSA_ERR_NO_TALK_SESSION);
    // The logout took two of the ten talks away, leaving eight, so this one fits as the ninth.
    ASSERT_EQ(DRSA_VoiceStreamConnect(&t2, logins[5], &ok), 0);
}

// Connects and disconnects while the device's audio and the microphone
// run fast: no VoiceStreamProc call may follow a disconnect.
TEST_F(TalkDevsim, DisconnectLeavesNoCallbackBehind)
{
    const VoiceTalkRequest request = Request(5);
    for (int round = 0; round < 6; ++round) {
        Heard heard;
        int talk = -1;
        ASSERT_EQ(DRSA_VoiceStreamConnect(&talk, login, &request), 0);
        ASSERT_EQ(DRSA_VoiceStreamCB(talk, OnVoice, &heard), 0);
        // Waits for 1, 2, 3, 1, 2, 3 blocks over the six rounds, so the disconnect falls at
        // different points of the stream. Heard dies with the round, which is a further reason why
        // no call may follow.
        ASSERT_TRUE(WaitUntil([&] { return heard.Count() >= size_t(1 + round % 3); }));
        ASSERT_EQ(DRSA_VoiceStreamDisconnect(talk), 0);
        heard.closed = true;
        EXPECT_EQ(heard.late.load(), 0);
    }
}

// result stays -1 until the disconnect inside the procedure has returned; the test polls for that
// change, so -1 must not be a value the disconnect gives back here.
struct SelfClosing {
    std::atomic<int> handle{-1};
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
};

// Runs inside a call of the talk's own procedure. A disconnect that waited for this very call to
// return would never end.
int DisconnectFromInside(int handle, const TalkAudioFormat*, int, const uint8_t*, int, void* user)
{
    auto* s = static_cast<SelfClosing*>(user);
    // The first call alone disconnects. Later calls are still counted, so the test can prove that
    // there were none.
    if (s->calls++ == 0)
        s->result = DRSA_VoiceStreamDisconnect(handle);
    return 0;
}

TEST_F(TalkDevsim, AProcedureMayDisconnectItsOwnTalk)
{
    SelfClosing closing;
    const VoiceTalkRequest request = Request(1);
    int talk = -1;
    ASSERT_EQ(DRSA_VoiceStreamConnect(&talk, login, &request), 0);
    closing.handle = talk;
    ASSERT_EQ(DRSA_VoiceStreamCB(talk, DisconnectFromInside, &closing), 0);
    ASSERT_TRUE(WaitUntil([&] { return closing.result.load() != -1; }));
    EXPECT_EQ(closing.result.load(), 0);
    // The session may outlast the disconnect made from inside, as the procedure has yet to return,
    // so its end is polled for.
    EXPECT_TRUE(WaitUntil([&] { return DRSA_VoiceStreamCB(talk, nullptr, nullptr) == DRSA_ERR_NO_TALK_SESSION; }));
    // Its talk stream is free again: the login takes two talks.
    int a = -1, b = -1;
    EXPECT_EQ(DRSA_VoiceStreamConnect(&a, login, &request), 0);
    EXPECT_EQ(DRSA_VoiceStreamConnect(&b, login, &request), 0);
    EXPECT_EQ(closing.calls.load(), 1) << "blocks that were still on the wire found no talk";
}

// Drives the session manager directly, with no device and no started library. The format values
// are codec type, channels, bits per sample and samples a second; each case spoils one of them.
TEST(TalkSessions, RefuseCodecTypesAndFormatsTheyCannotCode)
{
    Devices();
    // Declared before the manager that is built on it, so it is destroyed after it.
    DRSA_ApplicationLayer::CDeviceAccessService service;
    DRSA_Media::CNettalkMan talk(service);
    struct Case {
        const char* name;
        TalkAudioFormat format;
        int expected;
    } cases[] = {{"codec type 2", {2, 1, 16, 8000}, DRSA_ERR_TALK_CODEC},
                 {"codec type 0", {0, 1, 16, 8000}, DRSA_ERR_TALK_CODEC},
                 {"G.711 at 4000 samples a second", {16, 1, 16, 4000}, DRSA_ERR_BAD_ARGUMENT},
                 {"IMA ADPCM with 17 channels", {4, 17, 16, 8000}, DRSA_ERR_BAD_ARGUMENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(talk.OpenTalkSession(4, c.format), c.expected);
        // A refused format must not use up a session.
        EXPECT_EQ(talk.OpenSessions(), 0);
    }
    EXPECT_EQ(talk.CloseTalkSession(4), DRSA_ERR_NO_TALK_SESSION);
    // Not started: the connect says so before it opens anything.
    int handle = 3;
    const VoiceTalkRequest ok = Request(2);
    EXPECT_EQ(talk.Connect(&handle, 0, &ok), DRSA_ERR_NOT_STARTED);
    EXPECT_EQ(handle, -1);
}

}  // namespace
