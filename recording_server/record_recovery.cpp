#include "record_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <mp4/mp4_recover.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "record_file_layout.h"

namespace cantorel {

RecoveryResult FinishInterruptedRecording(const std::array<std::string, 26>& storage_roots, IClock& clock,
                                          RecordFileRow& row)
{
    using Outcome = RecoveryResult::Outcome;
    RecoveryResult result;
    if (!BelowStorageRoot(storage_roots, row.FilePath)) {
        result.why = "not below a storage root";
        return result;
    }
    const int fd = open(row.FilePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        result.outcome = errno == ENOENT ? Outcome::NothingPlayable : Outcome::Failed;
        result.why = std::strerror(errno);
        return result;
    }
    result = FinishJournaledFile(fd, clock, row);
    close(fd);
    return result;
}

namespace {

// Its length, kept within the file's local day as at a close.
void CompleteRow(IClock& clock, RecordFileRow& row, double seconds, uint64_t size)
{
    const int64_t day_end = std::max(row.StartTime, LocalDayEnd(clock, row.StartTime));
    row.EndTime = std::clamp<int64_t>(row.StartTime + std::llround(seconds), row.StartTime, day_end);
    row.Duration = uint32_t(row.EndTime - row.StartTime);
    row.FileSize = uint32_t(size);  // the low 32 bits, as the table keeps them
}

void SyncFolderOf(const std::string& path)
{
    const int folder = open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

// Empty, or zeros alone (the extent a power cut leaves of a file whose
// first bytes never reached the disk): nobody's data is in it. Files
// larger than any such extent are not read through.
bool HoldsNothing(mp4::RecoverySource& source)
{
    constexpr uint64_t kMostRead = 16u << 20;
    const uint64_t size = source.Size();
    if (size > kMostRead)
        return false;
    uint8_t block[65536];
    for (uint64_t at = 0; at < size;) {
        const size_t n = size_t(std::min<uint64_t>(sizeof block, size - at));
        if (!source.Read(at, block, n))
            return false;
        for (size_t i = 0; i < n; ++i)
            if (block[i] != 0)
                return false;
        at += n;
    }
    return true;
}

// A file without a journal: one its writer closed plays as it is and is
// kept unchanged; only one of ours proven to hold nothing goes.
RecoveryResult TakeClosedFile(int fd, mp4::RecoverySource& source, IClock& clock, RecordFileRow& row, bool finish,
                              const mp4::RecoveryPlan& plan)
{
    using Outcome = RecoveryResult::Outcome;
    RecoveryResult result;
    const mp4::ClosedFileIndex index = mp4::ReadClosedFile(source);
    result.why = index.why;
    if (index.result == mp4::ClosedFileIndex::Result::NothingPlayable) {
        // Only a file in the journaled form is known to be the recorder's
        // own: any other (a fragmented MP4 lists its samples outside moov,
        // another program's file) stays with its row, unless nothing at
        // all is in it (the recorder's file cut before its first bytes).
        if (plan.journaled || HoldsNothing(source))
            result.outcome = Outcome::NothingPlayable;
        else
            result.why = "not a recording of this server (" + index.why + ")";
        return result;
    }
    if (index.result == mp4::ClosedFileIndex::Result::Unknown && plan.journaled && !index.read_failed) {
        // Ours, cut before its journal vouched for a sample, and no index:
        // nothing can play it.
        result.outcome = Outcome::NothingPlayable;
        result.why = plan.why;
        return result;
    }
    if (index.result != mp4::ClosedFileIndex::Result::Playable)
        return result;  // left with its row, as a file that cannot be read
    result.samples = index.samples;
    result.seconds = index.seconds;
    result.unchanged = true;
    if (finish) {
        // On disk before its row says it is finished, as at a close.
        if (fsync(fd) != 0) {
            result.why = std::string("fsync: ") + std::strerror(errno);
            return result;
        }
        SyncFolderOf(row.FilePath);
        CompleteRow(clock, row, index.seconds, source.Size());
    }
    result.outcome = Outcome::Finished;
    return result;
}

}  // namespace

RecoveryResult FinishJournaledFile(int fd, IClock& clock, RecordFileRow& row, bool finish)
{
    using Outcome = RecoveryResult::Outcome;
    RecoveryResult result;
    mp4::FileSource source(fd);
    mp4::RecoveryPlan plan;
    if (source.Opened()) {
        plan = mp4::PlanRecovery(source);
    } else {
        plan.result = mp4::RecoveryPlan::Result::CannotFinish;
        plan.why = "not a regular file";
    }
    if (plan.result == mp4::RecoveryPlan::Result::NothingPlayable && source.Opened()) {
        // A closed file plays from its index whatever became of its journal.
        return TakeClosedFile(fd, source, clock, row, finish, plan);
    }
    if (plan.result != mp4::RecoveryPlan::Result::Finish) {
        result.outcome = plan.result == mp4::RecoveryPlan::Result::NothingPlayable ? Outcome::NothingPlayable
                                                                                   : Outcome::Failed;
        result.why = plan.why;
        return result;
    }
    result.samples = plan.samples;
    result.seconds = plan.seconds;
    if (!finish) {
        result.outcome = Outcome::Finished;
        return result;
    }
    if (!mp4::ApplyRecovery(fd, plan, &result.why))
        return result;
    // The file's entry, as the recorder's close does.
    SyncFolderOf(row.FilePath);
    CompleteRow(clock, row, plan.seconds, plan.FileSize());
    result.outcome = Outcome::Finished;
    return result;
}

}  // namespace cantorel
