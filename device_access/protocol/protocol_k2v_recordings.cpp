// The recordings side of the K2V adapter: playback streams, recording and
// device-log searches, the day map and uploads.
#include "protocol/protocol_k2v.h"

#include "protocol/result_codes.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace Protocol {

namespace {

int Map(int library_code) { return TranslateK2V(library_code); }

// Every record type the library knows, as the searches and playbacks ask.
constexpr int kEveryRecordType = 31;

static_assert(sizeof(FileUploadRequest) == sizeof(TarnlinkFileRequest) &&
                  offsetof(FileUploadRequest, remote_name) == offsetof(TarnlinkFileRequest, remote_name) &&
                  offsetof(FileUploadRequest, local_path) == offsetof(TarnlinkFileRequest, local_path),
              "an upload request goes to the library as it is");
static_assert(std::is_same_v<FileUploadProc, TarnlinkUploadProc>, "upload callbacks go to the library as they are");

}  // namespace

bool FormatTimeText(const HistoryTime& t, char (&text)[15])
{
    auto fits = [](int v, int max) { return v >= 0 && v <= max; };
    if (!fits(t.year, 9999) || !fits(t.month, 99) || !fits(t.day, 99) || !fits(t.hour, 99) || !fits(t.minute, 99) ||
        !fits(t.second, 99))
        return false;
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return true;
}

bool ParseTimeText(const char* text, HistoryTime* time)
{
    int v[6] = {};
    static constexpr int kWidth[6] = {4, 2, 2, 2, 2, 2};
    const char* p = text;
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < kWidth[i]; ++k, ++p) {
            if (*p < '0' || *p > '9') {
                *time = {};
                return false;
            }
            v[i] = v[i] * 10 + (*p - '0');
        }
    *time = {v[0], v[1], v[2], v[3], v[4], v[5]};
    return true;
}

bool ToTarnlinkTime(const HistoryTime& in, TarnlinkTime* out)
{
    const int v[6] = {in.year, in.month, in.day, in.hour, in.minute, in.second};
    for (int x : v)
        if (x < 0 || x > 0xFFFF)
            return false;
    *out = {uint16_t(in.year), uint16_t(in.month),  uint16_t(in.day),
            uint16_t(in.hour), uint16_t(in.minute), uint16_t(in.second)};
    return true;
}

TarnlinkHistoryRequest K2VPlaybackRequest(int channel, const TarnlinkTime& start, const TarnlinkTime& end)
{
    TarnlinkHistoryRequest r{};
    r.mode = 1;
    r.channel = channel;
    r.start = start;
    r.end = end;
    r.record_types = kEveryRecordType;
    r.transport = 1;
    // The media port stays 0: the stream uses the port the device announced
    // at login, not a fixed one.
    return r;
}

// Playback streams. Frames reach the caller through the same trampoline as
// live frames, with a target per stream that is replaced and freed as for
// live streams.

int CProtocolK2V::HistoryStreamCreate(int* stream, int id, const HistoryStreamRequest* request)
{
    if (!stream || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *stream = -1;
    TarnlinkTime start, end;
    if (!ToTarnlinkTime(request->start, &start) || !ToTarnlinkTime(request->end, &end))
        return DRSA_ERR_BAD_ARGUMENT;
    const TarnlinkHistoryRequest r = K2VPlaybackRequest(request->channel, start, end);
    int s = -1;
    const int rc = api_->HistoryStreamCreate(&s, id, &r, true);
    if (rc != TARNLINK_OK)
        return Map(rc);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playback_[s] = nullptr;
    }
    *stream = s;
    return DRSA_OK;
}

int CProtocolK2V::HistoryStreamDestroy(int stream)
{
    const int r = api_->HistoryStreamDestroy(stream);
    // A stream the library no longer knows ended with its login: no call of
    // its target runs any more either.
    if (r == TARNLINK_OK || r == TARNLINK_ERR_BAD_STREAM) {
        std::unique_ptr<FrameTarget> gone;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = playback_.find(stream);
        if (it != playback_.end()) {
            gone = std::move(it->second);
            playback_.erase(it);
        }
    }
    return Map(r);
}

int CProtocolK2V::HistoryStreamControl(int stream, int command)
{
    return Map(api_->StreamMediaControl(stream, command == 1 ? 1 : 2));
}

int CProtocolK2V::HistoryStreamPosition(int stream, const HistoryTime* time)
{
    TarnlinkTime t;
    if (!time || !ToTarnlinkTime(*time, &t))
        return DRSA_ERR_BAD_ARGUMENT;
    return Map(api_->HistoryStreamPosition(stream, &t));
}

int CProtocolK2V::HistoryStreamSetSpeed(int stream, int speed) { return Map(api_->HistoryStreamSetSpeed(stream, speed)); }

