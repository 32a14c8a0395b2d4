/*
 * Answers the device access calls without a device, recording each by name with its arguments as
 * integers. Call is the centre: it logs the call, runs the test's hook for that name, then picks
 * the result the test queued or fixed, or 0. Connect builds on it to hand out handles. mutex_
 * guards the log, the results and the open logins and streams, while events_mutex_ guards the
 * subscriptions, through which RaiseEvent calls back into the code under test.
 */
#include "fake_device_access.h"

#include <cstring>

namespace client_test {

namespace {
// Pointers are recorded as integers so that a test can compare them with its own addresses; null
// becomes 0.
int64_t P(const void* p) { return int64_t(reinterpret_cast<intptr_t>(p)); }
// A function pointer cannot be cast to intptr_t by way of static conversions, so it goes through
// void* first.
template <class F>
int64_t F2I(F f) { return int64_t(reinterpret_cast<intptr_t>(reinterpret_cast<void*>(f))); }
}  // namespace

// Queued results are used up one per call, in order, before the fixed result counts again. With
// SetResult(name, 5) and then QueueResult(name, 7), three calls give 7, 5, 5.
void FakeDeviceAccess::QueueResult(const std::string& name, int result)
{
    std::lock_guard lock(mutex_);
    queued_[name].push_back(result);
}

// Stays in force for every later call of that name until set again, except while queued results
// remain.
void FakeDeviceAccess::SetResult(const std::string& name, int result)
{
    std::lock_guard lock(mutex_);
    fixed_[name] = result;
}

// One hook per name: a new one replaces the old, and an empty function turns it off. It runs on
// the thread that makes the call, so a hook that blocks holds that caller.
void FakeDeviceAccess::SetHook(const std::string& name, std::function<void(const DeviceCall&)> hook)
{
    std::lock_guard lock(mutex_);
    hooks_[name] = std::move(hook);
}

// The ports a successful UserLogin writes back into the caller's info.
void FakeDeviceAccess::SetLoginPorts(uint16_t http_port, uint16_t media_port)
{
    std::lock_guard lock(mutex_);
    http_port_ = http_port;
    media_port_ = media_port;
}

void FakeDeviceAccess::SetDeviceInfo(const DeviceInfo& info)
{
    std::lock_guard lock(mutex_);
    device_info_ = info;
}

// Returns a copy, so the test can walk it while other threads go on making calls.
std::vector<DeviceCall> FakeDeviceAccess::Calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<DeviceCall> FakeDeviceAccess::Calls(const std::string& name) const
{
    std::vector<DeviceCall> out;
    // Calls() locks and copies; the filtering then works on that snapshot without the lock.
    for (const DeviceCall& c : Calls())
        if (c.name == name)
            out.push_back(c);
    return out;
}

std::vector<std::string> FakeDeviceAccess::Names() const
{
    std::vector<std::string> out;
    for (const DeviceCall& c : Calls())
        out.push_back(c.name);
    return out;
}

int FakeDeviceAccess::Count(const std::string& name) const { return int(Calls(name).size()); }

void FakeDeviceAccess::ClearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// The info as the caller passed it, before the ports are filled in; a refused login is kept here
// too.
DeviceLoginInfo FakeDeviceAccess::LastLogin() const
{
    std::lock_guard lock(mutex_);
    return last_login_;
}

std::set<int> FakeDeviceAccess::OpenLogins() const
{
    std::lock_guard lock(mutex_);
    return logins_;
}

std::set<int> FakeDeviceAccess::OpenStreams() const
{
    std::lock_guard lock(mutex_);
    return streams_;
}

// 0 both for a login without a subscription and for one subscribed with mask 0.
int FakeDeviceAccess::SubscribedMask(int login) const
{
    std::shared_lock lock(events_mutex_);
    const auto it = subscriptions_.find(login);
    return it == subscriptions_.end() ? 0 : it->second.mask;
}

// Calls the login's callback on the test's own thread and returns after it has finished. The event
// is passed on whatever mask was subscribed; false means only that the login has no subscription.
// A plain callback gets d1 to d3, an extended one all five values.
bool FakeDeviceAccess::RaiseEvent(int login, int event, int d1, int d2, int d3, int d4, int d5)
{
    // Held in shared mode through the callback, so an unsubscribe or logout on another thread
    // returns only once the callback is done. A callback that itself subscribes, unsubscribes or
    // logs out would wait for its own lock.
    std::shared_lock lock(events_mutex_);
    const auto it = subscriptions_.find(login);
    if (it == subscriptions_.end())
        return false;
    const Subscription s = it->second;
    if (s.proc_ex)
        s.proc_ex(login, event, d1, d2, d3, d4, d5, s.user);
    else if (s.proc)
        s.proc(login, event, d1, d2, d3, s.user);
    return true;
}

// Every recorded call passes through here. The result is only a number: outputs and bookkeeping
// are up to the calling method.
int FakeDeviceAccess::Call(const char* name, std::vector<int64_t> args)
{
    DeviceCall call{name, std::move(args)};
    std::function<void(const DeviceCall&)> hook;
    {
        // The call is logged before the hook runs, so a test can see it in Calls() while the hook
        // still holds it. The hook is copied out so that it runs with mutex_ released; otherwise a
        // blocked hook would stop the test's own queries.
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        const auto h = hooks_.find(call.name);
        if (h != hooks_.end())
            hook = h->second;
    }
    if (hook)
        hook(call);
    // The result is picked after the hook, so one set while the hook was running still applies to
    // this call.
    std::lock_guard lock(mutex_);
    auto q = queued_.find(call.name);
    if (q != queued_.end() && !q->second.empty()) {
        const int r = q->second.front();
        q->second.erase(q->second.begin());
        return r;
    }
    const auto f = fixed_.find(call.name);
    return f == fixed_.end() ? 0 : f->second;
}

// Searches, transfers, streams and voice talk share one handle counter, so no two of them get the
// same number. With next_handle_ at 7, a success gives 7, a refusal gives -1 and uses up no
// number, and the next success gives 8. Only calls with stream set show up in OpenStreams.
int FakeDeviceAccess::Connect(const char* name, int* handle, std::vector<int64_t> args, bool stream)
{
    const int r = Call(name, std::move(args));
    std::lock_guard lock(mutex_);
    const int h = r == 0 ? next_handle_++ : -1;
    if (handle)
        *handle = h;
    if (stream && h >= 0)
        streams_.insert(h);
    return r;
}

void FakeDeviceAccess::EndStream(int handle)
{
    std::lock_guard lock(mutex_);
    streams_.erase(handle);
}

// Library start.
int FakeDeviceAccess::StartUp() { return Call("StartUp", {}); }
int FakeDeviceAccess::SetAttribute(int id, int value) { return Call("SetAttribute", {id, value}); }

// Logins and events. UserLogin records {port, protocol, http port asked}.
int FakeDeviceAccess::UserLogin(int* login, DeviceLoginInfo* info)
{
    {
        // Saved before Call, so a hook on UserLogin can already read it through LastLogin.
        std::lock_guard lock(mutex_);
        last_login_ = *info;
    }
    const int r = Call("UserLogin", {info->port, info->protocol_kind, info->http_port});
    std::lock_guard lock(mutex_);
    // A refused login gives -1 and leaves the ports in info as the caller asked for them.
    if (r != 0) {
        *login = -1;
        return r;
    }
    *login = next_login_++;
    logins_.insert(*login);
    info->http_port = http_port_;
    info->media_port = media_port_;
    return 0;
}

// The login and its subscription go whatever result the test has set. Both are still there while a
// hook on UserLogout runs, so events can be raised during the logout.
int FakeDeviceAccess::UserLogout(int login)
{
    const int r = Call("UserLogout", {login});
    {
        // Waits for a RaiseEvent in progress, so the user pointer is no longer used once the
        // logout has returned.
        std::unique_lock lock(events_mutex_);
        subscriptions_.erase(login);
    }
    std::lock_guard lock(mutex_);
    logins_.erase(login);
    return r;
}

// A login has one subscription: a later success replaces it, plain or extended, while a refusal
// leaves the earlier one in place.
int FakeDeviceAccess::SubscribeEvent(int login, int mask, DeviceEventProc proc, void* user)
{
    const int r = Call("SubscribeEvent", {login, mask, P(user)});
    if (r == 0) {
        std::unique_lock lock(events_mutex_);
        subscriptions_[login] = Subscription{mask, proc, nullptr, user};
    }
    return r;
}

// Shares the map with SubscribeEvent; the null plain callback makes RaiseEvent take the extended
// form.
int FakeDeviceAccess::SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void* user)
{
    const int r = Call("SubscribeEventEx", {login, mask, P(user)});
    if (r == 0) {
        std::unique_lock lock(events_mutex_);
        subscriptions_[login] = Subscription{mask, nullptr, proc, user};
    }
    return r;
}

