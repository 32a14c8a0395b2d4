#include "standard_mpeg4.h"

#include "analysis.h"
#include "debug_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace Converter {

namespace {

constexpr uint32_t kVideoTimeScale = 90000;
constexpr uint32_t kAudioTimeScale = 8000;
// A G.711 frame of the devices: 320 bytes, 40 ms. Only the chunking and the
// track's default duration use it; each sample lasts its own byte count.
constexpr uint64_t kAudioFrameMs = 40;
constexpr uint32_t kAudioFrameTicks = 320;
constexpr int kFallbackRate = 25;
// The most pictures held for their decode times in a stream with B-frames:
// the most a decoder may hold back (H.264 A.3.1, H.265 A.4.2).
constexpr size_t kMaxReorderWindow = 16;
// Pictures after which the window shrinks to the reordering seen so far: a
// stream with B-frames shows them within its first few pictures.
constexpr uint64_t kReorderSettlePictures = 8;
constexpr int kH264BaselineProfile = 66;  // no B-slices
// Units of frames without a picture wait for the next picture up to this size.
constexpr uint32_t kMaxCarried = 65536;
constexpr size_t kMaxPictureParameterSets = 64;

// H.264 nal_unit_type (Table 7-1).
constexpr int kH264Sei = 6, kH264Sps = 7, kH264Pps = 8, kH264Idr = 5;
// H.265 nal_unit_type (Table 7-1): IRAP pictures are 16..23.
constexpr int kH265Vps = 32, kH265Sps = 33, kH265Pps = 34, kH265PrefixSei = 39;

// Results of the NAL callback of MP4AnnexBToLengthPrefixed.
constexpr int kKeep = 1;
constexpr int kDrop = 0;

uint32_t FrameTicks(int frame_rate) { return kVideoTimeScale / uint32_t(frame_rate > 0 ? frame_rate : kFallbackRate); }

bool Equal(const std::vector<uint8_t>& v, const uint8_t* p, uint32_t n)
{
    return v.size() == n && std::memcmp(v.data(), p, n) == 0;
}

}  // namespace

int CStandardMpeg4::Create(IStandardData* sink)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    Reset();
    sink_ = sink;
    created_ = true;
    return 0;
}

int CStandardMpeg4::Destroy()
{
    if (!created_)
        return 0;
    if (file_) {
        Drain(true);
        PadAudio(MP4GetTrackDuration(file_, video_track_));
        if (!MP4CloseRT(file_, 0, nullptr, nullptr))
            MEDIA_LOG_FAILED();
        file_ = MP4_INVALID_FILE_HANDLE;
    }
    finished_samples_ = uint64_t(video_samples_) + audio_samples_;
    Reset();
    return 0;
}

void CStandardMpeg4::Reset()
{
    created_ = false;
    sink_ = nullptr;
    output_failed_ = false;
    bytes_out_ = 0;
    video_samples_ = 0;
    audio_samples_ = 0;
    file_ = MP4_INVALID_FILE_HANDLE;
    video_codec_ = VideoCodec::None;
    video_track_ = MP4_INVALID_TRACK_ID;
    video_started_ = false;
    reorder_window_ = 0;
    reorder_depth_ = 0;
    pictures_placed_ = 0;
    may_reorder_ = false;
    sets_ = ParameterSets{};
    decoder_sets_ = ParameterSets{};
    audio_track_ = MP4_INVALID_TRACK_ID;
    audio_codec_ = 0;
    scan_codec_ = VideoCodec::None;
    current_ = Sample{};
    carried_ = 0;
    timeline_ = mp4::FrameTimeline{};
    queue_.clear();
    undated_ = 0;
    presentation_ = {};
    last_dts_ = 0;
    dated_any_ = false;
    last_duration_ = 0;
    spare_.clear();
}

int CStandardMpeg4::DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame,
                                 uint32_t length)
{
    if (output_failed_)
        return 1;  // said once, when the output failed
    if (!created_ || !header || !frame || length < MEDIA_FRAME_HEADER_SIZE) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    const uint8_t* payload = frame + MEDIA_FRAME_HEADER_SIZE;
    const uint32_t size = length - MEDIA_FRAME_HEADER_SIZE;
    try {
        if (header->frame_type == MEDIA_FRAME_TYPE_AUDIO)
            return DisposeAudio(*header, payload, size);
        if (!media_frame_type_is_video(header->frame_type))
            return 0;  // other private frames have no place in the file
        return DisposeVideo(*header, frame_rate, payload, size);
    } catch (const std::bad_alloc&) {
        MEDIA_LOG_SYSERR(ENOMEM);
        return 3;
    }
}

