#include "protocol/protocol_k2v.h"

#include "protocol/device_http.h"
#include "protocol/result_codes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace Protocol {

namespace {

int Map(int library_code) { return TranslateK2V(library_code); }

// Configuration requests are half a megabyte each: on the heap, zero-filled,
// and a failed allocation is a result code rather than an exception.
template <class Request>
std::unique_ptr<Request> NewRequest()
{
    return std::unique_ptr<Request>(new (std::nothrow) Request());
}

template <size_t N>
std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

TarnlinkLiveRequest LiveRequest(const StreamConnectRequest& request)
{
    TarnlinkLiveRequest r{};
    r.channel = request.channel;
    r.transport = 1;
    r.stream = K2VStreamCode(request.stream_type);
    // 0 leaves the choice to the library: the port the device announced.
    r.media_port = request.media_port;
    return r;
}

}  // namespace

int K2VStreamCode(int stream_type)
{
    switch (stream_type) {
    case DRSA_STREAM_THIRD:
        return TARNLINK_STREAM_THIRD;
    case DRSA_STREAM_MAIN:
        return TARNLINK_STREAM_MAIN;
    default:
        return TARNLINK_STREAM_SUB;
    }
}

CProtocolK2V::CProtocolK2V(std::shared_ptr<TarnlinkApi> api) : api_(api ? std::move(api) : std::make_shared<TarnlinkApi>())
{
}

CProtocolK2V::~CProtocolK2V() = default;

// A library that did not start is no reason to mark the protocol failed:
// its logins fail with the library's own code.
int CProtocolK2V::Start()
{
    api_->Start();
    return DRSA_OK;
}

int CProtocolK2V::Stop()
{
    // The library closes every stream and waits for their callbacks, so the
    // targets can go afterwards.
    api_->Stop();
    std::map<int, std::unique_ptr<LiveEntry>> gone;
    std::map<int, std::unique_ptr<FrameTarget>> gone_playback;
    std::map<int, std::unique_ptr<VoiceTarget>> gone_talks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(live_);
        gone_playback.swap(playback_);
        gone_talks.swap(talks_);
    }
    return DRSA_OK;
}

// Logins.

int CProtocolK2V::UserLogin(int* id, DeviceLoginInfo* info)
{
    if (!id || !info)
        return DRSA_ERR_BAD_ARGUMENT;
    TarnlinkLoginInfo block{};
    static_assert(sizeof block.address == sizeof info->address && sizeof block.user == sizeof info->user &&
                  sizeof block.password == sizeof info->password);
    std::memcpy(block.address, info->address, sizeof block.address);
    block.port = info->port;
    std::memcpy(block.user, info->user, sizeof block.user);
    std::memcpy(block.password, info->password, sizeof block.password);
    const int r = api_->UserLogin(id, &block);
    explicit_bzero(&block, sizeof block);  // the password goes to the library only
    if (r != TARNLINK_OK)
        return Map(r);

    // The device's web and media ports go back to the caller, who passes the
    // media port with its stream requests. A device whose block cannot be
    // read (or no memory for the request) leaves the caller's values.
    auto request = NewRequest<TarnlinkConfigRequest>();
    if (!request)
        return DRSA_OK;
    request->block = TARNLINK_BLOCK_NETWORK;
    request->channel = -1;
    request->length = TARNLINK_BLOCK101_SIZE;
    if (ReadConfig(*id, request.get()) == DRSA_OK) {
        info->http_port = media_rd_le16(request->data + TARNLINK_BLOCK101_HTTP_PORT);
        info->media_port = media_rd_le16(request->data + TARNLINK_BLOCK101_MEDIA_PORT);
    }
    return DRSA_OK;
}

int CProtocolK2V::UserLogout(int id) { return Map(api_->UserLogout(id)); }

// Configuration and device description.

int CProtocolK2V::ReadConfig(int id, TarnlinkConfigRequest* request)
{
    if (!request || request->length <= 0 || request->length > TARNLINK_CONFIG_DATA_MAX)
        return DRSA_ERR_BAD_ARGUMENT;
    // Only a device that does not know a form is asked in the older one; a
    // lost or silent device would otherwise cost a time-out per form.
    auto unknown_form = [](int r) { return r == TARNLINK_ERR_DEVICE_UNSUPPORTED || r == TARNLINK_ERR_NOT_SUPPORTED; };
    int r = api_->GetConfigV3(id, request);
    if (r == TARNLINK_OK)
        return DRSA_OK;
    if (!unknown_form(r))
        return Map(r);
    r = api_->GetConfigV2(id, request);
    if (r == TARNLINK_OK)
        return DRSA_OK;
    if (!unknown_form(r))
        return Map(r);
    auto v1 = NewRequest<TarnlinkConfigRequestV1>();
    if (!v1)
        return DRSA_ERR_BUFFER;
    v1->block = request->block;
    v1->channel = request->channel;
    v1->length = request->length;
    r = api_->GetConfig(id, v1.get());
    if (r == TARNLINK_OK)
        std::memcpy(request->data, v1->data, size_t(request->length));
    return Map(r);
}

