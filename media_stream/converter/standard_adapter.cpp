#include "standard_adapter.h"

#include "debug_log.h"

#include <cerrno>
#include <new>

namespace Converter {

int CStandardAdapter::Create(int format, IStandardData* sink, const CStandardMpeg4::Options& options)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    if (format != kFormatMp4) {
        MEDIA_LOG_VALUE("Error Format", format);
        return 1;
    }
    std::unique_ptr<IStandardFormat> writer(new (std::nothrow) CStandardMpeg4(options));
    if (!writer) {
        MEDIA_LOG_SYSERR(ENOMEM);
        return 3;
    }
    const int rc = writer->Create(sink);
    if (rc != 0)
        return rc;
    writer_ = std::move(writer);
    created_ = true;
    return 0;
}

int CStandardAdapter::Destroy()
{
    if (!created_)
        return 0;
    created_ = false;
    if (writer_)
        writer_->Destroy();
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
