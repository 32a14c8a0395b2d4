/*
 * Stands in for a device protocol and for the media layer above it, so tests can script results
 * and fire callbacks by hand. Protocol operations go through Call, which logs the call, runs the
 * test's hook and picks the result. Successful opens hand out new ids, and the callback setters
 * store procedures under those ids for the Fire methods to find. The Fire methods copy an entry
 * under the lock and run it unlocked, so callbacks may use the fake again. RecordingMediaLayer
 * logs stream openings and closings and counts the frames dispatched to it per handle.
 */
#include "fake_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace omnivane_test {

namespace {

// Joins the values with commas and no spaces: {3, 0, 1} gives "3,0,1" and an empty list gives "".
// Tests that compare whole call texts depend on this form.
std::string Args(std::initializer_list<long> values)
{
    std::string s;
    for (long v : values) {
        if (!s.empty())
            s += ',';
        s += std::to_string(v);
    }
    return s;
}

// One small frame with its header, handed to every frame callback.
const MediaFrameRecord* TestFrame()
{
    // Static, like the record below, so the pointer handed to callbacks stays valid after they
    // return. The record is filled once, on the first call.
    static const uint8_t frame[MEDIA_FRAME_HEADER_SIZE + 4] = {0, 0, 1, 0xB7, 1, 0, 0, 0, MEDIA_FRAME_TYPE_VIDEO, 0,
                                                               0, 0, 0, 0, 0,   0, 0, 0, 0,                      0,
                                                               0, 0, 0, 0, 4,   0, 0, 0, 0, 0, 0, 1};
    static const MediaFrameRecord record = [] {
        MediaFrameRecord r;
        media_frame_record_fill(&r, 0, frame, MEDIA_RECORD_VIDEO);
        return r;
    }();
    return &record;
}

}  // namespace

// Queues one result for one future call of op; queued results are used in order and before any
// Always result. After Script("UserLogin", 5) and Script("UserLogin", 0), the first login returns
// 5 and the second 0.
void FakeProtocol::Script(const std::string& op, int result)
{
    std::lock_guard<std::mutex> lk(mutex_);
    scripted_[op].push_back(result);
}

// Holds for every call of op that finds its queue empty, until another Always for the same op
// replaces it.
void FakeProtocol::Always(const std::string& op, int result)
{
    std::lock_guard<std::mutex> lk(mutex_);
    always_[op] = result;
}

std::vector<std::string> FakeProtocol::Calls() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return calls_;
}

int FakeProtocol::Count(const std::string& op) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    // The opening bracket is part of the match, so counting "SubscribeEvent" leaves out
    // "SubscribeEventEx(3,1)". Overloads share one op name and are counted together.
    return int(std::count_if(calls_.begin(), calls_.end(),
                             [&](const std::string& c) { return c.compare(0, op.size() + 1, op + "(") == 0; }));
}

// Forgets the log only; scripted results, ids and stored callbacks stay.
void FakeProtocol::ClearCalls()
{
    std::lock_guard<std::mutex> lk(mutex_);
    calls_.clear();
}

// The shared path of the operations. The call is logged before the hook runs, so the hook already
// finds it in Calls, and the result is looked up afterwards, so the hook can still script the
// outcome of this very call.
int FakeProtocol::Call(const std::string& op, const std::string& args)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        calls_.push_back(op + "(" + args + ")");
    }
    // Runs without the lock, because a hook may call Script, Calls or a Fire method, and each of
    // those takes it.
    if (on_call)
        on_call(op);
    std::lock_guard<std::mutex> lk(mutex_);
    auto s = scripted_.find(op);
    if (s != scripted_.end() && !s->second.empty()) {
        int r = s->second.front();
        s->second.erase(s->second.begin());
        return r;
    }
    auto a = always_.find(op);
    // An operation with nothing scripted returns 0, which the open operations treat as success.
    return a == always_.end() ? 0 : a->second;
}

// Logins, streams, searches, talks and uploads draw from one counter, so an id of one kind does
// not turn up as another and a mixed-up id finds no callback.
int FakeProtocol::NewId() { return next_id_++; }

int FakeProtocol::FireFrame(int stream) { return FireRecord(stream, TestFrame()); }

