/*
 * Plays and captures sound through PortAudio's blocking streams, with one thread per running
 * device so that callers do not wait on the hardware. Backend() hands out the process's factory,
 * whose Open calls take a PortAudio reference, open a default-device stream and pass both to a
 * PaCapture or PaPlayback; a failed step yields a null device. Captured blocks go from the reading
 * thread straight to the CaptureProc, while written blocks wait in a mutex-guarded queue for the
 * writing thread. Both classes join their thread before closing the stream, and release the
 * reference last.
 */
#include "talk_audio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace audio {

namespace {

// Start succeeds although deliver is dropped and no block will come, so callers need no special
// case for a machine without a microphone.
class NullCaptureDevice final : public ICapture {
public:
    bool Start(CaptureProc) override { return true; }
    void Stop() override {}
};

// Accepts each block and reports an empty queue, so a caller watching the backlog sees an output
// that keeps up.
class NullPlaybackDevice final : public IPlayback {
public:
    bool Write(const int16_t*, size_t) override { return true; }
    size_t Queued() const override { return 0; }
};

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

// PortAudio's probing of the sound systems (ALSA's missing cards and
// plugins, a JACK server that does not run) writes to stderr from the
// libraries themselves; the operator's console keeps it only when
// TALVORO_AUDIO_VERBOSE is set.
void QuietProbing()
{
    // The static initialiser runs the lambda once per process, even when two threads open their
    // first devices together.
    static const bool once = [] {
        const char* v = std::getenv("TALVORO_AUDIO_VERBOSE");
        if (v && *v && std::strcmp(v, "0") != 0)
            return true;
        // The 0 passed to setenv below keeps a JACK_NO_START_SERVER that the environment already
        // has.
        snd_lib_error_set_handler(&QuietAlsa);
        jack_set_error_function(&QuietJack);
        jack_set_info_function(&QuietJack);
        // A client that cannot find a server must not start one.
        ::setenv("JACK_NO_START_SERVER", "1", 0);
        return true;
    }();
    (void)once;
}

// One PortAudio reference for each open device (PortAudio counts them).
class PaRef {
public:
    // The comma operator runs QuietProbing before Pa_Initialize, which does the probing that has
    // to be quiet.
    PaRef() : ok_((QuietProbing(), Pa_Initialize() == paNoError)) {}
    // Only a successful Pa_Initialize is paired with Pa_Terminate; otherwise a failed one would
    // use up another open device's reference.
    ~PaRef()
    {
        if (ok_)
            Pa_Terminate();
    }
    PaRef(const PaRef&) = delete;
    PaRef& operator=(const PaRef&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Opens a blocking stream on the default device of one direction.
PaStream* OpenDefault(bool input, int rate, int channels, size_t block_samples)
{
    const PaDeviceIndex device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (device == paNoDevice)
        return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info)
        return nullptr;
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    if (Pa_IsFormatSupported(input ? &p : nullptr, input ? nullptr : &p, rate) != paFormatIsSupported)
        return nullptr;
    PaStream* stream = nullptr;
    // Passing no callback makes this a blocking stream, as Pa_ReadStream and Pa_WriteStream need.
    // The block length counts frames, each holding one sample per channel.
    if (Pa_OpenStream(&stream, input ? &p : nullptr, input ? nullptr : &p, rate, unsigned(block_samples), paClipOff,
                      nullptr, nullptr) != paNoError)
        return nullptr;
    return stream;
}

// Capture: a thread reads whole blocks from the device and delivers them.
class PaCapture final : public ICapture {
public:
    PaCapture(std::unique_ptr<PaRef> ref, PaStream* stream, int channels, size_t block)
        : ref_(std::move(ref)), stream_(stream), channels_(channels), block_(block)
    {
    }
    ~PaCapture() override
    {
        Stop();
        Pa_CloseStream(stream_);
    }
    bool Start(CaptureProc deliver) override
    {
        // A thread that ended on a read error is still joinable, so Start refuses until Stop has
        // joined it.
        if (thread_.joinable() || Pa_StartStream(stream_) != paNoError)
            return false;
        stop_ = false;
        thread_ = std::thread([this, deliver = std::move(deliver)] {
            // Blocks of 320 frames with 2 channels need 640 samples, and deliver is given that
            // sample count.
            std::vector<int16_t> buffer(block_ * size_t(channels_));
            while (!stop_) {
                // An overflow still leaves a whole block in the buffer.
                const PaError e = Pa_ReadStream(stream_, buffer.data(), static_cast<unsigned long>(block_));
                if (e != paNoError && e != paInputOverflowed)
                    break;
                // Tested again because Stop may have been called while the read was blocking.
                if (!stop_)
                    deliver(buffer.data(), buffer.size());
            }
        });
        return true;
    }
    // Must not be called from within deliver, as the thread would then join itself. The stream is
    // stopped after the join, when no read can be using it; a repeated call finds nothing to join.
    void Stop() override
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
            Pa_StopStream(stream_);
        }
    }

private:
    std::unique_ptr<PaRef> ref_;
    PaStream* stream_;
    const int channels_;
    const size_t block_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Playback: writes queue blocks; a thread hands them to the device, which
// blocks it while the device's own buffer is full.
class PaPlayback final : public IPlayback {
public:
    PaPlayback(std::unique_ptr<PaRef> ref, PaStream* stream, int channels, size_t max_queued)
        : ref_(std::move(ref)), stream_(stream), channels_(channels), max_queued_(max_queued)
    {
        // If the stream does not start, thread_ stays empty and Write refuses samples from then
        // on.
        if (Pa_StartStream(stream_) == paNoError)
            thread_ = std::thread([this] { Run(); });
    }
    ~PaPlayback() override
    {
        {
            // stop_ changes under the mutex so that Run cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            queue_.clear();
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
        // Run has ended, so no write is using the stream. Aborting discards what the device still
        // buffers instead of playing it out.
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }
    bool Write(const int16_t* samples, size_t count) override
    {
        if (!samples || count == 0)
            return true;
        std::lock_guard<std::mutex> lock(mu_);
        // The limit counts blocks, whatever their length, and includes the one being played: with
        // max_queued_ 3, a fourth block is refused until the first has been handed over.
        if (stop_ || !thread_.joinable() || queue_.size() >= max_queued_)
            return false;
        queue_.emplace_back(samples, samples + count);
        cv_.notify_all();
        return true;
    }
    size_t Queued() const override
    {
        std::lock_guard<std::mutex> lock(mu_);
        return queue_.size();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            // Only the samples are moved out; the emptied entry stays at the front to keep the
            // count. Write appends at the back meanwhile, but the destructor may clear the queue,
            // hence the empty test before pop_front.
            std::vector<int16_t> block = std::move(queue_.front());
            lock.unlock();
            // Unlocked, since this call can block and Write must not wait for it. The length is in
            // frames: 640 samples in 2 channels are 320.
            Pa_WriteStream(stream_, block.data(), static_cast<unsigned long>(block.size() / size_t(channels_)));
            lock.lock();
            // The block is counted as queued until the device took it.
            if (!queue_.empty())
                queue_.pop_front();
        }
    }