// Drops the login's whole subscription, whatever the mask and the result; the mask is only
// recorded.
int FakeDeviceAccess::UnSubscribeEvent(int login, int mask)
{
    const int r = Call("UnSubscribeEvent", {login, mask});
    std::unique_lock lock(events_mutex_);
    subscriptions_.erase(login);
    return r;
}

// On a refusal info is left untouched.
int FakeDeviceAccess::GetDeviceInfo(int login, DeviceInfo* info)
{
    const int r = Call("GetDeviceInfo", {login});
    if (r == 0) {
        std::lock_guard lock(mutex_);
        *info = device_info_;
    }
    return r;
}

int FakeDeviceAccess::PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4)
{
    return Call("PtzControl", {login, channel, code, p1, p2, p3, p4});
}

// *result is set to 0 whatever the call returns; the time range and the path are not recorded.
int FakeDeviceAccess::DataExistCheck(int login, int channel, int, int, const char*, uint32_t* result)
{
    if (result)
        *result = 0;
    return Call("DataExistCheck", {login, channel});
}

// Searches and transfers record {login} or {handle, ...}.
int FakeDeviceAccess::HistoryLogQueryConnect(int* handle, int login, const ::LogSearchRequest*)
{
    return Connect("HistoryLogQueryConnect", handle, {login}, false);
}
// The entry is blanked on each call, also on a failing one; a test steers the search through the
// queued results.
int FakeDeviceAccess::HistoryLogQueryNext(int handle, LogSearchEntry* entry)
{
    if (entry)
        *entry = LogSearchEntry{};
    return Call("HistoryLogQueryNext", {handle});
}
int FakeDeviceAccess::HistoryLogQueryDisconnect(int handle) { return Call("HistoryLogQueryDisconnect", {handle}); }
// The callback is neither kept nor called, and only its user pointer is recorded.
int FakeDeviceAccess::FileDownloaderConnect(int* handle, int login, const char*, int*, FileDownloaderProc, void* user)
{
    return Connect("FileDownloaderConnect", handle, {login, P(user)}, false);
}
int FakeDeviceAccess::FileDownloaderControl(int login, int handle, int command)
{
    return Call("FileDownloaderControl", {login, handle, command});
}
int FakeDeviceAccess::FileDownloaderDisconnect(int login, int handle)
{
    return Call("FileDownloaderDisconnect", {login, handle});
}

