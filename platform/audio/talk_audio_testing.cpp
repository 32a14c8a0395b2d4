/*
 * Simulates sound devices so that talks can be tested without hardware. TestBackend opens a
 * ToneCapture, which generates a sine on its own thread, and RecordingPlaybacks, which store what
 * is written in a Recording shared with the test. A Recording therefore outlives its output and is
 * read under its own mutex. ToneFrequency then tells from stored samples which tone arrived.
 */
#include "talk_audio_testing.h"

#include <chrono>
#include <cmath>

namespace audio {

ToneCapture::ToneCapture(double hz, double amplitude, int rate, size_t block_samples, int block_period_us)
    : hz_(hz), amplitude_(amplitude), rate_(rate), block_(block_samples), period_us_(block_period_us)
{
}

ToneCapture::~ToneCapture() { Stop(); }

bool ToneCapture::Start(CaptureProc deliver)
{
    if (thread_.joinable())
        return false;
    stop_ = false;
    thread_ = std::thread([this, deliver = std::move(deliver)] {
        std::vector<int16_t> block(block_);
        uint64_t n = 0;
        auto due = std::chrono::steady_clock::now();
        while (!stop_) {
            // n runs on across blocks, so the phase has no jump. At 1000 Hz and rate 8000 a period
            // is 8 samples, with the peak at n = 2.
            for (size_t i = 0; i < block_; ++i, ++n)
                block[i] = int16_t(std::lround(amplitude_ * std::sin(2 * M_PI * hz_ * double(n) / rate_)));
            deliver(block.data(), block.size());
            if (period_us_ > 0) {
                // Advancing due by a fixed step keeps the time spent in deliver from adding up as
                // drift; after a slow delivery the next blocks follow without sleeping until the
                // schedule is met.
                due += std::chrono::microseconds(period_us_);
                std::this_thread::sleep_until(due);
            } else {
                std::this_thread::yield();
            }
        }
    });
    return true;
}

void ToneCapture::Stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

RecordingPlayback::RecordingPlayback(std::shared_ptr<Recording> rec, size_t max_queued, bool drain)
    : rec_(std::move(rec)), max_queued_(max_queued), drain_(drain)
{
}

RecordingPlayback::~RecordingPlayback()
{
    std::lock_guard<std::mutex> lock(rec_->mu);
    rec_->closed = true;
}

bool RecordingPlayback::Write(const int16_t* samples, size_t count)
{
    std::lock_guard<std::mutex> lock(rec_->mu);
    ++rec_->writes;
    // queued_ never falls, so a stalled output with max_queued_ 3 takes three blocks and drops all
    // later ones.
    if (!drain_ && queued_ >= max_queued_) {
        ++rec_->dropped;
        return false;
    }
    if (!drain_)
        ++queued_;
    // The min keeps the unsigned subtraction from wrapping. With limit 480000 and 479900 samples
    // stored, a block of 320 adds only 100, yet the write succeeds.
    const size_t room = rec_->limit - std::min(rec_->limit, rec_->samples.size());
    rec_->samples.insert(rec_->samples.end(), samples, samples + std::min(room, count));
    return true;
}

size_t RecordingPlayback::Queued() const
{
    std::lock_guard<std::mutex> lock(rec_->mu);
    return queued_;
}

std::unique_ptr<ICapture> TestBackend::OpenCapture(int rate, int, size_t block_samples)
{
    // Counted before the tone is checked, so refused requests count too.
    ++captures_opened_;
    if (tone_hz <= 0)
        return nullptr;
    return std::make_unique<ToneCapture>(tone_hz, tone_amplitude, rate, block_samples, block_period_us);
}

std::unique_ptr<IPlayback> TestBackend::OpenPlayback(int, int, size_t max_queued)
{
    if (!playback_opens)
        return nullptr;
    auto rec = std::make_shared<Recording>();
    {
        std::lock_guard<std::mutex> lock(mu_);
        outputs_.push_back(rec);
    }
    return std::make_unique<RecordingPlayback>(rec, max_queued, playback_drains);
}

std::vector<std::shared_ptr<Recording>> TestBackend::Outputs()
{
    // The list is copied under the lock, but the recordings in it are shared and may still be
    // growing.
    std::lock_guard<std::mutex> lock(mu_);
    return outputs_;
}

double ToneFrequency(const std::vector<int16_t>& samples, int rate)
{
    // One second of a 1000 Hz tone at rate 8000, starting at phase 0, has 999 rising crossings, as
    // its first sample has no predecessor; the result is 999.0.
    size_t rising = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++rising;
    return samples.empty() ? 0.0 : double(rising) * rate / double(samples.size());
}

}  // namespace audio
