/*
 * Answers a cell's questions about its stream (sound, picture size, display region, position) and
 * takes snapshots of it. StreamKindOf reads the kind from the handle's top bits, and the other
 * calls switch on it to reach the device access library, a Framix port or a Cinevok player.
 * Results come back as one int, 0 for success, whichever library answered. Snapshots end with a
 * file on disk that is either announced to the application or renamed as a cover.
 */
#include "stream_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <framix.h>

#include "cinevok_binding.h"
#include "common_helpers.h"
#include "text_ids.h"

namespace talvoro {

// The two sentinels must be tested first: as unsigned values -1 is 0xFFFFFFFF and -3 is
// 0xFFFFFFFD, both above kCinevokTag. The higher tag is compared before the lower for the same
// reason. So 0xC0000005 is Cinevok handle 5, 0x80000002 is Framix port 2, and 7 is a device
// handle.
StreamKind StreamKindOf(StreamHandle handle)
{
    if (handle == kNoStream || handle == kStreamOpening)
        return StreamKind::kNone;
    const uint32_t h = uint32_t(handle);
    if (h >= kCinevokTag)
        return StreamKind::kCinevok;
    if (h >= kFramixTag)
        return StreamKind::kFramixPort;
    return StreamKind::kDevice;
}

namespace {

// Framix calls report success as nonzero; the reason for a failure has to be fetched per port
// afterwards.
int FramixResult(int port, int ok)
{
    return ok ? 0 : int(Framix_GetLastError(port));
}

// Creates path only when it does not exist yet and writes the bytes; false
// on any failure (a partly written file is removed).
bool WriteNewFile(const std::string& path, const uint8_t* data, size_t size)
{
    // O_EXCL leaves an existing file untouched, and returning here keeps the unlink below away
    // from a file this call did not create.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        // A write may take fewer bytes than asked, so the loop goes on from done.
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // close comes first in the condition so that the descriptor is released after a short write
    // too; an error reported only on closing also counts as failure.
    const bool ok = ::close(fd) == 0 && done == size;
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

void AnnounceSaved(const std::string& path)
{
    auto payload = std::make_shared<SavedFilePayload>();
    payload->path = path;
    PostRelayPayload(0, kUmFileSaved, 0, std::move(payload));
}

// The recording's cover picture: the same name with ".cover" for its
// extension. On Linux a leading dot would hide it, but readers find the
// cover by the recording's name, so the name stays.
void MakeCover(const std::string& path)
{
    // rename replaces an older cover of the same name.
    std::rename(path.c_str(), CoverPathOf(path).c_str());
}

}  // namespace

int SetStreamSound(IDeviceAccess& access, StreamHandle handle, bool on)
{
    switch (StreamKindOf(handle)) {
    case StreamKind::kCinevok:
        return CinevokResultToAppError(Cinevok_Control(CinevokHandleOf(handle), on ? 3 : 4));
    case StreamKind::kFramixPort: {
        const int port = FramixPortOf(handle);
        // Framix_StopSound takes no port; the port serves only to look up the error.
        return FramixResult(port, on ? Framix_PlaySound(port) : Framix_StopSound());
    }
    case StreamKind::kDevice:
        return on ? access.StreamPlaySound(handle) : access.StreamStopSound(handle);
    case StreamKind::kNone:
        break;
    }
    return kAppParameterError;
}

int GetStreamPictureSize(IDeviceAccess& access, StreamHandle handle, int* width, int* height, int attempts,
                         int interval_ms)
{
    int w = 0, h = 0, rc = kAppParameterError;
    // The loop stops on a nonzero width, not on rc. With the defaults a stream without a picture
    // blocks the caller for nine pauses of 70 ms, 630 ms plus the calls themselves.
    for (int i = 0; i < attempts; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        w = h = 0;
        switch (StreamKindOf(handle)) {
        case StreamKind::kFramixPort:
            rc = FramixResult(FramixPortOf(handle), Framix_GetPictureSize(FramixPortOf(handle), &w, &h));
            break;
        case StreamKind::kDevice:
            rc = access.StreamGetPictureSize(handle, &w, &h);
            break;
        default:
            // The break below leaves only the switch; raising i is what ends the loop.
            i = attempts;  // nothing to ask
            break;
        }
        if (w != 0)
            break;
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return rc;
}

int SetStreamDisplayRegion(IDeviceAccess& access, StreamHandle handle, const DisplayRegion* region)
{
    const StreamKind kind = StreamKindOf(handle);
    if (kind == StreamKind::kCinevok)
        return kAppNotSupported;
    if (kind == StreamKind::kNone)
        return kAppParameterError;
    int rect[4] = {0, 0, 0, 0};
    if (region) {
        int w = 0, h = 0;
        // May wait through the retries of GetStreamPictureSize. In a picture 1920 wide, left 2500
        // and right 7500 become pixels 480 and 1440.
        GetStreamPictureSize(access, handle, &w, &h);
        rect[0] = int(w / 10000.0 * region->left);
        rect[1] = int(h / 10000.0 * region->top);
        rect[2] = int(w / 10000.0 * region->right);
        rect[3] = int(h / 10000.0 * region->bottom);
    }
    const int enable = region ? 1 : 0;
    if (kind == StreamKind::kFramixPort) {
        const int port = FramixPortOf(handle);
        return FramixResult(port, Framix_SetDisplayRegion(port, 0, rect, nullptr, enable));
    }
    return access.SoftSetDisplayRegion(handle, 0, rect, nullptr, enable);
}

int LocalSecondsOfDay(int64_t seconds)
{
    DateTime dt;
    if (Time64ToDateTime(seconds, &dt) != 0)
        return 0;
    // 13:45:10 gives 46800 + 2700 + 10 = 49510.
    return dt.hour * 3600 + dt.minute * 60 + dt.second;
}

int GetStreamTime(IDeviceAccess& access, StreamHandle handle, int start_of_day, int* seconds)
{
    int s = 0, rc = 0;
    switch (StreamKindOf(handle)) {
    case StreamKind::kCinevok: {
        int64_t ms = 0;
        rc = CinevokResultToAppError(Cinevok_GetPosition(CinevokHandleOf(handle), 2, &ms));
        // With a start of 3600 and a position of 90500 ms the result is 3690. The sum is not
        // wrapped at midnight, so it can pass 86399.
        s = start_of_day + int(ms / 1000);
        break;
    }
    case StreamKind::kFramixPort:
        s = start_of_day + int(Framix_GetPlayedTime(FramixPortOf(handle)));
        break;
    case StreamKind::kDevice:
        // Frames carry seconds since 1970: the local time of day of that
        // instant, not the value modulo a day (that is UTC's).
        rc = access.StreamGetAbsoluteTime(handle, &s);
        // The cast through uint32_t keeps instants after January 2038 positive, where a signed
        // 32-bit value would be negative.
        s = LocalSecondsOfDay(int64_t(uint32_t(s)));
        break;
    case StreamKind::kNone:
        rc = kAppParameterError;
        break;
    }
    if (seconds)
        *seconds = s;
    return rc;
}

void SnapshotSize(int* width, int* height)
{
    static const int kHalfWidth[][2] = {{960, 1080},  {944, 1080},  {1024, 1536}, {1280, 1440},
                                        {1296, 1944}, {1280, 1944}, {1920, 2160}};
    // Width and height must both match: 960x1080 becomes 1920x1080, while a size not in the table
    // stays as it is.
    for (const auto& s : kHalfWidth)
        if (*width == s[0] && *height == s[1]) {
            *width *= 2;
            return;
        }
}

int RunSnapshot(IDeviceAccess& access, const SnapshotPayload& p)
{
    if (p.alternative == kNoStream && p.primary == kNoStream)
        return kAppParameterError;
    if (p.path.empty())
        return kAppMemoryLimit;
    switch (StreamKindOf(p.primary)) {
    case StreamKind::kDevice:
    case StreamKind::kNone: {
        // A primary handle of -1 or -3 lands in this branch too and is never passed to the
        // library; the alternative is then tried.
        int rc = p.primary >= 0 ? access.StreamSnapShot(p.primary, p.path.c_str()) : kAppParameterError;
        if (rc != 0 && p.alternative >= 0)
            rc = access.StreamSnapShot(p.alternative, p.path.c_str());
        if (rc != 0)
            return rc;
        if (p.cover)
            MakeCover(p.path);
        else
            AnnounceSaved(p.path);
        return 0;
    }
    case StreamKind::kFramixPort: {
        const int port = FramixPortOf(p.primary);
        int w = 0, h = 0;
        // Asked once, without retries, so a port that has no picture yet fails at once.
        if (!Framix_GetPictureSize(port, &w, &h) || w <= 0 || h <= 0)
            return kAppRequestFailed;
        SnapshotSize(&w, &h);
        // Three bytes a pixel plus 1024 spare: 1920x1080 needs 6220800 + 1024 = 6221824 bytes.
        std::vector<uint8_t> buffer(size_t(w) * size_t(h) * 3 + 1024);
        // Carries the capacity into the call and the picture's length out; the check against the
        // buffer keeps WriteNewFile from reading past its end.
        unsigned size = unsigned(buffer.size());
        if (!Framix_SnapBMP(port, buffer.data(), &size, w, h, 1) || size > buffer.size())
            return FramixResult(port, 0);
        // Also the result when the path already exists, since WriteNewFile does not overwrite.
        if (!WriteNewFile(p.path, buffer.data(), size))
            return kAppWriteFileFailed;
        AnnounceSaved(p.path);
        return 0;
    }
    case StreamKind::kCinevok: {
        const int rc = Cinevok_CaptureImageFile(CinevokHandleOf(p.primary), 2, p.path.c_str());
        if (rc != 0)
            return CinevokResultToAppError(rc);
        AnnounceSaved(p.path);
        return 0;
    }
    }
    return kAppParameterError;
}

}  // namespace talvoro