int CProtocolK2V::HistoryStreamCB(int stream, StreamMediaProc proc, void* user)
{
    std::unique_ptr<FrameTarget> target;
    if (proc)
        target = std::make_unique<FrameTarget>(FrameTarget{proc, user});
    const int r = api_->HistoryStreamCB(stream, proc ? &FrameTrampoline : nullptr, target.get());
    if (r == TARNLINK_OK) {
        // As for live streams: the replaced target goes on leaving; without
        // an entry the stream was destroyed meanwhile, which waited for
        // every call of the new target.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = playback_.find(stream);
        if (it != playback_.end())
            std::swap(it->second, target);
    }
    return Map(r);
}

size_t CProtocolK2V::PlaybackStreamCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return playback_.size();
}

// Recording searches: one whole day, every record type.

int CProtocolK2V::HistoryStreamQueryConnect(int* search, int id, const RecordSearchRequest* request)
{
    if (!search || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *search = -1;
    if (request->year < 0 || request->year > 9999 || request->month < 1 || request->month > 12 || request->day < 1 ||
        request->day > 31)
        return DRSA_ERR_BAD_ARGUMENT;
    TarnlinkRecordSearchRequest q{};
    q.channel = request->channel;
    q.mode = 1;
    q.record_types = kEveryRecordType;
    HistoryTime day{request->year, request->month, request->day, 0, 0, 0};
    FormatTimeText(day, q.start);
    day = {request->year, request->month, request->day, 23, 59, 59};
    char end[15];
    FormatTimeText(day, end);
    std::memcpy(q.end, end, sizeof end);
    return Map(api_->QueryConnect(search, id, &q));
}

int CProtocolK2V::HistoryStreamQueryDisconnect(int search) { return Map(api_->QueryDisconnect(search)); }

int CProtocolK2V::HistoryStreamQueryNext(int search, RecordSearchEntry* entry)
{
    if (!entry)
        return DRSA_ERR_BAD_ARGUMENT;
    // Zeroed first: a failed call leaves nothing to parse, and the caller
    // gets a zero entry rather than what a former answer left.
    TarnlinkRecordSearchEntry answer{};
    const int r = api_->QueryNext(search, &answer);
    *entry = {};
    if (r != TARNLINK_OK)
        return Map(r);
    entry->value0 = 1;
    entry->value1 = answer.channel;
    entry->value2 = answer.record_type;
    ParseTimeText(answer.start, &entry->start);
    ParseTimeText(answer.end, &entry->end);
    return DRSA_OK;
}

int CProtocolK2V::DataExistCheck(int id, int channel, const char* request, uint32_t* result)
{
    return Map(api_->DataExistCheck(id, channel, request, result));
}

// Device log searches.

int CProtocolK2V::HistoryLogQueryConnect(int* search, int id, const LogSearchRequest* request)
{
    if (!search || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    TarnlinkLogSearchRequest q{};
    q.main_type = request->values[0];
    q.value1 = request->values[2];
    q.value2 = request->values[3];
    q.sub_type = request->values[1];
    char end[15];
    if (!FormatTimeText(request->start, q.start) || !FormatTimeText(request->end, end))
        return DRSA_ERR_BAD_ARGUMENT;
    std::memcpy(q.end, end, sizeof end);
    int s = -1;
    const int r = api_->LogQueryConnect(&s, id, &q);
    if (r == TARNLINK_OK)
        *search = s;
    return Map(r);
}

int CProtocolK2V::HistoryLogQueryDisconnect(int search) { return Map(api_->LogQueryDisconnect(search)); }

int CProtocolK2V::HistoryLogQueryNext(int search, LogSearchEntry* entry)
{
    if (!entry)
        return DRSA_ERR_BAD_ARGUMENT;
    TarnlinkLogEntry e{};
    const int r = api_->LogQueryNext(search, &e);
    if (r != TARNLINK_OK)
        return Map(r);
    *entry = {};
    entry->values[0] = e.main_type;
    entry->values[1] = e.sub_type;
    entry->values[2] = e.channel;
    // The device's clock text, read as local civil time; a text that is no
    // time gives 0.
    HistoryTime t;
    if (ParseTimeText(e.time, &t)) {
        struct tm tm {};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = -1;
        const time_t seconds = mktime(&tm);
        entry->time = seconds == time_t(-1) ? 0 : int64_t(seconds);
    }
    CopyText(entry->text, sizeof entry->text, e.user, sizeof e.user);
    CopyText(entry->text2, sizeof entry->text2, e.detail, sizeof e.detail);
    return DRSA_OK;
}

// Uploads: the request and the callback go to the library as they are.

int CProtocolK2V::FileUploadConnect(int* upload, int id, const FileUploadRequest* request)
{
    if (!upload || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *upload = -1;
    TarnlinkFileRequest r;
    std::memcpy(&r, request, sizeof r);
    return Map(api_->FileUploadConnect(upload, id, &r));
}

int CProtocolK2V::FileUploadControl(int upload, uint8_t start) { return Map(api_->FileUploadControl(upload, start ? 1 : 2)); }

int CProtocolK2V::FileUploadDisconnect(int upload) { return Map(api_->FileUploadDisconnect(upload)); }

int CProtocolK2V::FileUploadCB(int upload, FileUploadProc proc, void* user)
{
    return Map(api_->FileUploadCB(upload, proc, user));
}

}  // namespace Protocol
