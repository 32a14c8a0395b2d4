// Sound of the ports: one port at a time has sound on; its G.711 frames
// are decoded and handed, as 16-bit 8000 Hz mono samples, to the audio
// output: the process's sound output of platform/audio (PortAudio's default
// output, a null device where there is none or with TALVORO_AUDIO=null),
// opened when sound starts and closed when it stops, unless another output
// is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>

namespace framix {

class IAudioOutput {
public:
    virtual ~IAudioOutput() = default;
    // Samples of one frame, on the decode thread of the port with sound.
    virtual void Write(const int16_t* samples, size_t count) = 0;
    // Sound went off (StopSound, or the port closed).
    virtual void Stop() = 0;
};

class NullAudioOutput : public IAudioOutput {
public:
    void Write(const int16_t*, size_t count) override { samples_ += count; }
    void Stop() override {}
    uint64_t Samples() const { return samples_.load(); }

private:
    std::atomic<uint64_t> samples_{0};
};

// Installs the process's output (null: the platform's again); not while a
// port has sound.
void SetAudioOutput(std::shared_ptr<IAudioOutput> output);
std::shared_ptr<IAudioOutput> AudioOutput();

// Which port has sound (-1 none), and the volume 0..0xFFFF of each port.
void SetSoundPort(int port);
int SoundPort();
void SetVolume(int port, unsigned volume);
// Sound off when port had it.
void PortClosed(int port);

// Decodes one G.711 frame (codec MEDIA_CODEC_G711A / G711U) of a port and
// writes it to the output when the port has sound. libCinevok.so, which
// links its own copy of this code, names its players by their handles here. The decoder state is
// the caller's (one per port).
class G711Decoder {
public:
    G711Decoder();
    ~G711Decoder();
    G711Decoder(const G711Decoder&) = delete;
    G711Decoder& operator=(const G711Decoder&) = delete;
    void Play(int port, uint8_t codec, const uint8_t* data, size_t size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace framix
