// CDeviceAccessService: all state of the device access library - the
// service state, the protocol table, the login pool and the media pool -
// and the operations behind the DRSA_ exports of logins, events, streams,
// searches, talks and uploads. Each operation does the export's checks and
// returns its DeviceResultCode; the exports are thin shims over it.
//
// Closing anything (a stream, a search, a talk, an upload, a login, the
// library) takes it out of its table first, then closes it in the
// protocol, then waits for the callbacks still running, then frees it: no
// callback arrives after the close returned, and a freed handle is reused
// only once nothing of the old stream is left. A logout closes everything
// its session opened; a clean-up logs out every session.
//
// A callback may close its own stream, unsubscribe or log out its own
// session: a close does not wait for the thread it runs on. It must not log
// its session out while another thread closes the very stream whose
// callback it is (each would wait for the other).
//
// Lock order (outermost first): the lifecycle lock (StartUp and CleanUp,
// held across the logouts of a clean-up); the ONVIF login lock or the ONVIF
// connect lock (each held across one login or one open, never both); then
// leaf locks, each taken alone and never across a protocol call or a
// callback: the login pool's (a session's GateLock may be taken under it),
// the media pool's, a session's pools' and handle set's, and the media
// layer's own.
#pragma once

#include "application/client_manager.h"
#include "application/media_layer.h"
#include "application/media_resource.h"
#include "application/protocol_table.h"

#include <drsa_types.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace DRSA_Media {
struct RuntimeLibraries;
}

namespace DRSA_ApplicationLayer {

class CDeviceAccessService {
public:
    enum : int { kConstructed = 2, kStarted = 4, kCleanedUp = 5 };

    CDeviceAccessService();
    // Cleans up when still started (the process instance is never destroyed).
    ~CDeviceAccessService();
    CDeviceAccessService(const CDeviceAccessService&) = delete;
    CDeviceAccessService& operator=(const CDeviceAccessService&) = delete;

    // Set-up seams, only while not started (10004 otherwise).
    int SetProtocolAdapter(int kind, std::unique_ptr<Protocol::CProtocolBase> adapter);
    int SetMediaLayer(IMediaLayer* media);  // null: no media layer
    int SetRuntimeLibraries(DRSA_Media::RuntimeLibraries* libraries);  // null: load nothing

    int State() const { return state_; }
    bool Started() const { return state_ == kStarted; }
    const CProtocolTable& Protocols() const { return protocols_; }
    CClientManager& Clients() { return clients_; }
    CMediaResourceManager& MediaPool() { return media_; }

    // Library.
    int StartUp();
    int CleanUp();
    // Passes a LibraryAttributeId's value to the protocol libraries that
    // know it; always 0.
    int SetAttribute(int id, int value);
    // The function that sets an attribute of a protocol's library; an
    // adapter registers its library's when it is created.
    void SetAttributeSetter(int kind, Protocol::AttributeSetter setter);

    // Logins and events.
    int UserLogin(int* login, DeviceLoginInfo* info);
    int UserLogout(int login);
    int SubscribeEvent(int login, int mask, DeviceEventProc proc, void* user);
    int SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void* user);
    int UnSubscribeEvent(int login, int mask);
    int GetDeviceInfo(int login, DeviceInfo* info);