    std::unique_ptr<PaRef> ref_;
    PaStream* stream_;
    const int channels_;
    const size_t max_queued_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<int16_t>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

bool NullRequested()
{
    // Read at each open, so a change affects devices opened later.
    const char* v = std::getenv("TALVORO_AUDIO");
    return v && std::strcmp(v, "null") == 0;
}

class PortAudioDevices final : public IAudioBackend {
public:
    std::unique_ptr<ICapture> OpenCapture(int rate, int channels, size_t block_samples) override
    {
        // Tested before a PaRef is made, so PortAudio is not initialised at all.
        if (NullRequested())
            return NullCapture();
        auto ref = std::make_unique<PaRef>();
        PaStream* s = ref->ok() ? OpenDefault(true, rate, channels, block_samples) : nullptr;
        // Returning here also destroys ref, which gives the PortAudio reference back.
        if (!s)
            return NullCapture();
        return std::make_unique<PaCapture>(std::move(ref), s, channels, block_samples);
    }
    std::unique_ptr<IPlayback> OpenPlayback(int rate, int channels, size_t max_queued) override
    {
        if (NullRequested())
            return NullPlayback();
        // At 8000 Hz, rate / 25 gives the stream 320 frames per block.
        auto ref = std::make_unique<PaRef>();
        // Blocks of 1/25 second: what talks write.
        PaStream* s = ref->ok() ? OpenDefault(false, rate, channels, size_t(rate / 25)) : nullptr;
        if (!s)
            return NullPlayback();
        return std::make_unique<PaPlayback>(std::move(ref), s, channels, max_queued);
    }
};

std::mutex g_mu;
std::shared_ptr<IAudioBackend> g_backend;

}  // namespace

std::unique_ptr<ICapture> NullCapture() { return std::make_unique<NullCaptureDevice>(); }
std::unique_ptr<IPlayback> NullPlayback() { return std::make_unique<NullPlaybackDevice>(); }

std::shared_ptr<IAudioBackend> PortAudioBackend() { return std::make_shared<PortAudioDevices>(); }

// Installing null makes the next Backend() create the PortAudio one again. Callers holding the
// former backend keep it alive through their pointer.
void SetBackend(std::shared_ptr<IAudioBackend> backend)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_backend = std::move(backend);
}

std::shared_ptr<IAudioBackend> Backend()
{
    // The lock spans test and creation, so simultaneous first callers share one backend.
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_backend)
        g_backend = PortAudioBackend();
    return g_backend;
}

}  // namespace audio
