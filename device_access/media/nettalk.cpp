#include "media/nettalk.h"

#include "application/service.h"

#include <algorithm>

namespace DRSA_Media {

int TalkCodecOfAudioType(int audio_type)
{
    switch (audio_type) {
    case 1: return kTalkCodecG726;
    case 2: return kTalkCodecG711U;
    case 5: return kTalkCodecImaAdpcm;
    default: return 0;
    }
}

CNettalkMan::CNettalkMan(DRSA_ApplicationLayer::CDeviceAccessService& service) : service_(service) {}

CNettalkMan::~CNettalkMan() { CleanUp(); }

int CNettalkMan::Connect(int* handle, int login, const VoiceTalkRequest* request)
{
    if (!handle || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *handle = -1;
    const int codec_type = TalkCodecOfAudioType(request->audio_type);
    if (codec_type == 0)
        return DRSA_ERR_BAD_ARGUMENT;
    if (!service_.Started())
        return DRSA_ERR_NOT_STARTED;
    // A capture that does not open is not an error: the talk plays the
    // device and sends nothing.
    OpenCapture();
    int h = -1;
    int r = service_.TalkConnect(&h, login, request);
    if (r != DRSA_OK)
        return r;
    r = service_.TalkControl(h, 1);
    if (r == DRSA_OK)
        r = OpenTalkSession(h, TalkAudioFormat{codec_type, 1, 16, 8000});
    if (r != DRSA_OK) {
        service_.TalkDisconnect(h);
        return r;
    }
    *handle = h;
    return DRSA_OK;
}

int CNettalkMan::Disconnect(int handle)
{
    service_.TalkControl(handle, 0);
    // Closing the talk's handle closes its session too (TalkClosed), before
    // the handle can go to another talk.
    service_.TalkDisconnect(handle);
    return DRSA_OK;
}

int CNettalkMan::SetTalkReceiver(int handle, VoiceStreamProc proc, void* user)
{
    TalkSession* s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(table_);
        s = FindLocked(handle);
        if (!s)
            return DRSA_ERR_NO_TALK_SESSION;
    }
    // Waits for a running call of the former procedure.
    std::lock_guard<std::recursive_mutex> receiver(s->receiver_mu);
    std::lock_guard<std::recursive_mutex> lock(table_);
    if (s->key != handle)
        return DRSA_ERR_NO_TALK_SESSION;  // closed meanwhile
    s->proc = proc;
    s->user = user;
    return DRSA_OK;
}

CNettalkMan::TalkSession* CNettalkMan::FindLocked(int key)
{
    if (key < 0)
        return nullptr;
    for (TalkSession& s : sessions_)
        if (s.key == key)
            return &s;
    return nullptr;
}

int CNettalkMan::OpenTalkSession(int handle, const TalkAudioFormat& format)
{
    TalkSession* slot = nullptr;
    uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(table_);
        for (TalkSession& s : sessions_) {
            if (s.key == -1) {
                slot = &s;
                break;
            }
        }
        if (!slot)
            return DRSA_ERR_STREAM_TABLE;
        auto codec = CreateTalkCodec(format.codec_type);
        if (!codec)
            return DRSA_ERR_TALK_CODEC;
        const int r = codec->Init(&format);
        if (r != DRSA_OK)
            return r;
        auto output = audio::Backend()->OpenPlayback(format.samples_per_second, format.channels, kOutputBlocks);
        if (!output)
            return DRSA_ERR_AUDIO_OUTPUT;
        slot->key = kOpening;
        slot->codec = std::move(codec);
        slot->output = std::move(output);
        slot->proc = nullptr;
        slot->user = nullptr;
        slot->generation = generation = ++generations_;
    }
    {
        std::lock_guard<std::mutex> lock(capture_mu_);
        if (capture_ && !recording_)
            recording_ = capture_->Start([this](const int16_t* pcm, size_t n) { DeliverCapturedBlock(pcm, n); });
    }
    // Registered outside the table lock: the protocol's callback lock may
    // be held by a receive that waits for the table. Blocks before the key
    // is set find no session and are dropped.
    service_.TalkSetCallback(handle, &VoiceReceiveCallback, this);
    std::lock_guard<std::recursive_mutex> lock(table_);
    if (slot->generation != generation)
        return DRSA_ERR_NO_TALK_SESSION;  // closed meanwhile by a clean-up
    slot->key = handle;
    return DRSA_OK;
}

void CNettalkMan::CloseSlot(TalkSession& s)
{
    s.codec.reset();
    s.output.reset();  // stops the output's thread
    s.proc = nullptr;
    s.user = nullptr;
    s.key = -1;
    s.generation = ++generations_;
}

