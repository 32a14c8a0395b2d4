// Sound in and out for talks: 16-bit signed samples at a fixed rate, in
// blocks. The process has one backend: PortAudio's default devices, with
// a null device standing in where the machine has none (capture delivers
// nothing, playback discards); tests install their own (a tone for the
// microphone, a recorder for the loudspeaker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace audio {

// Receives one captured block, on the capture's own thread.
using CaptureProc = std::function<void(const int16_t* samples, size_t count)>;

class ICapture {
public:
    virtual ~ICapture() = default;  // stops first
    // Starts delivering blocks; false when the device will not run.
    virtual bool Start(CaptureProc deliver) = 0;
    // No call of the CaptureProc after the return.
    virtual void Stop() = 0;
};

class IPlayback {
public:
    virtual ~IPlayback() = default;  // drops what is queued and stops
    // Queues samples to play; false when dropped because the queue holds
    // its limit of blocks already (a peer sending faster than real time
    // loses audio instead of building delay).
    virtual bool Write(const int16_t* samples, size_t count) = 0;
    // Blocks queued and not yet played.
    virtual size_t Queued() const = 0;
};

class IAudioBackend {
public:
    virtual ~IAudioBackend() = default;
    // A capture of blocks of block_samples at rate; null when none opens.
    virtual std::unique_ptr<ICapture> OpenCapture(int rate, int channels, size_t block_samples) = 0;
    // An output at rate keeping at most max_queued blocks; null when none opens.
    virtual std::unique_ptr<IPlayback> OpenPlayback(int rate, int channels, size_t max_queued) = 0;
};

// PortAudio's default input and output, or the null devices where there
// are none; always the null devices when the environment variable
// TALVORO_AUDIO is "null" (headless servers, tests of whole programs).
std::shared_ptr<IAudioBackend> PortAudioBackend();

// The process's backend (PortAudioBackend until another is installed).
void SetBackend(std::shared_ptr<IAudioBackend> backend);
std::shared_ptr<IAudioBackend> Backend();

// The null devices on their own.
std::unique_ptr<ICapture> NullCapture();
std::unique_ptr<IPlayback> NullPlayback();

}  // namespace audio
