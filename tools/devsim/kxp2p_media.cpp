// The KXP2P side's media connections: live streams (bare frames, the
// sub-second in microseconds), playback (the sub-second in milliseconds,
// audio as G.711 mu-law), talks, file downloads and uploads.
#include "kxp2p_side.h"

#include "media/talk_codec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace devsim {

namespace sockets = talvoro::sockets;

// Counterpart of FromP2pTime. The casts lose nothing, as month, day, hour, minute and second each
// fit in a byte. ServePlayback uses the pair to read the requested range and to report the range
// it found.
p2p::Time P2pTime(int64_t seconds)
{
    const TarnlinkTime t = FromEpoch(seconds);
    p2p::Time w;
    w.year = t.year;
    w.month = uint8_t(t.month);
    w.day = uint8_t(t.day);
    w.hour = uint8_t(t.hour);
    w.minute = uint8_t(t.minute);
    w.second = uint8_t(t.second);
    return w;
}

// Returns what ToEpoch returns; callers answer a false with KXP2PLINK_ERR_DEVICE_BAD_ARG and do
// not use seconds.
bool FromP2pTime(const p2p::Time& w, int64_t* seconds)
{
    const TarnlinkTime t{w.year, w.month, w.day, w.hour, w.minute, w.second};
    return ToEpoch(t, seconds);
}

namespace {

constexpr int64_t kFrameUs = 40000;  // the clips' video frame time
// Must stay well above kFrameUs: ServePlayback jumps over any longer distance to the next frame,
// so a value below the frame time would switch off its pacing.
constexpr int64_t kGapUs = 1000000;  // a next frame further ahead lies across a gap
constexpr uint64_t kMaxDownload = 64ull << 20;

// ITU-T G.711 A-law to linear (13-bit magnitude, scaled to 16 bits).
int16_t ALawDecode(uint8_t a)
{
    // The XOR undoes the alternate bit inversion of A-law. For 0xAA it gives 0xFF: exponent 7,
    // magnitude 15 * 16 + 8 = 248, then (248 + 256) << 6 = 32256, positive because the top bit is
    // set. For 0x55 it gives 0, which decodes to -8.
    a ^= 0x55;
    const int exponent = (a >> 4) & 7;
    int magnitude = ((a & 15) << 4) + 8;
    if (exponent != 0)
        magnitude = (magnitude + 0x100) << (exponent - 1);
    return int16_t((a & 0x80) ? magnitude : -magnitude);
}

// Whatever is not H.264 goes out as 'P', so a third codec would need its own case here.
uint8_t VideoLetter(uint8_t codec) { return media_codec_is_h264(codec) ? 'N' : 'P'; }

// Reads what the socket has within wait_ms into the parser: false when the
// connection ended.
bool ReadFor(int fd, p2p::Parser& parser, int wait_ms)
{
    uint8_t buf[64 * 1024];
    size_t n = 0;
    const auto r = sockets::ReadSome(fd, wait_ms, buf, sizeof buf, &n);
    if (r == sockets::kClosed || r == sockets::kError)
        return false;
    parser.Append(buf, n);
    return true;
}

}  // namespace

// ---- Live -----------------------------------------------------------------------

