/*
 * Lays out a simulated archive from a plan and a few clips, and answers searches, day maps,
 * playback positions and log queries from it. A recording repeats a shared clip, so the time of a
 * frame follows from its number by arithmetic. The index is built first; Find returns pointers
 * into it, from which a play list joins frame ranges into one running number, and the log derives
 * its fixed entries from the same recordings. Those pointers hold only until the index is built
 * again.
 */
#include "recordings.h"

#include "wire.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace devsim {

namespace wire = tarnlink::wire;

// Reads t as local time, the inverse of FromEpoch. On failure *seconds is left alone.
bool ToEpoch(const TarnlinkTime& t, int64_t* seconds)
{
    if (!wire::TimeValid(t))
        return false;
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // With -1 mktime works out itself whether summer time applies on that date.
    tm.tm_isdst = -1;
    const time_t s = std::mktime(&tm);
    // mktime moves 31 April to 1 May; such a date does not exist.
    if (s == time_t(-1) || tm.tm_mday != t.day || tm.tm_mon != t.month - 1)
        return false;
    *seconds = int64_t(s);
    return true;
}

namespace {

TarnlinkTime FromTm(const std::tm& tm)
{
    TarnlinkTime t;
    t.year = uint16_t(tm.tm_year + 1900);
    t.month = uint16_t(tm.tm_mon + 1);
    t.day = uint16_t(tm.tm_mday);
    t.hour = uint16_t(tm.tm_hour);
    t.minute = uint16_t(tm.tm_min);
    t.second = uint16_t(tm.tm_sec);
    return t;
}

}  // namespace

TarnlinkTime FromEpoch(int64_t seconds)
{
    const time_t s = time_t(seconds);
    std::tm tm{};
    localtime_r(&s, &tm);
    return FromTm(tm);
}

TarnlinkTime FromUtcEpoch(int64_t seconds)
{
    const time_t s = time_t(seconds);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return FromTm(tm);
}

void LocalDate(int64_t seconds, int* year, int* month, int* day)
{
    const TarnlinkTime t = FromEpoch(seconds);
    *year = t.year;
    *month = t.month;
    *day = t.day;
}

// ---- Recording ------------------------------------------------------------------

int64_t Recording::FrameTime(uint32_t i) const
{
    const uint32_t n = uint32_t(clip->frames.size());
    // Take 50 frames and 2 s a pass: frame 60 is frame 10 of the second pass. If its stamp is
    // 36000 ticks of 90 kHz, that is 400000 us, so the frame lies 2.4 s after the start.
    return start_us + int64_t(i / n) * clip->pass_us + int64_t(clip->frames[i % n].header.time_stamp) * 100 / 9;
}

uint32_t Recording::KeyAtOrBefore(int64_t t) const
{
    if (t <= start_us)
        return 0;
    // Moved back inside the recording, so that the division below does not yield a pass beyond the
    // last.
    if (t >= end_us())
        t = end_us() - 1;
    const uint32_t n = uint32_t(clip->frames.size());
    const uint32_t pass = uint32_t((t - start_us) / clip->pass_us);
    const int64_t in_pass = (t - start_us) - int64_t(pass) * clip->pass_us;
    // Every pass starts with a key frame, so one lies at or before t.
    size_t best = 0;
    // The last key that fits wins, so the keys have to be in ascending order.
    for (size_t k : clip->keys)
        if (int64_t(clip->frames[k].header.time_stamp) * 100 / 9 <= in_pass)
            best = k;
    return pass * n + uint32_t(best);
}

// The result can serve as an exclusive end of a range, which is why a time past the recording
// gives frames() and not the last frame.
uint32_t Recording::FirstAtOrAfter(int64_t t) const
{
    if (t <= start_us)
        return 0;
    if (t >= end_us())
        return frames();
    const uint32_t n = uint32_t(clip->frames.size());
    const uint32_t pass = uint32_t((t - start_us) / clip->pass_us);
    const int64_t in_pass = (t - start_us) - int64_t(pass) * clip->pass_us;
    for (uint32_t j = 0; j < n; ++j)
        if (int64_t(clip->frames[j].header.time_stamp) * 100 / 9 >= in_pass)
            return pass * n + j;
    // No frame of this pass is late enough, so the first one of the next pass follows.
    return (pass + 1) * n;
}

TarnlinkRecordSearchEntry Recording::Entry() const
{
    TarnlinkRecordSearchEntry e{};
    e.channel = channel;
    e.record_type = type;
    e.size_kib = uint32_t((bytes() + 1023) / 1024);
    wire::WriteTimeText(FromEpoch(start_us / 1000000), e.start, sizeof e.start);
    // The end is the second after the last frame, rounded up.
    wire::WriteTimeText(FromEpoch((end_us() + 999999) / 1000000), e.end, sizeof e.end);
    return e;
}

