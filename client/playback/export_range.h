// The export dialog's decisions without the dialog: the proposed range, the
// checks of range and output path, and the free space shown for the path.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common_helpers.h"

namespace talvoro {

// MSGSTRINGTABLE text of a refused range.
inline constexpr int kExportRangeTextId = 590;

struct ExportRange {
    DateTime start, end;
};

// The range proposed for the day: ending at the time bar's chosen time (hour
// -1: none, then the local time of now), starting 600 s earlier, or at
// 00:00:00 when that time is before 00:10.
ExportRange ProposeExportRange(int year, int month, int day, int hour, int minute, int second, const std::tm& now);

// 0, or kExportRangeTextId when start and end are not on the same day or
// the start is not earlier than the end.
int CheckExportRange(const DateTime& start, const DateTime& end);

// 0, or kAppInvalidPath for an empty path or one whose folder does not
// exist.
int CheckExportPath(const std::string& path);

// The output file of a typed path: a folder (ending in "/", or an existing
// folder not named as an MP4 file) gets the default file name in it, the
// local time of now as the save dialog proposes it, with ".mp4".
std::string ExportOutputFile(const std::string& typed, time_t now);

// The free space of the folder that would hold path; false when it cannot
// be read.
bool FreeBytesForPath(const std::string& path, uint64_t* free_bytes);

struct FreeSpaceText {
    std::string value;  // "%.2f"
    std::string unit;   // "GB" above 1024 MB, else "MB"
};
FreeSpaceText FormatFreeSpace(uint64_t free_bytes);

}  // namespace talvoro