void Kxp2pSide::ServeLive(P2pConn& c, p2p::Parser& parser, const p2p::Header& open_h, std::span<const uint8_t> body)
{
    p2p::LiveOpen o;
    int32_t status = KXP2PLINK_OK;
    if (!p2p::Parse(body, o))
        status = KXP2PLINK_ERR_DEVICE_BAD_ARG;
    else if (!TokenKnown(o.token))
        status = KXP2PLINK_ERR_BAD_PASSWORD;
    else if (o.channel < 0 || size_t(o.channel) >= d_.channels.size())
        status = KXP2PLINK_ERR_BAD_CHANNEL;
    else if (o.stream_type != KXP2PLINK_STREAM_MAIN && o.stream_type != KXP2PLINK_STREAM_SUB &&
             o.stream_type != KXP2PLINK_STREAM_THIRD)
        status = KXP2PLINK_ERR_BAD_PARAMETER;
    if (status != KXP2PLINK_OK)
        return Reply(c, open_h, status);
    const size_t ch = size_t(o.channel);
    int type = o.stream_type;
    uint32_t changes_seen;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Taken before the reply, so a quality change that follows the reply is noticed in the
        // loop, while older changes do not override the stream type this client asked for.
        changes_seen = quality_changes_[ch];
    }
    ReplyWith(c, open_h, p2p::Key{uint32_t(ch)});

    std::shared_ptr<const Clip> clip;
    size_t at = 0;
    bool want_key = true;
    bool audio = false;
    uint32_t sequence = 0;
    int64_t sent = 0;  // video frames sent
    const auto wall_start = std::chrono::system_clock::now();
    const auto steady_start = Clock::now();
    const double rate = d_.opt.rate;
    const auto due = [&](int64_t frame) {
        // At rate 1 frame 25 is due 1 s after the start, at rate 2 after 0.5 s. At rate 0 every
        // frame is due at the start, so only the connection limits the pace.
        return steady_start + std::chrono::microseconds(rate > 0 ? int64_t(double(frame * kFrameUs) / rate) : 0);
    };

    while (Alive(c)) {
        p2p::Header h;
        std::span<const uint8_t> b;
        while (parser.Next(h, b) == p2p::Parser::kMessage) {
            p2p::Audio a;
            if (h.type == p2p::kStreamEnd)
                return;
            if (h.type == p2p::kAudio && p2p::Parse(b, a))
                audio = a.on != 0;
            else if (h.kind == p2p::kRequest)
                Reply(c, h, h.type == p2p::kHeartbeat ? KXP2PLINK_OK : KXP2PLINK_ERR_NOT_SUPPORTED);
        }
        if (parser.failed())
            return;
        // The cap of 200 ms makes the loop look at Alive again even while nothing is due and the
        // client is silent.
        const int wait_ms = WaitMsUntil(due(sent), 200);
        if (!ReadFor(c.fd, parser, wait_ms))
            return;
        if (parser.buffered() > 0 || Clock::now() < due(sent))
            continue;  // answer the client first; nothing is due yet

        // The clip this stream carries now: its own stream type, or the
        // one a quality change of the channel named.
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Compares a change counter and not the type, so a change that names the current type
            // again still restarts the picture at a key frame.
            if (quality_changes_[ch] != changes_seen) {
                changes_seen = quality_changes_[ch];
                type = quality_[ch].stream_type;
                want_key = true;
            }
        }
        std::shared_ptr<const Clip> current;
        {
            std::lock_guard<std::mutex> lock(d_.mu);
            // Both the sub and the third stream type play the sub clip. The shared pointer is
            // copied under the lock and the frames are sent without it, so a clip swapped out by
            // another thread stays alive while this stream still holds it.
            current = type == KXP2PLINK_STREAM_MAIN ? d_.channels[ch].main : d_.channels[ch].sub;
        }
        if (current != clip) {
            clip = current;  // a switched clip starts at its first (key) frame
            at = 0;
        }
        if (want_key) {
            want_key = false;
            // Goes on at the first key frame at or after the current position, wrapping to the
            // clip's first one when none follows. With keys 0, 50 and 100, position 60 moves to
            // 100 and position 120 to 0. This needs keys in rising order and at least one key.
            auto k = std::lower_bound(clip->keys.begin(), clip->keys.end(), at);
            at = k == clip->keys.end() ? clip->keys.front() : *k;
        }
        // One video frame and the audio blocks that share its time.
        const int64_t wall_us =
            std::chrono::duration_cast<std::chrono::microseconds>(wall_start.time_since_epoch()).count() +
            sent * kFrameUs;
        const uint32_t group = clip->frames[at].header.time_stamp;
        do {
            const framebuilder::Frame& f = clip->frames[at];
            const bool is_audio = f.header.frame_type == MEDIA_FRAME_TYPE_AUDIO;
            // A skipped audio block uses no sequence number, so a client with audio off still sees
            // numbers without holes.
            if (!is_audio || audio) {
                p2p::Frame out;
                out.kind = f.header.frame_type;
                out.codec = is_audio ? uint8_t(f.header.codec == MEDIA_CODEC_G711A ? KXP2PLINK_AUDIO_G711A
                                                                                   : KXP2PLINK_AUDIO_G711U)
                                     : VideoLetter(f.header.codec);
                out.sequence = sequence++;
                out.value = int32_t(ch);
                out.seconds = uint32_t(wall_us / 1000000);
                out.sub_second = uint32_t(wall_us % 1000000);
                out.payload = f.payload;
                if (!Write(c, p2p::Push(out)))
                    return;
                ++d_.frames;
            }
            at = (at + 1) % clip->frames.size();
        } while (at != 0 && clip->frames[at].header.time_stamp == group);
        ++sent;
    }
}

