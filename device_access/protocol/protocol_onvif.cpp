/*
 * Answers the adapter interface for ONVIF cameras by translating each call into calls on numbered
 * slots of the NetclientApi library. Several logins can share one slot and several opened streams
 * can share one library stream, so the maps under mutex_ keep which id stands for what. Status
 * reports enter through StatusThunk, finish the logins and connects waiting in OnStatus, and go on
 * to event callbacks; frames enter through FrameThunk and fan out in OnFrame. Callbacks run
 * without mutex_, counted per target, so that a close can wait for them. Closes made inside a
 * frame callback hand the library's stop or logout to a worker thread, which the destructor drains
 * before it ends.
 */
#include "protocol/protocol_onvif.h"

#include "protocol/onvif_settings.h"
#include "protocol/protocol_k2v.h"
#include "protocol/result_codes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

namespace Protocol {

namespace {

// Bounds the slots accepted in UserLogin and is also the step between login ids that share a slot.
constexpr int kSlots = NETCLIENT_SLOTS;
constexpr int kLoginStateTimedOut = 17;
constexpr int kLoginStatePasswordRefused = 13;
constexpr int kLoginStateFailed = 1;
// The camera refused the token for its time, not the password.
constexpr int kLoginStateClockRefused = NETCLIENT_CLOCK_REFUSED;
// Not library codes: an HTTP server that answers, but not as an ONVIF
// device, gives DRSA_ERR_NO_PROTOCOL; an address that refused the
// connection or never took it DRSA_ERR_UNREACHABLE.
constexpr int kLoginStateNotOnvif = -1000;
// UserLogin turns this state and the one above into DRSA codes itself, before TranslateOnvif could
// see them.
constexpr int kLoginStateUnreachable = -1001;
// The device answered 503 (its web service or its RTSP server): busy.
constexpr int kLoginStateBusy = NETCLIENT_DEVICE_BUSY;

// The login state of a failed login's reason (the status's data).
int FailedLoginState(int reason)
{
    // A reason without a case of its own ends as the general failure, so a login never reports
    // success through this mapping.
    switch (reason) {
    case NETCLIENT_LOGIN_NO_ANSWER: return kLoginStateTimedOut;
    case NETCLIENT_LOGIN_REFUSED: return kLoginStatePasswordRefused;
    case NETCLIENT_LOGIN_NOT_ONVIF: return kLoginStateNotOnvif;
    case NETCLIENT_LOGIN_CLOCK_REFUSED: return kLoginStateClockRefused;
    case NETCLIENT_LOGIN_UNREACHABLE: return kLoginStateUnreachable;
    case NETCLIENT_LOGIN_BUSY: return kLoginStateBusy;
    default: return kLoginStateFailed;
    }
}

constexpr int kDeviceStateConnected = 4;

// The status trace: off unless set, or TALVORO_DEBUG_OUTPUT=1 as for the
// media libraries. It carries numbers only, never credentials.
std::atomic<bool> g_trace{[] {
    // Evaluated once, when the program's statics are initialised; a later change of the
    // environment has no effect, and SetOnvifStatusTrace is the way to switch it while running.
    const char* env = std::getenv("TALVORO_DEBUG_OUTPUT");
    return env && std::strcmp(env, "1") == 0;
}()};

// Adapters alive: a status report finds its adapter only while it lives.
// Reports of different cameras come on their own threads at once and share
// the lock; an adapter's end waits for the reports under way.
std::shared_mutex g_live_mutex;
// Callers hold g_live_mutex: shared to look up, exclusive to insert or erase. The entries are
// plain addresses, so StatusThunk can test its user value before it treats it as an adapter.
std::set<const void*>& Live()
{
    static std::set<const void*> live;
    return live;
}

// The frame or event target the calling thread is inside (innermost), and
// whether it runs a frame callback: a close from there must neither wait
// for itself nor stop the library's stream it runs on.
thread_local const void* t_inside = nullptr;
// A depth rather than a flag, so that a frame callback nested in another on the same thread does
// not clear the mark when it returns.
thread_local int t_frame_depth = 0;

// strnlen stops at the field's size, so a login field filled to its last byte without a terminator
// is not read past its end.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// A caller's callback with its user value, and the calls of it running.
struct CProtocolOnvif::Target {
    // One of the two callbacks is set: SubscribeEvent fills event, StreamMediaCB fills frame.
    // OnStatus and OnFrame hold shared references, so a target outlives its removal from the maps
    // until its last call has ended.
    DeviceEventProc event = nullptr;
    StreamMediaProc frame = nullptr;
    void* user = nullptr;
    int id = -1;  // the login id (events) or stream id (frames) it is called with
    // Changed under mutex_: raised before the callback is entered and lowered after it returned.
    // Retire waits on this number.
    int running = 0;
    // Once set it stays set; OnStatus and OnFrame skip such a target when they collect the ones to
    // call.
    bool retired = false;
};

// One stream of the library, shared by the streams opened on it.
struct CProtocolOnvif::LibraryStream {
    CProtocolOnvif* adapter = nullptr;
    int slot = -1;
    int index = 0;
    // Equals the entries of streams_ that refer to this object: RealStreamConnect adds one,
    // TakeStream subtracts one, and reaching 0 starts the stop.
    int users = 0;
    bool stopping = false;  // its last stream closed: the stop is under way
};

// A login waiting for its slot's "ready" or "failed".
struct CProtocolOnvif::LoginWait {
    int slot = -1;
    int state = kLoginStateFailed;  // 1 pending or failed, 0 ready
    bool done = false;
};

// Integer division cuts toward zero: 330 minutes becomes 300, -210 becomes -180, and 45 becomes 0.
int OnvifWholeHourZone(int minutes_east) { return minutes_east / 60 * 60; }

// Answers 0 for a code without a movement; PtzControl then accepts the code only if it is one of
// the presets.
int OnvifPtzCommand(int code)
{
    switch (code) {
    case 0:
    case 10:
        return NETCLIENT_PTZ_STOP;
    case 11:
        return NETCLIENT_PTZ_ZOOM_IN;
    case 12:
        return NETCLIENT_PTZ_ZOOM_OUT;
    case 21:
        return NETCLIENT_PTZ_UP;
    case 22:
        return NETCLIENT_PTZ_DOWN;
    case 23:
        return NETCLIENT_PTZ_LEFT;
    case 24:
        return NETCLIENT_PTZ_RIGHT;
    default:
        return 0;
    }
}

void SetOnvifStatusTrace(bool on) { g_trace = on; }

// A null api is replaced by the plain NetclientApi. The adapter joins the live list in the body,
// when all its members are built, so no report can reach a half-built object.
CProtocolOnvif::CProtocolOnvif(std::shared_ptr<NetclientApi> api, OnvifAdapterTiming timing)
    : api_(api ? std::move(api) : std::make_shared<NetclientApi>()), timing_(std::move(timing))
{
    std::unique_lock<std::shared_mutex> lock(g_live_mutex);
    Live().insert(this);
}

// Taking the live lock exclusively waits for status reports under way, and those hold it while
// they run event callbacks. The adapter must therefore not be destroyed from inside an event
// callback.
CProtocolOnvif::~CProtocolOnvif()
{
    {
        // No status report reaches this adapter once it is off the list.
        std::unique_lock<std::shared_mutex> lock(g_live_mutex);
        Live().erase(this);
    }
    // Whatever callers left open goes: library streams first (their frame
    // threads name this adapter), then the logins.
    std::vector<int> ids;
    {
        // The ids are copied first because UserLogout takes mutex_ itself and erases from logins_.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, login] : logins_)
            ids.push_back(id);
    }
    for (int id : ids)
        UserLogout(id);
    {
        std::lock_guard<std::mutex> lock(worker_mutex_);
        // WorkerLoop leaves only when its queue is empty, so stops and logouts deferred earlier
        // still run before the join, while the members they use exist.
        worker_quit_ = true;
    }
    worker_changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

int CProtocolOnvif::Start()
{
    // An abort stays in force until it is cleared; without this, logins after a restart would keep
    // ending as timed out.
    AbortLogins(false);
    return TranslateOnvif(api_->Init());
}

// The flag changes under mutex_ so that a login about to wait cannot miss it. The wake-up ends
// waiting logins at once, and new ones are turned away before they reach the library.
void CProtocolOnvif::AbortLogins(bool abort)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        aborting_ = abort;
    }
    changed_.notify_all();
}

// Acts on every live adapter, since the attribute names none. Other attributes are accepted
// without effect, and any nonzero value means abort.
int OnvifSetAttribute(int attribute, int value)
{
    if (attribute != kOnvifAttributeAbortLogins)
        return DRSA_OK;
    std::shared_lock<std::shared_mutex> lock(g_live_mutex);
    for (const void* adapter : Live())
        static_cast<CProtocolOnvif*>(const_cast<void*>(adapter))->AbortLogins(value != 0);
    return DRSA_OK;
}

// Leaves the adapter's own maps as they are; logins and streams leave them through UserLogout, the
// disconnects or the destructor.
int CProtocolOnvif::Stop() { return TranslateOnvif(api_->Uninit()); }

std::time_t CProtocolOnvif::Now() const { return timing_.now ? timing_.now() : std::time(nullptr); }

// tm_gmtoff counts seconds east of UTC and includes daylight saving time in force now: 7200 gives
// 120. UserLogin cuts the result to whole hours.
int CProtocolOnvif::ZoneMinutes() const
{
    if (timing_.zone_minutes_east)
        return timing_.zone_minutes_east();
    const std::time_t now = Now();
    std::tm local{};
    localtime_r(&now, &local);
    return int(local.tm_gmtoff / 60);
}

// The caller holds mutex_. The slot is looked up rather than taken from the id, because the second
// login on a slot has an id different from it.
int CProtocolOnvif::FindLoginSlot(int id) const
{
    auto it = logins_.find(id);
    return it == logins_.end() ? -1 : it->second.slot;
}

// Runs in stages: the library assigns a slot, OnStatus or the device state says whether it is
// ready, CheckPassword then tests the credentials, and only then does the login get an id. A
// failure after the slot was assigned gives it back with Logout, and *id stays -1.
int CProtocolOnvif::UserLogin(int* id, DeviceLoginInfo* info)
{
    if (!id || !info)
        return TranslateOnvif(NETCLIENT_BAD_ARGUMENT);
    *id = -1;
    const int port = info->http_port ? info->http_port : 80;
    const int tz = OnvifWholeHourZone(ZoneMinutes());
    const std::string address = Field(info->address, sizeof info->address);
    const std::string user = Field(info->user, sizeof info->user);
    const std::string password = Field(info->password, sizeof info->password);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (aborting_)
            return TranslateOnvif(kLoginStateTimedOut);
    }
    // The wait is registered before the library can report, by slot; a
    // "ready" that came before is seen in the device state.
    int slot = -1;
    const int r = api_->Login(&slot, address.c_str(), port, user.c_str(), password.c_str(), NETCLIENT_KIND_ONVIF,
                              &StatusThunk, this, tz);
    // A slot outside the range counts as a failure even when the library reported success; the
    // numbering of login ids below depends on slots smaller than kSlots.
    if (r != NETCLIENT_OK || slot < 0 || slot >= kSlots)
        return TranslateOnvif(r != NETCLIENT_OK ? r : NETCLIENT_FAILED);
    auto wait = std::make_shared<LoginWait>();
    wait->slot = slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.push_back(wait);
    }
    int device_state = 0;
    if (api_->GetDevstat(slot, &device_state) == NETCLIENT_OK && device_state == kDeviceStateConnected) {
        std::lock_guard<std::mutex> lock(mutex_);
        wait->state = 0;
        wait->done = true;
    }
    int state;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Ends on a report, an abort or the time limit, whichever comes first. The wait leaves the
        // list under the same lock, so no later report can change the state read here.
        changed_.wait_for(lock, timing_.login_wait, [&] { return wait->done || aborting_; });
        std::erase(waits_, wait);
        // An abort wins even over a login that just became ready, and it looks the same to the
        // caller as a time-out.
        state = wait->done && !aborting_ ? wait->state : kLoginStateTimedOut;
    }
    if (state == 0) {
        const std::time_t now = Now();
        std::tm utc{};
        gmtime_r(&now, &utc);
        // The values are passed on as std::tm holds them, in UTC: months count from 0 and years
        // from 1900, so March 2025 is month 2 of year 125.
        const NetclientCalendarTime t{utc.tm_sec,  utc.tm_min,  utc.tm_hour, utc.tm_mday, utc.tm_mon,
                                      utc.tm_year, utc.tm_wday, utc.tm_yday, utc.tm_isdst};
        const int checked =
            api_->CheckPassword(address.c_str(), port, user.c_str(), password.c_str(), NETCLIENT_KIND_ONVIF, t, tz);
        // Only a refusal is a wrong password; a camera whose RTSP port is
        // closed or silent is unreachable.
        if (checked == NETCLIENT_AUTH_FAILED)
            state = kLoginStatePasswordRefused;
        else if (checked == NETCLIENT_CLOCK_REFUSED)
            state = kLoginStateClockRefused;
        else if (checked == NETCLIENT_DEVICE_BUSY)
            state = kLoginStateBusy;
        else if (checked == NETCLIENT_FAILED)
            state = kLoginStateTimedOut;
        else if (checked != NETCLIENT_OK)
            state = kLoginStateFailed;
    }
    if (state != 0) {
        // Only this login's use of the slot is given up.
        api_->Logout(slot);
        if (state == kLoginStateNotOnvif)
            return DRSA_ERR_NO_PROTOCOL;
        return state == kLoginStateUnreachable ? DRSA_ERR_UNREACHABLE : TranslateOnvif(state);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int login = slot;
    // Ids sharing a slot differ by multiples of kSlots: the first login on slot 3 gets 3, a second
    // gets 3 + kSlots. Ids of different slots cannot meet, since every slot is below kSlots. An id
    // becomes free again after its logout.
    while (logins_.count(login))
        login += kSlots;
    logins_[login].slot = slot;
    *id = login;
    return DRSA_OK;
}

