/*
 * Adapts the KXP2P link library to the protocol interface: caller records become library requests,
 * and the library's results come back through Map. For frames, status changes, talk audio and
 * upload progress, the library is given a static function with the adapter as user value; that
 * function looks up the caller's callback by id in a list and calls it. Live streams, playback,
 * events, talks and uploads each have their own list and mutex. No mutex is held across a library
 * call or a caller's callback. Connecting makes no list entry: an entry starts with the
 * registration of a callback and ends with disconnect, unsubscribe or a refused registration.
 */
#include "protocol/protocol_kxp2p.h"

#include "protocol/kxp2p_cgi.h"
#include "protocol/result_codes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Protocol {

namespace {

// Takes library codes only. DRSA_ codes chosen in this adapter are returned directly and must not
// pass through here.
int Map(int library_code) { return TranslateKXP2P(library_code); }

// Copies the fields without a range check, so an impossible date reaches the library as the caller
// gave it.
KXP2PLinkTime LinkTime(const HistoryTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

// The library's requests carry channels as bits of a 32-bit int: only
// channels 0 to 31 can be named.
bool ChannelBit(int channel, int32_t* bit)
{
    // Checked before the shift, because shifting a 32-bit value by 32 or more, or by a negative
    // count, is undefined. The shift is done unsigned so that channel 31 reaches the top bit
    // without signed overflow; channel 3 gives 8.
    if (channel < 0 || channel > 31)
        return false;
    *bit = int32_t(uint32_t(1) << channel);
    return true;
}

// Takes the first entry of a key out of a list (precondition: its mutex held).
template <class Entry, class Key>
void Erase(std::vector<Entry>& entries, Key Entry::*key, int value)
{
    // The first match is enough, since Put keeps one entry per key. A missing key is no error, so
    // disconnecting a stream that never had a callback passes through here without effect.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.*key == value; });
    if (it != entries.end())
        entries.erase(it);
}

// A registration of a key that already has an entry replaces it: the first
// entry is the one callbacks find, so a second would never be called.
template <class Entry, class Key>
void Put(std::vector<Entry>& entries, Key Entry::*key, const Entry& entry)
{
    // The caller holds the list's mutex here too. Replacement overwrites the whole entry: for a
    // frame entry that also resets its audio and video clocks, so a new callback starts with fresh
    // ones.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.*key == entry.*key; });
    if (it != entries.end())
        *it = entry;
    else
        entries.push_back(entry);
}

}  // namespace

std::string Kxp2pServiceAccessFromEnvironment()
{
    // getenv gives null for an unset variable, and a std::string must not be built from null;
    // unset therefore reads as empty text.
    const char* v = std::getenv("TALVORO_KXP2P_SERVICE");
    return v ? std::string(v) : std::string();
}

// Both parameters may be empty: without api the real library is used, without service_access the
// environment is read. The function is stored, not called, so the value is fetched at each Start
// and not at construction.
CProtocolKXP2P::CProtocolKXP2P(std::shared_ptr<Kxp2pLinkApi> api, std::function<std::string()> service_access)
    : api_(api ? std::move(api) : std::make_shared<Kxp2pLinkApi>()),
      service_access_(service_access ? std::move(service_access) : &Kxp2pServiceAccessFromEnvironment)
{
}

// Library and logins.

int CProtocolKXP2P::Start()
{
    KXP2PLinkStartBlock block{};
    const std::string access = service_access_();
    CopyText(block.service, sizeof block.service, access.c_str(), access.size());
    block.mode = 1;
    started_ = api_->Start(&block) == KXP2PLINK_OK;
    // A failed start stays unreported here: KXP2P logins then answer the
    // library's "not started" (10005).
    api_->SetAttribute(KXP2PLINK_ATTR_HEADER_ROOM, 28);
    // 20000 ms is 20 seconds. Both attributes are set whether or not the start succeeded, and
    // their results do not affect the return value.
    api_->SetAttribute(KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS, 20000);
    return DRSA_OK;
}

// Reports success whatever the library answers.
int CProtocolKXP2P::Stop()
{
    api_->Stop();
    started_ = false;
    return DRSA_OK;
}

int CProtocolKXP2P::UserLogin(int* id, DeviceLoginInfo* info)
{
    if (!id || !info)
        return DRSA_ERR_BAD_ARGUMENT;
    // Zeroed, so fields the caller leaves empty do not carry stack contents into the login.
    KXP2PLinkLoginBlock b{};
    // Each text cut to its field, so a long address cannot run into the next.
    CopyText(b.device_id, sizeof b.device_id, info->address, sizeof info->address);
    CopyText(b.user, sizeof b.user, info->user, sizeof info->user);
    CopyText(b.password, sizeof b.password, info->password, sizeof info->password);
    CopyText(b.cloud_token, sizeof b.cloud_token, info->cloud_token, sizeof info->cloud_token);
    CopyText(b.role, sizeof b.role, info->role, sizeof info->role);
    const int r = api_->UserLogin(id, &b);
    // The block holds copies of the password and the cloud token. A plain memset of a local that
    // is not read again may be optimised away; explicit_bzero may not. It runs before the result
    // is examined, so failed logins are wiped as well.
    explicit_bzero(&b, sizeof b);
    return Map(r);
}

int CProtocolKXP2P::UserLogout(int id) { return Map(api_->UserLogout(id)); }

int CProtocolKXP2P::GetSessionInfo(int id, void* info) { return Map(api_->GetSessionInfo(id, info)); }

int CProtocolKXP2P::GetDeviceInfo(int id, DeviceInfo* info)
{
    if (!info)
        return DRSA_ERR_BAD_ARGUMENT;
    // Allocated with nothrow so that lack of memory becomes DRSA_ERR_BUFFER instead of an
    // exception leaving the adapter. The unique_ptr frees the block on each return below.
    std::unique_ptr<KXP2PLinkDeviceInfo> block(new (std::nothrow) KXP2PLinkDeviceInfo());
    if (!block)
        return DRSA_ERR_BUFFER;
    const int r = api_->GetDeviceInfoBlock(id, block.get());
    if (r != KXP2PLINK_OK)
        return Map(r);
    // From here on the library has answered; on the failures above the caller's record is left
    // untouched.
    info->device_value = block->device_class;
    info->channel_count = block->channels;
    info->device_value2 = block->hardware;
    CopyText(info->board_type, sizeof info->board_type, block->board_type, sizeof block->board_type);
    CopyText(info->manufacturer, sizeof info->manufacturer, block->manufacturer, sizeof block->manufacturer);
    CopyText(info->serial_number, sizeof info->serial_number, block->serial, sizeof block->serial);
    CopyText(info->firmware_version, sizeof info->firmware_version, block->firmware, sizeof block->firmware);
    CopyText(info->flag_text, sizeof info->flag_text, block->flag, sizeof block->flag);
    CopyText(info->mac_address, sizeof info->mac_address, block->mac, sizeof block->mac);
    return DRSA_OK;
}

int CProtocolKXP2P::GetProtCapFromHttp(int id, const DeviceLoginInfo* info, void* capabilities)
{
    return Map(api_->GetProtCapFromHttp(id, info, capabilities));
}

// Frames: the header into the room in front of the payload, the stamp from
// the entry's clocks, then the caller's callback outside the list's mutex.

int CProtocolKXP2P::DeliverFrame(List<FrameEntry>& list, int stream, KXP2PLinkFrame* frame, bool playback)
{
    // A frame without a header has no place to write the stamp, so it is dropped before the list
    // is searched.
    if (!frame || !frame->header)
        return 0;
    const bool audio = frame->kind == MEDIA_FRAME_TYPE_AUDIO;
    Kxp2pFrameFields f;
    f.sequence = frame->sequence;
    f.kind = uint8_t(frame->kind);
    // Live audio codes without a mapping leave the byte as the library left it.
    f.codec = audio ? Kxp2pLiveAudioCodec(frame->codec, frame->header[9]) : Kxp2pVideoCodec(char(frame->codec));
    f.seconds = frame->seconds;
    f.sub_second = frame->sub_second;
    f.payload_length = frame->payload_length;
    StreamMediaProc proc = nullptr;
    void* user = nullptr;
    {
        // One lock covers the lookup, the header and the copy of proc and user, so a frame gets a
        // callback and user value from the same registration.
        std::lock_guard<std::mutex> lock(list.mutex);
        auto it = std::find_if(list.entries.begin(), list.entries.end(),
                               [&](const FrameEntry& e) { return e.stream == stream; });
        if (it == list.entries.end())
            return 0;
        // Must stay under the mutex: the clocks belong to the entry, and a Put or Erase from
        // another thread could overwrite it or move it within the vector. Audio and video run on
        // separate clocks.
        Kxp2pFillHeader(frame->header, f, playback, audio ? it->audio : it->video);
        proc = it->proc;
        user = it->user;
    }
    // An entry may hold a null callback, set by a caller who wants no more frames; its clocks have
    // still been given this frame.
    if (!proc)
        return 0;
    // The mutex is free by now. It is not recursive, so a callback that sets another callback for
    // its stream would otherwise block on itself. The record is a local: the callback must not
    // keep its address after returning.
    MediaFrameRecord record;
    media_frame_record_fill(&record, frame->value, frame->header, frame->kind);
    proc(stream, &record, user);
    return 0;
}

// The library's user value is the adapter, as StreamMediaCB registered it; the caller's own user
// value comes from the list entry.
int CProtocolKXP2P::LiveFrame(int stream, KXP2PLinkFrame* frame, void* user)
{
    auto* self = static_cast<CProtocolKXP2P*>(user);
    return self ? self->DeliverFrame(self->live_, stream, frame, false) : 0;
}

// Differs from LiveFrame in the list searched and the playback flag. With separate lists, a live
// and a playback stream may carry the same number without getting each other's frames.
int CProtocolKXP2P::PlaybackFrame(int stream, KXP2PLinkFrame* frame, void* user)
{
    auto* self = static_cast<CProtocolKXP2P*>(user);
    return self ? self->DeliverFrame(self->playback_, stream, frame, true) : 0;
}

// Live streams.

int CProtocolKXP2P::RealStreamConnect(int* stream, int id, const StreamConnectRequest* request)
{
    if (!stream || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *stream = -1;
    KXP2PLinkLiveRequest r{};
    r.channel = request->channel;
    r.stream_type = request->stream_type;
    // The id stays in a local until audio is open too, so the caller sees either a complete stream
    // or -1. Frames that arrive before StreamMediaCB find no entry and are dropped.
    int s = -1;
    int rc = api_->RealStreamConnect(&s, id, &r);
    if (rc != KXP2PLINK_OK)
        return Map(rc);
    rc = api_->OpenAudio(s);
    if (rc != KXP2PLINK_OK) {
        // The caller learns of a failure and will not close the stream:
        // nothing may stay open behind it.
        api_->RealStreamDisconnect(s);
        return Map(rc);
    }
    *stream = s;
    return DRSA_OK;
}

// The returned code is that of the stream's disconnect; the result of closing the audio is
// ignored.
int CProtocolKXP2P::RealStreamDisconnect(int stream)
{
    api_->CloseAudio(stream);
    {
        // The inner scope frees the mutex before the library call. That call waits for a running
        // frame callback, and DeliverFrame needs this mutex, so holding it across the call could
        // leave both waiting for each other.
        std::lock_guard<std::mutex> lock(live_.mutex);
        Erase(live_.entries, &FrameEntry::stream, stream);
    }
    // Waits for a frame callback in flight: none follows the return.
    return Map(api_->RealStreamDisconnect(stream));
}

// Makes no library call: on and off both answer success and change nothing.
int CProtocolKXP2P::StreamMediaControl(int, uint8_t) { return DRSA_OK; }

int CProtocolKXP2P::StreamMediaCB(int stream, StreamMediaProc proc, void* user)
{
    {
        // The entry goes in before the library is told, because a first frame may arrive while
        // StreamMediaCB is still running and would be dropped without it.
        std::lock_guard<std::mutex> lock(live_.mutex);
        Put(live_.entries, &FrameEntry::stream, FrameEntry{stream, proc, user, {}, {}});
    }
    // The library now holds a pointer to this adapter, which must therefore outlive the
    // registration. LiveFrame is registered even for a null proc; DeliverFrame then discards the
    // frames.
    const int r = api_->StreamMediaCB(stream, &CProtocolKXP2P::LiveFrame, this);
    if (r != KXP2PLINK_OK) {
        // A registration the library refused is not one.
        std::lock_guard<std::mutex> lock(live_.mutex);
        Erase(live_.entries, &FrameEntry::stream, stream);
    }
    return Map(r);
}

int CProtocolKXP2P::SetRealStreamQuality(int id, int* stream, const StreamConnectRequest* request)
{
    if (!stream || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    // Read, change, write back: the device's present settings are fetched first so that only the
    // stream type changes. Writing a fresh block would zero the other settings. The pointer stream
    // is checked for null but not written.
    KXP2PLinkQualityBlock block{};
    int r = api_->GetQuality(id, request->channel, &block);
    if (r != KXP2PLINK_OK)
        return Map(r);
    block.stream_type = request->stream_type;
    r = api_->SetQuality(id, request->channel, &block);
    // The stream keeps its id: the device changes what it carries.
    return r != KXP2PLINK_OK ? Map(r) : DRSA_OK;
}

// Answers success without a library call, so callers must not count on a key frame following.
int CProtocolKXP2P::ForceIFrame(int, int, int) { return DRSA_OK; }

// Playback.

int CProtocolKXP2P::HistoryStreamCreate(int* stream, int id, const HistoryStreamRequest* request)
{
    if (!stream || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *stream = -1;
    KXP2PLinkPlaybackRequest r{};
    // Refuses channels the mask cannot name before the library is asked: channel 5 becomes 32,
    // channel 32 is a bad argument.
    if (!ChannelBit(request->channel, &r.channels))
        return DRSA_ERR_BAD_ARGUMENT;
    r.mode = 0;
    r.record_types = 255;
    r.start = LinkTime(request->start);
    r.end = LinkTime(request->end);
    return Map(api_->HistoryStreamCreate(stream, id, &r));
}

int CProtocolKXP2P::HistoryStreamDestroy(int stream)
{
    {
        // Entry first, library second, as for live streams: frames arriving from here on find no
        // callback, and the mutex is free during the library call.
        std::lock_guard<std::mutex> lock(playback_.mutex);
        Erase(playback_.entries, &FrameEntry::stream, stream);
    }
    return Map(api_->HistoryStreamDestroy(stream));
}

// The command goes through unchanged; its values are those of the library.
int CProtocolKXP2P::HistoryStreamControl(int stream, int command) { return Map(api_->HistoryStreamControl(stream, command)); }

int CProtocolKXP2P::HistoryStreamPosition(int stream, const HistoryTime* time)
{
    if (!time)
        return DRSA_ERR_BAD_ARGUMENT;
    const KXP2PLinkTime t = LinkTime(*time);
    return Map(api_->HistoryStreamPosition(stream, &t));
}

int CProtocolKXP2P::HistoryStreamSetSpeed(int stream, int speed) { return Map(api_->HistoryStreamSetSpeed(stream, speed)); }

int CProtocolKXP2P::HistoryStreamCB(int stream, StreamMediaProc proc, void* user)
{
    {
        // Same order as in StreamMediaCB: entry, registration, and the entry out again if the
        // library refuses.
        std::lock_guard<std::mutex> lock(playback_.mutex);
        Put(playback_.entries, &FrameEntry::stream, FrameEntry{stream, proc, user, {}, {}});
    }
    const int r = api_->HistoryStreamCB(stream, &CProtocolKXP2P::PlaybackFrame, this);
    if (r != KXP2PLINK_OK) {
        std::lock_guard<std::mutex> lock(playback_.mutex);
        Erase(playback_.entries, &FrameEntry::stream, stream);
    }
    return Map(r);
}

// Searches and the day map.

int CProtocolKXP2P::HistoryStreamQueryConnect(int* search, int id, const RecordSearchRequest* request)
{
    if (!search || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *search = -1;
    KXP2PLinkSearchRequest r{};
    if (!ChannelBit(request->channel, &r.channels))
        return DRSA_ERR_BAD_ARGUMENT;
    // The caller's reserved0 is in use here: it becomes the search mode, so callers must set it
    // deliberately.
    r.mode = request->reserved0;
    r.record_types = request->record_type;
    r.year = request->year;
    r.month = request->month;
    r.day = request->day;
    return Map(api_->QueryConnect(search, id, &r));
}

int CProtocolKXP2P::HistoryStreamQueryDisconnect(int search) { return Map(api_->QueryDisconnect(search)); }

int CProtocolKXP2P::HistoryStreamQueryNext(int search, RecordSearchEntry* entry)
{
    if (!entry)
        return DRSA_ERR_BAD_ARGUMENT;
    // The caller's entry is written only from an answer the library gave.
    KXP2PLinkSearchAnswer answer{};
    const int r = api_->QueryNext(search, &answer);
    if (r != KXP2PLINK_OK)
        return Map(r);
    static_assert(sizeof(RecordSearchEntry) == 60, "the answer's first 60 bytes");
    // A raw copy, so RecordSearchEntry must keep the layout of the answer's beginning. The
    // assertion stops the build when its size changes, but it cannot notice fields that swap
    // places.
    std::memcpy(entry, &answer, sizeof *entry);
    return DRSA_OK;
}

int CProtocolKXP2P::DataExistCheck(int id, int channel, const char* request, uint32_t* result)
{
    if (!request || !result)
        return DRSA_ERR_BAD_ARGUMENT;
    char answer[32];
    // Filled with blanks so that positions the library does not write count as neither '1' nor '0'
    // and leave the caller's bits alone. The array is read by position and needs no terminator.
    std::memset(answer, ' ', sizeof answer);
    const int r = api_->DataExistCheck(id, channel, request, answer);
    if (r != KXP2PLINK_OK)
        return Map(r);
    // Character i is day bit i; characters other than '1' and '0' leave the
    // caller's bit.
    for (int i = 0; i < 32; ++i) {
        // With *result at 2 and an answer of "101" followed by blanks, bit 0 is set (3), bit 1
        // cleared (1) and bit 2 set (5); bits 3 to 31 stay. The caller must therefore initialise
        // *result.
        if (answer[i] == '1')
            *result |= uint32_t(1) << i;
        else if (answer[i] == '0')
            *result &= ~(uint32_t(1) << i);
    }
    return DRSA_OK;
}

int CProtocolKXP2P::PtzControl(int id, int channel, int code, int p1, int p2, int p3, int p4)
{
    return Map(api_->PTZControl(id, channel, code, p1, p2, p3, p4));
}

// Events: the device's own go straight to the caller's callback; the
// library's status calls become offline (2) and online (4) events.

int CProtocolKXP2P::Status(int login, int status, void* user)
{
    // Runs on the library's call. The callback is copied under the mutex and called after its
    // release, as for frames.
    auto* self = static_cast<CProtocolKXP2P*>(user);
    if (!self)
        return 0;
    DeviceEventProc proc = nullptr;
    void* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->events_.mutex);
        auto it = std::find_if(self->events_.entries.begin(), self->events_.entries.end(),
                               [&](const EventEntry& e) { return e.login == login; });
        if (it == self->events_.entries.end())
            return 0;
        proc = it->proc;
        target = it->user;
    }
    if (!proc)
        return 0;
    // A status other than these two produces no event.
    if (status == KXP2PLINK_STATUS_ONLINE)
        proc(login, DRSA_EVENT_ONLINE, 0, 0, 0, target);
    else if (status == KXP2PLINK_STATUS_OFFLINE)
        proc(login, DRSA_EVENT_OFFLINE, 0, 0, 0, target);
    return 0;
}

// The caller's mask is ignored; the fixed 3 below is used for each subscription. The list entry
// serves Status alone, since the library calls proc directly for the device's own events.
int CProtocolKXP2P::SubscribeEvent(int id, int, DeviceEventProc proc, void* user)
{
    {
        // Entry and status callback are in place before the subscription, so a status change
        // during that call already reaches the caller. A second subscription of the same login
        // replaces the first entry.
        std::lock_guard<std::mutex> lock(events_.mutex);
        Put(events_.entries, &EventEntry::login, EventEntry{id, proc, user});
    }
    api_->SetDeviceStatusCB(id, &CProtocolKXP2P::Status, this);
    // The device's alarm and notice codes; offline and online come as status.
    const int r = api_->SubscribeEvent(id, 3, proc, user);
    // Undoes both earlier steps, so a refused subscription delivers no status events either.
    if (r != KXP2PLINK_OK) {
        api_->SetDeviceStatusCB(id, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(events_.mutex);
        Erase(events_.entries, &EventEntry::login, id);
    }
    return Map(r);
}

int CProtocolKXP2P::UnSubscribeEvent(int id, int)
{
    {
        // With the entry gone first, a status call that comes before the callback is withdrawn
        // finds nothing and returns.
        std::lock_guard<std::mutex> lock(events_.mutex);
        Erase(events_.entries, &EventEntry::login, id);
    }
    api_->SetDeviceStatusCB(id, nullptr, nullptr);
    // The same 3 as in SubscribeEvent, whatever mask the caller passes.
    return Map(api_->UnSubscribeEvent(id, 3));
}

// Talks.

int CProtocolKXP2P::Talk(int talk, const KXP2PLinkAudio* audio, void* user)
{
    auto* self = static_cast<CProtocolKXP2P*>(user);
    if (!self || !audio || !audio->data)
        return 0;
    VoiceReceiveProc proc = nullptr;
    void* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->talks_.mutex);
        auto it = std::find_if(self->talks_.entries.begin(), self->talks_.entries.end(),
                               [&](const TalkEntry& e) { return e.talk == talk; });
        if (it == self->talks_.entries.end())
            return 0;
        proc = it->proc;
        target = it->user;
    }
    if (!proc)
        return 0;
    // The block is a local and its data pointer is the library's, not a copy. A callback that
    // needs the audio later must copy it before returning.
    const VoiceBlock block{audio->data, audio->length, 2};
    proc(talk, 2, &block, target);
    return 0;
}

int CProtocolKXP2P::VoiceStreamConnect(int* talk, int id, const VoiceTalkRequest* request)
{
    // The request goes to the library as it is. No entry is made, so received audio is dropped
    // until VoiceStreamCB sets a callback.
    if (!talk || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    return Map(api_->VoiceStreamConnect(talk, id, request));
}

int CProtocolKXP2P::VoiceStreamDisconnect(int talk)
{
    {
        // Scoped like the stream lists, so that Talk can take the mutex while the library ends the
        // talk.
        std::lock_guard<std::mutex> lock(talks_.mutex);
        Erase(talks_.entries, &TalkEntry::talk, talk);
    }
    return Map(api_->VoiceStreamDisconnect(talk));
}

int CProtocolKXP2P::VoiceStreamControl(int talk, uint8_t on) { return Map(api_->VoiceStreamControl(talk, on)); }

int CProtocolKXP2P::VoiceStreamCB(int talk, VoiceReceiveProc proc, void* user)
{
    {
        // Entered before registration, so audio arriving during the library call already finds its
        // callback.
        std::lock_guard<std::mutex> lock(talks_.mutex);
        Put(talks_.entries, &TalkEntry::talk, TalkEntry{talk, proc, user});
    }
    const int r = api_->VoiceStreamCB(talk, &CProtocolKXP2P::Talk, this);
    if (r != KXP2PLINK_OK) {
        std::lock_guard<std::mutex> lock(talks_.mutex);
        Erase(talks_.entries, &TalkEntry::talk, talk);
    }
    return Map(r);
}

int CProtocolKXP2P::VoiceStreamSend(int talk, const VoiceBlock* block)
{
    if (!block || !block->data)
        return DRSA_ERR_BAD_ARGUMENT;
    // Compares sizes only: the two types must also keep the same field order, because the pointer
    // is passed on without conversion.
    static_assert(sizeof(VoiceBlock) == sizeof(KXP2PLinkVoiceData), "the library takes the block as it is");
    return Map(api_->VoiceStreamSend(talk, block));
}

// Command transfer.

int CProtocolKXP2P::TransferCGICommand(int id, const char* request, int length, char** reply, int* reply_length)
{
    // On success the reply is the library's buffer, to be given back through
    // ReleaseTransferCGIBuffer and not with free or delete. The answer's content is not judged
    // here, unlike in TransferCGICommandV2.
    return Map(api_->TransferCGICommand(id, request, length, reply, reply_length));
}

int CProtocolKXP2P::ReleaseTransferCGIBuffer(int, char* buffer) { return Map(api_->ReleaseTransferCGIBuf(buffer)); }

int CProtocolKXP2P::TransferCGICommandV2(int id, const DeviceLoginInfo*, const char* request, int length, char** reply,
                                         int* reply_length)
{
    // Unusable arguments get the same code as a failed transfer, not DRSA_ERR_BAD_ARGUMENT. The
    // login info parameter is not used.
    if (!request || length <= 0 || !reply || !reply_length)
        return DRSA_ERR_CGI_NO_REPLY;
    const std::string method = CgiRequestMethod(request, length);
    // The library writes into locals, so *reply and *reply_length change only when an answer is
    // handed out.
    char* buffer = nullptr;
    int buffer_length = 0;
    const int r = api_->TransferCGICommand(id, request, length, &buffer, &buffer_length);
    if (r != KXP2PLINK_OK) {
        // A buffer may have been set even though the call failed; the caller will not see it, so
        // it is returned here.
        if (buffer)
            api_->ReleaseTransferCGIBuf(buffer);
        return DRSA_ERR_CGI_NO_REPLY;
    }
    // Guards against a null buffer and a negative length: -1 converted straight to size_t would
    // make a view far beyond the buffer. Both cases are judged as an empty answer.
    const std::string_view answer(buffer ? buffer : "", buffer ? size_t(std::max(buffer_length, 0)) : 0);
    const Kxp2pCgiVerdict v = JudgeKxp2pCgiReply(method, answer);
    // Handing out passes ownership to the caller, who returns the buffer through
    // ReleaseTransferCGIBufferV2. The view above points into that buffer and must not be used once
    // it is released.
    if (v.hand_out) {
        *reply = buffer;
        *reply_length = buffer_length;
        return DRSA_OK;
    }
    // Every answer not handed out goes back to the library.
    if (buffer)
        api_->ReleaseTransferCGIBuf(buffer);
    // When the reply carried a status code, the device's code is translated like a library code;
    // otherwise the verdict's own result is returned untranslated.
    return v.status_code ? Map(v.device_code) : v.result;
}

int CProtocolKXP2P::ReleaseTransferCGIBufferV2(int, char* buffer) { return Map(api_->ReleaseTransferCGIBuf(buffer)); }

// File transfers.

int CProtocolKXP2P::FileDownloaderConnect(int* handle, int id, const char* remote_path, int* value,
                                          FileDownloaderProc proc, void* user)
{
    // The library gets the caller's callback and user value directly, so downloads need no list
    // and no entry to remove on disconnect.
    return Map(api_->DownloadConnect(handle, id, remote_path, value, proc, user));
}

int CProtocolKXP2P::FileDownloaderControl(int handle, int command) { return Map(api_->DownloadControl(handle, command)); }

int CProtocolKXP2P::FileDownloaderDisconnect(int handle) { return Map(api_->DownloadDisconnect(handle)); }

int CProtocolKXP2P::Upload(int upload, int value, int status, KXP2PLinkUploadBlock, void* user)
{
    auto* self = static_cast<CProtocolKXP2P*>(user);
    if (!self)
        return 0;
    FileUploadProc proc = nullptr;
    void* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->uploads_.mutex);
        auto it = std::find_if(self->uploads_.entries.begin(), self->uploads_.entries.end(),
                               [&](const UploadEntry& e) { return e.upload == upload; });
        if (it == self->uploads_.entries.end())
            return 0;
        proc = it->proc;
        target = it->user;
    }
    // The library's block is not passed on; the caller's callback has three further values, which
    // are given as 0.
    if (proc)
        proc(upload, value, status, 0, 0, 0, target);
    return 0;
}

int CProtocolKXP2P::FileUploadConnect(int* upload, int id, const FileUploadRequest* request)
{
    if (!upload || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    // Built field by field, with each text cut to the library's field, so the two request types
    // need not share a layout.
    KXP2PLinkUploadRequest r{};
    r.kind = request->kind;
    CopyText(r.remote_name, sizeof r.remote_name, request->remote_name, sizeof request->remote_name);
    CopyText(r.local_path, sizeof r.local_path, request->local_path, sizeof request->local_path);
    return Map(api_->FileUploadConnect(upload, id, &r));
}

int CProtocolKXP2P::FileUploadControl(int upload, uint8_t start)
{
    // Only 1 starts: 0 becomes 2, and so does 5.
    return Map(api_->FileUploadControl(upload, start == 1 ? 1 : 2));
}

int CProtocolKXP2P::FileUploadDisconnect(int upload)
{
    // The library waits for a progress call in flight before it returns.
    const int r = api_->FileUploadDisconnect(upload);
    // Unlike the streams, the entry is removed after the library call, so progress reported while
    // the disconnect waits still reaches the caller. It is removed even when the library reports a
    // failure.
    std::lock_guard<std::mutex> lock(uploads_.mutex);
    Erase(uploads_.entries, &UploadEntry::upload, upload);
    return Map(r);
}

int CProtocolKXP2P::FileUploadCB(int upload, FileUploadProc proc, void* user)
{
    {
        // Entered first, so progress reported before the registration returns is not lost.
        std::lock_guard<std::mutex> lock(uploads_.mutex);
        Put(uploads_.entries, &UploadEntry::upload, UploadEntry{upload, proc, user});
    }
    const int r = api_->FileUploadCB(upload, &CProtocolKXP2P::Upload, this);
    if (r != KXP2PLINK_OK) {
        std::lock_guard<std::mutex> lock(uploads_.mutex);
        Erase(uploads_.entries, &UploadEntry::upload, upload);
    }
    return Map(r);
}

// Counts for tests.

size_t CProtocolKXP2P::LiveCount() const
{
    // Counts registered callbacks, not open streams: a stream connected without StreamMediaCB is
    // missing here. The counts below work the same way for their lists.
    std::lock_guard<std::mutex> lock(live_.mutex);
    return live_.entries.size();
}
size_t CProtocolKXP2P::PlaybackCount() const
{
    std::lock_guard<std::mutex> lock(playback_.mutex);
    return playback_.entries.size();
}
size_t CProtocolKXP2P::TalkCount() const
{
    std::lock_guard<std::mutex> lock(talks_.mutex);
    return talks_.entries.size();
}
size_t CProtocolKXP2P::EventCount() const
{
    std::lock_guard<std::mutex> lock(events_.mutex);
    return events_.entries.size();
}
size_t CProtocolKXP2P::UploadCount() const
{
    std::lock_guard<std::mutex> lock(uploads_.mutex);
    return uploads_.entries.size();
}

}  // namespace Protocol
