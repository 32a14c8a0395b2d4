// The simulator's recordings: an index of recordings made from the channels'
// clips (several per day and channel, each with a record type), the play
// list of a playback stream over that index, and the device log.
//
// Times are microseconds since 1970 of the device clock; the device's civil
// time is the host's local time.
#pragma once

#include "clip.h"
#include "tarnlink.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct RecordingPlan;

// Civil time of the device clock <-> seconds since 1970. ToEpoch refuses
// fields out of range and dates that do not exist (31 April).
bool ToEpoch(const TarnlinkTime& t, int64_t* seconds);
TarnlinkTime FromEpoch(int64_t seconds);
// The same broken down as UTC (a device clock kept as seconds read as UTC).
TarnlinkTime FromUtcEpoch(int64_t seconds);
// The local date of a moment, as year, month, day.
void LocalDate(int64_t seconds, int* year, int* month, int* day);

struct Recording {
    int channel = 0;
    int type = 0;          // one TARNLINK_RECORD_* bit
    int64_t start_us = 0;
    uint32_t passes = 1;   // the clip played this many times
    std::shared_ptr<const Clip> clip;

    uint32_t frames() const { return passes * uint32_t(clip->frames.size()); }
    int64_t end_us() const { return start_us + int64_t(passes) * clip->pass_us; }
    int64_t FrameTime(uint32_t i) const;
    // The key frame at or before t (0 for a time before the start).
    uint32_t KeyAtOrBefore(int64_t t) const;
    // The first frame at or after t; frames() when none is.
    uint32_t FirstAtOrAfter(int64_t t) const;
    uint64_t bytes() const { return uint64_t(passes) * clip->bytes; }
    TarnlinkRecordSearchEntry Entry() const;
};

class RecordingIndex {
public:
    // Recordings of every channel (clips[c] is channel c's) for plan.days
    // days up to plan's today, plan.per_day each, in order of start time;
    // every second one of a channel plays others[c] (when given) in its place.
    void Build(const RecordingPlan& plan, const std::vector<std::shared_ptr<const Clip>>& clips,
               const std::vector<std::shared_ptr<const Clip>>& others = {});
    const std::vector<Recording>& all() const { return recordings_; }
    // Recordings of the channel whose type is in mask (0: all) that overlap
    // [from_us, to_us], in order of start time.
    std::vector<const Recording*> Find(int channel, uint32_t mask, int64_t from_us, int64_t to_us) const;
    // Bit d-1 set when day d of the month holds a recording.
    uint32_t DayMap(int channel, uint32_t mask, int year, int month) const;

private:
    std::vector<Recording> recordings_;
};

// The frames a playback stream plays: the parts of the recordings that lie
// in its range, back to back; index g counts frames over all of them, and
// index total() stands for the end record.
class Playlist {
public:
    struct Part {
        const Recording* rec;
        uint32_t first;  // frame of rec where the part starts
        uint32_t count;
        uint32_t at;     // index of its first frame in the list
    };
    // The first part starts at the key frame at or before from_us.
    void Build(const std::vector<const Recording*>& recs, int64_t from_us, int64_t to_us);
    uint32_t total() const { return total_; }
    bool empty() const { return total_ == 0; }
    // The part holding index g < total(), and g's frame in its recording.
    const Part& PartOf(uint32_t g, uint32_t* frame, size_t* part_index) const;
    int64_t TimeOf(uint32_t g) const;
    // Where playback goes on after a jump to t: the key frame at or before t
    // (not before its part's start), the next part's first frame when t
    // lies between parts, total() when after the last.
    uint32_t Seek(int64_t t) const;
    int64_t first_us() const;
    int64_t end_us() const;

private:
    std::vector<Part> parts_;
    uint32_t total_ = 0;
};

struct LogRecord {
    int64_t time = 0;  // seconds since 1970
    int main_type = 0, sub_type = 0, channel = -1;
    std::string user, detail;
};

// The device log: entries made from the recordings (system start each day,
// recording starts and stops, motion for type B) and those the device adds
// as it runs (logins and logouts), at most kMaxRuntime of the latter.
class LogBook {
public:
    static constexpr size_t kMaxRuntime = 1000;
    void Build(const RecordingIndex& index);
    void Add(LogRecord r);
    // Entries of the types (0 or 9 main: all; 0 sub: all) between the two
    // times (inclusive), in order of time.
    std::vector<TarnlinkLogEntry> Find(int main_type, int sub_type, int64_t from, int64_t to) const;

private:
    std::vector<LogRecord> fixed_, runtime_;
};

}  // namespace devsim
