// Fuzz target of the NAL unit scanners and of get_sps_info_from_frame: the
// input is an Annex-B payload, also sent as an H.264 and an H.265 key frame.
#include "analysis.h"
#include "fuzz_check.h"
#include "nal_scanner.h"

#include <media_frame.h>
#include <nalscope.h>

#include <vector>

namespace {

// Steps through the buffer from one found unit to the next and checks each result against the
// buffer and the search position.
void Walk(Nalscope::Codec codec, const std::vector<uint8_t>& in)
{
    const uint8_t* base = in.data();
    Nalscope::NalUnit u;
    size_t at = 0;
    size_t units = 0;
    while (Nalscope::FindNalUnit(codec, base, in.size(), at, &u)) {
        FUZZ_CHECK(u.size > 0);
        FUZZ_CHECK(u.data >= base + 3 && u.data + u.size <= base + in.size());
        FUZZ_CHECK(u.start_code_size == 3 || u.start_code_size == 4);
        FUZZ_CHECK(size_t(u.data - base) == u.start_code_offset + u.start_code_size);
        FUZZ_CHECK(u.start_code_offset >= at);
        // Progress on each step is what ends the loop; a next equal to the size is allowed.
        FUZZ_CHECK(u.next > at && u.next <= in.size());
        // Trailing zeros belong to the gap before the next start code. The size check above keeps
        // this index from going below zero.
        FUZZ_CHECK(u.data[u.size - 1] != 0);
        FUZZ_CHECK(u.type == Nalscope::NalUnitType(codec, u.data[0]));
        at = u.next;
        FUZZ_CHECK(++units <= in.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> payload(data, data + size);
    Walk(Nalscope::Codec::H264, payload);
    Walk(Nalscope::Codec::H265, payload);

    // Both codecs get the same payload, whichever one it was made for.
    for (const uint8_t codec : {uint8_t(MEDIA_CODEC_H264), uint8_t(MEDIA_CODEC_H265)}) {
        MediaFrameHeader h{};
        h.frame_type = MEDIA_FRAME_TYPE_KEY;
        h.codec = codec;
        h.payload_length = uint32_t(size);
        std::vector<uint8_t> frame(MEDIA_FRAME_HEADER_SIZE);
        media_frame_header_encode(&h, frame.data());
        frame.insert(frame.end(), payload.begin(), payload.end());
        int offset = -1, length = -1, kind = -1;
        // Other results are accepted, as the input need not hold an SPS.
        if (get_sps_info_from_frame(frame.data(), int(frame.size()), &offset, &length, &kind) == 0) {
            FUZZ_CHECK(kind == (codec == MEDIA_CODEC_H264 ? NALSCOPE_KIND_H264 : NALSCOPE_KIND_H265));
            // The offset lies four bytes before the unit. With a 3-byte start code at the very
            // start of the payload, that is the last byte of the frame header.
            FUZZ_CHECK(offset >= MEDIA_FRAME_HEADER_SIZE - 1 && length > 4);
            FUZZ_CHECK(size_t(offset) + size_t(length) <= frame.size());
            const uint8_t* nal = frame.data() + offset + 4;
            const int type = Nalscope::NalUnitType(codec == MEDIA_CODEC_H264 ? Nalscope::Codec::H264 : Nalscope::Codec::H265, nal[0]);
            FUZZ_CHECK(type == (codec == MEDIA_CODEC_H264 ? 7 : 33));
            SpsPictureInfo info;
            // The result is ignored; the call is there to run the parser on arbitrary bytes.
            get_picture_info_from_sps(nal, unsigned(length - 4), kind, &info);
        }
    }
    return 0;
}