// The caller holds mutex_. Unlike Retire this does not wait, so the old callback may still be
// running with its old user value after the return.
void CProtocolOnvif::Replace(std::shared_ptr<Target>& place, std::shared_ptr<Target> target)
{
    // Calls of the old target may still finish; none starts.
    std::shared_ptr<Target> old = std::exchange(place, std::move(target));
    if (old)
        old->retired = true;
}

// The caller holds mutex_, but the wait releases it, so iterators and map contents seen before the
// call may be out of date afterwards. With no target there is nothing to wait for.
void CProtocolOnvif::Retire(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Target>& target)
{
    if (!target)
        return;
    target->retired = true;
    // A callback that closes its own target is itself counted in running, and waiting for 0 would
    // never end. With a second thread also inside, running is 2 and the wait ends at 1.
    const int own = t_inside == target.get() ? 1 : 0;
    changed_.wait(lock, [&] { return target->running <= own; });
}

// Removes one opened stream and returns the library stream only to its last user; the caller then
// passes it to StopLibrary after releasing mutex_. Null means that the id was unknown or that
// others still use the stream.
std::shared_ptr<CProtocolOnvif::LibraryStream> CProtocolOnvif::TakeStream(std::unique_lock<std::mutex>& lock, int id,
                                                                          int stream)
{
    auto it = streams_.find({id, stream});
    if (it == streams_.end())
        return nullptr;
    Stream taken = std::move(it->second);
    // Erased before Retire, which may release the lock: a second close of the same stream then
    // finds nothing and cannot lower users twice.
    streams_.erase(it);
    Retire(lock, taken.frames);
    // Tested after the wait, because another connect may have joined meanwhile. With two users,
    // the first close leaves 1 and the library stream runs on; the second leaves 0 and stops it.
    if (--taken.library->users > 0)
        return nullptr;
    // Stopping from here on: a connect waits for the stop instead of
    // joining a stream that is about to end.
    taken.library->stopping = true;
    return taken.library;
}

