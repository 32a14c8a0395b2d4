/*
 * Turns capture files and recording-server rows into HistoryRecord entries and works out which
 * days of a month have recordings. A day folder's path leads to its sorted names, these are
 * filtered by extension and size, and ReadLocalRecordTimes then takes the times from the name, the
 * folder's reference.ini or the media length. The month map walks the same steps for each day and
 * channel but needs just one readable file. Nothing is kept between calls, so each reads the disk
 * afresh, and a stop returns what was gathered so far.
 */
#include "record_search.h"

#include "cinevok_binding.h"
#include "common_helpers.h"
#include "system/ini_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <strings.h>

namespace talvoro {

namespace {

// Masked off the reference.ini times before they become signed, where it would make them negative:
// 0x8000000000000E10 is read as 3600.
constexpr uint64_t kBit63 = uint64_t{1} << 63;
// Smaller files are left-overs of a failed start, not recordings.
constexpr int64_t kMinRecordBytes = 1024;
// Also catches the probe's -1, and keeps the end, counted in whole seconds, from falling on the
// start.
constexpr int64_t kMinMp4Ms = 1000;

bool LocalHistoryTime(int64_t seconds, HistoryTime& out) {
    DateTime dt;
    if (Time64ToDateTime(seconds, &dt) != 0) return false;
    out = {dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second};
    return true;
}

// "0x..." or bare hexadecimal digits, the whole value.
bool ParseHex(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, 16);
    // "12G" stops at the G and is refused, though out then already holds 0x12; use out only after
    // true.
    return errno == 0 && end != text.c_str() && *end == '\0';
}

enum class FileKind { kNone, kMp4, kPrv };

// Only the text after the last dot counts, in either case: "a.b.MP4" is kMp4, while "a." and "a"
// are kNone.
FileKind KindOf(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return FileKind::kNone;
    const char* ext = name.c_str() + dot + 1;
    if (strcasecmp(ext, "mp4") == 0) return FileKind::kMp4;
    if (strcasecmp(ext, "prv") == 0) return FileKind::kPrv;
    return FileKind::kNone;
}

// Regular files of a folder in name order: readdir gives no order, and the
// next record and the export follow this list.
std::vector<std::string> SortedFileNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overloads a missing folder, normal for a day without recordings, gives
    // an empty list instead of an exception; a failed increment keeps the names read so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_directory(fec)) continue;
        names.push_back(it->path().filename().string());
    }
    // Byte order: with one prefix the fixed-width times sort oldest first, but "10_" comes before
    // "2_".
    std::sort(names.begin(), names.end());
    return names;
}

// 64-bit size: a file of 4 GiB + 900 bytes is a large file, not a small one.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    // The -1 of a failed stat lies below both callers' limits, so a file that vanished since the
    // listing is skipped.
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

