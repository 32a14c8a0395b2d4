// Finishing a journal-mode MP4 (MP4SetJournal) that its writer never
// closed: a process that was killed or crashed, or a power cut. See
// README.md, "Journal mode", for the invariants this relies on.
//
// PlanRecovery reads the file as it is: box headers and journal boxes
// only (never the media), each checked against the file's size before it
// is read, and counts checked before anything is allocated from them. It
// keeps every sample that lies whole in the file and is described by a
// valid journal record, drops what follows (a torn mdat, journal or moov),
// and builds moov for what it keeps with the writer's own table and moov
// code. ApplyRecovery then makes the file that plan describes. Planning
// again on a file that recovery has finished, or was interrupted in,
// gives the same file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mp4 {

// Where recovery reads the unfinished file.
class RecoverySource {
public:
    virtual ~RecoverySource() = default;
    virtual uint64_t Size() const = 0;
    // n bytes at offset into out; false when they cannot all be read.
    virtual bool Read(uint64_t offset, void* out, size_t n) = 0;
};

// A file open for reading (not owned); its size is taken once.
class FileSource final : public RecoverySource {
public:
    explicit FileSource(int fd);
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* out, size_t n) override;
    bool Opened() const { return opened_; }

private:
    int fd_;
    uint64_t size_ = 0;
    bool opened_ = false;
};

class MemorySource final : public RecoverySource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool Read(uint64_t offset, void* out, size_t n) override;

private:
    std::span<const uint8_t> bytes_;
};

struct RecoveryPlan {
    enum class Result {
        Finish,          // the plan below makes a playable file
        NothingPlayable, // no valid journal, or no whole sync sample of a video track
        CannotFinish,    // the file could not be read, or moov cannot be built; leave it
    };
    Result result = Result::NothingPlayable;
    std::string why;  // for NothingPlayable and CannotFinish
    // The file begins as journal mode writes one: ftyp, then a box with the
    // journal's tag (its records may be torn by a cut). Files of other
    // writers never do.
    bool journaled = false;

    uint64_t cut = 0;  // bytes kept from the start; moov follows them
    // The size field of the last kept mdat when that mdat is kept in part
    // (its new value, 4 or 8 bytes big-endian, at patch_offset); else empty.
    uint64_t patch_offset = 0;
    std::vector<uint8_t> patch;
    std::vector<uint8_t> moov;

    uint64_t samples = 0;      // kept, over all tracks
    uint32_t tracks = 0;       // in moov
    double seconds = 0;        // length of the longest track
    uint64_t FileSize() const { return cut + moov.size(); }
};

RecoveryPlan PlanRecovery(RecoverySource& source);

// A file without a journal (the plain format, or a journal damaged from
// its first box) whose writer closed it: ftyp, media, moov. Its index is
// read with the same care as a journal (box headers checked against the
// file's size, counts against their box before anything is allocated) and
// every sample it lists must lie in the file.
struct ClosedFileIndex {
    enum class Result {
        Playable,         // moov is whole and lists a playable sample, all within the file
        NothingPlayable,  // no media at all, or a whole index that lists nothing playable
        Unknown,          // media without an index that can be read: what it holds cannot be told
    };
    Result result = Result::Unknown;
    std::string why;  // for NothingPlayable and Unknown
    bool read_failed = false;  // Unknown because the file could not be read
    // NothingPlayable with no media and no index at all: a file-type box
    // and the zeros a cut leaves, nobody's data.
    bool bare = false;
    uint64_t samples = 0;  // over all tracks
    uint32_t tracks = 0;   // with samples
    double seconds = 0;    // length of the longest track (its samples' durations)
};

// Playable as for recovery: a video track with a sync sample (without
// video: any sample).
ClosedFileIndex ReadClosedFile(RecoverySource& source);

// Makes the file at fd (open for reading and writing) what a Finish plan
// describes, in this order: the mdat size field, the cut, moov after it,
// fsync. Any step may be interrupted: planning again finishes the file.
// False with why on a failed step.
bool ApplyRecovery(int fd, const RecoveryPlan& plan, std::string* why);

}  // namespace mp4