// Live streams: RealStreamConnect records {login, channel, media port, stream type}.
int FakeDeviceAccess::RealStreamConnect(int* handle, int login, const StreamConnectRequest* request)
{
    // The request is read without a null check, so callers must pass one.
    return Connect("RealStreamConnect", handle, {login, request->channel, request->media_port, request->stream_type},
                   true);
}
int FakeDeviceAccess::RealStreamDisconnect(int handle)
{
    const int r = Call("RealStreamDisconnect", {handle});
    // The handle leaves OpenStreams even when the disconnect is set to fail, and only after the
    // hook, which still sees it open.
    EndStream(handle);
    return r;
}
int FakeDeviceAccess::SetRealStreamQuality(int handle, const StreamConnectRequest* request)
{
    return Call("SetRealStreamQuality", {handle, request->channel, request->stream_type});
}
int FakeDeviceAccess::StreamMediaControl(int handle, int command) { return Call("StreamMediaControl", {handle, command}); }
int FakeDeviceAccess::ForceIFrame(int handle, int channel) { return Call("ForceIFrame", {handle, channel}); }

// Playback streams: HistoryStreamCreate records {login, channel, record type}.
int FakeDeviceAccess::HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request)
{
    return Connect("HistoryStreamCreate", handle, {login, request->channel, request->value}, true);
}
int FakeDeviceAccess::HistoryStreamDestroy(int handle)
{
    const int r = Call("HistoryStreamDestroy", {handle});
    // As with live streams, the handle is dropped after the call whatever its result.
    EndStream(handle);
    return r;
}
int FakeDeviceAccess::HistoryStreamControl(int handle, int command)
{
    return Call("HistoryStreamControl", {handle, command});
}
int FakeDeviceAccess::HistoryStreamFast(int handle) { return Call("HistoryStreamFast", {handle}); }
int FakeDeviceAccess::HistoryStreamSlow(int handle) { return Call("HistoryStreamSlow", {handle}); }
// A null time is recorded as six zeros, so the argument list has eight entries either way.
int FakeDeviceAccess::HistoryStreamPosition(int handle, int mode, const HistoryTime* time)
{
    return Call("HistoryStreamPosition", {handle, mode, time ? time->year : 0, time ? time->month : 0,
                                          time ? time->day : 0, time ? time->hour : 0, time ? time->minute : 0,
                                          time ? time->second : 0});
}