// ---- Playback -------------------------------------------------------------------

void Kxp2pSide::ServePlayback(P2pConn& c, p2p::Parser& parser, const p2p::Header& open_h,
                              std::span<const uint8_t> body)
{
    p2p::PlayOpen o;
    int64_t from = 0, to = 0;
    int32_t status = KXP2PLINK_OK;
    if (!p2p::Parse(body, o))
        status = KXP2PLINK_ERR_DEVICE_BAD_ARG;
    else if (!TokenKnown(o.token))
        status = KXP2PLINK_ERR_BAD_PASSWORD;
    else if (size_t(o.channel) >= d_.channels.size())
        status = KXP2PLINK_ERR_BAD_CHANNEL;
    else if (!FromP2pTime(o.start, &from) || !FromP2pTime(o.end, &to) || to <= from)
        status = KXP2PLINK_ERR_DEVICE_BAD_ARG;
    Playlist list;
    if (status == KXP2PLINK_OK) {
        // The search ends one microsecond before the requested end, so a recording that begins
        // exactly at that second is not asked for. For an end at second 100 that is 99,999,999,
        // while Build gets the full 100,000,000.
        list.Build(d_.index.Find(o.channel, o.record_types, from * 1000000, to * 1000000 - 1), from * 1000000,
                   to * 1000000);
        if (list.empty())
            status = KXP2PLINK_ERR_NO_DATA;
    }
    if (status != KXP2PLINK_OK)
        return Reply(c, open_h, status);
    p2p::PlayOpenReply reply;
    reply.key = 1;
    // The start is rounded down and the end up to whole seconds, so the reported range covers
    // every frame: an end at 12,300,000 becomes second 13, one at 12,000,000 stays 12.
    reply.first = P2pTime(list.first_us() / 1000000);
    reply.last = P2pTime((list.end_us() + 999999) / 1000000);
    ReplyWith(c, open_h, reply);

    const uint32_t total = list.total();
    // Nothing is sent until the client's first play command; a seek or a speed change before it
    // leaves the stream paused.
    bool paused = true, end_sent = false;
    uint32_t generation = 0, pos = 0;
    double speed = 1.0;
    int64_t anchor_us = list.first_us();
    Clock::time_point anchor_at = Clock::now();
    const double rate = d_.opt.rate;  // the device's own pace on top of the speed
    // The media time that should have been reached by now. While paused it stands at the anchor;
    // 500 ms after the anchor at speed 2 and rate 1 it is 1 s further on. A rate of 0 gives
    // INT64_MAX, meaning that everything is due, so callers must test for that value before they
    // store the result as an anchor.
    const auto media_now = [&](Clock::time_point now) {
        if (paused)
            return anchor_us;
        if (rate <= 0)
            return INT64_MAX;
        return anchor_us + int64_t(double(std::chrono::duration_cast<std::chrono::microseconds>(now - anchor_at)
                                              .count()) *
                                   speed * rate);
    };

    while (Alive(c)) {
        p2p::Header h;
        std::span<const uint8_t> b;
        while (parser.Next(h, b) == p2p::Parser::kMessage) {
            if (h.type == p2p::kStreamEnd)
                return;
            if (h.kind != p2p::kRequest)
                continue;
            const auto now = Clock::now();
            int32_t st = KXP2PLINK_OK;
            p2p::PlayControl pc;
            p2p::PlaySeek ps;
            p2p::PlaySpeed sp;
            int64_t t = 0;
            switch (h.type) {
            case p2p::kHeartbeat:
                break;
            case p2p::kPlayControl:
                if (!p2p::Parse(b, pc)) {
                    st = KXP2PLINK_ERR_DEVICE_BAD_ARG;
                } else if (pc.command == 2) {
                    // Freezes the clock where it stands. This must happen before paused is set,
                    // since media_now would then just return the old anchor. A second pause finds
                    // the clock already frozen and changes nothing. At rate 0 the clock has no
                    // usable value, and the next frame's time takes its place.
                    anchor_us = media_now(now) == INT64_MAX ? list.TimeOf(pos) : media_now(now);
                    anchor_at = now;
                    paused = true;
                } else {
                    // Any command other than 2 plays. The generation is copied into every later
                    // frame, which marks the frames that belong to this request.
                    generation = pc.generation;
                    if (pc.from != p2p::kFromCurrent) {
                        pos = std::min(pc.from, total);
                        // With 100 frames, a start at 100 sends only the end message, and a start
                        // at 101 sends nothing at all. Any lower start clears end_sent, so a list
                        // that was already played out can run again.
                        end_sent = pc.from > total;
                    }
                    // The clock resumes at the next frame's own time, not at the moment of the
                    // pause, so that frame is due at once.
                    anchor_us = list.TimeOf(pos);
                    anchor_at = now;
                    paused = false;
                }
                break;
            case p2p::kPlaySeek:
                if (!p2p::Parse(b, ps) || !FromP2pTime(ps.time, &t)) {
                    st = KXP2PLINK_ERR_DEVICE_BAD_ARG;
                    break;
                }
                generation = ps.generation;
                pos = list.Seek(t * 1000000);
                end_sent = false;
                // When no frame is left at or after the wanted time, the clock is set to that time
                // itself, as there is no frame to take it from. A paused stream stays paused and
                // keeps the new anchor.
                anchor_us = pos < total ? list.TimeOf(pos) : t * 1000000;
                anchor_at = now;
                break;
            case p2p::kPlaySpeed:
                if (!p2p::Parse(b, sp)) {
                    st = KXP2PLINK_ERR_DEVICE_BAD_ARG;
                    break;
                }
                // The time played so far is fixed at the old speed before the new one applies.
                // Without this step, going from speed 1 to 2 after 10 s would jump ahead to 20 s.
                // A paused clock keeps its anchor, and at rate 0 the clock's INT64_MAX must not
                // become one.
                if (!paused && rate > 0)
                    anchor_us = media_now(now);
                anchor_at = now;
                // Positive values multiply, 0 means normal speed and negative values divide: 4
                // plays four times as fast, -4 at a quarter of the speed.
                speed = sp.speed >= 1 ? double(sp.speed) : sp.speed == 0 ? 1.0 : 1.0 / double(-sp.speed);
                break;
            default:
                st = KXP2PLINK_ERR_NOT_SUPPORTED;
                break;
            }
            Reply(c, h, st);
        }
        if (parser.failed())
            return;

        // What is due next.
        int wait_ms = 200;
        std::vector<uint8_t> out;
        // Once the end message is out nothing more is due, but the connection stays open and
        // answers requests, so the client can still seek back or play again.
        if (!paused && (pos < total || !end_sent)) {
            const auto now = Clock::now();
            const int64_t t = list.TimeOf(pos);
            int64_t clock = media_now(now);
            if (clock != INT64_MAX && t - clock > kGapUs) {
                // A gap between recordings takes no time.
                anchor_us = clock = t;
                anchor_at = now;
            }
            if (t > clock) {
                // Turns media time into real time: a frame 80,000 us ahead takes 40 ms at speed 2
                // and rate 1. The clamp comes before the conversion to int, so a very slow rate
                // cannot overflow it, and the lower bound of 1 ms keeps the loop from spinning.
                wait_ms = int(std::clamp<double>(double(t - clock) / 1000.0 / speed / std::max(rate, 1e-9), 1, 200));
            } else if (pos < total) {
                uint32_t frame = 0;
                const Playlist::Part& part = list.PartOf(pos, &frame, nullptr);
                const Clip& clip = *part.rec->clip;
                // A recording may run through its clip several times, so its frame numbers go past
                // the clip's length: in a clip of 250 frames, frame 260 is frame 10 of the second
                // pass.
                const framebuilder::Frame& f = clip.frames[frame % clip.frames.size()];
                const bool is_audio = f.header.frame_type == MEDIA_FRAME_TYPE_AUDIO;
                std::vector<uint8_t> mulaw;
                p2p::Frame fr;
                fr.generation = generation;
                fr.kind = f.header.frame_type;
                fr.codec = is_audio ? uint8_t(KXP2PLINK_AUDIO_G711U) : VideoLetter(f.header.codec);
                // The place in the whole list, not in one recording. It counts the same way as the
                // from value of a play command, so a client can resume from a number it has seen.
                fr.sequence = pos;
                fr.value = o.channel;
                fr.seconds = uint32_t(t / 1000000);
                // Drops the microseconds below a millisecond: 5,123,456 us goes out as second 5
                // and sub-second 123.
                fr.sub_second = uint32_t(t % 1000000 / 1000);
                fr.payload = f.payload;
                if (is_audio && f.header.codec == MEDIA_CODEC_G711A) {
                    // Playback audio is mu-law whatever was recorded.
                    for (uint8_t a : f.payload)
                        mulaw.push_back(DRSA_Media::MuLawEncode(ALawDecode(a)));
                    fr.payload = mulaw;
                }
                out = p2p::Push(fr);
                ++pos;
                wait_ms = 0;
            } else {
                // The end message is numbered with total, one past the last frame's number. It
                // carries the current generation, so it belongs to the same play or seek request
                // as the frames before it.
                p2p::Frame end;
                end.generation = generation;
                end.kind = 0x4000000;
                end.sequence = total;
                end.value = o.channel;
                end.seconds = uint32_t(t / 1000000);
                out = p2p::Push(end);
                end_sent = true;
                wait_ms = 0;
            }
        }
        if (!out.empty()) {
            if (!Write(c, out))
                return;
            ++d_.frames;
        }
        // After a send wait_ms is 0, so this only collects what the client has already sent before
        // the next frame goes out.
        if (!ReadFor(c.fd, parser, wait_ms))
            return;
    }
}