// Returns 1 if a callback was run and 0 if the stream has none stored, which is how a test can
// tell that a stream was really closed.
int FakeProtocol::FireRecord(int stream, const MediaFrameRecord* record)
{
    Frames f{};
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = frames_.find(stream);
        if (it == frames_.end())
            return 0;
        f = it->second;
    }
    f.proc(stream, record, f.user);
    return 1;
}

int FakeProtocol::FireAllFrames()
{
    // Works on a snapshot, since callbacks may add or remove streams while the loop runs. A stream
    // closed by an earlier callback in the same pass still gets its frame.
    std::vector<std::pair<int, Frames>> all;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        all.assign(frames_.begin(), frames_.end());
    }
    for (auto& [stream, f] : all)
        f.proc(stream, TestFrame(), f.user);
    return int(all.size());
}

int FakeProtocol::FireEvent(int login_id, int event, int d1, int d2, int d3)
{
    Events e;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = events_.find(login_id);
        // An entry can exist with only the Ex callback set, so the procedure is tested as well as
        // the entry.
        if (it == events_.end() || !it->second.proc)
            return 0;
        e = it->second;
    }
    e.proc(login_id, event, d1, d2, d3, e.user);
    return 1;
}

// Uses the callback and user pointer from SubscribeEventEx, which are stored apart from the plain
// pair. Only d1 can be chosen; the other data arguments are passed as zero.
int FakeProtocol::FireEventEx(int login_id, int event, int d1)
{
    Events e;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = events_.find(login_id);
        if (it == events_.end() || !it->second.proc_ex)
            return 0;
        e = it->second;
    }
    e.proc_ex(login_id, event, d1, 0, 0, 0, 0, e.user_ex);
    return 1;
}

int FakeProtocol::FireAllEvents(int event)
{
    std::vector<std::pair<int, Events>> all;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        all.assign(events_.begin(), events_.end());
    }
    // The callbacks run on a copy of the table, so one that unsubscribes does not disturb the
    // loop.
    for (auto& [id, e] : all)
        if (e.proc)
            e.proc(id, event, 0, 0, 0, e.user);
    return int(all.size());
}

int FakeProtocol::FireUpload(int upload, int status)
{
    std::pair<FileUploadProc, void*> u;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = uploads_.find(upload);
        if (it == uploads_.end())
            return 0;
        u = it->second;
    }
    u.first(upload, 1, status, 0, 0, 0, u.second);
    return 1;
}

int FakeProtocol::FireVoice(int talk, const VoiceBlock* block)
{
    std::pair<VoiceReceiveProc, void*> v;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = voices_.find(talk);
        if (it == voices_.end())
            return 0;
        v = it->second;
    }
    v.first(talk, 2, block, v.second);
    return 1;
}

int FakeProtocol::Start() { return Call("Start", ""); }
int FakeProtocol::Stop() { return Call("Stop", ""); }

int FakeProtocol::UserLogin(int* id, DeviceLoginInfo* info)
{
    // Only the address goes into the log, so a test can match "UserLogin(cam1)" whatever the ports
    // are.
    int r = Call("UserLogin", info->address);
    if (r == 0) {
        *id = NewId();
        // Imitates a login that reports the device's real ports. Zero leaves the caller's port as
        // it was, and a failed login changes neither ports nor id.
        if (login_http_port)
            info->http_port = login_http_port;
        if (login_media_port)
            info->media_port = login_media_port;
    }
    return r;
}

int FakeProtocol::UserLogout(int id) { return Call("UserLogout", Args({id})); }

int FakeProtocol::RealStreamConnect(int* stream, int id, const StreamConnectRequest* request)
{
    int r = Call("RealStreamConnect", Args({id, request->channel, request->stream_type}));
    if (r == 0)
        *stream = NewId();
    return r;
}

int FakeProtocol::RealStreamDisconnect(int id, int stream)
{
    int r = Call("RealStreamDisconnect", Args({id, stream}));
    // Taken only after Call has returned, since Call locks the same mutex. The other operations
    // that touch the callback tables keep this order too.
    std::lock_guard<std::mutex> lk(mutex_);
    // The callback goes away whatever result was scripted. With keep_callbacks_after_close set it
    // stays, so a test can fire a frame after the close and see how the caller copes.
    if (!keep_callbacks_after_close)
        frames_.erase(stream);
    return r;
}

int FakeProtocol::RealStreamDisconnect(int stream)
{
    int r = Call("RealStreamDisconnect", Args({stream}));
    std::lock_guard<std::mutex> lk(mutex_);
    if (!keep_callbacks_after_close)
        frames_.erase(stream);
    return r;
}

