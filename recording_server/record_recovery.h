// Start-up recovery of recordings that were being written when the server
// ended without closing them (killed, crashed, or the power went): such a
// file has no MP4 index, but the recorder writes the journaled format, so
// the file can be finished from what is on disk (platform/mp4,
// mp4_recover.h): cut after the last sample that lies whole in it and is
// described by a valid journal record, moov written by the writer's own
// code, the file and its folder synced. Only then does its row get its
// end, duration and size. A kill during recovery leaves a file the next
// start finishes the same way. A file without a journal (the plain format
// the recorder falls back to) whose writer closed it is kept as it is and
// its row finished from its index; one whose index is missing is left.
// Only a file in the journaled form, which only the recorder makes, is
// ever judged to hold nothing playable (its caller deletes it), besides a
// file with nothing in it at all (empty or zeros alone): any other file at
// a row's path (a fragmented MP4, another program's) is left.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "schedora_records.h"
#include "system_services.h"

namespace cantorel {

struct RecoveryResult {
    enum class Outcome {
        Finished,         // the file plays; the row holds what to store
        NothingPlayable,  // missing, or nothing to play in it: the caller deletes file and row
        Failed,           // left as it is for the next start (not below a root, unreadable, a failed write)
    };
    Outcome outcome = Outcome::Failed;
    std::string why;  // for NothingPlayable and Failed
    bool unchanged = false;  // Finished: a closed file without a journal, kept as it was
    uint64_t samples = 0;
    double seconds = 0;  // media length of the finished file
};

// row: an unfinished row whose file no recorder has open. When Finished,
// row's EndTime (StartTime plus the media length in whole seconds, kept
// within the file's local day), Duration and FileSize (low 32 bits) are
// set; the caller stores them.
RecoveryResult FinishInterruptedRecording(const std::array<std::string, 26>& storage_roots, IClock& clock,
                                          RecordFileRow& row);

// The same for a file open for reading and writing on fd (the recorder's
// own, after a failed write): finish false only tells whether anything in
// it plays (Finished) and changes neither the file nor the row.
RecoveryResult FinishJournaledFile(int fd, IClock& clock, RecordFileRow& row, bool finish = true);

}  // namespace cantorel