// ---- Talk -----------------------------------------------------------------------

void Kxp2pSide::ServeTalk(P2pConn& c, p2p::Parser& parser, const p2p::Header& open_h, std::span<const uint8_t> body)
{
    p2p::TalkOpen o;
    int32_t status = KXP2PLINK_OK;
    const auto& types = d_.opt.talk_audio_types;
    if (!p2p::Parse(body, o))
        status = KXP2PLINK_ERR_DEVICE_BAD_ARG;
    else if (!TokenKnown(o.token))
        status = KXP2PLINK_ERR_BAD_PASSWORD;
    else if (o.channel < 0 || size_t(o.channel) > d_.channels.size())  // 0: the device itself
        status = KXP2PLINK_ERR_BAD_CHANNEL;
    else if (std::find(types.begin(), types.end(), o.audio_type) == types.end())
        status = KXP2PLINK_ERR_BAD_PARAMETER;
    if (status != KXP2PLINK_OK)
        return Reply(c, open_h, status);
    // Shared with d_.talks, which keeps the entry after the connection is gone. Other threads may
    // read it from there, so once it is in the list every change to it is made under d_.mu.
    auto talk = std::make_shared<TalkInfo>();
    talk->channel = o.channel;
    talk->audio_type = o.audio_type;
    talk->open = true;
    uint32_t key;
    {
        std::lock_guard<std::mutex> lock(d_.mu);
        d_.talks.push_back(talk);
        // The key is the talk's place in the list counted from one, so the first talk gets 1.
        key = uint32_t(d_.talks.size());
    }
    ReplyWith(c, open_h, p2p::Key{key});
    // Locks d_.mu, which must not be held by the caller already; that is why the checks that may
    // end the talk come before the locks in the loop below.
    auto end = [&] {
        std::lock_guard<std::mutex> lock(d_.mu);
        talk->open = false;
    };

    auto encoder = DRSA_Media::CreateTalkCodec(TalkCodecOf(o.audio_type));
    constexpr int kBlockSamples = 320;
    size_t at = 0;
    bool on = false;
    uint64_t blocks = 0;
    Clock::time_point started{};
    const double rate = d_.opt.rate;
    while (Alive(c)) {
        p2p::Header h;
        std::span<const uint8_t> b;
        while (parser.Next(h, b) == p2p::Parser::kMessage) {
            p2p::TalkAudio a;
            p2p::TalkControl tc;
            if (h.type == p2p::kStreamEnd)
                return end();
            if (h.type == p2p::kTalkAudio) {
                if (!p2p::Parse(b, a) || a.audio_type != o.audio_type)
                    return end();  // a client that breaks the talk loses it
                std::lock_guard<std::mutex> lock(d_.mu);
                // Past kTalkBlocksKept the audio is dropped but still counted, so received can be
                // larger than the number of blocks.
                if (talk->blocks.size() < kTalkBlocksKept)
                    talk->blocks.emplace_back(a.data.begin(), a.data.end());
                ++talk->received;
            } else if (h.type == p2p::kTalkControl && p2p::Parse(b, tc)) {
                // The pacing starts afresh only on a change from off to on. A repeated "on" must
                // not reset it, as the block count would fall back to 0 and the next block would
                // come at once. The place in the samples is kept across a break.
                if (tc.on && !on) {
                    started = Clock::now();
                    blocks = 0;
                }
                on = tc.on != 0;
            } else if (h.kind == p2p::kRequest) {
                Reply(c, h, h.type == p2p::kHeartbeat ? KXP2PLINK_OK : KXP2PLINK_ERR_NOT_SUPPORTED);
            }
        }
        if (parser.failed())
            return end();
        // The device's own audio, 40 ms blocks at the device's pace.
        Clock::time_point due{};
        int wait_ms = 200;
        if (on) {
            // A block is 320 samples, or 40 ms at 8000 Hz, so at rate 1 block 25 is due 1 s after
            // the talk was switched on. As in ServeLive, a late block does not delay those after
            // it.
            due = started + std::chrono::microseconds(rate > 0 ? int64_t(double(blocks) * 40000.0 / rate) : 0);
            wait_ms = WaitMsUntil(due, 200);
        }
        if (!ReadFor(c.fd, parser, wait_ms))
            return end();
        if (!on || parser.buffered() > 0 || Clock::now() < due)
            continue;
        uint8_t coded[1024];
        int length = 0;
        // Reads 320 samples from at on. Since at advances in whole blocks, the size of talk_pcm
        // has to be a nonzero multiple of 320 for the last block to end within it. The length is
        // passed in bytes, hence the factor 2.
        if (encoder->Encode(d_.talk_pcm.data() + at, kBlockSamples * 2, coded, sizeof coded, &length) != 0)
            return end();
        at = (at + kBlockSamples) % d_.talk_pcm.size();
        p2p::TalkAudio a;
        a.audio_type = uint16_t(o.audio_type);
        a.data = std::span<const uint8_t>(coded, size_t(length));
        if (!Write(c, p2p::Push(a)))
            return end();
        ++blocks;
        std::lock_guard<std::mutex> lock(d_.mu);
        ++talk->sent;
    }
    end();
}

