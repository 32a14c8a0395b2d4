// Fuzz target of MP4 recovery: the input is a journal-mode file as a crash
// or a power cut may leave it (cut, torn, zeroed, bit-flipped). Recovery,
// and the reading of a closed file's index where there is no journal,
// must read only inside the file, allocate nothing the sanitizers object
// to, and when it finishes the file: keep only bytes before its cut,
// give a box tree our reader accepts with every sample inside an mdat
// before the cut, and give the same file again when planned on its own
// result.
#include "box_reader.h"
#include "fuzz_check.h"

#include <mp4/mp4_recover.h>

#include <cstring>
#include <vector>

namespace {

// Reads of the input; any read that passes its end is a broken invariant.
class CheckedSource final : public mp4::RecoverySource {
public:
    CheckedSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* out, size_t n) override
    {
        FUZZ_CHECK(offset <= size_ && size_ - offset >= n && n > 0);
        std::memcpy(out, data_ + offset, n);
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

std::vector<uint8_t> Finished(const uint8_t* data, const mp4::RecoveryPlan& plan)
{
    std::vector<uint8_t> out(data, data + plan.cut);
    if (!plan.patch.empty()) {
        FUZZ_CHECK(plan.patch_offset + plan.patch.size() <= plan.cut);
        std::memcpy(out.data() + plan.patch_offset, plan.patch.data(), plan.patch.size());
    }
    out.insert(out.end(), plan.moov.begin(), plan.moov.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckedSource source(data, size);
    const mp4::RecoveryPlan plan = mp4::PlanRecovery(source);
    FUZZ_CHECK(plan.result != mp4::RecoveryPlan::Result::CannotFinish || plan.why != "the file cannot be read");
    if (!plan.journaled) {
        // A file without a journal may have been closed: its index is read
        // inside the file as well.
        CheckedSource closed(data, size);
        const mp4::ClosedFileIndex index = mp4::ReadClosedFile(closed);
        FUZZ_CHECK(index.result != mp4::ClosedFileIndex::Result::Playable || (index.samples > 0 && index.tracks > 0));
        FUZZ_CHECK(index.why != "the file cannot be read");
    }
    if (plan.result != mp4::RecoveryPlan::Result::Finish)
        return 0;
    FUZZ_CHECK(plan.cut <= size);
    FUZZ_CHECK(!plan.moov.empty());
    FUZZ_CHECK(plan.samples > 0 && plan.tracks > 0);
    const std::vector<uint8_t> file = Finished(data, plan);

    std::vector<mp4test::Box> top;
    std::string why;
    FUZZ_CHECK(mp4test::ParseFile(file, top, why));
    FUZZ_CHECK(!top.empty() && top.front().type == "ftyp" && top.back().type == "moov");
    FUZZ_CHECK(mp4test::Count(top, "moov") == 1);
    uint64_t samples = 0;
    for (uint32_t t = 0; t < plan.tracks; ++t) {
        const mp4test::Box* trak = mp4test::Find(top, "moov/trak[" + std::to_string(t) + "]");
        FUZZ_CHECK(trak);
        mp4test::TrackInfo info;
        FUZZ_CHECK(mp4test::ReadTrack(file, *trak, info, why));
        samples += info.samples.size();
        for (const auto& [offset, length] : info.samples) {
            bool inside = false;
            for (const mp4test::Box& b : top)
                inside = inside || (b.type == "mdat" && offset >= b.body() && offset + length <= b.end());
            FUZZ_CHECK(inside && offset + length <= plan.cut);
        }
    }
    FUZZ_CHECK(samples == plan.samples);

    CheckedSource again(file.data(), file.size());
    const mp4::RecoveryPlan second = mp4::PlanRecovery(again);
    FUZZ_CHECK(second.result == mp4::RecoveryPlan::Result::Finish);
    FUZZ_CHECK(second.patch.empty() && second.cut == plan.cut && second.moov == plan.moov);
    return 0;
}