void CProtocolOnvif::StopLibrary(const std::shared_ptr<LibraryStream>& library)
{
    if (!library)
        return;
    auto finish = [this, library] {
        // Called without mutex_, which OnFrame needs to finish a frame under way. The entry stays
        // in library_ until this returns, because the library was given the bare address of the
        // object as its user value.
        api_->Stop(library->slot, library->index);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = library_.find({library->slot, library->index});
        if (it != library_.end() && it->second == library)
            library_.erase(it);
        // Wakes a RealStreamConnect waiting for this slot and index to be free again.
        changed_.notify_all();
    };
    // Inside a frame callback the stop would have to wait for the very thread it is called on, so
    // the worker does it after the callback can return.
    if (t_frame_depth > 0) {
        Defer(finish);
    } else {
        finish();
    }
}

// Removes the login first, so that new calls with the id fail, then waits for its event callback,
// closes its streams and at last gives up the slot. Other logins on the same slot keep their
// entries and streams.
int CProtocolOnvif::UserLogout(int id)
{
    std::vector<std::shared_ptr<LibraryStream>> to_stop;
    int slot;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = logins_.find(id);
        if (it == logins_.end())
            return TranslateOnvif(NETCLIENT_EMPTY_SLOT);
        slot = it->second.slot;
        std::shared_ptr<Target> events = std::move(it->second.events);
        logins_.erase(it);
        Retire(lock, events);
        // The keys are collected first, because TakeStream erases from streams_ and may release
        // the lock, either of which could spoil a running iteration.
        std::vector<int> streams;
        for (const auto& [key, s] : streams_)
            if (key.first == id)
                streams.push_back(key.second);
        for (int stream : streams)
            if (auto library = TakeStream(lock, id, stream))
                to_stop.push_back(library);
    }
    for (const auto& library : to_stop)
        StopLibrary(library);
    // The single worker takes jobs in order, so stops deferred just above run before this logout.
    // The caller gets DRSA_OK at once and does not learn the library's result.
    if (t_frame_depth > 0) {
        // The library's logout closes the streams, which waits for this thread.
        Defer([this, slot] { api_->Logout(slot); });
        return DRSA_OK;
    }
    return TranslateOnvif(api_->Logout(slot));
}

