// The talk executors of a session against devsim, with the device access
// library's exports in this process and test audio devices (a 1000 Hz
// microphone, recording loudspeakers): one talk at a time in G.711 mu-law
// on the asked channel, the device hearing the tone and the output playing
// the device's answer, UM_TALK_STATE after every start and stop, a device
// that does not speak the type, and a session destroyed while talking.
#include "devsim.h"
#include "device_session.h"
#include "live_executors.h"
#include "omnivane.h"
#include "omnivane_device_access.h"
#include "recording_port.h"
#include "talk_audio_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace talvoro;
using client_test::RecordingPort;

namespace {

int16_t MuLawSample(uint8_t u)
{
    u = uint8_t(~u);
    const int t = ((u & 0x0F) << 3) + 0x84;
    const int v = (t << ((u & 0x70) >> 4)) - 0x84;
    return int16_t((u & 0x80) ? -v : v);
}

// Frequency by zero crossings of 8000 Hz samples.
double Hz(const std::vector<int16_t>& s)
{
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    return s.empty() ? 0 : crossings / 2.0 / (double(s.size()) / 8000.0);
}

class TalkExecutorsDevsim : public ::testing::Test {
protected:
    void Start(std::vector<int> talk_types)
    {
        backend_ = std::make_shared<audio::TestBackend>();
        audio::SetBackend(backend_);
        devsim::Options o;
        o.port = 0;
        o.probe = false;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.channel_count = 2;
        o.talk_audio_types = std::move(talk_types);
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;
        ASSERT_EQ(OmnivaneDeviceAccess().StartUp(), 0);
        library_.Set();
        panels_.Set();
        auto context = std::make_shared<DeviceContext>();
        context->access = &OmnivaneDeviceAccess();
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        DeviceRecord d;
        d.id = 12;
        d.address = "127.0.0.1";
        d.port = device_->port();
        d.account = "admin";
        d.password = "secret";
        d.channel_count = 2;
        session_ = std::make_unique<DeviceSession>(d, context);
        ASSERT_EQ(session_->KeepLoggedIn(), 0);
    }
    void TearDown() override
    {
        session_.reset();
        DRSA_CleanUp();
        if (device_)
            device_->Stop();
        audio::SetBackend(nullptr);
    }
    void Talk(intptr_t value)
    {
        SessionCommand c;
        c.value = value;
        ExecuteTalkStart(*session_, c);
    }
    void Stop()
    {
        SessionCommand c;
        ExecuteTalkStop(*session_, c);
    }
    template <class F>
    static bool WaitUntil(F pred)
    {
        for (int i = 0; i < 1000 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }
    size_t TalkStates() { return port_.Relays(kUmTalkState).size(); }

    std::shared_ptr<audio::TestBackend> backend_;
    std::unique_ptr<devsim::Device> device_;
    ProcessFlag library_, panels_;
    RecordingPort port_;
    std::unique_ptr<DeviceSession> session_;
};

TEST_F(TalkExecutorsDevsim, OneTalkAtATimeBothWays)
{
    Start({1, 2, 5});
    Talk(0);
    ASSERT_NE(session_->talk_handle.load(), -1);
    Talk(0);  // a talk runs: nothing
    ASSERT_EQ(device_->Talks().size(), 1u);
    EXPECT_EQ(device_->Talks()[0].audio_type, kTalkAudioType);
    EXPECT_EQ(device_->Talks()[0].channel, 0);
    ASSERT_EQ(TalkStates(), 1u);
    EXPECT_EQ(port_.Relays(kUmTalkState)[0].wparam, 0);
    EXPECT_EQ(port_.Relays(kUmTalkState)[0].lparam, 12);

    ASSERT_TRUE(WaitUntil([&] { return device_->Talks()[0].received >= 30; }));
    ASSERT_FALSE(backend_->Outputs().empty());
    const auto output = backend_->Outputs().back();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(output->mu);
        return output->samples.size() >= 10 * 320;
    })) << "the device's answer plays";
    std::vector<int16_t> heard;
    const auto talks = device_->Talks();
    for (const auto& block : talks[0].blocks)
        for (uint8_t b : block)
            heard.push_back(MuLawSample(b));
    EXPECT_NEAR(Hz(heard), 1000, 50);

    Stop();
    EXPECT_EQ(session_->talk_handle.load(), -1);
    ASSERT_TRUE(WaitUntil([&] { return !device_->Talks()[0].open; }));
    ASSERT_EQ(TalkStates(), 2u);

    // A channel of a recorder: the low half + 1.
    Talk((1 << 16) | 1);
    ASSERT_EQ(device_->Talks().size(), 2u);
    EXPECT_EQ(device_->Talks()[1].channel, 2);
    EXPECT_EQ(port_.Relays(kUmTalkState).back().wparam, (1 << 16) | 1);

    // Destroying the session ends the running talk.
    session_.reset();
    EXPECT_TRUE(WaitUntil([&] { return !device_->Talks()[1].open; }));
}

TEST_F(TalkExecutorsDevsim, DeviceWithoutTheTypeStillReportsTheState)
{
    Start({1, 5});
    Talk(0);
    EXPECT_EQ(session_->talk_handle.load(), -1);
    EXPECT_EQ(TalkStates(), 1u);
    Stop();
    EXPECT_EQ(TalkStates(), 1u) << "nothing was running";
}

}  // namespace