int FakeProtocol::StreamMediaControl(int id, int stream, uint8_t on)
{
    return Call("StreamMediaControl", Args({id, stream, on}));
}
// Logged under the same name as the overload with a login id, but with one argument fewer:
// "StreamMediaControl(7,1)" against "StreamMediaControl(3,7,1)".
int FakeProtocol::StreamMediaControl(int stream, uint8_t on) { return Call("StreamMediaControl", Args({stream, on})); }

int FakeProtocol::StreamMediaCB(int id, int stream, StreamMediaProc proc, void* user)
{
    int r = Call("StreamMediaCB", Args({id, stream}));
    std::lock_guard<std::mutex> lk(mutex_);
    // Stored even when the scripted result is a failure, and replaces any earlier callback. It is
    // not there yet while on_call runs, so a frame fired from the hook for a new stream finds
    // nothing.
    frames_[stream] = {proc, user};
    return r;
}

int FakeProtocol::StreamMediaCB(int stream, StreamMediaProc proc, void* user)
{
    int r = Call("StreamMediaCB", Args({stream}));
    std::lock_guard<std::mutex> lk(mutex_);
    frames_[stream] = {proc, user};
    return r;
}

// A successful change gives the stream a new id and moves its callback there. If stream 7 becomes
// 9, FireFrame(7) returns 0 and FireFrame(9) reaches the old callback. On failure the id and the
// callback stay as they were.
int FakeProtocol::SetRealStreamQuality(int id, int* stream, const StreamConnectRequest* request)
{
    int r = Call("SetRealStreamQuality", Args({id, *stream, request->stream_type}));
    if (r == 0) {
        std::lock_guard<std::mutex> lk(mutex_);
        int fresh = next_id_++;
        auto it = frames_.find(*stream);
        if (it != frames_.end()) {
            // The iterator is used again after this insert, so the table must be a container whose
            // inserts keep iterators valid, as std::map does.
            frames_[fresh] = it->second;
            frames_.erase(it);
        }
        *stream = fresh;
    }
    return r;
}

int FakeProtocol::HistoryStreamCreate(int* stream, int id, const HistoryStreamRequest* request)
{
    int r = Call("HistoryStreamCreate", Args({id, request->channel}));
    if (r == 0)
        *stream = NewId();
    return r;
}

int FakeProtocol::HistoryStreamDestroy(int stream)
{
    int r = Call("HistoryStreamDestroy", Args({stream}));
    std::lock_guard<std::mutex> lk(mutex_);
    if (!keep_callbacks_after_close)
        frames_.erase(stream);
    return r;
}

int FakeProtocol::HistoryStreamControl(int stream, int command)
{
    return Call("HistoryStreamControl", Args({stream, command}));
}
int FakeProtocol::HistoryStreamPosition(int stream, const HistoryTime* time)
{
    // Only the hour is logged, so two positions within the same hour look alike in Calls.
    return Call("HistoryStreamPosition", Args({stream, time->hour}));
}
int FakeProtocol::HistoryStreamSetSpeed(int stream, int speed)
{
    return Call("HistoryStreamSetSpeed", Args({stream, speed}));
}

int FakeProtocol::HistoryStreamCB(int stream, StreamMediaProc proc, void* user)
{
    int r = Call("HistoryStreamCB", Args({stream}));
    std::lock_guard<std::mutex> lk(mutex_);
    // Playback shares the table of live streams, so FireFrame and FireAllFrames reach both kinds.
    frames_[stream] = {proc, user};
    return r;
}

int FakeProtocol::HistoryStreamQueryConnect(int* search, int id, const RecordSearchRequest* request)
{
    int r = Call("HistoryStreamQueryConnect", Args({id, request->channel}));
    if (r == 0)
        *search = NewId();
    return r;
}
int FakeProtocol::HistoryStreamQueryDisconnect(int search) { return Call("HistoryStreamQueryDisconnect", Args({search})); }
// Each call succeeds by default, so a caller that reads until a nonzero result stops only if the
// test scripts one. Script("HistoryStreamQueryNext", 0) followed by Always with a nonzero value
// yields exactly one entry.
int FakeProtocol::HistoryStreamQueryNext(int search, RecordSearchEntry* entry)
{
    int r = Call("HistoryStreamQueryNext", Args({search}));
    if (r == 0)
        entry->value0 = 1;
    return r;
}