// Opens a stream id on the library stream of the login's slot and index. The connect that creates
// the shared entry also starts the library stream; later ones join it without another start.
int CProtocolOnvif::RealStreamConnect(int* stream, int id, const StreamConnectRequest* request)
{
    if (!stream || !request)
        return TranslateOnvif(NETCLIENT_BAD_ARGUMENT);
    const int index = request->stream_type == DRSA_STREAM_MAIN ? 1 : 0;
    std::shared_ptr<LibraryStream> library;
    int stream_id = index;
    bool first = false;
    std::shared_ptr<StreamWait> wait;
    int slot;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        slot = FindLoginSlot(id);
        if (slot < 0)
            return TranslateOnvif(NETCLIENT_EMPTY_SLOT);
        // A stop handed to the worker finishes before the stream opens again.
        changed_.wait(lock, [&] {
            auto it = library_.find({slot, index});
            return it == library_.end() || !it->second->stopping;
        });
        // Steps of 2 keep the lowest bit equal to the index: main streams get 1, 3, 5 and the
        // others 0, 2, 4. ForceIFrame relies on this for ids that are not open.
        while (streams_.count({id, stream_id}))
            stream_id += 2;
        auto& shared = library_[{slot, index}];
        if (!shared) {
            shared = std::make_shared<LibraryStream>();
            shared->adapter = this;
            shared->slot = slot;
            shared->index = index;
            first = true;
        }
        ++shared->users;
        library = shared;
        Stream& s = streams_[{id, stream_id}];
        s.login = id;
        s.index = index;
        s.library = library;
        // Registered before Start, so that a status report arriving during the call finds a wait
        // to write its result to.
        if (first) {
            wait = std::make_shared<StreamWait>();
            wait->slot = slot;
            wait->index = index;
            stream_waits_.push_back(wait);
        }
    }
    int r = NETCLIENT_OK;
    if (first) {
        // Runs without mutex_, because OnStatus and OnFrame take it on the library's threads. The
        // bare pointer passed as user value stays valid through the entry in library_.
        r = api_->Start(slot, 8, 25, 3048, &FrameThunk, library.get(), index);
        std::lock_guard<std::mutex> lock(mutex_);
        stream_waits_.erase(std::find(stream_waits_.begin(), stream_waits_.end(), wait));
        // Start may accept a stream that a report has already declared failed; the state recorded
        // by OnStatus then decides.
        if (r == NETCLIENT_OK)
            r = wait->state;
    }
    if (r != NETCLIENT_OK) {
        // Nothing of a failed connect stays behind.
        std::shared_ptr<LibraryStream> last;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            last = TakeStream(lock, id, stream_id);
        }
        StopLibrary(last);
        return TranslateOnvif(r);
    }
    *stream = stream_id;
    return DRSA_OK;
}

