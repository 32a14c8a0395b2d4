/*
 * Turns a media file into single frames, each a MediaFrameHeader with its payload behind it. Open
 * chooses one video and at most one sound track and sets up the bitstream filter for the video;
 * Read then pulls packets in file order, sending video through Filter and sound straight to Fill,
 * which writes the header. Times are milliseconds counted from the start of the frame's own track.
 * Seek moves the same reader to another place and makes it usable again after the end. There is no
 * locking, so one thread at a time may use a reader.
 */
#include "mp4_reader.h"

#include "cinevok.h"

#include <media_frame.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <cstring>

namespace cinevok {

const uint8_t* Frame::Payload() const { return bytes.data() + MEDIA_FRAME_HEADER_SIZE; }
size_t Frame::PayloadSize() const { return bytes.size() - MEDIA_FRAME_HEADER_SIZE; }

Mp4Reader::~Mp4Reader() { Close(); }

// Works on a half-opened or already closed reader, since the FFmpeg free functions accept null and
// reset the pointers. A null fmt_ is what makes Read and Seek refuse.
void Mp4Reader::Close()
{
    av_bsf_free(&bsf_);
    av_packet_free(&packet_);
    avformat_close_input(&fmt_);
    video_ = audio_ = -1;
    eof_ = false;
}

int Mp4Reader::Open(const std::string& path)
{
    Close();
    // On failure libavformat frees the context itself and leaves fmt_ null, so no Close is needed
    // here.
    if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0)
        return CINEVOK_ERR_FILE;
    if (avformat_find_stream_info(fmt_, nullptr) < 0) {
        Close();
        return CINEVOK_ERR_FORMAT;
    }
    bool unsupported_video = false;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        const AVCodecParameters* par = fmt_->streams[i]->codecpar;
        // The first playable track of each kind wins. An unplayable video track is only
        // remembered: a file with a JPEG cover and an H.264 track still opens, while one with no
        // playable video besides gives CINEVOK_ERR_UNSUPPORTED.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && video_ < 0) {
            if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) {
                video_ = int(i);
                video_codec_ = par->codec_id == AV_CODEC_ID_H264 ? MEDIA_CODEC_H264 : MEDIA_CODEC_H265;
            } else {
                unsupported_video = true;
            }
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && audio_ < 0 &&
                   (par->codec_id == AV_CODEC_ID_PCM_ALAW || par->codec_id == AV_CODEC_ID_PCM_MULAW)) {
            audio_ = int(i);
            audio_codec_ = par->codec_id == AV_CODEC_ID_PCM_ALAW ? MEDIA_CODEC_G711A : MEDIA_CODEC_G711U;
        }
    }
    if (video_ < 0) {
        Close();
        return unsupported_video ? CINEVOK_ERR_UNSUPPORTED : CINEVOK_ERR_FORMAT;
    }
    AVStream* vs = fmt_->streams[video_];
    const AVBitStreamFilter* filter =
        av_bsf_get_by_name(video_codec_ == MEDIA_CODEC_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
    packet_ = av_packet_alloc();
    if (!filter || !packet_ || av_bsf_alloc(filter, &bsf_) < 0 ||
        avcodec_parameters_copy(bsf_->par_in, vs->codecpar) < 0) {
        Close();
        return CINEVOK_ERR_MEMORY;
    }
    // Has to be set before av_bsf_init, which takes the input's parameters and time base over for
    // the output.
    bsf_->time_base_in = vs->time_base;
    if (av_bsf_init(bsf_) < 0) {
        Close();
        return CINEVOK_ERR_FORMAT;
    }
    // Subtracted from each time stamp so that the track begins at 0. With a start of 9000 in a
    // 1/90000 time base, a packet at 99000 gives 90000 ticks, which is 1000 ms.
    start_pts_video_ = vs->start_time == AV_NOPTS_VALUE ? 0 : vs->start_time;
    if (audio_ >= 0) {
        const AVStream* as = fmt_->streams[audio_];
        start_pts_audio_ = as->start_time == AV_NOPTS_VALUE ? 0 : as->start_time;
    }
    // The container's length is in microseconds, so 90500000 becomes 90500 ms. Without it the
    // video track's own length is used; if both are missing, the value is left as it was.
    if (fmt_->duration > 0)
        duration_ms_ = fmt_->duration / (AV_TIME_BASE / 1000);
    else if (vs->duration > 0)
        duration_ms_ = av_rescale_q(vs->duration, vs->time_base, AVRational{1, 1000});
    return 0;
}