// The result is always written as 0x5, with bits 0 and 2 set, even when the scripted return value
// is a failure. The request is appended to the log as text, so it must be a terminated string.
int FakeProtocol::DataExistCheck(int id, int channel, const char* request, uint32_t* result)
{
    int r = Call("DataExistCheck", Args({id, channel}) + "," + request);
    *result = 0x5;
    return r;
}

int FakeProtocol::GetDeviceInfo(int id, DeviceInfo* info)
{
    int r = Call("GetDeviceInfo", Args({id}));
    if (r == 0) {
        // The serial carries the login id, so login 3 reads SN-3 and a test can tell which login
        // was asked. A failed call leaves info untouched.
        std::snprintf(info->serial_number, sizeof info->serial_number, "SN-%d", id);
        info->channel_count = 4;
    }
    return r;
}

int FakeProtocol::GetSessionInfo(int id, void*) { return Call("GetSessionInfo", Args({id})); }
int FakeProtocol::PtzControl(int id, int channel, int code, int p1, int p2, int p3, int p4)
{
    return Call("PtzControl", Args({id, channel, code, p1, p2, p3, p4}));
}

int FakeProtocol::SubscribeEvent(int id, int mask, DeviceEventProc proc, void* user)
{
    int r = Call("SubscribeEvent", Args({id, mask}));
    std::lock_guard<std::mutex> lk(mutex_);
    // Sets only the plain pair and leaves any Ex pair of the same login alone, so both kinds of
    // subscription can be active side by side.
    events_[id].proc = proc;
    events_[id].user = user;
    return r;
}

int FakeProtocol::SubscribeEventEx(int id, int mask, DeviceEventExProc proc, void* user)
{
    int r = Call("SubscribeEventEx", Args({id, mask}));
    std::lock_guard<std::mutex> lk(mutex_);
    events_[id].proc_ex = proc;
    events_[id].user_ex = user;
    return r;
}

int FakeProtocol::UnSubscribeEvent(int id, int mask)
{
    int r = Call("UnSubscribeEvent", Args({id, mask}));
    std::lock_guard<std::mutex> lk(mutex_);
    if (!keep_callbacks_after_close)
        events_.erase(id);
    return r;
}

int FakeProtocol::VoiceStreamConnect(int* talk, int id, const VoiceTalkRequest* request)
{
    int r = Call("VoiceStreamConnect", Args({id, request->audio_type}));
    if (r == 0)
        *talk = NewId();
    return r;
}

int FakeProtocol::VoiceStreamDisconnect(int talk)
{
    int r = Call("VoiceStreamDisconnect", Args({talk}));
    // Voice callbacks follow the same close rule as streams: gone by default, kept when a test
    // wants to fire late blocks.
    std::lock_guard<std::mutex> lk(mutex_);
    if (!keep_callbacks_after_close)
        voices_.erase(talk);
    return r;
}

int FakeProtocol::VoiceStreamControl(int talk, uint8_t on) { return Call("VoiceStreamControl", Args({talk, on})); }

int FakeProtocol::VoiceStreamCB(int talk, VoiceReceiveProc proc, void* user)
{
    int r = Call("VoiceStreamCB", Args({talk}));
    std::lock_guard<std::mutex> lk(mutex_);
    voices_[talk] = {proc, user};
    return r;
}

int FakeProtocol::VoiceStreamSend(int talk, const VoiceBlock* block)
{
    // Logs the block's length but not its contents, so tests can check how much was sent and not
    // what.
    return Call("VoiceStreamSend", Args({talk, long(block->length)}));
}

// Neither reads the command nor writes the output pointers, so callers keep the values they set
// beforehand, even when the result is 0.
int FakeProtocol::TransferCGICommand(int id, const char*, int length, char**, int*)
{
    return Call("TransferCGICommand", Args({id, length}));
}
int FakeProtocol::ReleaseTransferCGIBuffer(int id, char*) { return Call("ReleaseTransferCGIBuffer", Args({id})); }
int FakeProtocol::TransferCGICommandV2(int id, const DeviceLoginInfo* info, const char*, int length, char**, int*)
{
    // The address from info is logged last, which lets a test check which device the command was
    // meant for.
    return Call("TransferCGICommandV2", Args({id, length}) + "," + info->address);
}
int FakeProtocol::ReleaseTransferCGIBufferV2(int id, char*) { return Call("ReleaseTransferCGIBufferV2", Args({id})); }
int FakeProtocol::ForceIFrame(int id, int channel, int stream) { return Call("ForceIFrame", Args({id, channel, stream})); }