// An id that is not open also answers DRSA_OK. Outside a frame callback, the stream's callback has
// finished when this returns; called from inside one, the callback in progress is the exception,
// and a library stop follows on the worker.
int CProtocolOnvif::RealStreamDisconnect(int id, int stream)
{
    std::shared_ptr<LibraryStream> last;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        last = TakeStream(lock, id, stream);
    }
    StopLibrary(last);
    return DRSA_OK;
}

// A null proc removes the callback. The change does not wait for a call in progress, so the old
// user value must outlive that call; RealStreamDisconnect does wait.
int CProtocolOnvif::StreamMediaCB(int id, int stream, StreamMediaProc proc, void* user)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = streams_.find({id, stream});
    if (it == streams_.end())
        return TranslateOnvif(NETCLIENT_BAD_ARGUMENT);
    std::shared_ptr<Target> target;
    if (proc) {
        target = std::make_shared<Target>();
        target->frame = proc;
        target->user = user;
        target->id = stream;
    }
    Replace(it->second.frames, std::move(target));
    return DRSA_OK;
}

// The mask is not used: each login has one target, which receives every event OnStatus forwards. A
// second subscription replaces the first, and a null proc removes it without waiting.
int CProtocolOnvif::SubscribeEvent(int id, int, DeviceEventProc proc, void* user)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = logins_.find(id);
    if (it == logins_.end())
        return TranslateOnvif(NETCLIENT_EMPTY_SLOT);
    std::shared_ptr<Target> target;
    if (proc) {
        target = std::make_shared<Target>();
        target->event = proc;
        target->user = user;
        target->id = id;
    }
    Replace(it->second.events, std::move(target));
    return DRSA_OK;
}

