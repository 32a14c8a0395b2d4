/*
 * Carries calls on media objects to the protocol adapter of their session and brings the adapter's
 * callbacks back to the caller. An open lets the adapter fill a local id and keeps it in
 * protocol_id_ only on result 0; the later operations pass that id, so an open has to come first.
 * Live streams choose between two forms of some adapter calls by protocol kind. SetCallback
 * registers the object itself as the user pointer and a static trampoline casts it back, so the
 * object must stay in place while it is registered.
 */
#include "application/streams.h"

#include "application/client.h"
#include "protocol/result_codes.h"

namespace DRSA_ApplicationLayer {

// Until this has run, client_ is null and operations return DRSA_ERR_BAD_LOGIN. CCallbackObject
// hides it with its own Bind, which hands the same lock to the callback slot too.
void CMediaObject::Bind(CClient* client, GateLock* lock)
{
    client_ = client;
    ops_.Bind(lock);
}

// The ids are cleared before the gate opens, so an operation let in by it cannot pick up the
// previous stream's id. The session binding stays.
void CMediaObject::Reset()
{
    media_handle_ = -1;
    protocol_id_ = -1;
    ops_.Open();
}

Protocol::CProtocolBase* CMediaObject::Adapter(int* code, int* login_id, int* kind) const
{
    // login_id and kind stay unwritten on this path; WithAdapter reads them only when it got an
    // adapter.
    if (!client_) {
        *code = DRSA_ERR_BAD_LOGIN;
        return nullptr;
    }
    *login_id = client_->ProtocolLoginId();
    *kind = client_->ProtocolKind();
    return client_->Adapter(code);
}

// Stores the id an open returned (id is read after the open has run).
static int Keep(int r, const int& id, std::atomic<int>& into)
{
    // The id comes by reference because the order of evaluating arguments is unspecified: a copy
    // could be taken while it is still -1. A failed open leaves protocol_id_ as it was, -1 after a
    // Reset.
    if (r == 0)
        into = id;
    return r;
}

// The protocol's own stream id is ignored, and the result of the caller's proc is dropped: the
// adapter gets 0, or -1 for a null user pointer.
int CFrameStream::FrameTrampoline(int, const MediaFrameRecord* record, void* user)
{
    auto* self = static_cast<CFrameStream*>(user);
    if (!self)
        return -1;
    self->callback_.Invoke([&](const FrameTarget& t) {
        if (t.proc)
            t.proc(self->media_handle_, record, t.user);
    });
    return 0;
}

// Live streams. ONVIF names a stream by login id and stream index together,
// so its sessions use the forms of the operations that carry the login id.

void CRealStream::Reset()
{
    // Reset is not virtual, so it must be called on the CRealStream itself. Through the base class
    // the media flag would survive, and the next Start could return DRSA_OK without calling the
    // protocol.
    CMediaObject::Reset();
    media_on_ = 0;
}

int CRealStream::Connect(const StreamConnectRequest* request)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int) {
        int stream = -1;
        return Keep(a.RealStreamConnect(&stream, id, request), stream, protocol_id_);
    });
}

int CRealStream::ChangeQuality(const StreamConnectRequest* request)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int) {
        int stream = protocol_id_;
        int r = a.SetRealStreamQuality(id, &stream, request);
        // Stored whatever the result is. If stream 5 comes back as 9, later calls use 9 while the
        // caller keeps the same MediaHandle.
        protocol_id_ = stream;  // the adapter may have reconnected under a new id
        return r;
    });
}

int CRealStream::Close()
{
    // Exchanging the flag means that a Stop and a Close running together send a single media stop.
    // Its result is dropped, so a failed stop does not keep the disconnect from being tried.
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int kind) {
        if (kind == DRSA_PROTOCOL_ONVIF) {
            if (media_on_.exchange(0) != 0)
                a.StreamMediaControl(id, protocol_id_, 0);
            return a.RealStreamDisconnect(id, protocol_id_);
        }
        if (media_on_.exchange(0) != 0)
            a.StreamMediaControl(protocol_id_, 0);
        return a.RealStreamDisconnect(protocol_id_);
    });
}

int CRealStream::ForceIFrame(int channel)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int) { return a.ForceIFrame(id, channel, protocol_id_); });
}

// The argument must be 0 or 1, since it is compared with the stored flag and negated on failure. A
// first Start swaps 0 for 1 and calls the adapter; a second one gets 1 back and returns DRSA_OK.
int CRealStream::Control(uint8_t on)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int kind) {
        // Only the caller that flips the flag calls the protocol.
        if (media_on_.exchange(on) == on)
            return int(DRSA_OK);
        int r = kind == DRSA_PROTOCOL_ONVIF ? a.StreamMediaControl(id, protocol_id_, on)
                                            : a.StreamMediaControl(protocol_id_, on);
        // Undoes the flip, so that a repeated call reaches the protocol again: a failed Start puts
        // 0 back.
        if (r != 0)
            media_on_ = !on;
        return r;
    });
}

int CRealStream::Start() { return Control(1); }
int CRealStream::Stop() { return Control(0); }

int CRealStream::SetCallback(StreamMediaProc proc, void* user)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int kind) {
        // The target is stored before the trampoline is registered, because a frame may arrive as
        // soon as the adapter knows the callback.
        callback_.Set({proc, user});
        return kind == DRSA_PROTOCOL_ONVIF ? a.StreamMediaCB(id, protocol_id_, &FrameTrampoline, this)
                                           : a.StreamMediaCB(protocol_id_, &FrameTrampoline, this);
    });
}