// Video and sound share one run of sequence numbers. A time of 61500 ms is written as time_stamp
// 5535000, seconds 61 and microseconds 500000.
void Mp4Reader::Fill(Frame& out, uint8_t type, uint8_t codec, int64_t time_ms, const uint8_t* data, size_t size)
{
    MediaFrameHeader h{};
    h.start_code[0] = 0;
    h.start_code[1] = 0;
    h.start_code[2] = 1;
    h.start_code[3] = 0xB7;
    h.sequence = sequence_++;
    h.frame_type = type;
    h.codec = codec;
    h.time_stamp = uint32_t(time_ms * 90);  // 90 kHz, wraps as a device clock does
    h.seconds = uint32_t(time_ms / 1000);
    h.microseconds = uint32_t(time_ms % 1000) * 1000;
    h.payload_length = uint32_t(size);
    out.bytes.resize(MEDIA_FRAME_HEADER_SIZE + size);
    media_frame_header_encode(&h, out.bytes.data());
    if (size)
        std::memcpy(out.bytes.data() + MEDIA_FRAME_HEADER_SIZE, data, size);
    out.frame_type = type;
    out.codec = codec;
    out.time_ms = time_ms;
}

int Mp4Reader::Filter(AVPacket* packet, Frame& out)
{
    // One packet in, at most one out: mp4toannexb never splits or merges.
    if (av_bsf_send_packet(bsf_, packet) < 0) {
        // A successful send takes the packet's data over; after a failed one it still belongs to
        // us. Returning 0 makes Read go on to the next packet, so one bad packet does not end the
        // file.
        av_packet_unref(packet);
        return 0;
    }
    if (av_bsf_receive_packet(bsf_, packet_) < 0)
        return 0;
    const AVStream* vs = fmt_->streams[video_];
    const int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    int64_t ms = av_rescale_q(pts - start_pts_video_, vs->time_base, AVRational{1, 1000});
    // Packets that lie before the track's stated start count as time 0.
    if (ms < 0)
        ms = 0;
    const uint8_t type = (packet_->flags & AV_PKT_FLAG_KEY) ? MEDIA_FRAME_TYPE_KEY : MEDIA_FRAME_TYPE_VIDEO;
    Fill(out, type, video_codec_, ms, packet_->data, size_t(packet_->size));
    av_packet_unref(packet_);
    return 1;
}

// Packets of other tracks and empty sound packets are passed over in the loop. out is filled only
// when the result is 1.
int Mp4Reader::Read(Frame& out)
{
    if (!fmt_)
        return -1;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return -1;
    int result = 0;
    while (!eof_) {
        const int r = av_read_frame(fmt_, pkt);
        if (r == AVERROR_EOF) {
            // Remembered, so that later calls return 0 at once until Seek or Open clears it.
            eof_ = true;
            break;
        }
        if (r < 0) {
            result = -1;
            break;
        }
        if (pkt->stream_index == video_) {
            if (Filter(pkt, out) == 1) {
                result = 1;
                break;
            }
        } else if (pkt->stream_index == audio_ && pkt->size > 0) {
            const AVStream* as = fmt_->streams[audio_];
            const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            int64_t ms = av_rescale_q(pts - start_pts_audio_, as->time_base, AVRational{1, 1000});
            Fill(out, MEDIA_FRAME_TYPE_AUDIO, audio_codec_, ms < 0 ? 0 : ms, pkt->data, size_t(pkt->size));
            av_packet_unref(pkt);
            result = 1;
            break;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return result;
}

bool Mp4Reader::Seek(int64_t ms)
{
    if (!fmt_)
        return false;
    const AVStream* vs = fmt_->streams[video_];
    const int64_t ts = start_pts_video_ + av_rescale_q(ms < 0 ? 0 : ms, AVRational{1, 1000}, vs->time_base);
    // BACKWARD picks the key frame at or before the target, from which decoding can begin. If that
    // fails, the track's start is tried before giving up.
    if (av_seek_frame(fmt_, video_, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(fmt_, video_, start_pts_video_, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    // Drops what the filter holds from the old place, so that it does not mix with packets from
    // the new one.
    av_bsf_flush(bsf_);
    eof_ = false;
    return true;
}

int FileDurationMs(const std::string& path, int64_t* out)
{
    Mp4Reader r;
    const int e = r.Open(path);
    if (e == 0)
        *out = r.DurationMs();
    return e;
}

}  // namespace cinevok
