// The client's record of one recording (HistoryRecord) and the local part
// of the record search: the capture folders the live cells write, read
// back as records of one day and channel, and the month map of days with
// recordings. No threads of its own: the caller's thread (the background
// job thread, or the export's) runs it; a stop check ends a long listing.
#pragma once

#include <drsa_types.h>

#include "schedora/schedora_records.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace talvoro {

// One recording. A device search lets the library write the 60-byte head;
// local and recording-server files fill it themselves: value0 1, value1 the
// channel (0 for the client's files), value2 the record type (2 for the
// client's files), start and end in local time.
struct HistoryRecord {
    RecordSearchEntry head{};
    int32_t duration = 0;  // seconds, MP4 files only
    std::string path;      // local and recording-server files: the full path

    int type() const { return head.value2; }
    bool is_file() const { return !path.empty(); }
};

using HistoryRecordList = std::vector<HistoryRecord>;

// Seconds of the day of a record time (for the time bar).
int64_t SecondsOfDay(const HistoryTime& t);

// The length of a media file in milliseconds, or a negative value when it
// cannot be read: libCinevok.so's Cinevok_GetFileTotalTime, or a test's.
using MediaDurationProbe = std::function<int64_t(const std::string& path)>;
MediaDurationProbe CinevokDurationProbe();

// "<base>/<Y>_<MM>_<DD>/<device folder>/<channel>": where the live cells
// write one channel's files of one day.
std::string RecordDayFolder(const std::string& base, int year, int month, int day,
                            const std::string& device_folder, int channel);

// The file-time rules of a capture file in folder: the start from the name
// ("<prefix>_YYYYMMDDhhmmss.<ext>") or the "begin" entry of the folder's
// reference.ini; MP4: end = start + the file's whole seconds (at least one
// second long); PRV: the end only from the "end" entry. False when the
// file is not a record.
bool ReadLocalRecordTimes(HistoryRecord& record, const std::string& folder, const std::string& name,
                          const MediaDurationProbe& duration);

// The capture files of one day folder, in name order: MP4 or PRV, at least
// 1024 bytes, of the record type (1: all; else the name begins with its
// number), with file times. stop is asked before each entry.
HistoryRecordList ListLocalRecords(const std::string& folder, int record_type, const MediaDurationProbe& duration,
                                   const std::function<bool()>& stop = {});

// The recording server's files as records: value0 1, value1 the file's
// channel, value2 its record type, start and end (local time) from its
// times, its duration and path. A row whose times are no times is left out.
HistoryRecordList ServerRecords(const std::vector<schedora::RecordFileRow>& rows);

// The recording server's request for one day (00:00:00 to 23:59:59 local
// time) of a channel and device; false when the day is no date.
bool ServerDayRequest(int year, int month, int day, int channel, int record_type, uint64_t device_id,
                      schedora::RecordSearchRequest& out);

// Days of a month of the Gregorian calendar.
int DaysInMonth(int year, int month);

// The local month map: bit d-1 set when any channel of the device has a
// non-empty capture file with file times on day d. In the month of today
// the days after today are not looked at.
uint32_t LocalMonthMap(const std::string& base, const std::string& device_folder, int channels, int year,
                       int month, const std::tm& today, const MediaDurationProbe& duration,
                       const std::function<bool()>& stop = {});

}  // namespace talvoro
