/*
 * Makes small H.264 and A-law recordings in memory with the MP4 writer and takes damaged copies
 * through recovery on disk. The recording reaches the caller through the write callback, whose
 * user pointer is the output vector. Both recovery helpers plan first and change existing bytes
 * only for a plan that says Finish; one carries the plan out in full, the other stops halfway
 * through the moov.
 */
#include "journal_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace mp4test {

int CollectBytes(MP4FileHandle, uint64_t, const void* data, uint64_t length, void* user)
{
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return 0;
}

std::vector<uint8_t> WriteTestRecording(const TestRecording& r)
{
    std::vector<uint8_t> out;
    MP4FileHandle h =
        MP4CreateRTV2(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, 0, 0, 0, CollectBytes, &out, nullptr, nullptr);
    // The journal has to be chosen before the first sample; the writer refuses it afterwards.
    if (r.journal)
        MP4SetJournal(h, r.gather_ms);
    MP4SetTimeScale(h, 90000);
    const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    const MP4TrackId v = MP4AddH264VideoTrack(h, 90000, 3600, 352, 288, sps[1], sps[2], sps[3], 3);
    MP4AddH264SequenceParameterSet(h, v, sps, sizeof sps);
    MP4AddH264PictureParameterSet(h, v, pps, sizeof pps);
    MP4SetTrackDurationPerChunk(h, v, 3600);
    MP4TrackId a = MP4_INVALID_TRACK_ID;
    const std::vector<uint8_t> block(r.audio_bytes, 0xD5);
    for (int i = 0; i < r.pictures; ++i) {
        // With the defaults picture 0 has 1500 bytes, picture 6 has 2100 and picture 7 has 1500
        // again.
        const std::vector<uint8_t> picture(r.picture_bytes + size_t(i % 7) * r.picture_step, uint8_t(i));
        MP4WriteSample(h, v, picture.data(), uint32_t(picture.size()), MP4_INVALID_DURATION, 0, i % r.key_every == 0);
        if (i >= 2 && !block.empty()) {
            if (!a)
                a = MP4AddALawAudioTrack(h, 8000, 40);
            MP4WriteSample(h, a, block.data(), uint32_t(block.size()), 320, 0, true);
        }
    }
    MP4Close(h, 0);
    return out;
}

std::vector<uint8_t> FinishOnDisk(const std::vector<uint8_t>& damaged, const std::string& path,
                                  mp4::RecoveryPlan* plan_out)
{
    mp4::MemorySource source(damaged);
    const mp4::RecoveryPlan plan = mp4::PlanRecovery(source);
    // Filled in before the early returns, so the caller also learns why nothing was finished.
    if (plan_out)
        *plan_out = plan;
    if (plan.result != mp4::RecoveryPlan::Result::Finish)
        return {};
    // The temporary stream dies at the end of this statement, which flushes and closes the file
    // before recovery opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return {};
    const bool applied = mp4::ApplyRecovery(fd, plan, nullptr);
    close(fd);
    if (!applied)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool LeaveHalfRecovered(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    mp4::FileSource source(fd);
    const mp4::RecoveryPlan plan = mp4::PlanRecovery(source);
    const size_t half = plan.moov.size() / 2;
    // The && chain keeps the steps in order and stops at the first failure: patch, cut, then half
    // of the moov at the cut. A moov of 1001 bytes leaves 500 there.
    const bool done =
        plan.result == mp4::RecoveryPlan::Result::Finish &&
        (plan.patch.empty() || pwrite(fd, plan.patch.data(), plan.patch.size(), off_t(plan.patch_offset)) ==
                                   ssize_t(plan.patch.size())) &&
        ftruncate(fd, off_t(plan.cut)) == 0 && pwrite(fd, plan.moov.data(), half, off_t(plan.cut)) == ssize_t(half);
    close(fd);
    return done;
}

}  // namespace mp4test