    // Session operations.
    int PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4);
    int DataExistCheck(int login, int channel, const char* request, uint32_t* result);
    int GetSessionInfo(int login, void* info);
    int GetProtCapFromHttp(int login, void* capabilities);
    int TransferCGICommand(int login, const char* request, int length, char** reply, int* reply_length);
    int ReleaseTransferCGIBuffer(int login, char* buffer);
    int TransferCGICommandV2(int login, const char* request, int length, char** reply, int* reply_length);
    int ReleaseTransferCGIBufferV2(int login, char* buffer);
    int FileDownloaderConnect(int* handle, int login, const char* remote_path, int* value, FileDownloaderProc proc,
                              void* user);
    int FileDownloaderControl(int login, int handle, int command);
    int FileDownloaderDisconnect(int login, int handle);
    int HistoryLogQueryConnect(int* handle, int login, const LogSearchRequest* request);
    int HistoryLogQueryNext(int handle, LogSearchEntry* entry);
    int HistoryLogQueryDisconnect(int handle);

    // Live streams.
    int RealStreamConnect(int* handle, int login, const StreamConnectRequest* request);
    int RealStreamDisconnect(int handle);
    int SetRealStreamQuality(int handle, const StreamConnectRequest* request);
    int StreamMediaControl(int handle, int command);
    int ForceIFrame(int handle, int channel);

    // Playback streams.
    int HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request);
    int HistoryStreamDestroy(int handle);
    int HistoryStreamControl(int handle, int command);
    int HistoryStreamPosition(int handle, const HistoryTime* time);
    int HistoryStreamSetSpeed(int handle, int speed);

    // Recording searches.
    int HistoryStreamQueryConnect(int* handle, int login, const RecordSearchRequest* request);
    int HistoryStreamQueryDisconnect(int handle);
    int HistoryStreamQueryNext(int handle, RecordSearchEntry* entry);

    // Uploads.
    int FileUploadConnect(int* handle, int login, const FileUploadRequest* request);
    int FileUploadControl(int handle, int command);
    int FileUploadDisconnect(int handle);
    int FileUploadCB(int handle, FileUploadProc proc, void* user);

    // The exports that hand their values to the K2V library take a
    // LoginHandle where the library wants its login id: f(library login
    // id) runs with the session held; 10005 not started, 10008 no session
    // or a session of another protocol.
    template <class F>
    int WithK2VLogin(int login, F&& f)
    {
        int code;
        SessionRef s = Session(login, &code);
        if (!s)
            return code;
        if (s->ProtocolKind() != DRSA_PROTOCOL_K2V)
            return DRSA_ERR_BAD_LOGIN;
        return f(s->ProtocolLoginId());
    }

    // Talks (the talk streams; the talk sessions with audio are the media
    // layer's).
    int TalkConnect(int* handle, int login, const VoiceTalkRequest* request);
    int TalkDisconnect(int handle);
    int TalkControl(int handle, int on);
    int TalkSetCallback(int handle, VoiceReceiveProc proc, void* user);
    int TalkSend(int handle, const VoiceBlock* block);

    // Codes an open answers when it cannot get an entry or a record.
    struct OpenCodes {
        int no_entry;   // the session's pool is full
        int no_object;  // the entry cannot be had
        int no_record;  // the media pool is full
    };

private:
    // Runs op on the object behind an open handle of one kind, with its
    // session and the object's operations gate held; the codes say what to
    // answer when something is missing.
    struct UseCodes {
        int not_used;    // the handle is not open
        int wrong_kind;  // it is open as another kind
        int no_session;  // its session is going away
        int no_object;   // its object is gone or closing
    };
    template <class GetPool, class Op>
    int UseMedia(int handle, int kind, UseCodes codes, GetPool&& pool, Op&& op);

    // Front of the session operations: 10005, 10008 for -1 or no session.
    SessionRef Session(int login, int* code);

    // Closes one media handle of a session (any kind) that the caller has
    // taken out of the media pool; returns the close's result.
    int CloseMedia(CClient& client, int handle, const MediaRecord& record);
    // Closes an open handle of one kind. not_used: the result when the
    // handle is not (or no longer) open; wrong_kind: when it is of another
    // kind. When its session is being logged out, waits for that logout,
    // which closes it.
    int CloseKind(int handle, int kind, int not_used, int wrong_kind);
    // Logout of a slot that the caller moved to logging out.
    void LogoutSlot(int login);

    // The front and the steps of every open: the session, an entry of its
    // pool, a media record naming it, the protocol's open; for live and
    // playback streams the entry in the stream table (of table_kind) and the
    // frame callback. The record becomes visible to operations only at the
    // end. Opens of different devices run at once.
    template <class GetPool, class OpenFn>
    int OpenMedia(int* handle, int login, const void* request, int kind, int extra, OpenCodes codes, int table_kind,
                  GetPool&& pool, OpenFn&& open);
    // Closes the object of a record of a session's pool.
    template <class Pool>
    int CloseObject(Pool& pool, int handle, int index, int table_kind);

    std::array<std::atomic<Protocol::AttributeSetter>, CProtocolTable::kCount> attribute_setters_{};
    std::atomic<int> state_{kConstructed};
    std::mutex lifecycle_;
    CProtocolTable protocols_;
    CClientManager clients_;
    CMediaResourceManager media_;
    CNoMediaLayer no_media_;
    IMediaLayer* media_layer_;
    DRSA_Media::RuntimeLibraries* libraries_;
};

// The service of the process, created at first use and never destroyed
// (protocol threads may still call its trampolines while the process ends).
CDeviceAccessService& DeviceAccessService();

}  // namespace DRSA_ApplicationLayer