// Players: callbacks, users and windows are recorded as their addresses.
int FakeDeviceAccess::StreamMediaCB(int handle, StreamMediaProc proc, void* user)
{
    // The callback is only recorded, not kept: the fake delivers no media, so a test that wants
    // some calls the callback itself.
    return Call("StreamMediaCB", {handle, F2I(proc), P(user)});
}
int FakeDeviceAccess::StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                                   StreamDrawProc draw, void* draw_user, int width, int height)
{
    return Call("StreamOpenEx", {handle, player_type, display_mode, colour_key, draw_kind, F2I(draw), P(draw_user),
                                 width, height});
}
int FakeDeviceAccess::StreamPlay(int handle, VideoSink* window) { return Call("StreamPlay", {handle, P(window)}); }
int FakeDeviceAccess::StreamPause(int handle, int pause) { return Call("StreamPause", {handle, pause}); }
int FakeDeviceAccess::StreamStop(int handle) { return Call("StreamStop", {handle}); }
int FakeDeviceAccess::StreamRefreshPlay(int handle) { return Call("StreamRefreshPlay", {handle}); }
int FakeDeviceAccess::StreamUnloadDecoder(int handle) { return Call("StreamUnloadDecoder", {handle}); }
int FakeDeviceAccess::StreamLoadDecoder(int handle) { return Call("StreamLoadDecoder", {handle}); }
int FakeDeviceAccess::StreamPlaySound(int handle) { return Call("StreamPlaySound", {handle}); }
int FakeDeviceAccess::StreamStopSound(int handle) { return Call("StreamStopSound", {handle}); }
int FakeDeviceAccess::StreamSetVolume(int handle, int volume) { return Call("StreamSetVolume", {handle, volume}); }
int FakeDeviceAccess::StreamResetDraw(int handle, int draw_kind, StreamDrawProc draw, void* user)
{
    return Call("StreamResetDraw", {handle, draw_kind, F2I(draw), P(user)});
}
int FakeDeviceAccess::StreamSnapShot(int handle, const char*) { return Call("StreamSnapShot", {handle}); }
int FakeDeviceAccess::StreamGetAbsoluteTime(int handle, int* seconds)
{
    // Written before Call, so a failing result still comes with a time, and a hook that changes
    // the time affects the next call only.
    if (seconds)
        *seconds = absolute_time_.load();
    return Call("StreamGetAbsoluteTime", {handle});
}
// The size reported for every handle; there is no size per stream.
void FakeDeviceAccess::SetPictureSize(int width, int height)
{
    std::lock_guard lock(mutex_);
    picture_width_ = width;
    picture_height_ = height;
}

