/*
 * Lists a device's remote pictures and recordings and fetches one of them over HTTP into a local
 * file. CountRemoteFiles sets the time range in the library and reads the total back, and
 * LoadRemotePage asks for one page and decodes its fixed-size records into rows. AlbumHttpDownload
 * takes such a row: Start opens the target and hands the library a callback, Progress writes the
 * data and judges the end, and Finish releases Wait. running_ and outcome_ are shared under
 * mutex_, while stalled_ and last_progress_ are set before the transfer and then used by the
 * callback alone.
 */
#include "album_remote.h"

#include "system/text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace talvoro {

// A steady clock, so setting the system time neither fakes a stall nor hides one.
int64_t AlbumMonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// A field filled to its last byte has no terminator, so the length is bounded by size: a 4-byte
// field holding abcd gives four characters.
std::string Text(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

}  // namespace

CuiLoginParam AlbumLoginParamFor(const DeviceRecord& device, int login_handle)
{
    CuiLoginParam p{};
    p.login_mode = 1;
    p.protocol = device.protocol == kProtocolKXP2P ? 2 : 1;
    p.channel_count = int32_t(device.channel_count);
    p.login_handle = login_handle;
    return p;
}

std::string AlbumQueryTime(const DateTime& t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%d%02d%02d %02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

int CountRemoteFiles(IAlbumLibrary& library, bool pictures, const DateTime& start, const DateTime& end,
                     RemotePageResult* out)
{
    CuiFileQueryAttr q{};
    q.value1 = 1;
    q.page_size = kAlbumPageSize;
    q.value2 = 1;
    q.value3 = 480;
    std::snprintf(q.start, sizeof q.start, "%s", AlbumQueryTime(start).c_str());
    std::snprintf(q.end, sizeof q.end, "%s", AlbumQueryTime(end).c_str());
    int r = library.SetQuery(pictures, q);
    // The total is read back into the same q once the query is set; on an error of either call the
    // counts become 0 rather than staying from an earlier search.
    if (r == 0)
        r = library.GetQuery(pictures, &q);
    out->total = r == 0 ? q.total : 0;
    out->pages = AlbumPageCount(out->total);
    return r;
}

int LoadRemotePage(IAlbumLibrary& library, bool pictures, int page, bool kxp2p, const AlbumPlaces& places,
                   std::vector<RemoteAlbumFile>* rows)
{
    // Cleared first, so a failed call leaves no rows of the page before.
    rows->clear();
    const size_t bytes = pictures ? kCuiSnapshotPageBytes : kCuiRecordPageBytes;
    std::vector<uint8_t> buffer(bytes, 0);
    char request[96];
    std::snprintf(request, sizeof request, pictures ? "/SnapshotFileList/Pages/%d?Pathtype=%d" : "/RecordFileList/Pages/%d?Pathtype=%d",
                  page, kxp2p ? 1 : 0);
    const int r = library.GetPage(pictures, buffer.data(), request);
    if (r != 0)
        return r;
    const size_t record = pictures ? sizeof(CuiSnapshotRecord) : sizeof(CuiRecordRecord);
    // Records start at byte 4 and lie back to back; the bound keeps a partial record at the
    // buffer's end from being read, and the first record without present ends the list.
    for (size_t at = 4; at + record <= bytes; at += record) {
        RemoteAlbumFile row;
        if (pictures) {
            CuiSnapshotRecord rec;
            std::memcpy(&rec, buffer.data() + at, sizeof rec);
            if (!rec.present)
                break;
            row.folder = Text(rec.folder, sizeof rec.folder);
            row.name = Text(rec.name, sizeof rec.name);
            row.time = Text(rec.time, sizeof rec.time);
            // Going through uint32_t keeps sizes of 2 GiB and more positive: a field that reads as
            // -1294967296 becomes 3000000000.
            row.size = uint64_t(uint32_t(rec.size));
        } else {
            CuiRecordRecord rec;
            std::memcpy(&rec, buffer.data() + at, sizeof rec);
            if (!rec.present)
                break;
            row.folder = Text(rec.folder, sizeof rec.folder);
            row.name = Text(rec.name, sizeof rec.name);
            row.time = Text(rec.start, sizeof rec.start);
            row.end_time = Text(rec.end, sizeof rec.end);
            row.size = uint64_t(uint32_t(rec.size));
        }
        row.kind = RemoteAlbumKind(row.name, pictures);
        const std::string local =
            AlbumDownloadTarget(places.BaseFor(pictures ? kAlbumPicture : kAlbumRawVideo), places.day,
                                places.device_folder, row.name);
        std::error_code ec;
        // The error code overload does not throw; a path that cannot be examined counts as not
        // downloaded.
        row.downloaded = !local.empty() && std::filesystem::exists(local, ec);
        rows->push_back(std::move(row));
    }
    return 0;
}

std::string AlbumFileUrl(const std::string& address, int port, const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder[0] != '/' || !IsPlainAlbumName(name))
        return {};
    size_t at = 1;
    // For "/a/../b" the parts are "a" and then "..", which ends the walk with an empty result.
    // After a trailing slash at equals the size, where substr still gives an empty part.
    while (at <= folder.size()) {
        const size_t slash = folder.find('/', at);
        const std::string part = folder.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == ".." || part == ".")
            return {};
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed == "/")
        trimmed.clear();
    return "http://" + address + ":" + std::to_string(port) + platform::PercentEncode(trimmed, true) + "/" +
           platform::PercentEncode(name);
}

