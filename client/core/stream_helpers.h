// What a cell asks of the stream it shows, on its own thread, dispatching on
// the tags of its StreamHandle: a media-file player handle (Cinevok), a video
// play library port (Framix) or a device stream of the device access
// library. These only read the handle; the worker may be changing the
// stream meanwhile, and the libraries answer for a handle that just closed.
//
// Also the snapshot work of the Snapshot command, which runs on the worker
// for device streams and on the job thread for local players.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_messages.h"
#include "device_access.h"
#include "session_commands.h"

namespace talvoro {

// Tags of a StreamHandle (besides kNoStream and kStreamOpening).
inline constexpr uint32_t kCinevokTag = 0xC0000000u;
inline constexpr uint32_t kFramixTag = 0x80000000u;
enum class StreamKind { kNone, kDevice, kFramixPort, kCinevok };
StreamKind StreamKindOf(StreamHandle handle);
inline int FramixPortOf(StreamHandle handle) { return int(uint32_t(handle) - kFramixTag); }
inline int CinevokHandleOf(StreamHandle handle) { return int(uint32_t(handle) ^ kCinevokTag); }
inline StreamHandle FramixHandle(int port) { return StreamHandle(uint32_t(port) + kFramixTag); }
inline StreamHandle CinevokHandle(int handle) { return StreamHandle(uint32_t(handle) ^ kCinevokTag); }

// The payload of UM_FILE_SAVED: the saved file's path (UTF-8).
struct SavedFilePayload : MessagePayload {
    std::string path;
};

// A display region in units of 1/10000 of the picture.
struct DisplayRegion {
    int left = 0, top = 0, right = 10000, bottom = 10000;
    bool operator==(const DisplayRegion&) const = default;
};
inline constexpr DisplayRegion kFullRegion{};

// Sound on or off: 0 or the library's (mapped) error.
int SetStreamSound(IDeviceAccess& access, StreamHandle handle, bool on);
// A region, or null to switch the region off. -31 for a media-file handle.
int SetStreamDisplayRegion(IDeviceAccess& access, StreamHandle handle, const DisplayRegion* region);
// Asks up to attempts times, interval_ms apart, until the width is not 0;
// the last answer.
int GetStreamPictureSize(IDeviceAccess& access, StreamHandle handle, int* width, int* height, int attempts = 10,
                         int interval_ms = 70);
// Seconds since midnight, local time, of an instant in seconds since 1970
// (0 for a value that is no time).
int LocalSecondsOfDay(int64_t seconds);
// The playing position as seconds since midnight; start_of_day is the
// record's start time of day (local players; device streams give their own).
int GetStreamTime(IDeviceAccess& access, StreamHandle handle, int start_of_day, int* seconds);

// A picture of the primary handle (or, for a device stream that fails, of
// the alternative one) into payload.path. With the cover flag the file
// becomes the recording's cover (extension ".cover"); without it
// UM_FILE_SAVED is relayed. The result; failures are silent.
int RunSnapshot(IDeviceAccess& access, const SnapshotPayload& payload);
// The snapshot size table: local pictures coded at half width are taken at
// twice their width.
void SnapshotSize(int* width, int* height);

}  // namespace talvoro
