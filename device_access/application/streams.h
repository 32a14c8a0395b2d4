// The objects behind MediaHandles, each living in a per-session pool of its
// login's CClient: CRealStream (live), CHistoryStream (playback),
// CHistoryQuery (recording search), CVoiceStream (talk) and CFileUpload
// (upload). Each operation resolves the session's adapter (10008 without a
// session, 10207 protocol not started, 10006 no adapter) and calls it with
// the session's login id and the object's own protocol id.
//
// Callbacks from the protocol reach the caller through a trampoline that
// puts the MediaHandle in place of the protocol's id. The callback slot of
// an object is cleared at close, which waits for calls in flight, so no
// callback arrives after the close returned.
#pragma once

#include "application/callback_gate.h"
#include "application/session_pool.h"
#include "protocol/protocol_base.h"

#include <drsa_types.h>

#include <atomic>

namespace DRSA_ApplicationLayer {

class CClient;

// Per-session limits.
constexpr int kLiveStreamsPerSession = 64;
constexpr int kPlaybackStreamsPerSession = 64;
constexpr int kSearchesPerSession = 64;
constexpr int kTalksPerSession = 2;
constexpr int kUploadsPerSession = 8;

// What every object has: its session, its MediaHandle, the protocol's id
// for it, and a gate counting the operations running on it (a close waits
// for them).
class CMediaObject {
public:
    void Bind(CClient* client, GateLock* lock);
    int MediaHandle() const { return media_handle_; }
    void SetMediaHandle(int handle) { media_handle_ = handle; }
    int ProtocolId() const { return protocol_id_; }
    UsageGate& Ops() { return ops_; }
    // Ready for a new stream: ids -1, operations accepted.
    void Reset();
    // Objects without callbacks have nothing to clear at close.
    void ClearCallback() {}

protected:
    // f(adapter, login id, ProtocolKind) with the session's adapter, or the
    // code of why there is none.
    template <class F>
    int WithAdapter(F&& f) const
    {
        int code, id, kind;
        Protocol::CProtocolBase* a = Adapter(&code, &id, &kind);
        return a ? f(*a, id, kind) : code;
    }
    Protocol::CProtocolBase* Adapter(int* code, int* login_id, int* kind) const;

    CClient* client_ = nullptr;
    std::atomic<int> media_handle_{-1};
    std::atomic<int> protocol_id_{-1};
    UsageGate ops_;
};

// An object with a caller's callback in a slot that its close clears.
template <class Target>
class CCallbackObject : public CMediaObject {
public:
    void Bind(CClient* client, GateLock* lock)
    {
        CMediaObject::Bind(client, lock);
        callback_.Bind(lock);
    }
    // No callback runs after this returned.
    void ClearCallback() { callback_.Clear(); }

protected:
    CallbackSlot<Target> callback_;
};

struct FrameTarget {
    StreamMediaProc proc = nullptr;
    void* user = nullptr;
};

// Live and playback streams: frames go to the stored StreamMediaProc.
class CFrameStream : public CCallbackObject<FrameTarget> {
protected:
    static int FrameTrampoline(int stream, const MediaFrameRecord* record, void* user);
};

class CRealStream : public CFrameStream {
public:
    int Connect(const StreamConnectRequest* request);
    int ChangeQuality(const StreamConnectRequest* request);
    // Stops the media flow when it is on, then disconnects; the adapter's
    // result of the disconnect.
    int Close();
    int ForceIFrame(int channel);
    int Start();  // media flow on; nothing when already on
    int Stop();   // media flow off; nothing when already off
    // Stores the frame callback and registers the trampoline with the adapter.
    int SetCallback(StreamMediaProc proc, void* user);
    bool MediaOn() const { return media_on_ != 0; }
    void Reset();

private:
    int Control(uint8_t on);
    std::atomic<int> media_on_{0};
};

class CHistoryStream : public CFrameStream {
public:
    int Create(const HistoryStreamRequest* request);
    int Close();               // destroys the protocol stream
    int Control(int command);  // 1 start, 2 stop
    int Position(const HistoryTime* time);
    int SetSpeed(int speed);
    int SetCallback(StreamMediaProc proc, void* user);
};

class CHistoryQuery : public CMediaObject {
public:
    int Connect(const RecordSearchRequest* request);
    int Close();
    // 0 when an entry was written, 1 at the end of the results or on failure.
    int Next(RecordSearchEntry* entry);
};

struct VoiceTarget {
    VoiceReceiveProc proc = nullptr;
    void* user = nullptr;
};

class CVoiceStream : public CCallbackObject<VoiceTarget> {
public:
    int Connect(const VoiceTalkRequest* request);
    int Close();  // stops the delivery, then disconnects
    int Start();
    int Stop();
    int Send(const VoiceBlock* block);
    // The receive callback gets the talk's MediaHandle as its first
    // argument, not the protocol's talk id, so the talk sessions (keyed by
    // MediaHandle) find their talk whatever ids a protocol uses.
    int SetCallback(VoiceReceiveProc proc, void* user);

private:
    static int Trampoline(int talk, int value, const VoiceBlock* block, void* user);
};

struct UploadTarget {
    FileUploadProc proc = nullptr;
    void* user = nullptr;
};

class CFileUpload : public CCallbackObject<UploadTarget> {
public:
    int Connect(const FileUploadRequest* request);
    int Close();
    int Control(uint8_t start);
    int SetCallback(FileUploadProc proc, void* user);

private:
    static int Trampoline(int upload, int v1, int v2, int v3, int v4, int v5, void* user);
    std::atomic<int> kind_{-1};  // the protocol, for the refusal's code
};

class CRealStreamManager : public SessionPool<CRealStream, kLiveStreamsPerSession> {};
class CHistoryStreamManager : public SessionPool<CHistoryStream, kPlaybackStreamsPerSession> {};
class CHistoryQueryManager : public SessionPool<CHistoryQuery, kSearchesPerSession> {};
class CVoiceStreamManager : public SessionPool<CVoiceStream, kTalksPerSession> {};
class CFileUploadManager : public SessionPool<CFileUpload, kUploadsPerSession> {};

}  // namespace DRSA_ApplicationLayer