// Waits until the callback has left, unless called from inside it, so the user value may be
// released afterwards. An unknown login has nothing to remove and answers DRSA_OK.
int CProtocolOnvif::UnSubscribeEvent(int id, int)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = logins_.find(id);
    if (it == logins_.end())
        return DRSA_OK;
    std::shared_ptr<Target> events = std::move(it->second.events);
    Retire(lock, events);
    return DRSA_OK;
}

int CProtocolOnvif::ForceIFrame(int id, int, int stream)
{
    int slot;
    // For an id that is not open, the lowest bit gives the index: 3 means index 1, the main
    // stream. An open stream's stored index takes its place below.
    int index = stream & 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = FindLoginSlot(id);
        auto it = streams_.find({id, stream});
        if (it != streams_.end())
            index = it->second.index;
    }
    if (slot < 0)
        return TranslateOnvif(NETCLIENT_EMPTY_SLOT);
    return TranslateOnvif(api_->ForceKeyFrame(slot, index));
}

int CProtocolOnvif::GetDeviceInfo(int id, DeviceInfo* info)
{
    int slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = FindLoginSlot(id);
    }
    if (slot < 0)
        return TranslateOnvif(NETCLIENT_EMPTY_SLOT);
    if (!info)
        return TranslateOnvif(NETCLIENT_BAD_ARGUMENT);
    OnvifDeviceInfo device{};
    const int r = api_->GetDevinfo(slot, &device);
    if (r != NETCLIENT_OK)
        return TranslateOnvif(r);
    // Only these fields of the caller's block are written. The flag text, the second device value
    // and the channel count are constants, not answers of the camera.
    info->device_value = device.value;
    CopyText(info->board_type, sizeof info->board_type, device.model, sizeof device.model);
    CopyText(info->manufacturer, sizeof info->manufacturer, device.manufacturer, sizeof device.manufacturer);
    CopyText(info->serial_number, sizeof info->serial_number, device.serial, sizeof device.serial);
    CopyText(info->firmware_version, sizeof info->firmware_version, device.firmware, sizeof device.firmware);
    CopyText(info->flag_text, sizeof info->flag_text, "yes", 4);
    info->device_value2 = 1;
    info->channel_count = 1;
    return DRSA_OK;
}

// Serves settings block requests and nothing else. For other requests, and for an answer without
// bytes, reply and reply_length are left unwritten, so the caller has to preset them.
int CProtocolOnvif::TransferCGICommand(int id, const char* request, int length, char** reply, int* reply_length)
{
    SettingsBlockRequest block;
    if (!request || length <= 0 || !ParseSettingsBlockRequest(std::string_view(request, size_t(length)), &block))
        return DRSA_OK;  // other command transfers: nothing, as before
    int slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = FindLoginSlot(id);
    }
    if (slot < 0)
        return TranslateOnvif(NETCLIENT_EMPTY_SLOT);
    std::vector<uint8_t> bytes;
    const int rc = ServeOnvifSettingsBlock(*api_, slot, block, &bytes);
    if (rc != DRSA_OK || bytes.empty() || !reply || !reply_length)
        return rc;
    // Allocated with malloc to match the free in ReleaseTransferCGIBuffer, through which the
    // caller returns it. The bytes carry no added terminator, so reply_length is their only bound.
    auto* buffer = static_cast<char*>(std::malloc(bytes.size()));
    if (!buffer)
        return DRSA_ERR_NO_MEMORY;
    std::memcpy(buffer, bytes.data(), bytes.size());
    *reply = buffer;
    *reply_length = int(bytes.size());
    return DRSA_OK;
}

int CProtocolOnvif::ReleaseTransferCGIBuffer(int, char* buffer)
{
    std::free(buffer);
    return DRSA_OK;
}