int CStandardMpeg4::CreateFile()
{
    // Callback output, ftyp and iods, media data gathered into mdat boxes.
    file_ = MP4CreateRTV2(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, options_.mdat_size, 0,
                          options_.chunk_offset_limit, CodecCallback, this, LogCallback, this);
    if (!file_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    if (options_.journal && !MP4SetJournal(file_, options_.journal_gather_ms)) {
        MEDIA_LOG_FAILED();
        MP4Close(file_, 0);
        file_ = MP4_INVALID_FILE_HANDLE;
        return 1;
    }
    if (!MP4SetTimeScale(file_, kVideoTimeScale))
        MEDIA_LOG_FAILED();
    return 0;
}

int CStandardMpeg4::DisposeVideo(const MediaFrameHeader& header, int frame_rate, const uint8_t* payload,
                                 uint32_t size)
{
    // The file is made by the first video frame, whatever its codec.
    if (!file_ && CreateFile() != 0)
        return 1;
    const VideoCodec codec = media_codec_is_h264(header.codec) ? VideoCodec::H264
                             : header.codec == MEDIA_CODEC_H265 ? VideoCodec::H265
                                                                : VideoCodec::None;
    if (codec == VideoCodec::None || (video_started_ && codec != video_codec_)) {
        MEDIA_LOG_VALUE("Invalid Codec", header.codec);
        return 1;
    }
    if (!video_started_ && codec != video_codec_) {
        // Sets of another codec describe nothing this stream will use.
        sets_ = ParameterSets{};
        video_codec_ = codec;
    }

    scan_codec_ = codec;
    scan_vcl_ = false;
    scan_sync_ = false;
    scan_out_of_memory_ = false;
    scan_kept_set_ = false;
    const uint64_t need = carried_ + MP4_LENGTH_PREFIXED_BOUND(size);
    // A picture is rewritten where it is to lie in the file, and waits
    // there for its decode time; one that joins carried units, or that the
    // mdat cannot take, in a buffer of the sample's own.
    uint64_t placed_at = 0;
    uint8_t* room = nullptr;
    if (carried_ == 0 && need <= UINT32_MAX)
        room = MP4BeginSampleRoom(file_, uint32_t(need), &placed_at);
    if (!room && current_.bytes.size() < need) {
        if (carried_ == 0 && current_.bytes.capacity() < need) {
            // Nothing in it to keep: a spare block with the room, else a
            // larger block, with room to spare, and no copy. Every new
            // block's pages are faulted in on first use, which costs more
            // than the copy on a short conversion.
            for (Bytes& spare : spare_)
                if (spare.capacity() >= need) {
                    std::swap(current_.bytes, spare);
                    break;
                }
            if (current_.bytes.capacity() < need) {
                current_.bytes.clear();
                current_.bytes.reserve(need + need / 2);
            }
        }
        current_.bytes.resize(need);
    }
    const int64_t n = room ? MP4AnnexBToLengthPrefixed(payload, size, room, need, OnNal, this)
                           : MP4AnnexBToLengthPrefixed(payload, size, current_.bytes.data() + carried_,
                                                       current_.bytes.size() - carried_, OnNal, this);
    if (n < 0) {
        if (room)
            MP4EndSampleRoom(file_, 0);
        carried_ = 0;
        if (scan_out_of_memory_) {
            MEDIA_LOG_SYSERR(ENOMEM);
            return 3;
        }
        MEDIA_LOG_FAILED();
        return 1;
    }

    if (!video_started_) {
        // Nothing is carried into the first sample: it starts at a picture
        // a decoder can start from, once the sets to decode it are known.
        carried_ = 0;
        const bool entry_point = scan_sync_ || header.frame_type == MEDIA_FRAME_TYPE_KEY;
        if (!scan_vcl_ || !entry_point || !SetsComplete()) {
            if (room)
                MP4EndSampleRoom(file_, 0);
            return 0;
        }
        if (MakeVideoTrack(FrameTicks(frame_rate)) != 0) {
            if (room)
                MP4EndSampleRoom(file_, 0);
            return 1;
        }
        video_started_ = true;
    }

    const uint32_t total = carried_ + uint32_t(n);
    if (!scan_vcl_) {
        // Delimiters or new parameter sets in a frame of their own belong
        // to the next picture.
        carried_ = total <= kMaxCarried ? total : 0;
        if (room) {
            // Kept aside: a sound frame may come before that picture.
            if (carried_ > 0) {
                if (current_.bytes.size() < carried_)
                    current_.bytes.resize(carried_);
                std::memcpy(current_.bytes.data(), room, carried_);
            }
            MP4EndSampleRoom(file_, 0);
        }
        return 0;
    }
    if (room && !MP4EndSampleRoom(file_, total)) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    current_.placed = room != nullptr;
    current_.offset = placed_at;
    carried_ = 0;
    current_.size = total;
    current_.default_duration = FrameTicks(frame_rate);
    const int64_t head = timeline_.Head();
    current_.pts = timeline_.Place(header.time_stamp, mp4::FrameWallMicros(header.seconds, header.microseconds),
                                   current_.default_duration, may_reorder_ && !scan_sync_);
    if (current_.pts < head && !queue_.empty()) {
        // Shown before pictures decoded earlier: the window holds at least
        // as many pictures as came first, so that a picture gets its decode
        // time only once every picture shown before it is there.
        const auto depth = size_t(std::count_if(queue_.begin(), queue_.end(),
                                                [&](const Sample& q) { return q.pts > current_.pts; }));
        reorder_depth_ = std::min(kMaxReorderWindow, std::max(reorder_depth_, depth));
        reorder_window_ = std::max(reorder_window_, reorder_depth_);
    }
    if (++pictures_placed_ == kReorderSettlePictures)
        reorder_window_ = reorder_depth_;  // a stream without B-frames is written without delay
    current_.has_dts = false;
    current_.sync = scan_sync_;
    if (timeline_.Broke() && !queue_.empty()) {
        // An outage: the sound resumes with the pictures, not before them.
        PadAudio(uint64_t(std::max<int64_t>(current_.pts, 0)));
    }
    presentation_.push(current_.pts);
    queue_.push_back(std::move(current_));
    ++undated_;
    current_ = Sample{};
    if (!spare_.empty()) {
        current_.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    return Drain(false) ? 0 : 1;
}

bool CStandardMpeg4::Drain(bool flush)
{
    // The k-th picture in decode order is decoded at the k-th smallest
    // presentation time: once the window after it has come, no later
    // picture is shown before that time. Decode times strictly increase.
    while (undated_ > (flush ? 0 : reorder_window_)) {
        Sample& s = queue_[queue_.size() - undated_];
        const int64_t least = presentation_.top();
        presentation_.pop();
        s.dts = dated_any_ ? std::max(least, last_dts_ + 1) : least;
        last_dts_ = s.dts;
        dated_any_ = true;
        s.has_dts = true;
        --undated_;
    }
    // A picture lasts until the next one is decoded; the last one as long
    // as the one before it, or a frame at the rate after an outage.
    while (!queue_.empty() && queue_.front().has_dts) {
        uint32_t duration;
        if (queue_.size() >= 2 && queue_[1].has_dts)
            duration = uint32_t(std::min<int64_t>(queue_[1].dts - queue_.front().dts, 0xFFFFFFFF));
        else if (flush)
            duration = last_duration_ && last_duration_ <= kVideoTimeScale ? last_duration_
                                                                           : queue_.front().default_duration;
        else
            break;
        if (!WriteFront(duration))
            return false;
    }
    return true;
}

int CStandardMpeg4::OnNal(const uint8_t* nal, uint32_t size, void* user)
{
    auto* self = static_cast<CStandardMpeg4*>(user);
    try {
        return self->ClassifyNal(nal, size);
    } catch (const std::bad_alloc&) {
        // No exception through the C rewrite: stop it and say why after.
        self->scan_out_of_memory_ = true;
        return -1;
    }
}

int CStandardMpeg4::ClassifyNal(const uint8_t* nal, uint32_t size)
{
    if (scan_codec_ == VideoCodec::H264) {
        const int type = nal[0] & 0x1F;
        switch (type) {
        case kH264Sps:
        case kH264Pps:
            return ParameterSet(type, nal, size);
        case kH264Sei:
            return kDrop;
        case kH264Idr:
            scan_sync_ = true;
            scan_vcl_ = true;
            return kKeep;
        case 1:
        case 2:
        case 3:
        case 4:
            scan_vcl_ = true;
            return kKeep;
        default:
            return kKeep;  // delimiters, end of sequence, filler, extensions
        }
    }
    if (size < 2)
        return kDrop;  // no room for the two-byte NAL unit header (H.265 7.3.1.2)
    const int type = (nal[0] >> 1) & 0x3F;
    if (type == kH265Vps || type == kH265Sps || type == kH265Pps)
        return ParameterSet(type, nal, size);
    if (type == kH265PrefixSei)
        return kDrop;
    if (type <= 31) {
        scan_vcl_ = true;
        if (type >= 16 && type <= 23)
            scan_sync_ = true;
    }
    return kKeep;  // delimiters, suffix SEI, end of sequence or bitstream, filler
}

int CStandardMpeg4::ParameterSet(int type, const uint8_t* nal, uint32_t size)
{
    if (video_started_) {
        // A decoder of the samples holds the sets it met last: those of the
        // sample entry, then those in band. A set that repeats them is
        // dropped; one that differs (a new picture size, another id, the
        // return to an earlier size) stays in band, and so does every set
        // after it in the access unit, as a PPS refers to the SPS before it.
        if (!scan_kept_set_ && Holds(decoder_sets_, type, nal, size))
            return kDrop;
        Take(decoder_sets_, type, nal, size);
        scan_kept_set_ = true;
        return kKeep;
    }
    if (size > 0xFFFF)
        return kDrop;  // no parameter set is that long; the sample entry could not hold it
    Take(sets_, type, nal, size);
    return kDrop;
}

bool CStandardMpeg4::Holds(const ParameterSets& sets, int type, const uint8_t* nal, uint32_t size)
{
    if (type == kH265Vps)
        return Equal(sets.vps, nal, size);
    if (type == kH264Sps || type == kH265Sps)
        return Equal(sets.sps, nal, size);
    return std::any_of(sets.pps.begin(), sets.pps.end(),
                       [&](const std::vector<uint8_t>& p) { return Equal(p, nal, size); });
}

void CStandardMpeg4::Take(ParameterSets& sets, int type, const uint8_t* nal, uint32_t size)
{
    if (Holds(sets, type, nal, size))
        return;
    if (type == kH265Vps) {
        sets.vps.assign(nal, nal + size);
    } else if (type == kH264Sps || type == kH265Sps) {
        // Picture parameter sets refer to the SPS they came with.
        sets.sps.assign(nal, nal + size);
        sets.pps.clear();
    } else if (sets.pps.size() < kMaxPictureParameterSets) {
        sets.pps.emplace_back(nal, nal + size);
    }
}

bool CStandardMpeg4::SetsComplete() const
{
    if (sets_.sps.empty() || sets_.pps.empty())
        return false;
    return video_codec_ == VideoCodec::H264 || !sets_.vps.empty();
}

int CStandardMpeg4::MakeVideoTrack(uint32_t sample_duration)
{
    const bool h264 = video_codec_ == VideoCodec::H264;
    const std::vector<uint8_t>& sps = sets_.sps;
    SpsPictureInfo info;
    if (Nalscope::GetPictureInfo(h264 ? Nalscope::Codec::H264 : Nalscope::Codec::H265, sps.data(), sps.size(),
                                 &info) != Nalscope::SpsError::None ||
        info.width <= 0 || info.height <= 0 || info.width > 0xFFFF || info.height > 0xFFFF) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    // The shown size, after cropping / the conformance window, as the
    // sample entry and tkhd describe it (ISO/IEC 14496-15 5.4.2.1).
    const auto width = uint16_t(info.width);
    const auto height = uint16_t(info.height);
    may_reorder_ = !(h264 && info.profile == kH264BaselineProfile);
    // Until the stream shows how far it reorders, as far as any may.
    reorder_window_ = may_reorder_ ? kMaxReorderWindow : 0;
    video_track_ = h264 ? MP4AddH264VideoTrack(file_, kVideoTimeScale, sample_duration, width, height, sps[1], sps[2],
                                               sps[3], 3)
                        : MP4AddH265VideoTrack(file_, kVideoTimeScale, sample_duration, width, height, 0, 0, 0, 3);
    if (video_track_ == MP4_INVALID_TRACK_ID) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    bool ok = MP4SetVideoProfileLevel(file_, 1);
    ok = MP4SetVideoChromaFormat(file_, video_track_, uint8_t(info.chroma_format_idc), uint8_t(info.bit_depth_luma),
                                 uint8_t(info.bit_depth_chroma)) &&
         ok;
    if (h264) {
        ok = MP4AddH264SequenceParameterSet(file_, video_track_, sps.data(), uint16_t(sps.size())) && ok;
        for (const auto& p : sets_.pps)
            ok = MP4AddH264PictureParameterSet(file_, video_track_, p.data(), uint16_t(p.size())) && ok;
    } else {
        ok = MP4AddH265VideoParameterSet(file_, video_track_, sets_.vps.data(), uint16_t(sets_.vps.size())) && ok;
        ok = MP4AddH265SequenceParameterSet(file_, video_track_, sps.data(), uint16_t(sps.size())) && ok;
        for (const auto& p : sets_.pps)
            ok = MP4AddH265PictureParameterSet(file_, video_track_, p.data(), uint16_t(p.size())) && ok;
    }
    decoder_sets_ = sets_;
    // One picture per chunk, so audio and video interleave finely.
    ok = MP4SetTrackDurationPerChunk(file_, video_track_, sample_duration) && ok;
    if (!ok)
        MEDIA_LOG_FAILED();
    return 0;
}

bool CStandardMpeg4::WriteFront(uint32_t duration)
{
    Sample s = std::move(queue_.front());
    queue_.pop_front();
    last_duration_ = duration;
    const bool ok = s.placed ? MP4WritePlacedSample(file_, video_track_, s.offset, s.size, duration,
                                                    MP4Duration(s.pts - s.dts), s.sync)
                             : MP4WriteSample(file_, video_track_, s.bytes.data(), s.size, duration,
                                              MP4Duration(s.pts - s.dts), s.sync);
    spare_.push_back(std::move(s.bytes));
    if (!ok) {
        MEDIA_LOG_FAILED();
        return false;
    }
    ++video_samples_;
    return true;
}

int CStandardMpeg4::DisposeAudio(const MediaFrameHeader& header, const uint8_t* payload, uint32_t size)
{
    // Sound before the first picture is dropped, so both tracks start at
    // the same moment.
    if (!video_started_)
        return 0;
    if (audio_track_ == MP4_INVALID_TRACK_ID) {
        if (header.codec == MEDIA_CODEC_G711A)
            audio_track_ = MP4AddALawAudioTrack(file_, kAudioTimeScale, kAudioFrameMs);
        else if (header.codec == MEDIA_CODEC_G711U)
            audio_track_ = MP4AddULawAudioTrack(file_, kAudioTimeScale, kAudioFrameMs);
        if (audio_track_ == MP4_INVALID_TRACK_ID) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        audio_codec_ = header.codec;
        if (!MP4SetTrackDurationPerChunk(file_, audio_track_, kAudioFrameTicks))
            MEDIA_LOG_FAILED();
    } else if (header.codec != audio_codec_) {
        MEDIA_LOG_VALUE("Invalid Codec", header.codec);
        return 1;
    }
    if (size == 0)
        return 0;
    // G.711 at 8 kHz: one byte is one sample is one tick.
    if (!MP4WriteSample(file_, audio_track_, payload, size, size, 0, true)) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    ++audio_samples_;
    return 0;
}

// Fills the audio track with silence up to the given length of video: at
// the end, so players that follow the audio clock reach the last picture,
// and across an outage, so the sound after it stays with its pictures.
void CStandardMpeg4::PadAudio(uint64_t video)
{
    if (audio_track_ == MP4_INVALID_TRACK_ID || video_track_ == MP4_INVALID_TRACK_ID)
        return;
    const uint64_t want = (video * kAudioTimeScale + kVideoTimeScale / 2) / kVideoTimeScale;
    uint64_t have = MP4GetTrackDuration(file_, audio_track_);
    // Zero bytes would decode near full scale in both laws.
    uint8_t silence[kAudioFrameTicks];
    std::memset(silence, audio_codec_ == MEDIA_CODEC_G711A ? MP4_G711_ALAW_SILENCE : MP4_G711_ULAW_SILENCE,
                sizeof silence);
    while (have < want) {
        const auto n = uint32_t(std::min<uint64_t>(kAudioFrameTicks, want - have));
        if (!MP4WriteSample(file_, audio_track_, silence, n, n, 0, true)) {
            MEDIA_LOG_FAILED();
            return;
        }
        have += n;
        ++audio_samples_;
    }
}

int CStandardMpeg4::CodecCallback(MP4FileHandle, uint64_t, const void* data, uint64_t length, void* user)
{
    auto* self = static_cast<CStandardMpeg4*>(user);
    if (!self) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    self->bytes_out_ += length;
    if (!self->sink_)
        return 0;
    if (self->sink_->DisposeData(static_cast<const uint8_t*>(data), length, self->bytes_out_) ==
        IStandardData::kOutputFailed) {
        // The MP4 handle fails for good with this; stop feeding it too.
        self->output_failed_ = true;
        return 1;
    }
    return 0;
}

void CStandardMpeg4::LogCallback(const char* line, void*) { MEDIA_LOG_WORD(line); }

}  // namespace Converter
