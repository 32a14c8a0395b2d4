// Shared by the export tests: times of the test day (2026-12-15, local
// time of the zone a test pins), local file records and frames of the
// fixture clip from a given second on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_helpers.h"
#include "frame_builder.h"
#include "record_search.h"
#include "test_clips.h"

namespace talvoro::export_test {

inline int64_t Local(int hour, int minute, int second)
{
    int64_t s = 0;
    EXPECT_EQ(DateTimeToTime64(DateTime{2026, 12, 15, hour, minute, second}, &s), 0);
    return s;
}

inline HistoryTime TimeOf(int64_t seconds)
{
    DateTime d;
    EXPECT_EQ(Time64ToDateTime(seconds, &d), 0);
    return {d.year, d.month, d.day, d.hour, d.minute, d.second};
}

// A local file's record: the client's own kind (1, type 2).
inline HistoryRecord FileRecord(const std::string& path, int64_t start, int64_t end)
{
    HistoryRecord r;
    r.head.value0 = 1;
    r.head.value2 = 2;
    r.head.start = TimeOf(start);
    r.head.end = TimeOf(end);
    r.path = path;
    return r;
}

// The H.264 clip with A-law beside it, played loops times, from start_seconds on.
inline std::vector<framebuilder::Frame> ClipFrom(int64_t start_seconds, int loops = 1)
{
    framebuilder::BuildOptions options;
    options.start_seconds = uint32_t(start_seconds);
    options.loops = loops;
    return testsupport::ClipFrames("h264_640x360_high.h264", "tone.alaw", options);
}

}  // namespace talvoro::export_test
