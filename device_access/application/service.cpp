/*
 * Ties the login pool, the media records, the protocol table and the media layer into the
 * library's operations. Start-up, clean-up and the replacement of parts run one at a time under
 * the lifecycle lock, while logins and operations only check the started state. An operation turns
 * its LoginHandle into a SessionRef, calls the session and returns its result; the reference makes
 * a logout wait until the call is over. UserLogout and CleanUp share LogoutSlot, which takes a
 * session apart in a fixed order.
 */
#include "application/service.h"

#include "media/runtime_loader.h"

namespace DRSA_ApplicationLayer {

CDeviceAccessService::CDeviceAccessService()
    : clients_(&protocols_), media_layer_(&no_media_), libraries_(&DRSA_Media::ProcessRuntimeLibraries())
{
    // The libraries of the default adapters take the attributes.
    for (int kind = 0; kind < CProtocolTable::kCount; ++kind)
        attribute_setters_[kind] = Protocol::LibraryAttributeSetter(kind);
}

CDeviceAccessService::~CDeviceAccessService()
{
    if (Started())
        CleanUp();
}

// Created on first use and not deleted, so neither the destructor nor its CleanUp runs for this
// instance at process exit.
CDeviceAccessService& DeviceAccessService()
{
    static CDeviceAccessService* service = new CDeviceAccessService();
    return *service;
}

int CDeviceAccessService::SetProtocolAdapter(int kind, std::unique_ptr<Protocol::CProtocolBase> adapter)
{
    // Held across the check and the change, so that StartUp cannot begin between them.
    std::lock_guard<std::mutex> lk(lifecycle_);
    if (Started())
        return DRSA_ERR_ALREADY_STARTED;
    return protocols_.Set(kind, std::move(adapter));
}

int CDeviceAccessService::SetMediaLayer(IMediaLayer* media)
{
    std::lock_guard<std::mutex> lk(lifecycle_);
    if (Started())
        return DRSA_ERR_ALREADY_STARTED;
    // Null brings back the built-in layer that keeps nothing, so media_layer_ can be used without
    // a null check.
    media_layer_ = media ? media : &no_media_;
    return DRSA_OK;
}

int CDeviceAccessService::SetRuntimeLibraries(DRSA_Media::RuntimeLibraries* libraries)
{
    std::lock_guard<std::mutex> lk(lifecycle_);
    if (Started())
        return DRSA_ERR_ALREADY_STARTED;
    libraries_ = libraries;
    return DRSA_OK;
}

// Also works after a CleanUp: both pools are set up again before the state changes.
int CDeviceAccessService::StartUp()
{
    std::lock_guard<std::mutex> lk(lifecycle_);
    if (Started())
        return DRSA_ERR_ALREADY_STARTED;
    // A protocol whose Start fails is only marked; its logins then fail.
    protocols_.StartAll();
    clients_.Init();
    media_.Init();
    // Set only once the pools accept allocations, because other threads test Started without
    // taking the lifecycle lock.
    state_ = kStarted;
    if (libraries_)
        libraries_->LoadEnabled();
    return DRSA_OK;
}

int CDeviceAccessService::CleanUp()
{
    std::lock_guard<std::mutex> lk(lifecycle_);
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    // Changed first, so that new calls are refused while the logins are being taken down.
    state_ = kCleanedUp;
    // Every login is logged out with all it opened: streams, players and
    // stream-table entries are closed, not left behind for the next start.
    clients_.StopAllocating();
    // A login that passed its Started check earlier may still be talking to its device. Once this
    // returns, its slot is either free or used, and the loop below catches the used ones.
    clients_.WaitSettled();
    for (int i = 0; i < CClientManager::kSize; ++i)
        if (clients_.BeginLogout(i) == 0)
            LogoutSlot(i);
    media_layer_->CleanUp();
    media_.Uninit();
    clients_.Uninit();
    // The adapters stop last, because the logouts above still call them to unsubscribe and log
    // out.
    protocols_.StopAll();
    return DRSA_OK;
}

// Offers the attribute to each protocol kind; a kind with no counterpart (0) or no setter is
// skipped. The result is DRSA_OK even if none took it, and the library need not be started.
int CDeviceAccessService::SetAttribute(int id, int value)
{
    for (int kind = 0; kind < CProtocolTable::kCount; ++kind) {
        const int attribute = Protocol::LibraryAttribute(id, kind);
        Protocol::AttributeSetter set = attribute_setters_[kind];
        if (attribute != 0 && set)
            set(attribute, value);
    }
    return DRSA_OK;
}

// A null setter makes SetAttribute skip that kind; a kind out of range is ignored.
void CDeviceAccessService::SetAttributeSetter(int kind, Protocol::AttributeSetter setter)
{
    if (kind >= 0 && kind < CProtocolTable::kCount)
        attribute_setters_[kind] = setter;
}

// Logins.

int CDeviceAccessService::UserLogin(int* login, DeviceLoginInfo* info)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!login || !info)
        return DRSA_ERR_BAD_ARGUMENT;
    *login = -1;
    const int kind = info->protocol_kind;
    // Refused before a slot is taken. Other kinds outside 0..2 do take one, fail in Login with
    // DRSA_ERR_PROTOCOL_NOT_STARTED and give it back.
    if (kind == DRSA_PROTOCOL_NONE)
        return DRSA_ERR_NO_PROTOCOL;
    int index;
    // The slot is now logging in, which hides it from Acquire, so the session can be filled
    // without an operation reaching it.
    if (clients_.Alloc(&index) != 0)
        return DRSA_ERR_NO_FREE_RESOURCE;
    CClient& client = clients_.At(index);
    client.SetProtocolKind(kind);
    client.StoreLoginInfo(*info);
    // Logins of different devices run at once: a device that does not
    // answer holds up only its own.
    const int r = client.Login(index);
    if (r != 0) {
        // Wipe before freeing: once the slot is free another login may take it, and a late Forget
        // would erase that login's record.
        client.Forget();
        clients_.Free(index);
        return r;
    }
    // Read before Publish, because a published session can be logged out, and its record wiped, by
    // another thread at once.
    info->http_port = client.LoginInfo().http_port;
    info->media_port = client.LoginInfo().media_port;
    clients_.Publish(index);
    *login = index;
    return DRSA_OK;
}

