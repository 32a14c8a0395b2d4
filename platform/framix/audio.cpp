/*
 * Decodes G.711 frames with FFmpeg and passes the samples to one process-wide output. The port
 * with sound, the volumes and the installed output sit in one shared object: the first two are
 * atomics, the output pointer is guarded by a mutex. G711Decoder::Play drops a frame unless its
 * port has sound, then decodes it, scales it and writes it. Switching sound off or closing that
 * port stops the output.
 */
#include "audio.h"

#include <framix.h>
#include <media_frame.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <array>
#include <mutex>
#include <vector>

#include "talk_audio.h"

namespace framix {

namespace {

// The process's sound output (platform/audio: PortAudio's default output,
// or the null device): opened when sound starts, closed when it stops.
class PlatformAudioOutput final : public IAudioOutput {
public:
    void Write(const int16_t* samples, size_t count) override
    {
        // Write runs on a decode thread while Stop may come from another; the lock keeps the
        // playback alive until the block is written.
        std::lock_guard<std::mutex> lk(mutex_);
        if (!playback_) {
            // Opened by the first block after a Stop. If that fails the block is dropped and the
            // next one tries again.
            if (auto backend = audio::Backend())
                playback_ = backend->OpenPlayback(8000, 1, kMaxQueuedBlocks);
            if (!playback_)
                return;
        }
        playback_->Write(samples, count);
    }
    void Stop() override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        playback_.reset();
    }

private:
    // Live sound must not build up delay: about a second of 40 ms blocks.
    static constexpr size_t kMaxQueuedBlocks = 25;
    std::mutex mutex_;
    std::unique_ptr<audio::IPlayback> playback_;
};

struct Sound {
    std::mutex mutex;  // leaf
    std::shared_ptr<IAudioOutput> output = std::make_shared<PlatformAudioOutput>();
    std::atomic<int> port{-1};
    std::array<std::atomic<unsigned>, FRAMIX_MAX_PORTS> volume{};
    Sound()
    {
        for (auto& v : volume)
            v = 0xFFFF;
    }
};

Sound& TheSound()
{
    static Sound* sound = new Sound();  // decode threads may write until exit
    return *sound;
}

}  // namespace

void SetAudioOutput(std::shared_ptr<IAudioOutput> output)
{
    std::lock_guard<std::mutex> lk(TheSound().mutex);
    TheSound().output = output ? std::move(output) : std::make_shared<PlatformAudioOutput>();
}

// Returns a counted copy, so the output is used outside the lock and outlives a replacement made
// meanwhile.
std::shared_ptr<IAudioOutput> AudioOutput()
{
    std::lock_guard<std::mutex> lk(TheSound().mutex);
    return TheSound().output;
}

void SetSoundPort(int port)
{
    // Moving sound from port 2 to port 5 leaves the output open; only going from a port to none
    // stops it.
    const int old = TheSound().port.exchange(port);
    if (old >= 0 && port < 0)
        AudioOutput()->Stop();
}

int SoundPort() { return TheSound().port.load(); }

void SetVolume(int port, unsigned volume)
{
    if (port >= 0 && port < FRAMIX_MAX_PORTS)
        TheSound().volume[static_cast<size_t>(port)] = volume > 0xFFFF ? 0xFFFF : volume;
}

void PortClosed(int port)
{
    int expected = port;
    // Swaps only if this port still has the sound, so closing port 3 cannot silence port 5.
    if (TheSound().port.compare_exchange_strong(expected, -1))
        AudioOutput()->Stop();
}

struct G711Decoder::State {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    uint8_t codec = 0;
    std::vector<int16_t> samples;
    ~State() { Close(); }
    void Close()
    {
        // These calls accept null and reset the pointer, so Close may run twice or on a half-built
        // state.
        avcodec_free_context(&ctx);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    // Keeps the open decoder while the codec stays the same and rebuilds it on a change. After a
    // failure ctx is null, so the next frame tries again.
    bool Ensure(uint8_t c)
    {
        if (ctx && c == codec)
            return true;
        Close();
        const AVCodec* dec =
            avcodec_find_decoder(c == MEDIA_CODEC_G711A ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW);
        if (!dec || !(ctx = avcodec_alloc_context3(dec)) || !(packet = av_packet_alloc()) || !(frame = av_frame_alloc()))
            return Close(), false;
        ctx->sample_rate = 8000;
        av_channel_layout_default(&ctx->ch_layout, 1);
        if (avcodec_open2(ctx, dec, nullptr) < 0)
            return Close(), false;
        codec = c;
        return true;
    }
};

G711Decoder::G711Decoder() : state_(std::make_unique<State>()) {}
G711Decoder::~G711Decoder() = default;

void G711Decoder::Play(int port, uint8_t codec, const uint8_t* data, size_t size)
{
    if (SoundPort() != port || size == 0 || size > (1u << 20))
        return;
    if ((codec != MEDIA_CODEC_G711A && codec != MEDIA_CODEC_G711U) || !state_->Ensure(codec))
        return;
    State& s = *state_;
    av_packet_unref(s.packet);
    // The packet only borrows the caller's bytes; the pointer is cleared after sending so that
    // none is kept beyond this call.
    s.packet->data = const_cast<uint8_t*>(data);
    s.packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(s.ctx, s.packet);
    s.packet->data = nullptr;
    s.packet->size = 0;
    if (sent < 0)
        return;
    // A source that is no port (a media-file player) plays at full volume.
    const unsigned volume =
        port >= 0 && port < FRAMIX_MAX_PORTS ? TheSound().volume[static_cast<size_t>(port)].load() : 0xFFFFu;
    auto output = AudioOutput();
    while (avcodec_receive_frame(s.ctx, s.frame) == 0) {
        const auto* in = reinterpret_cast<const int16_t*>(s.frame->data[0]);
        s.samples.assign(in, in + s.frame->nb_samples);
        // At volume 0x8000 a sample of 10000 becomes 5000. The largest product, 32768 times 65534,
        // still fits 32 bits.
        if (volume != 0xFFFF)
            for (int16_t& v : s.samples)
                v = static_cast<int16_t>(static_cast<int32_t>(v) * static_cast<int32_t>(volume) / 0xFFFF);
        output->Write(s.samples.data(), s.samples.size());
        av_frame_unref(s.frame);
    }
}

}  // namespace framix