int CProtocolK2V::GetDeviceInfo(int id, DeviceInfo* info)
{
    if (!info)
        return DRSA_ERR_BAD_ARGUMENT;
    auto request = NewRequest<TarnlinkConfigRequest>();
    if (!request)
        return DRSA_ERR_BUFFER;
    request->block = TARNLINK_BLOCK_DESCRIPTION;
    request->channel = -1;
    request->length = TARNLINK_BLOCK123_SIZE;
    int r = ReadConfig(id, request.get());
    if (r != DRSA_OK)
        return r;
    TarnlinkDeviceDescription d;
    std::memcpy(&d, request->data, sizeof d);
    info->device_value = d.device_value;
    info->device_value2 = d.device_value2;
    info->channel_count = d.channels;
    CopyText(info->board_type, sizeof info->board_type, d.board_type, sizeof d.board_type);
    CopyText(info->serial_number, sizeof info->serial_number, d.serial, sizeof d.serial);
    CopyText(info->firmware_version, sizeof info->firmware_version, d.firmware, sizeof d.firmware);

    // The network block: a failure keeps what the description gave.
    std::memset(request.get(), 0, sizeof *request);
    request->block = TARNLINK_BLOCK_NETWORK;
    request->channel = -1;
    request->length = TARNLINK_BLOCK101_SIZE;
    r = ReadConfig(id, request.get());
    if (r != DRSA_OK)
        return r;
    const uint8_t* b = request->data;
    CopyText(info->mac_address, sizeof info->mac_address, b + TARNLINK_BLOCK101_MAC,
             TARNLINK_BLOCK101_HTTP_PORT - TARNLINK_BLOCK101_MAC);
    // The second device id, when the device sets it, stands instead of the first.
    const uint8_t* device_id = nullptr;
    size_t device_id_size = 0;
    if (b[TARNLINK_BLOCK101_DEVICE_ID2_FLAG]) {
        device_id = b + TARNLINK_BLOCK101_DEVICE_ID2;
        device_id_size = TARNLINK_BLOCK101_SIZE - TARNLINK_BLOCK101_DEVICE_ID2;
    } else if (b[TARNLINK_BLOCK101_DEVICE_ID_FLAG]) {
        device_id = b + TARNLINK_BLOCK101_DEVICE_ID;
        device_id_size = TARNLINK_BLOCK101_DEVICE_ID_FLAG - TARNLINK_BLOCK101_DEVICE_ID;
    }
    if (device_id) {
        std::memset(info->device_id, 0, sizeof info->device_id);
        CopyText(info->device_id, sizeof info->device_id, device_id, device_id_size);
    }
    return DRSA_OK;
}

// Live streams.

int CProtocolK2V::FrameTrampoline(int stream, MediaFrameRecord* record, void* user)
{
    const auto* target = static_cast<const FrameTarget*>(user);
    if (target && target->proc)
        target->proc(stream, record, target->user);
    return 0;
}

std::unique_ptr<CProtocolK2V::LiveEntry> CProtocolK2V::TakeEntry(int stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(stream);
    if (it == live_.end())
        return nullptr;
    std::unique_ptr<LiveEntry> entry = std::move(it->second);
    live_.erase(it);
    return entry;
}

void CProtocolK2V::PutEntry(int stream, std::unique_ptr<LiveEntry> entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    live_[stream] = std::move(entry);
}

size_t CProtocolK2V::LiveStreamCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

int CProtocolK2V::OpenLive(int* stream, int id, const TarnlinkLiveRequest& request, const FrameTarget* target,
                           bool media_on, std::unique_ptr<FrameTarget>* registered)
{
    int s = -1;
    int r = api_->RealStreamConnect(&s, id, &request);
    if (r != TARNLINK_OK)
        return r;
    // Viewers get a picture at once rather than at the device's next key
    // frame; a device that cannot is not an error.
    api_->ForceIFrame(id, request.channel);
    std::unique_ptr<FrameTarget> t;
    if (target) {
        t = std::make_unique<FrameTarget>(*target);
        r = api_->StreamMediaCB(s, &FrameTrampoline, t.get());
    }
    if (r == TARNLINK_OK && media_on)
        r = api_->StreamMediaControl(s, 1);
    if (r != TARNLINK_OK) {
        api_->RealStreamDisconnect(s);
        return r;
    }
    *stream = s;
    *registered = std::move(t);
    return TARNLINK_OK;
}