int CDeviceAccessService::UserLogout(int login)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (login == -1)
        return DRSA_ERR_BAD_LOGIN;
    // Of several threads logging out the same handle one gets past this; the others receive
    // DRSA_ERR_UNKNOWN_SESSION without waiting for it.
    if (clients_.BeginLogout(login) != 0)
        return DRSA_ERR_UNKNOWN_SESSION;
    LogoutSlot(login);
    return DRSA_OK;
}

// The caller must have won BeginLogout for the slot, which makes this thread the only one to take
// the session apart.
void CDeviceAccessService::LogoutSlot(int login)
{
    // Marks this thread, so that a close made from a callback during this logout does not wait for
    // the logout itself.
    LogoutScope scope(login);
    CClient& client = clients_.At(login);
    // Operations already running on the session finish first; new ones find
    // it gone.
    client.Ops().CloseAndWait();
    // Comes after the gate has drained, so no running SubscribeEvent can add a callback
    // afterwards, and before Logout, which may clear the login id that unsubscribing needs.
    client.DropEvents();
    // Everything the session opened is closed, so a new login of this slot
    // and new streams reusing the handles start clean.
    int handles[DRSA_MAX_MEDIA_HANDLES];
    const int count = client.MediaHandles(handles);
    for (int i = 0; i < count; ++i) {
        const int handle = handles[i];
        MediaRecord record;
        // The handle list can be out of date. Read fails if the stream has closed, the login
        // differs if the handle was reused by another session, and TakeOut fails if another thread
        // is already closing it.
        if (media_.Read(handle, &record) == 0 && record.login == login && media_.TakeOut(handle, record) == 0)
            CloseMedia(client, handle, record);
        else
            client.RemoveMediaHandle(handle);  // not this session's any more
    }
    // The protocol's answer does not keep the slot: a device that cannot be
    // reached for the logout is gone all the same.
    client.Logout();
    client.Forget();
    // Last step: from here on the slot can be given to a new login, and threads in
    // WaitWhileLoggingOut are woken.
    clients_.Free(login);
}

// Events and session operations.

SessionRef CDeviceAccessService::Session(int login, int* code)
{
    if (!Started()) {
        *code = DRSA_ERR_NOT_STARTED;
        return {};
    }
    SessionRef s = clients_.Acquire(login);
    *code = s ? DRSA_OK : DRSA_ERR_BAD_LOGIN;
    return s;
}

int CDeviceAccessService::SubscribeEvent(int login, int mask, DeviceEventProc proc, void* user)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->SubscribeEvent(mask, proc, user) : code;
}

int CDeviceAccessService::SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void* user)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->SubscribeEventEx(mask, proc, user) : code;
}

