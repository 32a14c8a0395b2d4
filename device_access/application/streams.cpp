#include "application/streams.h"

#include "application/client.h"
#include "protocol/protocol_base.h"

namespace DRSA_ApplicationLayer {

void CMediaObject::Bind(CClient* client, GateLock* lock)
{
    client_ = client;
    ops_.Bind(lock);
}

Protocol::CProtocolBase* CMediaObject::Adapter(int* code, int* login_id, int* kind) const
{
    if (!client_) {
        *code = DRSA_ERR_BAD_LOGIN;
        return nullptr;
    }
    Protocol::CProtocolBase* adapter = client_->Adapter(code);
    *login_id = client_->ProtocolLoginId();
    if (kind)
        *kind = client_->ProtocolKind();
    return adapter;
}

// Live streams. ONVIF names a stream by login id and stream index together,
// so its sessions use the forms of the operations that carry the login id.

void CRealStream::Bind(CClient* client, GateLock* lock)
{
    CMediaObject::Bind(client, lock);
    frames_.Bind(lock);
}

void CMediaObject::Reset()
{
    media_handle_ = -1;
    protocol_id_ = -1;
    ops_.Open();
}

void CRealStream::Reset()
{
    CMediaObject::Reset();
    media_on_ = 0;
}

int CRealStream::Connect(const StreamConnectRequest* request)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    int stream = -1;
    int r = a->RealStreamConnect(&stream, id, request);
    if (r == 0)
        protocol_id_ = stream;
    return r;
}

int CRealStream::ChangeQuality(const StreamConnectRequest* request)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    int stream = protocol_id_;
    int r = a->SetRealStreamQuality(id, &stream, request);
    protocol_id_ = stream;  // the adapter may have reconnected under a new id
    return r;
}

int CRealStream::Disconnect()
{
    int code, id, kind;
    Protocol::CProtocolBase* a = Adapter(&code, &id, &kind);
    if (!a)
        return code;
    const bool onvif = kind == DRSA_PROTOCOL_ONVIF;
    if (media_on_.exchange(0) != 0) {
        if (onvif)
            a->StreamMediaControl(id, protocol_id_, 0);
        else
            a->StreamMediaControl(protocol_id_, 0);
    }
    return onvif ? a->RealStreamDisconnect(id, protocol_id_) : a->RealStreamDisconnect(protocol_id_);
}

int CRealStream::ForceIFrame(int channel)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    return a->ForceIFrame(id, channel, protocol_id_);
}

int CRealStream::Start()
{
    int code, id, kind;
    Protocol::CProtocolBase* a = Adapter(&code, &id, &kind);
    if (!a)
        return code;
    if (media_on_.exchange(1) != 0)
        return DRSA_OK;
    int r = kind == DRSA_PROTOCOL_ONVIF ? a->StreamMediaControl(id, protocol_id_, 1)
                                        : a->StreamMediaControl(protocol_id_, 1);
    if (r != 0)
        media_on_ = 0;
    return r;
}

int CRealStream::Stop()
{
    int code, id, kind;
    Protocol::CProtocolBase* a = Adapter(&code, &id, &kind);
    if (!a)
        return code;
    if (media_on_.exchange(0) == 0)
        return DRSA_OK;
    int r = kind == DRSA_PROTOCOL_ONVIF ? a->StreamMediaControl(id, protocol_id_, 0)
                                        : a->StreamMediaControl(protocol_id_, 0);
    if (r != 0)
        media_on_ = 1;
    return r;
}

int CRealStream::SetCallback(StreamMediaProc proc, void* user)
{
    int code, id, kind;
    Protocol::CProtocolBase* a = Adapter(&code, &id, &kind);
    if (!a)
        return code;
    frames_.Set({proc, user});
    return kind == DRSA_PROTOCOL_ONVIF ? a->StreamMediaCB(id, protocol_id_, &Trampoline, this)
                                       : a->StreamMediaCB(protocol_id_, &Trampoline, this);
}

int CRealStream::Trampoline(int, const MediaFrameRecord* record, void* user)
{
    auto* self = static_cast<CRealStream*>(user);
    if (!self)
        return -1;
    self->frames_.Invoke([&](const FrameTarget& t) {
        if (t.proc)
            t.proc(self->media_handle_, record, t.user);
    });
    return 0;
}

// Playback streams.

void CHistoryStream::Bind(CClient* client, GateLock* lock)
{
    CMediaObject::Bind(client, lock);
    frames_.Bind(lock);
}