// A code that is neither a movement nor a preset answers -1 before the login is looked at. Once
// the login is found the answer is DRSA_OK, whatever the library's PTZ calls return.
int CProtocolOnvif::PtzControl(int id, int, int code, int p1, int p2, int, int)
{
    const int command = OnvifPtzCommand(code);
    const bool preset = code >= 40 && code <= 42;
    if (!command && !preset)
        return -1;
    int slot;
    bool init = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = logins_.find(id);
        if (it == logins_.end())
            return TranslateOnvif(NETCLIENT_EMPTY_SLOT);
        slot = it->second.slot;
        init = !it->second.ptz_ready;
        // Set under the same lock that read it, so two commands arriving together cannot both run
        // the initialisation for this login.
        it->second.ptz_ready = true;
    }
    if (init) {
        // The library fills the buffer; the adapter does not read it.
        auto buffer = std::make_unique<OnvifPtzInfo>();
        api_->PtzInit(slot, buffer.get());
        api_->PtzSetMode(slot, 2);
    }
    if (preset) {
        // Codes 40, 41 and 42 become preset commands 1, 2 and 3, with p1 passed through.
        api_->PtzPreset(slot, code - 39, p1);
        return DRSA_OK;
    }
    // A p2 of 5 becomes a speed of 50. p1 chooses between starting the movement (1) and stopping
    // (0); other values send nothing.
    const int speed = p2 * 10;
    if (p1 == 1)
        api_->PtzControl(slot, command, speed);
    else if (p1 == 0)
        api_->PtzControl(slot, NETCLIENT_PTZ_STOP, speed);
    return DRSA_OK;
}

void CProtocolOnvif::StatusThunk(int slot, int event, int data, void* user)
{
    if (g_trace)
        std::fprintf(stderr, "onvif status: slot %d event %d data %d\n", slot, event, data);
    // Held until OnStatus returns, event callbacks included, which keeps the adapter alive for the
    // whole report.
    std::shared_lock<std::shared_mutex> lock(g_live_mutex);
    if (!Live().count(user))
        return;
    static_cast<CProtocolOnvif*>(user)->OnStatus(slot, event, data);
}

void CProtocolOnvif::OnStatus(int slot, int event, int data)
{
    // Stays -1 for reports that callers are not told about; those can still finish a waiting login
    // or connect below.
    int code = -1;
    int data1 = 0;
    int data3 = 0;
    switch (event) {
    case NETCLIENT_STATUS_STREAM_FAILED:
        code = DRSA_EVENT_NOTICE;
        data3 = DRSA_NOTICE_STREAM_FAILED;
        break;
    case NETCLIENT_STATUS_STREAM_LOST:
        code = DRSA_EVENT_NOTICE;
        data3 = DRSA_NOTICE_STREAM_LOST;
        break;
    case NETCLIENT_STATUS_STREAM_PLAYING:
        code = DRSA_EVENT_NOTICE;
        data1 = data;
        data3 = DRSA_NOTICE_STREAM_PLAYING;
        break;
    case NETCLIENT_STATUS_RECEIVING_AGAIN:
        if (data == 1)
            code = DRSA_EVENT_ONLINE;
        break;
    case NETCLIENT_STATUS_RECONNECTED:
        code = DRSA_EVENT_ONLINE;
        break;
    case NETCLIENT_STATUS_KEEPALIVE_FAILED:
        code = DRSA_EVENT_OFFLINE;
        break;
    default:
        break;
    }
    std::vector<std::shared_ptr<Target>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& wait : waits_) {
            // The first report decides: a wait that is done keeps its result. All logins waiting
            // on the slot are finished by the same report.
            if (wait->slot != slot || wait->done)
                continue;
            if (event == NETCLIENT_STATUS_READY) {
                wait->state = 0;
                wait->done = true;
            } else if (event == NETCLIENT_STATUS_LOGIN_FAILED) {
                wait->state = FailedLoginState(data);
                wait->done = true;
            }
        }
        for (auto& wait : stream_waits_) {
            if (!wait->waiting || wait->slot != slot)
                continue;
            // A failure is matched by slot alone and ends the waits for both indexes, while an
            // opened report has to name the wait's index in data.
            if (event == NETCLIENT_STATUS_STREAM_FAILED || event == NETCLIENT_STATUS_STREAM_LOST) {
                wait->state = NETCLIENT_FAILED;
                wait->waiting = false;
            } else if (event == NETCLIENT_STATUS_STREAM_OPENED && data == wait->index) {
                wait->state = NETCLIENT_OK;
                wait->waiting = false;
            }
        }
        // Every login on the slot with a subscription gets the event. Counting it as running under
        // the lock makes a Retire that starts now wait for the call below.
        if (code >= 0) {
            for (auto& [id, login] : logins_) {
                if (login.slot == slot && login.events && !login.events->retired) {
                    ++login.events->running;
                    targets.push_back(login.events);
                }
            }
        }
    }
    changed_.notify_all();
    for (auto& target : targets) {
        // The previous value is restored afterwards, so a callback nested in another one on this
        // thread leaves the outer mark intact.
        const void* outer = t_inside;
        t_inside = target.get();
        // mutex_ is not held here, so the callback may call back into the adapter, for example to
        // unsubscribe itself.
        target->event(target->id, code, data1, 0, data3, target->user);
        t_inside = outer;
        std::lock_guard<std::mutex> lock(mutex_);
        --target->running;
    }
    if (!targets.empty())
        changed_.notify_all();
}

