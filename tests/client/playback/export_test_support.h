// Shared by the export tests: times of the test day (2026-12-15, local
// time of the zone a test pins), local file records and frames of the
// fixture clip from a given second on, and what ffprobe and ffmpeg make of
// an exported MP4.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_helpers.h"
#include "frame_builder.h"
#include "record_search.h"
#include "test_clips.h"
#include "test_support.h"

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

struct ProbeFacts {
    int video_frames = 0;
    std::string first_key;
    std::string codec;
    std::string decode_errors;
};

// What ffprobe and ffmpeg make of an exported MP4: its first video
// stream's codec and counted frames, whether its first frame is a key
// frame, and what decoding it prints.
inline ProbeFacts ProbeMp4(const std::string& path)
{
    ProbeFacts facts;
    const std::string counted = testsupport::Probe(path, "stream=codec_name,nb_read_frames", true, "v:0");
    facts.codec = testsupport::ProbeValue(counted, "codec_name");
    const std::string n = testsupport::ProbeValue(counted, "nb_read_frames");
    facts.video_frames = n.empty() ? -1 : std::stoi(n);
    const auto first = testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=key_frame", "-read_intervals", "%+#1", "-of", "default=nw=1", path});
    facts.first_key = testsupport::ProbeValue(first.out, "key_frame");
    facts.decode_errors = testsupport::DecodeComplaints(path);
    return facts;
}

}  // namespace talvoro::export_test
