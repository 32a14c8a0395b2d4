// Stands between a conversion method and its output writer: picks the
// writer by output format (MP4, plain or journaled: the MP4 writer either
// way) and passes the splitter's frames on to it.
#pragma once

#include "standard_mpeg4.h"

#include <memory>

namespace Converter {

class CStandardAdapter {
public:
    static constexpr int kFormatMp4 = 0;
    static constexpr int kFormatMp4Journaled = 16;
    // How long the journaled format's mdat boxes gather media at most.
    static constexpr uint32_t kJournalGatherMs = 500;

    CStandardAdapter() = default;
    ~CStandardAdapter() { Destroy(); }
    CStandardAdapter(const CStandardAdapter&) = delete;
    CStandardAdapter& operator=(const CStandardAdapter&) = delete;

    // 0; 1 for a format other than the two MP4 ones ("Error Format") or a second
    // Create; 3 no memory for the writer. sink is not owned.
    int Create(int format, IStandardData* sink, const CStandardMpeg4::Options& options = {});
    // Finishes the output (its closing bytes reach the sink) and deletes
    // the writer. 0; nothing when not created.
    int Destroy();
    // Whether the output finished by the last Destroy held any sample.
    bool WroteSamples() const { return wrote_samples_; }

    int DisposeHeaderBlock(const StreamHeaderBlock* block);
    // 1 without a writer or without a frame; else the writer's result.
    int DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame, uint32_t length);

private:
    bool created_ = false;
    bool wrote_samples_ = false;
    std::unique_ptr<IStandardFormat> writer_;
};

}  // namespace Converter
