/*
 * Builds the MP4 writer for the requested format, forwards header blocks and frames to it while it
 * exists, and on Destroy keeps only whether the output held samples.
 */
#include "standard_adapter.h"

#include "debug_log.h"

#include <muxwell.h>

#include <cerrno>
#include <new>

namespace Converter {

// Create compares the caller's format with these constants, so the build stops if they differ from
// the public ones.
static_assert(CStandardAdapter::kFormatMp4 == CONVERTER_FORMAT_MP4);
static_assert(CStandardAdapter::kFormatMp4Journaled == CONVERTER_FORMAT_MP4_JOURNALED);

int CStandardAdapter::Create(int format, IStandardData* sink, const CStandardMpeg4::Options& options)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    if (format != kFormatMp4 && format != kFormatMp4Journaled) {
        MEDIA_LOG_VALUE("Error Format", format);
        return 1;
    }
    CStandardMpeg4::Options o = options;
    if (format == kFormatMp4Journaled) {
        o.journal = true;
        // Only a zero gather time becomes 500 ms; a preset 200 stays 200.
        if (o.journal_gather_ms == 0)
            o.journal_gather_ms = kJournalGatherMs;
    }
    std::unique_ptr<IStandardFormat> writer(new (std::nothrow) CStandardMpeg4(o));
    if (!writer) {
        MEDIA_LOG_SYSERR(ENOMEM);
        return 3;
    }
    // On failure the local writer is freed and created_ stays false, so Create can be called
    // again.
    const int rc = writer->Create(sink);
    if (rc != 0)
        return rc;
    writer_ = std::move(writer);
    created_ = true;
    wrote_samples_ = false;
    return 0;
}

int CStandardAdapter::Destroy()
{
    if (!created_)
        return 0;
    created_ = false;
    if (writer_) {
        writer_->Destroy();
        // The writer sets this count in its Destroy and reset() deletes it, so it is read in
        // between.
        wrote_samples_ = writer_->FinishedSamples() > 0;
    }
    writer_.reset();
    return 0;
}

int CStandardAdapter::DisposeHeaderBlock(const StreamHeaderBlock* block)
{
    return writer_ ? writer_->DisposeHeaderBlock(block) : 1;
}

int CStandardAdapter::DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame,
                                   uint32_t length)
{
    if (!writer_ || !frame || length == 0)
        return 1;
    return writer_->DisposeFrame(header, frame_rate, frame, length);
}

}  // namespace Converter