// ---- Files ----------------------------------------------------------------------

namespace {
// Where the device keeps its configuration file for downloads.
constexpr char kConfigurationPath[] = "system/configuration";
}  // namespace

// Sends one file: its size first, then pieces in rising order, then an end message. The content is
// read completely before the size is announced, so a read error is still answered with
// KXP2PLINK_ERR_NO_DATA and not in mid-transfer.
void Kxp2pSide::ServeDownload(P2pConn& c, p2p::Parser&, const p2p::Header& open_h, std::span<const uint8_t> body)
{
    p2p::FileGet g;
    if (!p2p::Parse(body, g))
        return Reply(c, open_h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
    if (!TokenKnown(g.token))
        return Reply(c, open_h, KXP2PLINK_ERR_BAD_PASSWORD);
    // The folder part names where the maker's devices keep the file; devsim
    // keeps every file in its upload folder.
    const size_t slash = g.path.find_last_of('/');
    const std::string name = slash == std::string::npos ? g.path : g.path.substr(slash + 1);
    std::vector<uint8_t> data;
    bool found = false;
    // The configuration file as the device makes it now; a file of the
    // device's own album by its full path; else the upload folder's.
    const bool configuration = g.path == kConfigurationPath;
    const std::shared_ptr<const AlbumFile> album_file = configuration ? nullptr : d_.AlbumFileAt(g.path);
    const std::string local = configuration ? std::string()
                              : album_file  ? album_file->path
                                            : (!d_.opt.upload_dir.empty() && p2p::FileNameValid(name)
                                                   ? d_.opt.upload_dir + "/" + name
                                                   : std::string());
    if (configuration) {
        data = d_.ConfigurationFile();
        found = true;
    } else if (!local.empty()) {
        // Opened at its end, so tellg gives the size before anything is allocated. A file above
        // kMaxDownload leaves found false and is answered like a missing one. An empty file is
        // found: it gets a size of 0 and the end message, with no pieces between.
        std::ifstream in(local, std::ios::binary | std::ios::ate);
        const auto size = in ? in.tellg() : std::streampos(-1);
        if (size >= 0 && uint64_t(size) <= kMaxDownload) {
            data.resize(size_t(size));
            in.seekg(0);
            found = bool(in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size())));
        }
    }
    if (!found)
        return Reply(c, open_h, KXP2PLINK_ERR_NO_DATA);
    ReplyWith(c, open_h, p2p::FileSize{data.size()});
    for (size_t at = 0; at < data.size() && Alive(c);) {
        // The album's transfer faults: a cut ends the connection mid-file.
        if (album_file && !d_.AlbumTransferMayGo(at))
            return;
        p2p::FileData piece;
        piece.offset = at;
        const size_t n = std::min<size_t>(p2p::kMaxPiece, data.size() - at);
        piece.data = std::span<const uint8_t>(data.data() + at, n);
        if (!Write(c, p2p::Push(piece)))
            return;
        at += n;
    }
    if (Alive(c))
        Write(c, p2p::Push(p2p::FileEnd{}));
    // The client closes once it has everything.
    p2p::Parser rest(p2p::kMaxControlBody);
    while (Alive(c) && ReadFor(c.fd, rest, 200) && !rest.failed())
        ;
}

