// Journal-mode MP4 files for the tests of recovery: a small recording made
// with the MP4 writer, and a damaged file finished on disk by recovery.
#pragma once

#include <mp4/mp4.h>
#include <mp4/mp4_recover.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mp4test {

// An MP4WriteCallback appending to the std::vector<uint8_t> in user.
int CollectBytes(MP4FileHandle file, uint64_t position, const void* data, uint64_t length, void* user);

// A recording as the recorder writes it: H.264 at 25 fps (90 kHz), a key
// picture every key_every pictures, picture i of picture_bytes + (i % 7) *
// picture_step bytes (filled with i), and from the third picture on one
// A-law block of audio_bytes bytes per picture, lasting 320 ticks.
struct TestRecording {
    bool journal = true;
    uint32_t gather_ms = 1000;
    int pictures = 75;
    int key_every = 25;
    size_t picture_bytes = 1500;
    size_t picture_step = 100;
    size_t audio_bytes = 320;
};
// The closed file's bytes.
std::vector<uint8_t> WriteTestRecording(const TestRecording& r);

// Plans recovery of damaged, writes damaged to path, carries the plan out
// there and reads the file back; empty when there is nothing to finish.
// plan (may be null) receives the plan. The file stays.
std::vector<uint8_t> FinishOnDisk(const std::vector<uint8_t>& damaged, const std::string& path,
                                  mp4::RecoveryPlan* plan = nullptr);

// Leaves the file at path as a recovery killed after its cut and half of
// its moov would: false when there is nothing to finish or a step fails.
bool LeaveHalfRecovered(const std::string& path);

}  // namespace mp4test