int CNettalkMan::CloseTalkSession(int handle)
{
    std::lock_guard<std::recursive_mutex> lock(table_);
    TalkSession* s = FindLocked(handle);
    if (!s)
        return DRSA_ERR_NO_TALK_SESSION;
    CloseSlot(*s);
    return DRSA_OK;
}

int CNettalkMan::OpenSessions()
{
    std::lock_guard<std::recursive_mutex> lock(table_);
    return int(std::count_if(sessions_.begin(), sessions_.end(), [](const TalkSession& s) { return s.key != -1; }));
}

void CNettalkMan::CleanUp()
{
    {
        std::lock_guard<std::recursive_mutex> lock(table_);
        for (TalkSession& s : sessions_)
            if (s.key != -1)
                CloseSlot(s);
    }
    // Stopped without the table lock: the capture thread takes it.
    std::unique_ptr<audio::ICapture> capture;
    {
        std::lock_guard<std::mutex> lock(capture_mu_);
        capture.swap(capture_);
        capture_opened_ = false;
        recording_ = false;
    }
    if (capture)
        capture->Stop();
}

void CNettalkMan::OpenCapture()
{
    std::lock_guard<std::mutex> lock(capture_mu_);
    if (capture_opened_)
        return;
    capture_opened_ = true;
    capture_ = audio::Backend()->OpenCapture(8000, 1, kCaptureBlockSamples);
}

void CNettalkMan::DeliverCapturedBlock(const int16_t* pcm, size_t samples)
{
    // A short block (a device reset) is not sent.
    if (!pcm || samples != size_t(kCaptureBlockSamples))
        return;
    for (TalkSession& s : sessions_) {
        std::lock_guard<std::recursive_mutex> lock(table_);
        if (s.key < 0 || !s.codec)
            continue;
        s.encoded_length = 0;
        if (s.codec->Encode(pcm, kCaptureBlockSamples * 2, s.encoded, kEncodedBytes, &s.encoded_length) != DRSA_OK)
            continue;
        const VoiceBlock block{s.encoded, uint32_t(s.encoded_length), 2};
        service_.TalkSend(s.key, &block);
    }
}

int CNettalkMan::VoiceReceiveCallback(int key, int, const VoiceBlock* block, void* user)
{
    if (!user)
        return DRSA_ERR_OUT_OF_ORDER;
    return static_cast<CNettalkMan*>(user)->Receive(key, block);
}

int CNettalkMan::Receive(int key, const VoiceBlock* block)
{
    TalkSession* s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(table_);
        s = FindLocked(key);
        if (!s)
            return DRSA_ERR_NO_TALK_SESSION;
        if (!s->codec)
            return DRSA_ERR_BAD_ARGUMENT;
    }
    if (!block || !block->data || block->length == 0)
        return DRSA_ERR_BAD_ARGUMENT;
    TalkAudioFormat format{};
    uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> receiver(s->receiver_mu);
        VoiceStreamProc proc = nullptr;
        void* user = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(table_);
            if (s->key != key || !s->codec)
                return DRSA_ERR_NO_TALK_SESSION;
            generation = s->generation;
            s->codec->GetParams(&format);
            proc = s->proc;
            user = s->user;
        }
        if (proc)
            proc(key, &format, 2, block->data, int(block->length), user);
    }
    std::lock_guard<std::recursive_mutex> lock(table_);
    // The procedure may have closed its own talk; a new talk may hold the
    // slot (even under the same, reused handle) by now.
    if (s->generation != generation)
        return DRSA_OK;
    // Decoded piece by piece into the decode buffer: G.726 blocks of 120
    // bytes, IMA ADPCM blocks of 164, G.711 at most what the buffer holds.
    const int piece = format.codec_type == kTalkCodecG726       ? kG726BlockBytes
                      : format.codec_type == kTalkCodecImaAdpcm ? kImaBlockBytes
                                                                : kDecodeSamples;
    const int length = int(std::min<uint32_t>(block->length, 1u << 20));
    for (int at = 0; at < length; at += piece) {
        int pcm_bytes = 0;
        if (s->codec->Decode(block->data + at, std::min(piece, length - at), s->decoded, int(sizeof s->decoded),
                             &pcm_bytes) != DRSA_OK)
            continue;
        if (pcm_bytes > 0)
            s->output->Write(s->decoded, size_t(pcm_bytes / 2));
    }
    return DRSA_OK;
}

}  // namespace DRSA_Media
