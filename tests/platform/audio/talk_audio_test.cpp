// The talk audio devices: PortAudio's defaults open on any machine (real
// devices or the null ones) and stop promptly; the test devices deliver a
// continuous tone and keep or drop what they are given.
#include "talk_audio.h"
#include "talk_audio_testing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(TalkAudio, DefaultDevicesOpenAndStopWhateverTheMachineHas)
{
    auto backend = audio::PortAudioBackend();
    auto capture = backend->OpenCapture(8000, 1, 320);
    ASSERT_NE(capture, nullptr) << "the null capture stands in for a missing microphone";
    std::atomic<int> blocks{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    ASSERT_TRUE(capture->Start([&](const int16_t*, size_t count) {
        if (stopped)
            ++late;
        EXPECT_EQ(count, 320u);
        ++blocks;
    }));
    auto output = backend->OpenPlayback(8000, 1, 11);
    ASSERT_NE(output, nullptr) << "the null output stands in for a missing loudspeaker";
    const std::vector<int16_t> silence(320, 0);
    for (int i = 0; i < 3; ++i)
        output->Write(silence.data(), silence.size());
    const auto t0 = std::chrono::steady_clock::now();
    capture->Stop();
    stopped = true;
    output.reset();
    capture.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(audio::NullPlayback()->Queued(), 0u);
}

// What opening the default devices writes to stderr, in a process of its
// own (the libraries write there directly).
std::string ProbingOutput()
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        auto backend = audio::PortAudioBackend();
        auto capture = backend->OpenCapture(8000, 1, 320);
        auto output = backend->OpenPlayback(8000, 1, 11);
        output.reset();
        capture.reset();
        std::_Exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

// The sound systems' probing (ALSA's missing cards, a JACK server that does
// not run) stays off the console unless asked for.
TEST(TalkAudio, ProbingIsQuiet)
{
    ::unsetenv("TALVORO_AUDIO_VERBOSE");
    ::unsetenv("TALVORO_AUDIO");
    EXPECT_EQ(ProbingOutput(), "");
}

TEST(TalkAudio, ToneCaptureIsOneContinuousSineAndStopsAtStop)
{
    audio::ToneCapture tone(1000, 8000, 8000, 320, 0);
    std::mutex mu;
    std::vector<int16_t> got;
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    ASSERT_TRUE(tone.Start([&](const int16_t* s, size_t n) {
        if (stopped)
            ++late;
        std::lock_guard<std::mutex> lock(mu);
        if (got.size() < 3200)
            got.insert(got.end(), s, s + n);
    }));
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (got.size() >= 3200)
                break;
        }
        std::this_thread::sleep_for(1ms);
    }
    tone.Stop();
    stopped = true;
    EXPECT_EQ(late.load(), 0);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(got.size(), 3200u);
    for (size_t i = 0; i < 3200; ++i)
        ASSERT_NEAR(got[i], 8000 * std::sin(2 * M_PI * 1000 * double(i) / 8000), 1.0) << i;
}

TEST(TalkAudio, AnOutputThatDoesNotKeepUpDropsBeyondItsQueue)
{
    auto rec = std::make_shared<audio::Recording>();
    {
        audio::RecordingPlayback out(rec, 11, false);
        const std::vector<int16_t> block(320, 7);
        int accepted = 0;
        for (int i = 0; i < 15; ++i)
            accepted += out.Write(block.data(), block.size());
        EXPECT_EQ(accepted, 11);
        EXPECT_EQ(out.Queued(), 11u);
    }
    EXPECT_EQ(rec->dropped, 4u);
    EXPECT_EQ(rec->samples.size(), 11u * 320);
    EXPECT_TRUE(rec->closed);
}

}  // namespace
