/*
 * Works out the default time range and output file for an export and checks what the user entered.
 * The functions keep no state and take the current time as a parameter. The path checks work on
 * the folder that would hold the file, so the file need not exist yet. A typed folder therefore
 * has to go through ExportOutputFile first; otherwise its parent is what gets checked.
 */
#include "export_range.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>

#include "common_helpers.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

// The folder holding path ("." for a bare name).
std::string FolderOf(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

ExportRange ProposeExportRange(int year, int month, int day, int hour, int minute, int second, const std::tm& now)
{
    // One negative field replaces all three with the time of now, while the date stays the one
    // passed in.
    if (hour < 0 || minute < 0 || second < 0) {
        hour = now.tm_hour;
        minute = now.tm_min;
        second = now.tm_sec;
    }
    ExportRange r;
    r.end = DateTime{year, month, day, hour, minute, second};
    r.start = DateTime{year, month, day, 0, 0, 0};
    // 14:05:30 is second 50730, less 600 is 50130, so the start is 13:55:30. At 00:09:59 the
    // branch is skipped and the start stays midnight, so the subtraction cannot go negative.
    if (hour > 0 || minute > 9) {
        // Ten minutes back inside the same day (the time is at least 00:10).
        const int from = hour * 3600 + minute * 60 + second - 600;
        r.start.hour = from / 3600;
        r.start.minute = from / 60 % 60;
        r.start.second = from % 60;
    }
    return r;
}

int CheckExportRange(const DateTime& start, const DateTime& end)
{
    if (start.year != end.year || start.month != end.month || start.day != end.day)
        return kExportRangeTextId;
    const int from = start.hour * 3600 + start.minute * 60 + start.second;
    const int to = end.hour * 3600 + end.minute * 60 + end.second;
    return from < to ? 0 : kExportRangeTextId;
}

std::string ExportOutputFile(const std::string& typed, time_t now)
{
    if (typed.empty())
        return typed;
    std::error_code ec;
    const bool ends_in_slash = typed.back() == '/';
    const std::string extension = std::filesystem::path(typed).extension().string();
    const bool mp4_name = extension.size() == 4 && platform::IEquals(extension, ".mp4");
    // The error code overload keeps is_directory from throwing; a path that cannot be examined
    // counts as a file name and is returned as typed.
    if (!ends_in_slash && (mp4_name || !std::filesystem::is_directory(typed, ec)))
        return typed;
    return typed + (ends_in_slash ? "" : "/") + DefaultSaveFileName(now) + ".mp4";
}

int CheckExportPath(const std::string& path)
{
    if (path.empty())
        return kAppInvalidPath;
    struct stat st {};
    if (::stat(FolderOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return kAppInvalidPath;
    return 0;
}

bool FreeBytesForPath(const std::string& path, uint64_t* free_bytes)
{
    struct statvfs vfs {};
    if (path.empty() || ::statvfs(FolderOf(path).c_str(), &vfs) != 0)
        return false;
    *free_bytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    return true;
}

FreeSpaceText FormatFreeSpace(uint64_t free_bytes)
{
    const double mb = double(free_bytes) / (1024.0 * 1024.0);
    char text[64];
    // Exactly 1024 MB still prints as "1024.00" MB, because the comparison is strict.
    if (mb > 1024.0) {
        std::snprintf(text, sizeof text, "%.2f", mb / 1024.0);
        return {text, "GB"};
    }
    std::snprintf(text, sizeof text, "%.2f", mb);
    return {text, "MB"};
}

}  // namespace talvoro
