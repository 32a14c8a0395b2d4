/*
 * Turns week schedule texts into hourly masks, builds the paths of recordings and deletes such
 * files. Schedule compiling and path building only compute their results; deletion touches the
 * disk, and only after the path check against the storage roots passes.
 */
#include "record_file_layout.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server_log.h"

namespace cantorel {

int32_t RecordTypeMaskOf(char32_t letter)
{
    switch (letter) {
    case U'A':
        return 1;
    case U'B':
        return 2;
    case U'C':
        return 4;
    case U'D':
        return 8;
    // All four bits together: 1 + 2 + 4 + 8.
    case U'a':
        return 15;
    default:
        return 0;
    }
}

WeekMasks CompileWeekSchedule(const std::array<std::string, 7>& segments)
{
    WeekMasks week;
    for (size_t day = 0; day < 7; ++day) {
        const std::string& s = segments[day];
        size_t hour = 0;
        for (size_t i = 0; i < s.size() && hour < 24;) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                week.mask[day][hour++] = uint8_t(RecordTypeMaskOf(char32_t(c)));
                ++i;
                continue;
            }
            // Any other character records nothing; one beyond U+FFFF takes
            // two UTF-16 units, so two hours.
            const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            // For A, a four-byte character and B, hour 0 gets 1, hours 1 and 2 stay 0 and hour 3
            // gets 2. The count may reach 25 here, which ends the loop before another write.
            hour += len == 4 ? 2 : 1;
            i += len;
        }
    }
    return week;
}

std::string RecordFilePath(const std::string& root, const tm& local_start, const std::string& serial, int32_t channel,
                           int32_t mask, int64_t start, int32_t record_format)
{
    char tail[128];
    std::snprintf(tail, sizeof tail, "/%04d_%02d_%02d/", local_start.tm_year + 1900, local_start.tm_mon + 1,
                  local_start.tm_mday);
    std::string path = root + "/" + kRecordFolder + tail + serial;
    // The buffer is reused only after its date part has gone into path. Channel 2, mask 4, start
    // 1700000000 and format 1 give /2/4_1700000000.mp4.
    std::snprintf(tail, sizeof tail, "/%d/%d_%lld.%s", channel, mask, static_cast<long long>(start),
                  record_format == 1 ? "mp4" : "");
    return path + tail;
}

std::string ParentFolder(const std::string& path)
{
    // /a/b.mp4 gives /a; a path without a slash gives an empty text.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace cantorel

namespace cantorel {

bool BelowStorageRoot(const std::array<std::string, 26>& storage_roots, const std::string& path)
{
    // The slash test keeps root /mnt/a from matching /mnt/ab/x, and the size test refuses /mnt/a/
    // itself. Empty roots are skipped, as their empty prefix would match every path.
    for (const std::string& root : storage_roots)
        if (!root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
            path[root.size()] == '/' && path.find("/../") == std::string::npos)
            return true;
    return false;
}

bool DeleteRecordedFile(const std::array<std::string, 26>& storage_roots, const std::string& path)
{
    if (!BelowStorageRoot(storage_roots, path)) {
        LogEvent("recording %s is not below a storage root; not deleted", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    LogEvent("recording %s cannot be deleted: %s", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace cantorel
