// Week schedules and the names of recorded files.
//
// A WeekSchedule is seven texts, Sunday first, of 24 letters, one per local
// hour. The letter gives the RecordTypeMask of the hour: "A" 1, "B" 2,
// "C" 4, "D" 8, "a" 15; "0" and every other character 0 (no recording).
//
// A recorded file lies at
//   <root>/Schedora/<YYYY>_<MM>_<DD>/<serial or MAC>/<channel>/<mask>_<start>.<ext>
// with the local date of its opening, its mask and its opening time in
// seconds since 1970; ext is "mp4" for RecordFormat 1 and empty otherwise
// (the name then ends in ".").
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace cantorel {

inline constexpr const char* kRecordFolder = "Schedora";

// Where new files go: the storage root the disk manager chose, or empty
// when none has room.
class IRecordingRoot {
public:
    virtual ~IRecordingRoot() = default;
    virtual std::string CurrentRoot() = 0;
};


int32_t RecordTypeMaskOf(char32_t letter);

// The masks of a week schedule by weekday (0 Sunday) and hour. Letters are
// counted in UTF-16 units, as the client writes them; a short text leaves
// its last hours at 0.
struct WeekMasks {
    std::array<std::array<uint8_t, 24>, 7> mask{};
    int32_t At(int weekday, int hour) const
    {
        return weekday >= 0 && weekday < 7 && hour >= 0 && hour < 24 ? mask[size_t(weekday)][size_t(hour)] : 0;
    }
};
WeekMasks CompileWeekSchedule(const std::array<std::string, 7>& segments);

// The path of a file opened at start (local calendar time local_start).
// serial must be a safe path component (checked when the device is added).
std::string RecordFilePath(const std::string& root, const tm& local_start, const std::string& serial, int32_t channel,
                           int32_t mask, int64_t start, int32_t record_format);

// The folder part of a path (up to its last '/').
std::string ParentFolder(const std::string& path);

}  // namespace cantorel

namespace cantorel {

// True when path lies below one of the storage roots (and has no "..").
bool BelowStorageRoot(const std::array<std::string, 26>& storage_roots, const std::string& path);

// Deletes a recorded file, only when it lies below one of the storage roots
// (its path comes from our own rows; still, nothing else is ever deleted).
// True when the file is gone: deleted now, or missing already. A failure
// is logged and answers false, so that the file's row is kept.
bool DeleteRecordedFile(const std::array<std::string, 26>& storage_roots, const std::string& path);

}  // namespace cantorel
