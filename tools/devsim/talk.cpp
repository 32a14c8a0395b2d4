// Talks: the device keeps every block a client sends and, while the
// client has the talk's media on, answers with 40 ms blocks of its own
// audio coded in the talk's audio type, 25 a second (at the device's rate).
#include "device_impl.h"

#include "media/talk_codec.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace devsim {

namespace {

// 40 ms at 8000 samples a second: 320 / 8000 = 0.04.
constexpr int kBlockSamples = 320;

}  // namespace

int TalkCodecOf(int audio_type)
{
    switch (audio_type) {
    case TARNLINK_TALK_AUDIO_G726: return DRSA_Media::kTalkCodecG726;
    case TARNLINK_TALK_AUDIO_IMA_ADPCM: return DRSA_Media::kTalkCodecImaAdpcm;
    default: return DRSA_Media::kTalkCodecG711U;
    }
}

// Fills talk_pcm with the audio ServeTalk sends in a loop. On return it is not empty and holds
// whole blocks.
void Device::Impl::LoadTalkAudio()
{
    talk_pcm.clear();
    // A name with a slash is ignored, so the clip comes straight from clip_dir. A file that can't
    // be read gives no samples and ends up at the tone below.
    if (!opt.talk_clip.empty() && opt.talk_clip.find('/') == std::string::npos) {
        std::ifstream in(opt.clip_dir + "/" + opt.talk_clip, std::ios::binary);
        const std::vector<uint8_t> codes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (uint8_t c : codes)
            talk_pcm.push_back(DRSA_Media::MuLawDecode(c));
    }
    // Cuts off a partial last block, for example 1000 samples to 960. ServeTalk reads a full block
    // from its position without checking the end, so it relies on this.
    talk_pcm.resize(talk_pcm.size() / kBlockSamples * kBlockSamples);
    if (talk_pcm.empty()) {
        // One second of a 500 Hz tone. It is 25 blocks and 500 full periods long, so the loop has
        // no jump where it wraps.
        talk_pcm.resize(8000);
        for (size_t i = 0; i < talk_pcm.size(); ++i)
            talk_pcm[i] = int16_t(6000 * std::sin(2 * M_PI * 500 * double(i) / 8000.0));
    }
}

// Copies the entries under the lock, because ServeTalk goes on changing them while a talk is open.
std::vector<TalkInfo> Device::Talks() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<TalkInfo> out;
    for (const auto& t : impl_->talks)
        out.push_back(*t);
    return out;
}

std::vector<int16_t> Device::TalkSamples() const { return impl_->talk_pcm; }

