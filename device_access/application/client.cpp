/*
 * Runs one device session on top of whichever protocol adapter its kind selects. Each operation
 * looks the adapter up afresh and passes it the login id that Login stored, so nothing here works
 * before Login or after Forget. Events travel the other way: the adapter calls a static trampoline
 * with the session as user value, and the trampoline takes the caller's callback from the event
 * slot. At logout the order matters: DropEvents, then Logout, then Forget, because the first two
 * still need the kind and the login id that Forget clears.
 */
#include "application/client.h"

#include "application/protocol_table.h"
#include "protocol/protocol_base.h"

#include <cstring>

namespace DRSA_ApplicationLayer {

// The ops gate, the event slot and every pool object share this session's one GateLock. The pool
// objects also get a pointer back to the session, which is one reason why a CClient can be neither
// copied nor moved.
CClient::CClient()
{
    ops_.Bind(&gate_lock_);
    events_.Bind(&gate_lock_);
    for (auto& s : live_.Items())
        s.Bind(this, &gate_lock_);
    for (auto& s : playback_.Items())
        s.Bind(this, &gate_lock_);
    for (auto& s : search_.Items())
        s.Bind(this, &gate_lock_);
    for (auto& s : talk_.Items())
        s.Bind(this, &gate_lock_);
    for (auto& s : upload_.Items())
        s.Bind(this, &gate_lock_);
}

// With no table bound the code is DRSA_ERR_NO_PROTOCOL; otherwise Resolve decides. Callers look at
// code only when the result is null.
Protocol::CProtocolBase* CClient::Adapter(int* code) const
{
    if (!protocols_) {
        *code = DRSA_ERR_NO_PROTOCOL;
        return nullptr;
    }
    return protocols_->Resolve(kind_, code);
}

// The adapter gets the stored record itself, not a copy, so ports it fills in can be read back
// through LoginInfo afterwards.
int CClient::Login(int login_handle)
{
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    if (!a)
        return code;
    // A local takes the new id, so a failed login leaves login_id_ as it was.
    int id = -1;
    int r = a->UserLogin(&id, &info_);
    if (r != 0)
        return r;
    login_id_ = id;
    handle_ = login_handle;
    log_search_id_ = -1;
    subscribed_mask_ = 0;
    // The gate opens last, when the ids are in place and the previous login's search id and mask
    // are gone.
    ops_.Open();
    return DRSA_OK;
}

// When the adapter refuses, the login id is kept and the result returned; a caller giving up the
// slot anyway must follow with Forget.
int CClient::Logout()
{
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    if (!a)
        return code;
    int r = a->UserLogout(login_id_);
    if (r == 0)
        login_id_ = -1;
    return r;
}

// Call this only after the adapter has seen its last call for the login: with kind_ at -1, Adapter
// finds nothing any more.
void CClient::Forget()
{
    // The record carries the device password in clear; it does not outlive
    // the login.
    explicit_bzero(&info_, sizeof info_);
    kind_ = -1;
    login_id_ = -1;
    handle_ = -1;
    log_search_id_ = -1;
}

void CClient::StoreLoginInfo(const DeviceLoginInfo& info) { info_ = info; }

void CClient::CopyLoginInfo(DeviceLoginInfo* out) const { *out = info_; }

// A handle outside the range is ignored without an error, and adding the same handle twice leaves
// one bit set, so a single remove clears it.
void CClient::AddMediaHandle(int handle)
{
    std::lock_guard<std::mutex> lk(handles_mutex_);
    if (handle >= 0 && handle < DRSA_MAX_MEDIA_HANDLES)
        handles_.set(size_t(handle));
}

void CClient::RemoveMediaHandle(int handle)
{
    std::lock_guard<std::mutex> lk(handles_mutex_);
    if (handle >= 0 && handle < DRSA_MAX_MEDIA_HANDLES)
        handles_.reset(size_t(handle));
}

// Takes a snapshot in ascending order: with bits 3 and 7 set, out becomes {3, 7} and the result is
// 2. The caller can then close handles with the lock released, which it must, as RemoveMediaHandle
// takes the same mutex.
int CClient::MediaHandles(int* out) const
{
    int n = 0;
    std::lock_guard<std::mutex> lk(handles_mutex_);
    for (int h = 0; h < DRSA_MAX_MEDIA_HANDLES; ++h)
        if (handles_.test(size_t(h)))
            out[n++] = h;
    return n;
}

// Session operations: the adapter of the session's protocol with the login
// id in front of the caller's arguments.
#define WITH_ADAPTER(call)                       \
    int code;                                    \
    Protocol::CProtocolBase* a = Adapter(&code); \
    return a ? a->call : code

// The macro supplies the whole body, including the return, so nothing can follow it in a method.
// When there is no adapter the caller's output arguments stay untouched.
int CClient::GetDeviceInfo(DeviceInfo* info) { WITH_ADAPTER(GetDeviceInfo(login_id_, info)); }
int CClient::GetSessionInfo(void* info) { WITH_ADAPTER(GetSessionInfo(login_id_, info)); }
int CClient::DataExistCheck(int channel, const char* request, uint32_t* result)
{
    WITH_ADAPTER(DataExistCheck(login_id_, channel, request, result));
}
// The parameter is named code_ because the macro declares a local called code.
int CClient::PtzControl(int channel, int code_, int p1, int p2, int p3, int p4)
{
    WITH_ADAPTER(PtzControl(login_id_, channel, code_, p1, p2, p3, p4));
}
int CClient::TransferCGICommand(const char* request, int length, char** reply, int* reply_length)
{
    WITH_ADAPTER(TransferCGICommand(login_id_, request, length, reply, reply_length));
}
int CClient::ReleaseTransferCGIBuffer(char* buffer) { WITH_ADAPTER(ReleaseTransferCGIBuffer(login_id_, buffer)); }
int CClient::TransferCGICommandV2(const char* request, int length, char** reply, int* reply_length)
{
    WITH_ADAPTER(TransferCGICommandV2(login_id_, &info_, request, length, reply, reply_length));
}
int CClient::ReleaseTransferCGIBufferV2(char* buffer) { WITH_ADAPTER(ReleaseTransferCGIBufferV2(login_id_, buffer)); }
int CClient::FileDownloaderConnect(int* handle, const char* remote_path, int* value, FileDownloaderProc proc,
                                   void* user)
{
    WITH_ADAPTER(FileDownloaderConnect(handle, login_id_, remote_path, value, proc, user));
}
int CClient::FileDownloaderControl(int handle, int command) { WITH_ADAPTER(FileDownloaderControl(handle, command)); }
int CClient::FileDownloaderDisconnect(int handle) { WITH_ADAPTER(FileDownloaderDisconnect(handle)); }

int CClient::GetProtCapFromHttp(void* capabilities)
{
    // The adapter works on a private copy, so whatever it writes there stays out of info_, which
    // other operations may be reading.
    DeviceLoginInfo copy = info_;
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    int r = a ? a->GetProtCapFromHttp(login_id_, &copy, capabilities) : code;
    // The copy holds the password as well, so it is wiped on both paths, with or without an
    // adapter.
    explicit_bzero(&copy, sizeof copy);
    return r;
}

int CClient::HistoryLogQueryConnect(const LogSearchRequest* request)
{
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    if (!a)
        return code;
    // The adapter needs a plain int to write to, while the member is atomic, hence the local. It
    // goes in with the current id and is stored back whatever the result.
    int search = log_search_id_;
    int r = a->HistoryLogQueryConnect(&search, login_id_, request);
    log_search_id_ = search;
    return r;
}

int CClient::HistoryLogQueryNext(LogSearchEntry* entry) { WITH_ADAPTER(HistoryLogQueryNext(log_search_id_, entry)); }
int CClient::HistoryLogQueryDisconnect() { WITH_ADAPTER(HistoryLogQueryDisconnect(log_search_id_)); }

#undef WITH_ADAPTER

// Events. The adapter gets the trampolines with this session as user value;
// they put the LoginHandle in place of the protocol's login id and the
// caller's user value last.

int CClient::SubscribeEvent(int mask, DeviceEventProc proc, void* user)
{
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    if (!a)
        return code;
    // The old target is kept so that SubscriptionSettled can put it back if the adapter refuses.
    const EventTarget before = events_.Get();
    EventTarget t = before;
    t.proc = proc;
    t.user = user;
    // The slot is filled before the adapter is asked, because an event may arrive on a library
    // thread before SubscribeEvent returns.
    events_.Set(t);
    int r = a->SubscribeEvent(login_id_, mask, &EventTrampoline, this);
    SubscriptionSettled(r, mask, before);
    return r;
}

int CClient::SubscribeEventEx(int mask, DeviceEventExProc proc, void* user)
{
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    if (!a)
        return code;
    const EventTarget before = events_.Get();
    // Starting from the old target keeps a plain callback that is already set; only proc_ex and
    // the shared user value change.
    EventTarget t = before;
    t.proc_ex = proc;
    t.user = user;
    events_.Set(t);
    int r = a->SubscribeEventEx(login_id_, mask, &EventExTrampoline, this);
    SubscriptionSettled(r, mask, before);
    return r;
}

// A refused or unanswered subscription forgets what it stored: its caller
// may free the user value once the call failed, and an event the adapter
// still delivers (offline, an alarm) must not reach it.
void CClient::SubscriptionSettled(int result, int mask, const EventTarget& before)
{
    // With 0x1 subscribed, a successful 0x4 makes the mask 0x5. If 0x4 is refused, the mask stays
    // 0x1 and the earlier target returns; with nothing subscribed before, the slot is emptied
    // instead.
    if (result == 0)
        subscribed_mask_ |= mask;
    else if (subscribed_mask_ == 0)
        events_.Clear();
    else
        events_.Set(before);
}

// The local side is dropped completely, whatever mask was passed and whatever the adapter
// answered, even when there is no adapter.
int CClient::UnSubscribeEvent(int mask)
{
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    int r = a ? a->UnSubscribeEvent(login_id_, mask) : code;
    subscribed_mask_ = 0;
    events_.Clear();
    return r;
}

void CClient::DropEvents()
{
    // Adapters keep per-login event entries; left behind, they would hand
    // this device's events to the next login of this slot.
    const int mask = subscribed_mask_.exchange(0);
    int code;
    Protocol::CProtocolBase* a = Adapter(&code);
    if (a && mask != 0)
        a->UnSubscribeEvent(login_id_, mask);
    events_.Clear();
}

// An event of another login id comes from a registration of an earlier
// login of this slot that its adapter kept: it is not this device's.
int CClient::EventTrampoline(int id, int event, int d1, int d2, int d3, void* user)
{
    auto* self = static_cast<CClient*>(user);
    if (!self || id != self->login_id_)
        return -1;
    // Stays 0 when the slot holds no plain callback, for instance when only SubscribeEventEx was
    // used.
    int result = 0;
    self->events_.Invoke([&](const EventTarget& t) {
        if (t.proc)
            result = t.proc(self->handle_, event, d1, d2, d3, t.user);
    });
    return result;
}

// Same checks as EventTrampoline, but it serves proc_ex and passes two more data values. The
// caller sees the LoginHandle, never the adapter's id.
int CClient::EventExTrampoline(int id, int event, int d1, int d2, int d3, int d4, int d5, void* user)
{
    auto* self = static_cast<CClient*>(user);
    if (!self || id != self->login_id_)
        return -1;
    int result = 0;
    self->events_.Invoke([&](const EventTarget& t) {
        if (t.proc_ex)
            result = t.proc_ex(self->handle_, event, d1, d2, d3, d4, d5, t.user);
    });
    return result;
}

}  // namespace DRSA_ApplicationLayer