// ---- Index ----------------------------------------------------------------------

void RecordingIndex::Build(const RecordingPlan& plan, const std::vector<std::shared_ptr<const Clip>>& clips,
                           const std::vector<std::shared_ptr<const Clip>>& others)
{
    recordings_.clear();
    int year = plan.year, month = plan.month, day = plan.day;
    // Year 0 makes today, by local date, the last day of the plan.
    if (year == 0)
        LocalDate(int64_t(std::time(nullptr)), &year, &month, &day);
    const int days = std::clamp(plan.days, 0, 366);
    const int per_day = std::clamp(plan.per_day, 0, 96);
    if (days == 0 || per_day == 0)
        return;
    // Recordings lie between 06:00 and 22:00, one slot each, so none
    // crosses midnight or the small hours when clocks change.
    const int slot = 16 * 3600 / per_day;
    // A recording starts 300 s into its slot, so it may last at most slot - 300. With 96 a day a
    // slot has 600 s, which leaves 300 s before the rounding to whole passes below.
    const int seconds = std::clamp(plan.seconds, 1, std::max(1, slot - 300));
    int serial = 0;
    for (int d = days - 1; d >= 0; --d) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        // day - d may be zero or negative; mktime turns day 0 of March into the last day of
        // February.
        tm.tm_mday = day - d;
        tm.tm_hour = 6;
        tm.tm_isdst = -1;
        const time_t six = std::mktime(&tm);  // normalises the day
        if (six == time_t(-1))
            continue;
        for (int k = 0; k < per_day; ++k, ++serial) {
            for (size_t c = 0; c < clips.size(); ++c) {
                Recording r;
                r.channel = int(c);
                // The type walks through 1, 2, 4 and 8, shifted by the channel: serial 3 on
                // channel 1 gives 4 % 4 = 0, so type 1.
                r.type = 1 << ((serial + int(c)) % 4);
                r.start_us = (int64_t(six) + int64_t(k) * slot + 300) * 1000000;
                r.clip = serial % 2 == 1 && c < others.size() ? others[c] : clips[c];
                const int64_t want = int64_t(seconds) * 1000000;
                // Whole passes only, rounded up: 30 s of a 7 s clip become 5 passes, or 35 s.
                r.passes = uint32_t(std::max<int64_t>(1, (want + r.clip->pass_us - 1) / r.clip->pass_us));
                recordings_.push_back(std::move(r));
            }
        }
    }
    // Play lists rely on time order. The stable sort keeps the channels in order where starts are
    // equal.
    std::stable_sort(recordings_.begin(), recordings_.end(),
                     [](const Recording& a, const Recording& b) { return a.start_us < b.start_us; });
}

std::vector<const Recording*> RecordingIndex::Find(int channel, uint32_t mask, int64_t from_us, int64_t to_us) const
{
    std::vector<const Recording*> out;
    // An overlap is enough. A recording that ends exactly at from_us is left out, while one that
    // starts exactly at to_us is in. A mask of 0 takes all types.
    for (const Recording& r : recordings_)
        if (r.channel == channel && (mask == 0 || (uint32_t(r.type) & mask)) && r.end_us() > from_us &&
            r.start_us <= to_us)
            out.push_back(&r);
    return out;
}

// Bit 0 stands for day 1. A recording counts for the local day on which it starts.
uint32_t RecordingIndex::DayMap(int channel, uint32_t mask, int year, int month) const
{
    uint32_t bits = 0;
    for (const Recording& r : recordings_) {
        if (r.channel != channel || (mask != 0 && !(uint32_t(r.type) & mask)))
            continue;
        int y, m, d;
        LocalDate(r.start_us / 1000000, &y, &m, &d);
        if (y == year && m == month)
            bits |= 1u << (d - 1);
    }
    return bits;
}

// ---- Play list ------------------------------------------------------------------

void Playlist::Build(const std::vector<const Recording*>& recs, int64_t from_us, int64_t to_us)
{
    parts_.clear();
    total_ = 0;
    for (const Recording* r : recs) {
        // A part starts at a key frame, as a decoder cannot begin in between, and so may start a
        // little before from_us.
        const uint32_t first = r->KeyAtOrBefore(from_us);
        const uint32_t last = r->FirstAtOrAfter(to_us);  // exclusive
        if (last <= first)
            continue;
        // The last field is the running number of the part's first frame: parts of 100 and 50
        // frames get 0 and 100, and total_ becomes 150.
        parts_.push_back({r, first, last - first, total_});
        total_ += last - first;
    }
}