int CDeviceAccessService::UnSubscribeEvent(int login, int mask)
{
    int code;
    SessionRef s = Session(login, &code);
    if (!s) {
        // Losing the race to a logout: that logout drops the callbacks; once
        // it has, none follows this call either.
        if (code == DRSA_ERR_BAD_LOGIN)
            clients_.WaitWhileLoggingOut(login);
        return code;
    }
    return s->UnSubscribeEvent(mask);
}

int CDeviceAccessService::GetDeviceInfo(int login, DeviceInfo* info)
{
    int code;
    SessionRef s = Session(login, &code);
    if (!s)
        return code;
    // The session is checked first, so a bad login is reported even when info is null.
    return info ? s->GetDeviceInfo(info) : DRSA_ERR_BAD_ARGUMENT;
}

int CDeviceAccessService::PtzControl(int login, int channel, int code_, int p1, int p2, int p3, int p4)
{
    int code;
    SessionRef s = Session(login, &code);
    if (!s)
        return code == DRSA_ERR_BAD_LOGIN && login != -1 ? DRSA_SEARCH_UNKNOWN_HANDLE : code;
    return s->PtzControl(channel, code_, p1, p2, p3, p4);
}

int CDeviceAccessService::DataExistCheck(int login, int channel, const char* request, uint32_t* result)
{
    // The record-day check has codes of its own.
    if (!Started())
        return DRSA_SEARCH_NOT_STARTED;
    // Arguments are checked before the session here, the reverse of GetDeviceInfo. Channel 64
    // passes and 65 is refused.
    if (channel > 64 || !request || !result)
        return DRSA_SEARCH_BAD_ARGUMENT;
    SessionRef s = clients_.Acquire(login);
    if (!s)
        return DRSA_SEARCH_UNKNOWN_HANDLE;
    return s->DataExistCheck(channel, request, result);
}

int CDeviceAccessService::GetSessionInfo(int login, void* info)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->GetSessionInfo(info) : code;
}

int CDeviceAccessService::GetProtCapFromHttp(int login, void* capabilities)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->GetProtCapFromHttp(capabilities) : code;
}

int CDeviceAccessService::TransferCGICommand(int login, const char* request, int length, char** reply,
                                             int* reply_length)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->TransferCGICommand(request, length, reply, reply_length) : code;
}

// Needs a live session, so release a reply before logging out; afterwards the call returns an
// error without reaching the adapter.
int CDeviceAccessService::ReleaseTransferCGIBuffer(int login, char* buffer)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->ReleaseTransferCGIBuffer(buffer) : code;
}

int CDeviceAccessService::TransferCGICommandV2(int login, const char* request, int length, char** reply,
                                               int* reply_length)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->TransferCGICommandV2(request, length, reply, reply_length) : code;
}

int CDeviceAccessService::ReleaseTransferCGIBufferV2(int login, char* buffer)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->ReleaseTransferCGIBufferV2(buffer) : code;
}

// The handle is the adapter's own, not a MediaHandle. The control and disconnect calls pass it on
// unchanged and use login only to find and hold the session.
int CDeviceAccessService::FileDownloaderConnect(int* handle, int login, const char* remote_path, int* value,
                                                FileDownloaderProc proc, void* user)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->FileDownloaderConnect(handle, remote_path, value, proc, user) : code;
}

int CDeviceAccessService::FileDownloaderControl(int login, int handle, int command)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->FileDownloaderControl(handle, command) : code;
}

int CDeviceAccessService::FileDownloaderDisconnect(int login, int handle)
{
    int code;
    SessionRef s = Session(login, &code);
    return s ? s->FileDownloaderDisconnect(handle) : code;
}

// A session has one device-log search; its handle is the LoginHandle.
int CDeviceAccessService::HistoryLogQueryConnect(int* handle, int login, const LogSearchRequest* request)
{
    int code;
    SessionRef s = Session(login, &code);
    if (!s)
        return code;
    if (!handle)
        return DRSA_ERR_BAD_ARGUMENT;
    // The adapter's search id stays inside the session. After a successful connect on login 4 the
    // caller holds handle 4, and HistoryLogQueryNext(4) finds session 4 and uses the id stored
    // there.
    int r = s->HistoryLogQueryConnect(request);
    *handle = r == 0 ? login : -1;
    return r;
}

int CDeviceAccessService::HistoryLogQueryNext(int handle, LogSearchEntry* entry)
{
    int code;
    SessionRef s = Session(handle, &code);
    return s ? s->HistoryLogQueryNext(entry) : code;
}

int CDeviceAccessService::HistoryLogQueryDisconnect(int handle)
{
    int code;
    SessionRef s = Session(handle, &code);
    return s ? s->HistoryLogQueryDisconnect() : code;
}

}  // namespace DRSA_ApplicationLayer
