// Audio devices for tests: a microphone that hears a tone, loudspeakers
// that keep what they are given, and a backend that hands them out (or
// refuses to open an output, like a machine whose output is taken).
#pragma once

#include "talk_audio.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace audio {

// A sine tone in blocks, continuous across blocks, one block per period
// (0: as fast as the receiver takes them).
class ToneCapture final : public ICapture {
public:
    ToneCapture(double hz, double amplitude, int rate, size_t block_samples, int block_period_us);
    ~ToneCapture() override;
    bool Start(CaptureProc deliver) override;
    void Stop() override;

private:
    const double hz_, amplitude_;
    const int rate_;
    const size_t block_;
    const int period_us_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What one output was given.
struct Recording {
    std::mutex mu;
    std::vector<int16_t> samples;  // up to limit
    size_t limit = 8000 * 60;
    size_t writes = 0;
    size_t dropped = 0;
    bool closed = false;
};

class RecordingPlayback final : public IPlayback {
public:
    // drain: blocks are played at once; otherwise they stay queued (an
    // output that does not keep up), and writes beyond max_queued drop.
    RecordingPlayback(std::shared_ptr<Recording> rec, size_t max_queued, bool drain);
    ~RecordingPlayback() override;
    bool Write(const int16_t* samples, size_t count) override;
    size_t Queued() const override;

private:
    std::shared_ptr<Recording> rec_;
    const size_t max_queued_;
    const bool drain_;
    size_t queued_ = 0;  // under rec_->mu
};

class TestBackend final : public IAudioBackend {
public:
    // The tone the microphone hears; hz 0: no capture opens.
    double tone_hz = 1000;
    double tone_amplitude = 8000;
    int block_period_us = 40000;
    // Outputs: open or refused, drained or stalled.
    std::atomic<bool> playback_opens{true};
    bool playback_drains = true;

    std::unique_ptr<ICapture> OpenCapture(int rate, int channels, size_t block_samples) override;
    std::unique_ptr<IPlayback> OpenPlayback(int rate, int channels, size_t max_queued) override;

    // Every output opened so far, in order.
    std::vector<std::shared_ptr<Recording>> Outputs();
    int captures_opened() const { return captures_opened_; }

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<Recording>> outputs_;
    std::atomic<int> captures_opened_{0};
};

// The frequency of a tone from its rising zero crossings.
double ToneFrequency(const std::vector<int16_t>& samples, int rate);

}  // namespace audio