// Playback streams.

int CHistoryStream::Create(const HistoryStreamRequest* request)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int) {
        int stream = -1;
        return Keep(a.HistoryStreamCreate(&stream, id, request), stream, protocol_id_);
    });
}

int CHistoryStream::Close()
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.HistoryStreamDestroy(protocol_id_); });
}

// No flag is kept here as for live streams: a repeated command goes to the adapter again.
int CHistoryStream::Control(int command)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.HistoryStreamControl(protocol_id_, command); });
}

int CHistoryStream::Position(const HistoryTime* time)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.HistoryStreamPosition(protocol_id_, time); });
}

int CHistoryStream::SetSpeed(int speed)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.HistoryStreamSetSpeed(protocol_id_, speed); });
}

int CHistoryStream::SetCallback(StreamMediaProc proc, void* user)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) {
        callback_.Set({proc, user});
        return a.HistoryStreamCB(protocol_id_, &FrameTrampoline, this);
    });
}

// Recording searches.

int CHistoryQuery::Connect(const RecordSearchRequest* request)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int) {
        int search = -1;
        return Keep(a.HistoryStreamQueryConnect(&search, id, request), search, protocol_id_);
    });
}

int CHistoryQuery::Close()
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.HistoryStreamQueryDisconnect(protocol_id_); });
}

int CHistoryQuery::Next(RecordSearchEntry* entry)
{
    const int r =
        WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.HistoryStreamQueryNext(protocol_id_, entry); });
    // The codes for a missing session or adapter are folded into DRSA_FAILED as well, so the
    // caller cannot tell them from the end of the results.
    return r == 0 ? DRSA_OK : DRSA_FAILED;
}

// Talks.

int CVoiceStream::Connect(const VoiceTalkRequest* request)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int) {
        int talk = -1;
        return Keep(a.VoiceStreamConnect(&talk, id, request), talk, protocol_id_);
    });
}

int CVoiceStream::Close()
{
    // The stop is sent whether or not the talk was started, and its result is ignored; only the
    // disconnect's result is returned.
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) {
        a.VoiceStreamControl(protocol_id_, 0);
        return a.VoiceStreamDisconnect(protocol_id_);
    });
}

int CVoiceStream::Start()
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.VoiceStreamControl(protocol_id_, 1); });
}

int CVoiceStream::Stop()
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.VoiceStreamControl(protocol_id_, 0); });
}

int CVoiceStream::Send(const VoiceBlock* block)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.VoiceStreamSend(protocol_id_, block); });
}

int CVoiceStream::SetCallback(VoiceReceiveProc proc, void* user)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) {
        callback_.Set({proc, user});
        return a.VoiceStreamCB(protocol_id_, &Trampoline, this);
    });
}

// Unlike the frame trampoline, this one hands the result of the caller's proc back to the adapter,
// and 0 when no proc ran.
int CVoiceStream::Trampoline(int, int value, const VoiceBlock* block, void* user)
{
    auto* self = static_cast<CVoiceStream*>(user);
    if (!self)
        return -1;
    int result = 0;
    self->callback_.Invoke([&](const VoiceTarget& t) {
        if (t.proc)
            result = t.proc(self->media_handle_, value, block, t.user);
    });
    return result;
}

// Uploads.

namespace {
// The K2V library's upload status "could not start" (TARNLINK_UPLOAD_CONNECT_FAILED).
constexpr int kK2VUploadCouldNotStart = 8;
}  // namespace

int CFileUpload::Connect(const FileUploadRequest* request)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int id, int) {
        int upload = -1;
        return Keep(a.FileUploadConnect(&upload, id, request), upload, protocol_id_);
    });
}

int CFileUpload::Close()
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.FileUploadDisconnect(protocol_id_); });
}

int CFileUpload::Control(uint8_t start)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int) { return a.FileUploadControl(protocol_id_, start); });
}

int CFileUpload::SetCallback(FileUploadProc proc, void* user)
{
    return WithAdapter([&](Protocol::CProtocolBase& a, int, int kind) {
        // Stored before the registration, because the trampoline needs the protocol kind to judge
        // v5 and has no adapter lookup of its own.
        kind_.store(kind);
        callback_.Set({proc, user});
        return a.FileUploadCB(protocol_id_, &Trampoline, this);
    });
}

int CFileUpload::Trampoline(int, int v1, int v2, int v3, int v4, int v5, void* user)
{
    auto* self = static_cast<CFileUpload*>(user);
    if (!self)
        return -1;
    // A K2V upload that could not start names the device's refusal in its
    // own code: the caller gets it as a DeviceResultCode.
    if (v2 == kK2VUploadCouldNotStart && v5 != 0 && self->kind_.load() == DRSA_PROTOCOL_K2V)
        v5 = Protocol::TranslateK2V(v5);
    // The lambda captures by reference, so the caller sees v5 after any translation. A zero v5,
    // another status or another protocol passes through unchanged.
    self->callback_.Invoke([&](const UploadTarget& t) {
        if (t.proc)
            t.proc(self->media_handle_, v1, v2, v3, v4, v5, t.user);
    });
    return 0;
}

}  // namespace DRSA_ApplicationLayer