int FakeDeviceAccess::StreamGetPictureSize(int handle, int* width, int* height)
{
    {
        // The block releases mutex_ before Call, which locks it again itself.
        std::lock_guard lock(mutex_);
        if (width)
            *width = picture_width_;
        if (height)
            *height = picture_height_;
    }
    return Call("StreamGetPictureSize", {handle});
}
int FakeDeviceAccess::StreamSetAIOverlayEnable(int handle, int value)
{
    return Call("StreamSetAIOverlayEnable", {handle, value});
}
// A null rect is recorded as four zeros, which a test cannot tell from a rect of zeros.
int FakeDeviceAccess::SoftSetDisplayRegion(int handle, unsigned region, const int* rect, void* window, int enable)
{
    return Call("SoftSetDisplayRegion", {handle, region, rect ? rect[0] : 0, rect ? rect[1] : 0, rect ? rect[2] : 0,
                                         rect ? rect[3] : 0, P(window), enable});
}

// Recording searches: the connect records {login, channel, record type}.
int FakeDeviceAccess::HistoryStreamQueryConnect(int* handle, int login, const RecordSearchRequest* request)
{
    // Gets a handle from the shared counter but does not count as an open stream.
    return Connect("HistoryStreamQueryConnect", handle, {login, request->channel, request->record_type}, false);
}
int FakeDeviceAccess::HistoryStreamQueryNext(int handle, RecordSearchEntry* entry)
{
    // Blanked before the result is chosen, as in HistoryLogQueryNext.
    if (entry)
        *entry = RecordSearchEntry{};
    return Call("HistoryStreamQueryNext", {handle});
}
int FakeDeviceAccess::HistoryStreamQueryDisconnect(int handle) { return Call("HistoryStreamQueryDisconnect", {handle}); }

// Uploads and downloads: the connects record {login, kind}.
int FakeDeviceAccess::FileUploadConnect(int* handle, int login, const FileUploadRequest* request)
{
    // Only the kind is taken from the request; its other contents are not recorded.
    return Connect("FileUploadConnect", handle, {login, request->kind}, false);
}
int FakeDeviceAccess::FileUploadControl(int handle, int command) { return Call("FileUploadControl", {handle, command}); }
int FakeDeviceAccess::FileUploadDisconnect(int handle) { return Call("FileUploadDisconnect", {handle}); }
int FakeDeviceAccess::FileUploadCB(int handle, FileUploadProc proc, void* user)
{
    return Call("FileUploadCB", {handle, F2I(proc), P(user)});
}
int FakeDeviceAccess::FileDownloadConnect(int* handle, int login, const FileUploadRequest* request)
{
    return Connect("FileDownloadConnect", handle, {login, request->kind}, false);
}
int FakeDeviceAccess::FileDownloadCB(int handle, FileDownloadProc proc, void* user)
{
    return Call("FileDownloadCB", {handle, F2I(proc), P(user)});
}
int FakeDeviceAccess::FileDownloadControl(int handle, int command)
{
    return Call("FileDownloadControl", {handle, command});
}
int FakeDeviceAccess::FileDownloadDisconnect(int handle) { return Call("FileDownloadDisconnect", {handle}); }

// LAN probe.
int FakeDeviceAccess::DeviceProbeStartV2(const void*, DeviceProbeProc proc)
{
    // The probe has no handle, and its first argument is not recorded. No device is reported from
    // here.
    return Call("DeviceProbeStartV2", {F2I(proc)});
}
int FakeDeviceAccess::DeviceProbeStopV2() { return Call("DeviceProbeStopV2", {}); }

// Voice talk: the connect records {login, audio type, channel}.
int FakeDeviceAccess::VoiceStreamConnect(int* handle, int login, const VoiceTalkRequest* request)
{
    // Voice talk is not listed in OpenStreams, so a test checks that it ended by looking for the
    // VoiceStreamDisconnect call.
    return Connect("VoiceStreamConnect", handle, {login, request->audio_type, request->channel}, false);
}
int FakeDeviceAccess::VoiceStreamDisconnect(int handle) { return Call("VoiceStreamDisconnect", {handle}); }

}  // namespace client_test
