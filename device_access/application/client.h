// CClient: one device login. It keeps the caller's login record, the
// ProtocolKind and the adapter's login id, owns the per-session pools of
// stream objects, knows which MediaHandles are its own (so a logout finds
// every handle of the session), and puts the caller's event callbacks
// between the protocol library and the caller.
//
// Locks of a session: the pool locks of its managers and the handle-set
// lock are leaves taken alone; the GateLock (shared by the ops gate, the
// event slot and every object's gate and slot) is a leaf too, taken at most
// under the login pool's lock. No lock is held across an adapter call or a
// callback.
#pragma once

#include "application/callback_gate.h"
#include "application/media_resource.h"
#include "application/streams.h"

#include <drsa_types.h>

#include <atomic>
#include <bitset>
#include <mutex>

namespace Protocol {
class CProtocolBase;
}

namespace DRSA_ApplicationLayer {

class CProtocolTable;

struct EventTarget {
    DeviceEventProc proc = nullptr;
    DeviceEventExProc proc_ex = nullptr;
    void* user = nullptr;  // shared by both callbacks
};

class CClient {
public:
    CClient();
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    void Bind(const CProtocolTable* protocols) { protocols_ = protocols; }

    // Logs in with the stored record; on success the login id and the
    // LoginHandle are kept and the session accepts operations.
    int Login(int login_handle);
    // The adapter's logout; the login id becomes -1 when it returned 0.
    int Logout();
    // Forgets the login: record wiped (it holds the password), ids -1.
    void Forget();

    void StoreLoginInfo(const DeviceLoginInfo& info);
    void CopyLoginInfo(DeviceLoginInfo* out) const;
    DeviceLoginInfo& LoginInfo() { return info_; }
    void SetProtocolKind(int kind) { kind_ = kind; }
    int ProtocolKind() const { return kind_; }
    int ProtocolLoginId() const { return login_id_; }
    int Handle() const { return handle_; }

    CRealStreamManager& Live() { return live_; }
    CHistoryStreamManager& Playback() { return playback_; }
    CHistoryQueryManager& Search() { return search_; }
    CVoiceStreamManager& Talk() { return talk_; }
    CFileUploadManager& Upload() { return upload_; }

    // The session's MediaHandles: marked at open, cleared at every close.
    void AddMediaHandle(int handle);
    void RemoveMediaHandle(int handle);
    // Writes the session's handles to out (room for all 512); their number.
    // Allocates nothing, so a logout cannot fail half-way.
    int MediaHandles(int* out) const;

    // The adapter of the session's ProtocolKind; null with *code 10207 or 10006.
    Protocol::CProtocolBase* Adapter(int* code) const;

    // Session operations: the adapter's result.
    int GetDeviceInfo(DeviceInfo* info);
    int GetSessionInfo(void* info);
    int SubscribeEvent(int mask, DeviceEventProc proc, void* user);
    int SubscribeEventEx(int mask, DeviceEventExProc proc, void* user);
    // Removes the subscription; no event callback runs after it returned,
    // whatever the adapter answered.
    int UnSubscribeEvent(int mask);
    int DataExistCheck(int channel, const char* request, uint32_t* result);
    int PtzControl(int channel, int code, int p1, int p2, int p3, int p4);
    int TransferCGICommand(const char* request, int length, char** reply, int* reply_length);
    int ReleaseTransferCGIBuffer(char* buffer);
    int TransferCGICommandV2(const char* request, int length, char** reply, int* reply_length);
    int ReleaseTransferCGIBufferV2(char* buffer);
    int FileDownloaderConnect(int* handle, const char* remote_path, int* value, FileDownloaderProc proc, void* user);
    int FileDownloaderControl(int handle, int command);
    int FileDownloaderDisconnect(int handle);
    int GetProtCapFromHttp(void* capabilities);
    // The session's one device-log search.
    int HistoryLogQueryConnect(const LogSearchRequest* request);
    int HistoryLogQueryNext(LogSearchEntry* entry);
    int HistoryLogQueryDisconnect();

    // At logout: unsubscribes what is subscribed and drops the callbacks.
    void DropEvents();
    int SubscribedMask() const { return subscribed_mask_; }

    // Operations running on the session; a logout waits for them.
    UsageGate& Ops() { return ops_; }

private:
    static int EventTrampoline(int id, int event, int d1, int d2, int d3, void* user);
    static int EventExTrampoline(int id, int event, int d1, int d2, int d3, int d4, int d5, void* user);
    void SubscriptionSettled(int result, int mask, const EventTarget& before);

    const CProtocolTable* protocols_ = nullptr;
    GateLock gate_lock_;
    std::atomic<int> kind_{-1};
    std::atomic<int> login_id_{-1};
    std::atomic<int> handle_{-1};
    std::atomic<int> log_search_id_{-1};
    CRealStreamManager live_;
    CHistoryStreamManager playback_;
    CHistoryQueryManager search_;
    CVoiceStreamManager talk_;
    CFileUploadManager upload_;
    mutable std::mutex handles_mutex_;  // leaf
    std::bitset<DRSA_MAX_MEDIA_HANDLES> handles_;
    // Written only while the session is logging in or out (no operation
    // runs then); read by operations.
    DeviceLoginInfo info_{};
    CallbackSlot<EventTarget> events_;
    std::atomic<int> subscribed_mask_{0};
    UsageGate ops_;
};

}  // namespace DRSA_ApplicationLayer