int FakeProtocol::HistoryLogQueryConnect(int* search, int id, const LogSearchRequest*)
{
    int r = Call("HistoryLogQueryConnect", Args({id}));
    if (r == 0)
        *search = NewId();
    return r;
}
// Unlike HistoryStreamQueryNext, it leaves the entry untouched on success. It too keeps returning
// 0 until a test scripts an end.
int FakeProtocol::HistoryLogQueryNext(int search, LogSearchEntry*) { return Call("HistoryLogQueryNext", Args({search})); }
int FakeProtocol::HistoryLogQueryDisconnect(int search) { return Call("HistoryLogQueryDisconnect", Args({search})); }

int FakeProtocol::FileUploadConnect(int* upload, int id, const FileUploadRequest* request)
{
    int r = Call("FileUploadConnect", Args({id, request->kind}));
    if (r == 0)
        *upload = NewId();
    return r;
}
int FakeProtocol::FileUploadControl(int upload, uint8_t start) { return Call("FileUploadControl", Args({upload, start})); }

int FakeProtocol::FileUploadDisconnect(int upload)
{
    int r = Call("FileUploadDisconnect", Args({upload}));
    std::lock_guard<std::mutex> lk(mutex_);
    // An upload closed in the normal way makes a later FireUpload return 0.
    if (!keep_callbacks_after_close)
        uploads_.erase(upload);
    return r;
}

int FakeProtocol::FileUploadCB(int upload, FileUploadProc proc, void* user)
{
    int r = Call("FileUploadCB", Args({upload}));
    std::lock_guard<std::mutex> lk(mutex_);
    uploads_[upload] = {proc, user};
    return r;
}

int FakeProtocol::GetProtCapFromHttp(int id, const DeviceLoginInfo* info, void*)
{
    return Call("GetProtCapFromHttp", Args({id}) + "," + info->address);
}

// Recording media layer.

void RecordingMediaLayer::Add(const std::string& line)
{
    std::lock_guard<std::mutex> lk(mutex_);
    log_.push_back(line);
}

std::vector<std::string> RecordingMediaLayer::Log() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return log_;
}

int RecordingMediaLayer::StreamOpened(DRSA_ApplicationLayer::StreamKey key, int table_kind)
{
    Add("Opened(" + std::to_string(key.id) + "," + std::to_string(table_kind) + ")");
    // A full table is simulated after the attempt has been logged. The handle is not marked open
    // by this call, so frames for one that was never opened count as late.
    if (table_full)
        return DRSA_ERR_STREAM_TABLE;
    open_[key.id] = 1;
    return 0;
}

void RecordingMediaLayer::StreamClosing(DRSA_ApplicationLayer::StreamKey key)
{
    Add("Closing(" + std::to_string(key.id) + ")");
}

int RecordingMediaLayer::StreamClosed(DRSA_ApplicationLayer::StreamKey key, int table_kind, int protocol_result)
{
    Add("Closed(" + std::to_string(key.id) + "," + std::to_string(table_kind) + "," + std::to_string(protocol_result) +
        ")");
    // The caller gets the test's closed_result and not protocol_result, which appears only in the
    // log. This shows whether the caller passes on the layer's answer or the protocol's.
    return closed_result;
}

int RecordingMediaLayer::DispatchFrame(int media_handle, const MediaFrameRecord*)
{
    // The range is tested first because the handle is then used as an index. A frame for a bad or
    // unopened handle is counted as late and answered with 1, and the hook is not run.
    if (media_handle < 0 || media_handle >= DRSA_MAX_MEDIA_HANDLES || !open_[media_handle]) {
        ++late_;
        return 1;
    }
    ++frames_[media_handle];
    // Runs after the count has gone up, so the hook sees its own frame included, and without the
    // log's mutex, so it may call methods that add to the log.
    if (on_frame)
        on_frame(media_handle);
    return 0;
}

void RecordingMediaLayer::TalkClosed(int media_handle) { Add("TalkClosed(" + std::to_string(media_handle) + ")"); }

void RecordingMediaLayer::CleanUp() { Add("CleanUp()"); }

}  // namespace omnivane_test