int CProtocolOnvif::FrameThunk(FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame, int length, void* user)
{
    auto* library = static_cast<LibraryStream*>(user);
    // The check on length also keeps the subtraction below from going negative.
    if (!library || !info || !header || !frame || length < MEDIA_FRAME_HEADER_SIZE)
        return 0;
    // A payload length that does not fit the buffer is not passed on.
    if (info->data_length < 0 || info->data_length > length - MEDIA_FRAME_HEADER_SIZE)
        return 0;
    library->adapter->OnFrame(*library, *info, *header, frame, length);
    return 0;
}

void CProtocolOnvif::OnFrame(LibraryStream& library, FrameInfo& info, const MediaFrameHeader& header, uint8_t* frame,
                             int length)
{
    // Works on a copy, so the library's header is unchanged; the encoded form goes into the start
    // of the frame buffer itself, with the payload length taken from info.
    MediaFrameHeader h = header;
    h.payload_length = uint32_t(info.data_length);
    media_frame_header_encode(&h, frame);

    MediaFrameRecord record{};
    record.library_value = info.value;
    record.data = frame;
    // Counts the whole buffer, header included; the payload's own length is in the encoded header.
    record.length = length;
    // Keeps the low 16 bits: 65537 seconds is recorded as 1. The full value remains in the encoded
    // header.
    record.seconds_low = uint16_t(h.seconds & 0xFFFF);
    record.microseconds_low = uint16_t(h.microseconds & 0xFFFF);
    record.frame_type = info.frame_type;

    std::vector<std::shared_ptr<Target>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (info.stream_index != library.index)
            return;
        // Each open stream sharing this library stream gets the same record and buffer in turn, so
        // what one callback changes in them the next one sees.
        for (auto& [key, s] : streams_) {
            if (s.library.get() == &library && s.frames && !s.frames->retired) {
                ++s.frames->running;
                targets.push_back(s.frames);
            }
        }
    }
    // While this is above 0, closes made on this thread hand their library calls to the worker.
    ++t_frame_depth;
    for (auto& target : targets) {
        const void* outer = t_inside;
        t_inside = target.get();
        target->frame(target->id, &record, target->user);
        t_inside = outer;
        std::lock_guard<std::mutex> lock(mutex_);
        --target->running;
    }
    --t_frame_depth;
    if (!targets.empty())
        changed_.notify_all();
}

// The worker starts with the first job, so an adapter that never defers has no extra thread.
// Checking under worker_mutex_ keeps two callers from starting two.
void CProtocolOnvif::Defer(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(worker_mutex_);
    jobs_.push_back(std::move(job));
    if (!worker_.joinable())
        worker_ = std::thread([this] { WorkerLoop(); });
    worker_changed_.notify_all();
}

void CProtocolOnvif::WorkerLoop()
{
    std::unique_lock<std::mutex> lock(worker_mutex_);
    for (;;) {
        worker_changed_.wait(lock, [&] { return worker_quit_ || !jobs_.empty(); });
        // Reached with an empty queue only on quitting; jobs still queued at that time are run
        // first.
        if (jobs_.empty())
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set before the lock is released, so WaitWorkerIdle does not take the emptied queue for
        // idle while the job still runs.
        worker_busy_ = true;
        // A job may wait for a frame callback that is itself in Defer and needs this mutex;
        // holding it here would block both.
        lock.unlock();
        job();
        lock.lock();
        worker_busy_ = false;
        worker_changed_.notify_all();
    }
}

// Must not be called from a job: worker_busy_ stays true until that job returns.
void CProtocolOnvif::WaitWorkerIdle()
{
    std::unique_lock<std::mutex> lock(worker_mutex_);
    worker_changed_.wait(lock, [&] { return jobs_.empty() && !worker_busy_; });
}

size_t CProtocolOnvif::LoginCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_.size();
}

size_t CProtocolOnvif::EventTargetCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [id, login] : logins_)
        n += login.events != nullptr;
    return n;
}

size_t CProtocolOnvif::StreamCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

// Includes library streams that are being stopped, since their entry goes only after the library's
// Stop returned.
size_t CProtocolOnvif::LibraryStreamCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return library_.size();
}

// Counts logins that have had at least one accepted PTZ command, since PtzControl sets the mark on
// the first.
size_t CProtocolOnvif::PtzEntryCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [id, login] : logins_)
        n += login.ptz_ready;
    return n;
}

}  // namespace Protocol