int64_t SecondsOfDay(const HistoryTime& t) {
    return int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

MediaDurationProbe CinevokDurationProbe() {
    return [](const std::string& path) -> int64_t {
        int64_t ms = 0;
        if (Cinevok_GetFileTotalTime(path.c_str(), &ms) != 0) return -1;
        return ms;
    };
}

std::string RecordDayFolder(const std::string& base, int year, int month, int day,
                            const std::string& device_folder, int channel) {
    char text[32];
    std::snprintf(text, sizeof text, "%d_%02d_%02d", year, month, day);
    return base + "/" + text + "/" + device_folder + "/" + std::to_string(channel);
}

// On false the record may already hold a start, so callers must discard it.
bool ReadLocalRecordTimes(HistoryRecord& record, const std::string& folder, const std::string& name,
                          const MediaDurationProbe& duration) {
    if (name.find('.') == std::string::npos) return false;
    std::tm start{};
    // The skipped prefix is not counted, so 6 means that all time fields were read. They keep the
    // numbers as written, without tm's offsets: "1_20240305081530.mp4" gives year 2024 and month
    // 3. A second underscore before the digits fails the match and leads to reference.ini.
    bool has_start = std::sscanf(name.c_str(), "%*[^_]_%04d%02d%02d%02d%02d%02d", &start.tm_year, &start.tm_mon,
                                 &start.tm_mday, &start.tm_hour, &start.tm_min, &start.tm_sec) == 6;
    platform::IniFile reference;
    bool reference_loaded = false;
    // Loaded on first need and at most once, since an MP4 file with its start in the name needs no
    // reference.ini and a PRV file may need both entries.
    auto load_reference = [&] {
        if (!reference_loaded) reference.Load(folder + "/reference.ini");
        reference_loaded = true;
    };
    if (has_start) {
        record.head.start = {start.tm_year, start.tm_mon, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec};
    } else {
        load_reference();
        uint64_t begin = 0;
        const auto value = reference.Find("begin", name);
        // The start is written as "0x" and hexadecimal digits.
        const bool prefixed = value && (value->rfind("0x", 0) == 0 || value->rfind("0X", 0) == 0);
        // Stricter than the "end" entry below, which ParseHex also accepts as bare digits.
        if (!prefixed || !ParseHex(*value, begin)) return false;
        if (!LocalHistoryTime(static_cast<int64_t>(begin & ~kBit63), record.head.start)) return false;
    }
    const FileKind kind = KindOf(name);
    if (kind == FileKind::kMp4) {
        const int64_t ms = duration ? duration(folder + "/" + name) : -1;
        if (ms < kMinMp4Ms) return false;
        // Elapsed seconds from the start's instant: a daylight-saving change
        // inside the file moves the wall-clock end, not the length.
        const HistoryTime& s = record.head.start;
        int64_t begin = 0;
        if (DateTimeToTime64({s.year, s.month, s.day, s.hour, s.minute, s.second}, &begin) != 0) return false;
        // Fractions are dropped: 90500 ms from 08:15:30 ends at 08:17:00 with a duration of 90.
        if (!LocalHistoryTime(begin + ms / 1000, record.head.end)) return false;
        record.duration = static_cast<int32_t>(std::min<int64_t>(ms / 1000, INT32_MAX));
        return true;
    }
    if (kind == FileKind::kPrv) {
        load_reference();
        uint64_t end = 0;
        const auto value = reference.Find("end", name);
        if (!value || !ParseHex(*value, end)) return false;
        return LocalHistoryTime(static_cast<int64_t>(end & ~kBit63), record.head.end);
    }
    return false;
}

HistoryRecordList ListLocalRecords(const std::string& folder, int record_type, const MediaDurationProbe& duration,
                                   const std::function<bool()>& stop) {
    HistoryRecordList records;
    const std::string type_prefix = std::to_string(record_type);
    for (const std::string& name : SortedFileNames(folder)) {
        if (stop && stop()) break;
        if (KindOf(name) == FileKind::kNone) continue;
        const std::string path = folder + "/" + name;
        // The name and size tests come before the times, because reading those may open
        // reference.ini and the media file.
        if (FileSize(path) < kMinRecordBytes) continue;
        if (record_type != 1 && name.rfind(type_prefix, 0) != 0) continue;
        HistoryRecord record;
        record.path = path;
        if (!ReadLocalRecordTimes(record, folder, name, duration)) continue;
        record.head.value0 = 1;
        record.head.value2 = 2;
        records.push_back(std::move(record));
    }
    return records;
}

HistoryRecordList ServerRecords(const std::vector<schedora::RecordFileRow>& rows) {
    HistoryRecordList records;
    for (const schedora::RecordFileRow& row : rows) {
        HistoryRecord record;
        if (!LocalHistoryTime(row.StartTime, record.head.start) || !LocalHistoryTime(row.EndTime, record.head.end))
            continue;
        record.head.value0 = 1;
        record.head.value1 = row.Channel;
        record.head.value2 = row.RecordType;
        // Capped while still unsigned; 3000000000 would turn negative in the cast, and becomes
        // 2147483647 instead.
        record.duration = static_cast<int32_t>(std::min<uint32_t>(row.Duration, INT32_MAX));
        record.path = row.FilePath;
        records.push_back(std::move(record));
    }
    return records;
}

bool ServerDayRequest(int year, int month, int day, int channel, int record_type, uint64_t device_id,
                      schedora::RecordSearchRequest& out) {
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    int64_t start = 0, end = 0;
    if (DateTimeToTime64({year, month, day, 0, 0, 0}, &start) != 0 ||
        DateTimeToTime64({year, month, day, 23, 59, 59}, &end) != 0)
        return false;
    out = {};
    out.Channel = channel;
    out.RecordType = record_type;
    out.DeviceId = device_id;
    out.StrategyId = 1;
    out.StartTime = static_cast<uint64_t>(start);
    out.EndTime = static_cast<uint64_t>(end);
    return true;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // With 0 days LocalMonthMap's loop never runs, so a bad month gives an empty map.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0))) return 29;
    return kDays[month - 1];
}

uint32_t LocalMonthMap(const std::string& base, const std::string& device_folder, int channels, int year,
                       int month, const std::tm& today, const MediaDurationProbe& duration,
                       const std::function<bool()>& stop) {
    uint32_t days = 0;
    int last = DaysInMonth(year, month);
    // tm counts years from 1900 and months from 0: 124 and 2 are March 2024. Today itself is still
    // searched.
    if (today.tm_year + 1900 == year && today.tm_mon + 1 == month) last = std::min(last, today.tm_mday);
    for (int day = 1; day <= last; ++day) {
        for (int channel = 0; channel < channels; ++channel) {
            if (stop && stop()) return days;
            const std::string folder = RecordDayFolder(base, year, month, day, device_folder, channel);
            bool found = false;
            for (const std::string& name : SortedFileNames(folder)) {
                // A lower bar than the listing's: a file of 500 bytes with readable times marks
                // its day.
                if (KindOf(name) == FileKind::kNone || FileSize(folder + "/" + name) <= 0) continue;
                HistoryRecord record;
                if (ReadLocalRecordTimes(record, folder, name, duration)) {
                    found = true;
                    break;
                }
            }
            if (found) {
                // Day 1 is bit 0 and day 31 bit 30, so a month fits in 32 bits; one channel
                // settles the day.
                days |= uint32_t{1} << (day - 1);
                break;
            }
        }
    }
    return days;
}

}  // namespace talvoro