// Searches for the first part that begins after g and steps one back. Precondition: g is below the
// total. With parts at 0 and 100, g = 120 gives the second part and its frame first + 20.
const Playlist::Part& Playlist::PartOf(uint32_t g, uint32_t* frame, size_t* part_index) const
{
    auto it = std::upper_bound(parts_.begin(), parts_.end(), g, [](uint32_t v, const Part& p) { return v < p.at; });
    const Part& p = *std::prev(it);
    *frame = p.first + (g - p.at);
    if (part_index)
        *part_index = size_t(std::prev(it) - parts_.begin());
    return p;
}

int64_t Playlist::TimeOf(uint32_t g) const
{
    if (g >= total_)
        return end_us();
    uint32_t frame;
    return PartOf(g, &frame, nullptr).rec->FrameTime(frame);
}

uint32_t Playlist::Seek(int64_t t) const
{
    for (const Part& p : parts_) {
        // Parts whose last frame lies before t are passed over. If t falls into a gap, the next
        // part is taken from its first frame; a key frame before the part's first is clamped to
        // it.
        const int64_t part_end = p.rec->FrameTime(p.first + p.count - 1);
        if (part_end < t)
            continue;
        const uint32_t k = p.rec->KeyAtOrBefore(t);
        return p.at + (k > p.first ? k - p.first : 0);
    }
    return total_;
}

int64_t Playlist::first_us() const { return parts_.empty() ? 0 : parts_.front().rec->FrameTime(parts_.front().first); }

int64_t Playlist::end_us() const
{
    if (parts_.empty())
        return 0;
    const Part& p = parts_.back();
    const uint32_t after = p.first + p.count;
    // Where the range cut the recording short, the end is the time of the first frame left out;
    // otherwise it is the end of the recording.
    return after < p.rec->frames() ? p.rec->FrameTime(after) : p.rec->end_us();
}

// ---- Log ------------------------------------------------------------------------

void LogBook::Build(const RecordingIndex& index)
{
    // Only the fixed entries are rebuilt; those that came through Add stay.
    fixed_.clear();
    std::vector<int64_t> days;
    for (const Recording& r : index.all()) {
        const int64_t s = r.start_us / 1000000, e = (r.end_us() + 999999) / 1000000;
        int y, m, d;
        LocalDate(s, &y, &m, &d);
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        tm.tm_hour = 5;
        tm.tm_min = 59;
        tm.tm_isdst = -1;
        const int64_t boot = int64_t(std::mktime(&tm));
        // One start entry a day, at 05:59 local time, ahead of the first recording slot at 06:00.
        if (std::find(days.begin(), days.end(), boot) == days.end()) {
            days.push_back(boot);
            fixed_.push_back({boot, 1, 5, -1, "system", "start"});
        }
        fixed_.push_back({s, 3, 202, r.channel, "system", "auto"});
        fixed_.push_back({e, 3, 203, r.channel, "system", "stop"});
        if (r.type == TARNLINK_RECORD_B) {
            fixed_.push_back({s, 5, 401, r.channel, "system", "motion"});
            fixed_.push_back({e, 5, 402, r.channel, "system", "motion"});
        }
    }
}

void LogBook::Add(LogRecord r)
{
    if (runtime_.size() >= kMaxRuntime)
        runtime_.erase(runtime_.begin());
    runtime_.push_back(std::move(r));
}

std::vector<TarnlinkLogEntry> LogBook::Find(int main_type, int sub_type, int64_t from, int64_t to) const
{
    std::vector<const LogRecord*> hits;
    // Main types 0 and 9 both match everything, as does sub type 0, and both time bounds are
    // inclusive.
    for (const auto* list : {&fixed_, &runtime_})
        for (const LogRecord& r : *list)
            if ((main_type == 0 || main_type == 9 || r.main_type == main_type) &&
                (sub_type == 0 || r.sub_type == sub_type) && r.time >= from && r.time <= to)
                hits.push_back(&r);
    // Stable, so within one second the fixed entries come before the added ones.
    std::stable_sort(hits.begin(), hits.end(), [](const LogRecord* a, const LogRecord* b) { return a->time < b->time; });
    std::vector<TarnlinkLogEntry> out;
    for (const LogRecord* r : hits) {
        TarnlinkLogEntry e{};
        e.main_type = r->main_type;
        e.sub_type = r->sub_type;
        e.channel = r->channel;
        std::strncpy(e.user, r->user.c_str(), sizeof e.user - 1);
        std::strncpy(e.detail, r->detail.c_str(), sizeof e.detail - 1);
        wire::WriteTimeText(FromEpoch(r->time), e.time, sizeof e.time);
        out.push_back(e);
    }
    return out;
}

}  // namespace devsim