int CProtocolK2V::RealStreamConnect(int* stream, int id, const StreamConnectRequest* request)
{
    if (!stream || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *stream = -1;
    auto entry = std::make_unique<LiveEntry>();
    entry->login = id;
    entry->request = LiveRequest(*request);
    int s = -1;
    const int r = OpenLive(&s, id, entry->request, nullptr, false, &entry->target);
    if (r != TARNLINK_OK)
        return Map(r);
    PutEntry(s, std::move(entry));
    *stream = s;
    return DRSA_OK;
}

int CProtocolK2V::RealStreamDisconnect(int stream)
{
    const int r = api_->RealStreamDisconnect(stream);
    // No callback of the stream runs once the library returned: its target
    // can go.
    TakeEntry(stream);
    return Map(r);
}

int CProtocolK2V::StreamMediaControl(int stream, uint8_t on)
{
    const int r = api_->StreamMediaControl(stream, on ? 1 : 2);
    if (r == TARNLINK_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(stream);
        if (it != live_.end())
            it->second->media_on = on != 0;
    }
    return Map(r);
}

int CProtocolK2V::StreamMediaCB(int stream, StreamMediaProc proc, void* user)
{
    std::unique_ptr<FrameTarget> target;
    if (proc)
        target = std::make_unique<FrameTarget>(FrameTarget{proc, user});
    const int r = api_->StreamMediaCB(stream, proc ? &FrameTrampoline : nullptr, target.get());
    if (r == TARNLINK_OK) {
        // The library no longer calls the replaced target: it is freed on
        // leaving. Without an entry the stream was closed meanwhile, and
        // that close waited for every call of the new target.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(stream);
        if (it != live_.end())
            std::swap(it->second->target, target);
    }
    return Map(r);
}

// A quality change opens the stream of the new type before it closes the
// old one: a change the device refuses leaves the old stream running under
// its id. Only a device that cannot hold both (no free stream) gets the old
// one closed first; when it then refuses the new one too, the old one is
// opened again. The callback and the media state carry over; the entry
// moves to the new id.
int CProtocolK2V::SetRealStreamQuality(int id, int* stream, const StreamConnectRequest* request)
{
    if (!stream || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    const int old = *stream;
    FrameTarget target{};
    bool has_target = false, media_on = false;
    TarnlinkLiveRequest old_request{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(old);
        if (it == live_.end())
            return Map(TARNLINK_ERR_BAD_STREAM);
        if (it->second->target) {
            target = *it->second->target;
            has_target = true;
        }
        media_on = it->second->media_on;
        old_request = it->second->request;
    }
    const TarnlinkLiveRequest wanted = LiveRequest(*request);
    auto entry = std::make_unique<LiveEntry>();
    entry->login = id;
    entry->media_on = media_on;
    entry->request = wanted;
    int fresh = -1;
    int r = OpenLive(&fresh, id, wanted, has_target ? &target : nullptr, false, &entry->target);
    if (r == TARNLINK_OK) {
        // The old stream's frames end before the new one's begin, so the
        // callback never sees the two pictures interleaved.
        if (media_on) {
            api_->StreamMediaControl(old, 2);
            const int on = api_->StreamMediaControl(fresh, 1);
            if (on != TARNLINK_OK) {
                api_->StreamMediaControl(old, 1);
                api_->RealStreamDisconnect(fresh);
                return Map(on);
            }
        }
        RealStreamDisconnect(old);
        PutEntry(fresh, std::move(entry));
        *stream = fresh;
        return DRSA_OK;
    }
    if (r != TARNLINK_ERR_NO_RESOURCE)
        return Map(r);

    RealStreamDisconnect(old);
    r = OpenLive(&fresh, id, wanted, has_target ? &target : nullptr, media_on, &entry->target);
    const int result = Map(r);
    if (r != TARNLINK_OK) {
        entry->request = old_request;
        if (OpenLive(&fresh, id, old_request, has_target ? &target : nullptr, media_on, &entry->target) !=
            TARNLINK_OK) {
            // Nothing is left open: the caller learns it from the result and
            // from the stream id -1.
            *stream = -1;
            return result;
        }
    }
    PutEntry(fresh, std::move(entry));
    *stream = fresh;
    return result;
}

int CProtocolK2V::ForceIFrame(int id, int channel, int) { return Map(api_->ForceIFrame(id, channel)); }

// Talks.

TarnlinkTalkRequest K2VTalkRequest(const VoiceTalkRequest& request)
{
    TarnlinkTalkRequest r{};
    r.channel = request.channel;
    r.audio_type = request.audio_type;
    r.transport = 1;
    // Not a fixed port: devices announce theirs at login, and a fixed one
    // would miss every device that talks elsewhere.
    r.port = 0;
    return r;
}

int CProtocolK2V::VoiceTrampoline(int talk, const void*, int kind, const void* data, int length, void* user)
{
    const auto* target = static_cast<const VoiceTarget*>(user);
    if (!target || !target->proc || !data || length <= 0)
        return 0;
    const VoiceBlock block{static_cast<const uint8_t*>(data), uint32_t(length), kind};
    target->proc(talk, kind, &block, target->user);
    return 0;
}

int CProtocolK2V::VoiceStreamConnect(int* talk, int id, const VoiceTalkRequest* request)
{
    if (!talk || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *talk = -1;
    const TarnlinkTalkRequest r = K2VTalkRequest(*request);
    int t = -1;
    const int rc = api_->VoiceStreamConnect(&t, id, &r);
    if (rc != TARNLINK_OK)
        return Map(rc);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        talks_[t] = nullptr;
    }
    *talk = t;
    return DRSA_OK;
}

int CProtocolK2V::VoiceStreamDisconnect(int talk)
{
    const int r = api_->VoiceStreamDisconnect(talk);
    // No callback of the talk runs once the library returned: its target
    // can go.
    std::lock_guard<std::mutex> lock(mutex_);
    talks_.erase(talk);
    return Map(r);
}

int CProtocolK2V::VoiceStreamControl(int talk, uint8_t on) { return Map(api_->StreamMediaControl(talk, on ? 1 : 2)); }

int CProtocolK2V::VoiceStreamCB(int talk, VoiceReceiveProc proc, void* user)
{
    std::unique_ptr<VoiceTarget> target;
    if (proc)
        target = std::make_unique<VoiceTarget>(VoiceTarget{proc, user});
    const int r = api_->VoiceStreamCB(talk, proc ? &VoiceTrampoline : nullptr, target.get());
    if (r == TARNLINK_OK) {
        // The replaced target is freed on leaving; without an entry the
        // talk was closed meanwhile, and that close waited for every call
        // of the new target.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = talks_.find(talk);
        if (it != talks_.end())
            std::swap(it->second, target);
    }
    return Map(r);
}

int CProtocolK2V::VoiceStreamSend(int talk, const VoiceBlock* block)
{
    if (!block || !block->data)
        return DRSA_ERR_BAD_ARGUMENT;
    const TarnlinkVoiceBlock b{block->data, block->length, block->kind};
    return Map(api_->VoiceStreamSend(talk, &b));
}

size_t CProtocolK2V::TalkCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return talks_.size();
}

// PTZ and events: passed to the library as they are.

int CProtocolK2V::PtzControl(int id, int channel, int code, int p1, int p2, int p3, int p4)
{
    return Map(api_->PTZControl(id, channel, code, p1, p2, p3, p4));
}

int CProtocolK2V::SubscribeEvent(int id, int mask, DeviceEventProc proc, void* user)
{
    return Map(api_->SubscribeEvent(id, mask, proc, user));
}

int CProtocolK2V::SubscribeEventEx(int id, int mask, DeviceEventExProc proc, void* user)
{
    return Map(api_->SubscribeEventEx(id, mask, proc, user));
}

int CProtocolK2V::UnSubscribeEvent(int id, int mask) { return Map(api_->UnSubscribeEvent(id, mask)); }

// Command transfer.

int CProtocolK2V::TransferCGICommand(int id, const char* request, int length, char** reply, int* reply_length)
{
    void* buffer = nullptr;
    const int r = api_->TransparentDataV2(id, request, length, &buffer, reply_length);
    if (reply)
        *reply = static_cast<char*>(buffer);
    return Map(r);
}

int CProtocolK2V::ReleaseTransferCGIBuffer(int, char* buffer)
{
    return Map(api_->ReleaseTransparentDataV2Buffer(buffer));
}

int CProtocolK2V::TransferCGICommandV2(int, const DeviceLoginInfo* info, const char* request, int length, char** reply,
                                       int* reply_length)
{
    if (!info)
        return DRSA_ERR_BAD_ARGUMENT;
    CgiLogin login;
    login.address = FieldText(info->address);
    login.http_port = info->http_port;
    login.user = FieldText(info->user);
    login.password = FieldText(info->password);
    const int r = CgiTransferV2OverHttp(login, request, length, reply, reply_length, &TranslateK2V);
    explicit_bzero(login.password.data(), login.password.size());
    return r;
}

int CProtocolK2V::ReleaseTransferCGIBufferV2(int, char* buffer)
{
    std::free(buffer);
    return DRSA_OK;
}

int CProtocolK2V::GetProtCapFromHttp(int, const DeviceLoginInfo* info, void* capabilities)
{
    return Map(api_->GetProtCapFromHttp(info, capabilities));
}

}  // namespace Protocol