// Takes one file as pushed pieces followed by a kFileDone request. Pieces get no reply of their
// own, so an error among them is remembered in broken and reported only in the answer to
// kFileDone.
void Kxp2pSide::ServeUpload(P2pConn& c, p2p::Parser& parser, const p2p::Header& open_h, std::span<const uint8_t> body)
{
    p2p::FilePut put;
    if (!p2p::Parse(body, put))
        return Reply(c, open_h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
    if (!TokenKnown(put.token))
        return Reply(c, open_h, KXP2PLINK_ERR_BAD_PASSWORD);
    // A configuration file replaces the blocks once complete; it is kept in
    // memory meanwhile. Other files go to the upload folder.
    const bool config = put.kind == KXP2PLINK_FILE_CONFIG;
    if (d_.opt.upload_dir.empty() && !config)
        return Reply(c, open_h, KXP2PLINK_ERR_NOT_SUPPORTED);
    // The configuration has a second limit because it is collected in memory, so raising
    // upload_limit does not raise it.
    if (put.size > d_.opt.upload_limit || (config && put.size > kMaxDownload))
        return Reply(c, open_h, KXP2PLINK_ERR_DEVICE_BUSY);
    // Kept apart from its name (valid names never start with a dot) until
    // the whole file came.
    const std::string target = d_.opt.upload_dir + "/" + put.name;
    const std::string temp = d_.opt.upload_dir + "/." + put.name + ".part";
    std::vector<uint8_t> data;
    int fd = config ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 && !config)
        return Reply(c, open_h, KXP2PLINK_ERR_DEVICE);
    Reply(c, open_h, KXP2PLINK_OK);
    // done is the offset the next piece must have. broken makes the loop skip further pieces but
    // keep reading up to kFileDone. stored is set only once the file, or the imported
    // configuration, is in place.
    uint64_t done = 0;
    bool broken = false, stored = false;
    while (Alive(c) && !stored) {
        p2p::Header h;
        std::span<const uint8_t> b;
        bool finished = false;
        while (!finished && parser.Next(h, b) == p2p::Parser::kMessage) {
            p2p::FileData piece;
            if (h.type == p2p::kFileData && h.kind == p2p::kPush) {
                if (broken)
                    continue;
                // The piece must join on exactly and stay within the announced size: with 4096 of
                // 5000 bytes done, offset 4096 with up to 904 bytes passes. A short write also
                // counts as broken.
                if (!p2p::Parse(b, piece) || piece.offset != done || done + piece.data.size() > put.size)
                    broken = true;
                else if (config)
                    data.insert(data.end(), piece.data.begin(), piece.data.end());
                else if (::write(fd, piece.data.data(), piece.data.size()) != ssize_t(piece.data.size()))
                    broken = true;
                if (!broken)
                    done += piece.data.size();
            } else if (h.type == p2p::kFileDone && h.kind == p2p::kRequest) {
                int32_t st = KXP2PLINK_OK;
                // Also catches a client that finishes early: with a size of 5000 and 4096 bytes
                // received, the file is refused although no piece was wrong.
                if (broken || done != put.size)
                    st = KXP2PLINK_ERR_DEVICE_BAD_ARG;
                else if (config)
                    st = d_.ImportConfiguration(data) ? KXP2PLINK_OK : KXP2PLINK_ERR_DEVICE;
                else if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0)
                    st = KXP2PLINK_ERR_DEVICE;
                else
                    stored = true;
                if (stored) {
                    // The descriptor was closed just before the rename. The firmware note follows
                    // the rename, since it is given the file's real name.
                    fd = -1;
                    if (put.kind == KXP2PLINK_FILE_FIRMWARE)
                        d_.NoteFirmwareUpload(target);
                }
                if (config)
                    stored = st == KXP2PLINK_OK;
                Reply(c, h, st);
                finished = true;
            } else if (h.type == p2p::kStreamEnd) {
                finished = true;
                broken = true;
            } else if (h.kind == p2p::kRequest) {
                Reply(c, h, h.type == p2p::kHeartbeat ? KXP2PLINK_OK : KXP2PLINK_ERR_NOT_SUPPORTED);
            }
        }
        // kFileDone and kStreamEnd both end the upload whatever the outcome, so unlike a TarnLink
        // upload it cannot be finished a second time on the same connection.
        if (finished || parser.failed() || !ReadFor(c.fd, parser, 200))
            break;
    }
    if (!stored && !config) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
    }
}

}  // namespace devsim