// Runs one talk from the attach request to its end. A single loop takes in the client's messages
// and sends the device's blocks when they fall due, so neither side needs a thread of its own.
void Device::Impl::ServeTalk(Conn& c, wire::Parser& parser, const wire::Header& attach_h,
                             std::span<const uint8_t> attach_body)
{
    wire::TalkAttachRequest a;
    std::shared_ptr<TalkInfo> talk;
    uint32_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        int32_t status = TARNLINK_OK;
        // The checks run in order and the first that fails sets the status. Parsing comes first
        // because the others read a.
        if (!wire::Parse(attach_body, a) || a.transport != 1)
            status = TARNLINK_ERR_BAD_ARG;
        else if (!tokens.count(a.token))
            status = TARNLINK_ERR_BAD_PASSWORD;
        else if (a.channel < 0 || size_t(a.channel) > channels.size())  // 0: the device itself
            status = TARNLINK_ERR_BAD_ARG;
        else if (std::find(opt.talk_audio_types.begin(), opt.talk_audio_types.end(), a.audio_type) ==
                 opt.talk_audio_types.end())
            status = TARNLINK_ERR_DEVICE_UNSUPPORTED;
        if (status != TARNLINK_OK) {
            Write(c, wire::EncodeReply(attach_h.type, attach_h.id, status));
            return;
        }
        talk = std::make_shared<TalkInfo>();
        talk->channel = a.channel;
        talk->audio_type = a.audio_type;
        talk->open = true;
        talks.push_back(talk);
        // Taken after the push, so the first talk gets key 1.
        key = uint32_t(talks.size());
        c.media = true;
    }
    Reply(c, attach_h, TARNLINK_OK, wire::EncodeU32(key));

    auto encoder = DRSA_Media::CreateTalkCodec(TalkCodecOf(a.audio_type));
    size_t at = 0;
    bool media_on = false;
    uint64_t blocks_due = 0;
    Clock::time_point started{};
    const double rate = opt.rate;

    // Marks the talk closed but leaves it in talks, so Talks() still reports what it received and
    // sent.
    auto end = [&] {
        std::lock_guard<std::mutex> lock(mu);
        talk->open = false;
    };
    while (WaitUnstalled(c)) {
        wire::Header h;
        std::span<const uint8_t> b;
        wire::Parser::Result pr;
        // Handles the messages already buffered before waiting on the socket, as some may have
        // arrived together with the attach request.
        while ((pr = parser.Next(h, b)) == wire::Parser::kMessage) {
            if (h.is_reply())
                continue;
            uint32_t cmd = 0;
            wire::TalkAudio audio;
            if (h.type == wire::kTalkAudio) {
                if (!wire::Parse(b, audio) || audio.audio_type != a.audio_type)
                    return end();  // a client that breaks the framing loses the talk
                std::lock_guard<std::mutex> lock(mu);
                // Once kTalkBlocksKept blocks are held, later ones are counted in received but not
                // stored.
                if (talk->blocks.size() < kTalkBlocksKept)
                    talk->blocks.emplace_back(audio.data.begin(), audio.data.end());
                ++talk->received;
            } else if (h.type == wire::kMediaControl && wire::DecodeU32(b, cmd)) {
                // A repeated start leaves the schedule alone. A start after a stop begins a new
                // one, so the blocks of the pause are not sent in a burst.
                if (cmd == 1 && !media_on) {
                    started = Clock::now();
                    blocks_due = 0;
                }
                media_on = cmd == 1;
            } else if (h.type == wire::kHeartbeat) {
                Reply(c, h, TARNLINK_OK);
            } else if (h.type == wire::kStreamEnd) {
                return end();
            } else {
                Reply(c, h, TARNLINK_ERR_DEVICE_UNSUPPORTED);
            }
        }
        if (parser.failed())
            return end();

        // When the next block of device audio is due (40 ms each).
        int wait_ms = 200;
        Clock::time_point due{};
        if (media_on) {
            // Due times count from the start, not from the last block, so delays don't add up.
            // Block 25 is due after 1,000,000 µs at rate 1 and 500,000 at rate 2. At a rate of 0
            // or less each block is due at once.
            due = started + std::chrono::microseconds(rate > 0 ? int64_t(double(blocks_due) * 40000.0 / rate) : 0);
            wait_ms = WaitMsUntil(due, 200);
        }
        const net::ReadResult r = net::ReadInto(c.fd, parser, wait_ms);
        if (r == net::kClosed || r == net::kError)
            return end();
        if (r == net::kRead && parser.buffered() > 0)
            continue;  // take in what the client sent first
        // The wait can end before the block is due, so the time is checked again.
        if (!media_on || !Alive(c) || Clock::now() < due)
            continue;
        uint8_t coded[1024];
        int length = 0;
        // The input length is in bytes, two for each sample.
        if (encoder->Encode(talk_pcm.data() + at, kBlockSamples * 2, coded, sizeof coded, &length) != 0)
            return end();
        // Comes back to exactly 0 because talk_pcm holds whole blocks.
        at = (at + kBlockSamples) % talk_pcm.size();
        if (!Write(c, wire::Encode(wire::kTalkAudio, 0, false,
                                   wire::EncodeTalkAudio(uint16_t(a.audio_type), std::span<const uint8_t>(coded, size_t(length))))))
            return end();
        // Unlike sent, which counts the whole talk, this starts over when media is switched on
        // again.
        ++blocks_due;
        std::lock_guard<std::mutex> lock(mu);
        ++talk->sent;
    }
    end();
}

}  // namespace devsim