AlbumHttpDownload::AlbumHttpDownload(Env env) : env_(std::move(env))
{
    if (!env_.now_ms)
        env_.now_ms = AlbumMonotonicMs;
    if (!env_.status)
        env_.status = [](int, const std::string&) {};
}

AlbumDownload::~AlbumDownload() = default;

AlbumHttpDownload::~AlbumHttpDownload()
{
    // The library holds this object as the callback's user value, so it has to outlast the
    // transfer.
    if (Running())
        Wait();
}

bool AlbumHttpDownload::Running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

bool AlbumHttpDownload::Start(const RemoteAlbumFile& row, const AlbumPlaces& places, const DeviceRecord& device)
{
    env_.status(684, {});
    // Device names become local paths only when plain: nothing is written
    // outside the day's folder.
    target_ = AlbumDownloadTarget(places.BaseFor(row.kind), places.day, places.device_folder, row.name);
    const std::string url = AlbumFileUrl(device.address, device.http_port, row.folder, row.name);
    if (target_.empty() || url.empty() || !file_.Open(target_)) {
        outcome_ = 452;
        env_.status(452, {});
        return false;
    }
    // The state is reset before the library call, as Progress may run before HttpDownload returns.
    expected_ = row.size;
    stalled_ = false;
    last_progress_ = env_.now_ms();
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        outcome_ = 0;
    }
    const int r = env_.library->HttpDownload(url, device.account, device.password, &Progress, this);
    if (r != 0) {
        file_.Fail();
        std::lock_guard lock(mutex_);
        running_ = false;
        outcome_ = r == kCuiErrTimeout ? 691 : 499;
        env_.status(outcome_, {});
        return false;
    }
    return true;
}

// length tells the reports apart: negative is idle, positive is data and 0 is the end; returning 1
// asks the library to break off. The end report is handled even after a cancel, because its Finish
// is what lets Wait return.
int AlbumHttpDownload::Progress(int64_t total, const void* data, int length, void* user)
{
    auto* self = static_cast<AlbumHttpDownload*>(user);
    // A cancel ends the transfer at its next data or idle report (the file
    // is then left out as after a cut transfer).
    if (length != 0 && self->env_.cancelled && self->env_.cancelled())
        return 1;
    if (length < 0) {
        // No data for a while: a transfer without progress for the stall
        // time fails (text 691).
        if (self->env_.now_ms() - self->last_progress_ >= self->env_.stall_ms) {
            self->stalled_ = true;
            return 1;
        }
        return 0;
    }
    if (data && length > 0) {
        if (!self->file_.Append(data, size_t(length)))
            return 1;
        self->last_progress_ = self->env_.now_ms();
        const uint64_t expected = total > 0 ? uint64_t(total) : self->expected_;
        self->env_.status(0, AlbumProgressText(self->file_.Received(), expected));
        return 0;
    }
    // The end: whole when the transfer ended cleanly, or when every
    // announced byte came.
    const uint64_t announced = self->expected_;
    // With total 0 and 1000 bytes announced, 1000 received is whole and 999 is not. A stall rules
    // it out in either case.
    const bool whole = !self->stalled_ && (total > 0 || (announced > 0 && self->file_.Received() >= announced));
    if (whole && self->file_.Complete())
        self->Finish(520);
    else {
        self->file_.Fail();
        self->Finish(self->stalled_ || total == -kCuiErrTimeout ? 691 : 499);
    }
    return 0;
}

void AlbumHttpDownload::Finish(int text_id)
{
    // The text goes out before running_ clears, so it has been reported by the time Wait returns.
    env_.status(text_id, {});
    std::lock_guard lock(mutex_);
    running_ = false;
    outcome_ = text_id;
    cond_.notify_all();
}

int AlbumHttpDownload::Wait()
{
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return !running_; });
    return outcome_;
}

}  // namespace talvoro