int CHistoryStream::Create(const HistoryStreamRequest* request)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    int stream = -1;
    int r = a->HistoryStreamCreate(&stream, id, request);
    if (r == 0)
        protocol_id_ = stream;
    return r;
}

int CHistoryStream::Destroy()
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->HistoryStreamDestroy(protocol_id_) : code;
}

int CHistoryStream::Control(int command)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->HistoryStreamControl(protocol_id_, command) : code;
}

int CHistoryStream::Position(const HistoryTime* time)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->HistoryStreamPosition(protocol_id_, time) : code;
}

int CHistoryStream::SetSpeed(int speed)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->HistoryStreamSetSpeed(protocol_id_, speed) : code;
}

int CHistoryStream::SetCallback(StreamMediaProc proc, void* user)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    frames_.Set({proc, user});
    return a->HistoryStreamCB(protocol_id_, &Trampoline, this);
}

int CHistoryStream::Trampoline(int, const MediaFrameRecord* record, void* user)
{
    auto* self = static_cast<CHistoryStream*>(user);
    if (!self)
        return -1;
    self->frames_.Invoke([&](const FrameTarget& t) {
        if (t.proc)
            t.proc(self->media_handle_, record, t.user);
    });
    return 0;
}

// Recording searches.

int CHistoryQuery::Connect(const RecordSearchRequest* request)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    int search = -1;
    int r = a->HistoryStreamQueryConnect(&search, id, request);
    if (r == 0)
        protocol_id_ = search;
    return r;
}

int CHistoryQuery::Disconnect()
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->HistoryStreamQueryDisconnect(protocol_id_) : code;
}

int CHistoryQuery::Next(RecordSearchEntry* entry)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return DRSA_FAILED;
    return a->HistoryStreamQueryNext(protocol_id_, entry) == 0 ? DRSA_OK : DRSA_FAILED;
}

// Talks.

void CVoiceStream::Bind(CClient* client, GateLock* lock)
{
    CMediaObject::Bind(client, lock);
    voice_.Bind(lock);
}

int CVoiceStream::Connect(const VoiceTalkRequest* request)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    int talk = -1;
    int r = a->VoiceStreamConnect(&talk, id, request);
    if (r == 0)
        protocol_id_ = talk;
    return r;
}

int CVoiceStream::Disconnect()
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->VoiceStreamDisconnect(protocol_id_) : code;
}

int CVoiceStream::Start()
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->VoiceStreamControl(protocol_id_, 1) : code;
}

int CVoiceStream::Stop()
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->VoiceStreamControl(protocol_id_, 0) : code;
}

int CVoiceStream::Send(const VoiceBlock* block)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->VoiceStreamSend(protocol_id_, block) : code;
}

int CVoiceStream::SetCallback(VoiceReceiveProc proc, void* user)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    voice_.Set({proc, user});
    return a->VoiceStreamCB(protocol_id_, &Trampoline, this);
}

int CVoiceStream::Trampoline(int, int value, const VoiceBlock* block, void* user)
{
    auto* self = static_cast<CVoiceStream*>(user);
    if (!self)
        return -1;
    int result = 0;
    self->voice_.Invoke([&](const VoiceTarget& t) {
        if (t.proc)
            result = t.proc(self->media_handle_, value, block, t.user);
    });
    return result;
}

// Uploads.

void CFileUpload::Bind(CClient* client, GateLock* lock)
{
    CMediaObject::Bind(client, lock);
    progress_.Bind(lock);
}

int CFileUpload::Connect(const FileUploadRequest* request)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    int upload = -1;
    int r = a->FileUploadConnect(&upload, id, request);
    if (r == 0)
        protocol_id_ = upload;
    return r;
}

int CFileUpload::Disconnect()
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->FileUploadDisconnect(protocol_id_) : code;
}

int CFileUpload::Control(uint8_t start)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    return a ? a->FileUploadControl(protocol_id_, start) : code;
}

int CFileUpload::SetCallback(FileUploadProc proc, void* user)
{
    int code, id;
    Protocol::CProtocolBase* a = Adapter(&code, &id);
    if (!a)
        return code;
    progress_.Set({proc, user});
    return a->FileUploadCB(protocol_id_, &Trampoline, this);
}

int CFileUpload::Trampoline(int, int v1, int v2, int v3, int v4, int v5, void* user)
{
    auto* self = static_cast<CFileUpload*>(user);
    if (!self)
        return -1;
    self->progress_.Invoke([&](const UploadTarget& t) {
        if (t.proc)
            t.proc(self->media_handle_, v1, v2, v3, v4, v5, t.user);
    });
    return 0;
}

}  // namespace DRSA_ApplicationLayer
