// Playback streams: each plays its play list on its own media connection,
// paced by a clock it may share with others (a group). Frames go out when
// the clock says they are due; a stream whose next frame lies beyond a gap
// between recordings waits, and when every stream of the clock waits so,
// the clock jumps to the earliest of them, so gaps take no time.
#include "device_impl.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace devsim {

namespace {

// A next frame further than this ahead of the clock lies across a gap.
constexpr int64_t kGapUs = 1000000;

int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

void LibraryTime(int64_t us, uint8_t out[wire::kLibraryTimeSize])
{
    const TarnlinkTime t = FromEpoch(us / 1000000);
    const uint16_t parts[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    for (int i = 0; i < 6; ++i)
        media_wr_le16(out + 2 * i, parts[i]);
}

// Whether a speed value of the protocol is one the device plays.
bool SpeedValid(int32_t v)
{
    return v == TARNLINK_SPEED_UNPACED || (v >= -64 && v <= 64 && v != -1);
}

void SetSpeed(PlayClock& k, int32_t v, Clock::time_point now)
{
    // The clock is anchored at its present media time while the old speed still holds. Without
    // this, 10 s played at normal speed would become 40 s on a change to speed 4, as NowMedia
    // scales all the time since the anchor.
    k.Anchor(k.NowMedia(now), now);
    k.unpaced = v == TARNLINK_SPEED_UNPACED;
    // Positive values multiply and negative ones divide: 4 gives 4.0 and -4 gives 0.25. Both 0 and
    // 1 are normal speed.
    k.speed = k.unpaced || v == 0 || v == 1 ? 1.0 : v > 0 ? double(v) : 1.0 / double(-v);
}

// Each stream sleeps in poll on its own waker, so after a change of the clock they are woken to
// work out their waits again. Precondition: play_mu held.
void WakeAll(const PlayClock& k)
{
    for (HistorySession* m : k.members)
        m->waker.Wake();
}

// When every stream of the clock waits across a gap (or has ended), the
// clock moves on to the earliest next frame. Precondition: play_mu held.
void JumpGaps(PlayClock& k, Clock::time_point now)
{
    // idle_until is -1 for a stream that is playing, the media time of its next frame while it
    // waits across a gap, and INT64_MAX once it has ended.
    int64_t next = INT64_MAX;
    for (const HistorySession* m : k.members) {
        if (m->idle_until < 0)
            return;  // someone is still playing
        next = std::min(next, m->idle_until);
    }
    if (next == INT64_MAX)
        return;  // all ended
    // With streams waiting for 100 s and 160 s the clock goes to 100 s. Both are set back to -1;
    // the second then finds its frame still 60 s ahead and marks itself waiting again in
    // ServeHistory.
    k.Anchor(next, now);
    for (HistorySession* m : k.members)
        if (m->idle_until != INT64_MAX)
            m->idle_until = -1;
    WakeAll(k);
}

// Takes a stream off its clock; play_mu must be held. The member goes before JumpGaps runs, so the
// streams left behind are judged without it.
void Leave(HistorySession& s)
{
    if (!s.clock)
        return;
    auto& v = s.clock->members;
    v.erase(std::remove(v.begin(), v.end(), &s), v.end());
    // The others may have waited for this one to reach a gap.
    JumpGaps(*s.clock, Clock::now());
    s.clock.reset();
}

// The stream must have left its former clock first, or that clock's member list would keep a bare
// pointer to it.
void Join(HistorySession& s, std::shared_ptr<PlayClock> k)
{
    s.clock = std::move(k);
    s.clock->members.push_back(&s);
}

// Positions one stream at media time t (its next frame goes out first).
void SeekTo(HistorySession& s, int64_t t)
{
    // The play list goes back to a key frame, so the position can lie before t. On a clock
    // anchored at t those frames are already due and go out without a wait.
    s.pos = s.list.Seek(t);
    s.end_sent = false;
    s.idle_until = -1;
    s.waker.Wake();
}

}  // namespace

// A paused clock stands at its anchor, which is why the pause is tested first. An unpaced one
// shows the latest media time sent. Otherwise an anchor of 100 s set 3 s ago gives 106 s at speed
// 2.
int64_t PlayClock::NowMedia(Clock::time_point now) const
{
    if (paused)
        return anchor_us;
    if (unpaced)
        return last_sent_us;
    return anchor_us + int64_t(double(Micros(now - anchor_at)) * speed);
}

// Serves a media connection from attach to close. Each round of the loop answers the waiting
// requests, picks what to send under play_mu, writes it with the lock released, so that a slow
// client does not hold up other streams, and then polls the socket and the waker. Other threads
// reach the session through history and the clock's members, which play_mu guards.
void Device::Impl::ServeHistory(Conn& c, wire::Parser& parser, const wire::Header& attach_h,
                                std::span<const uint8_t> attach_body)
{
    wire::HistoryAttach a;
    int64_t from = 0, to = 0;
    int32_t status = TARNLINK_OK;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!wire::Parse(attach_body, a))
            status = TARNLINK_ERR_BAD_ARG;
        else if (!tokens.count(a.token))
            status = TARNLINK_ERR_BAD_PASSWORD;
        else if (a.channel < 0 || size_t(a.channel) >= channels.size() || !ToEpoch(a.start, &from) ||
                 !ToEpoch(a.end, &to) || to <= from)
            status = TARNLINK_ERR_BAD_ARG;
        else if (history_refused)
            status = TARNLINK_ERR_DEVICE;
        else
            c.media = true;
    }
    HistorySession s;
    if (status == TARNLINK_OK) {
        s.token = a.token;
        s.channel = a.channel;
        // Find takes an inclusive end and the play list an exclusive one, hence the microsecond
        // less: for an end of 200 s the search stops at 199999999 us.
        s.list.Build(index.Find(a.channel, a.record_types, from * 1000000, to * 1000000 - 1), from * 1000000,
                     to * 1000000);
        if (s.list.empty())
            status = TARNLINK_ERR_NO_DATA;
    }
    if (status != TARNLINK_OK) {
        Reply(c, attach_h, status);
        return;
    }
    auto clock = std::make_shared<PlayClock>();
    clock->unpaced = (a.flags & wire::kHistoryUnpaced) != 0;
    // The clock starts at the first frame found, not at the requested start, so a later first
    // recording causes no wait.
    clock->Anchor(s.list.first_us(), Clock::now());
    clock->last_sent_us = s.list.first_us();
    wire::HistoryAttachReply reply;
    {
        std::lock_guard<std::mutex> lock(play_mu);
        // Registered before the reply goes out, so a Sync with the key from that reply finds the
        // stream.
        s.key = next_key++;
        Join(s, clock);
        history[s.key] = &s;
        reply.key = s.key;
    }
    reply.first = FromEpoch(s.list.first_us() / 1000000);
    reply.last = FromEpoch((s.list.end_us() + 999999) / 1000000);
    Reply(c, attach_h, TARNLINK_OK, wire::Body(reply));

    while (WaitUnstalled(c)) {
        // Requests of the client first.
        wire::Header h;
        std::span<const uint8_t> b;
        bool end = false;
        while (!end && parser.Next(h, b) == wire::Parser::kMessage) {
            if (h.is_reply())
                continue;
            const auto now = Clock::now();
            int32_t st = TARNLINK_OK;
            switch (h.type) {
            case wire::kHeartbeat:
                break;
            case wire::kStreamEnd:
                end = true;
                continue;
            case wire::kHistoryPlay: {
                wire::HistoryPlay p;
                if (!wire::Parse(b, p)) {
                    st = TARNLINK_ERR_BAD_ARG;
                    break;
                }
                std::lock_guard<std::mutex> lock(play_mu);
                s.generation = p.generation;
                // Taken while the clock may still be paused: once paused is cleared, NowMedia
                // would count the length of the pause as played time.
                int64_t anchor = s.clock->NowMedia(now);
                if (p.from != wire::kFromCurrent) {
                    // Go on after the last frame the client delivered; past
                    // the end record nothing more comes.
                    s.pos = std::min(p.from, s.list.total());
                    // With 500 frames in the list, going on at 500 sends the end record again,
                    // while 501 sends nothing.
                    s.end_sent = p.from > s.list.total();
                    s.idle_until = -1;
                    anchor = s.list.TimeOf(s.pos);
                    // The client saw the header block of the recording it
                    // delivered frames of; going on at the first frame of the
                    // next one, it may have dropped that one's block.
                    if (s.pos < s.list.total()) {
                        uint32_t frame = 0;
                        size_t part = 0;
                        const Playlist::Part& pp = s.list.PartOf(s.pos, &frame, &part);
                        // SIZE_MAX matches no part, so the block goes out again. For a part that
                        // begins at 300, going on at 300 repeats the block and going on at 301
                        // does not.
                        s.block_part = s.pos == pp.at ? SIZE_MAX : part;
                    }
                }
                s.clock->paused = false;
                s.clock->Anchor(anchor, now);
                WakeAll(*s.clock);
                break;
            }
            case wire::kHistoryPause: {
                std::lock_guard<std::mutex> lock(play_mu);
                // The media time is taken before paused is set: a paused clock returns its old
                // anchor, and the time played since then would be lost.
                if (!s.clock->paused)
                    s.clock->Anchor(s.clock->NowMedia(now), now);
                s.clock->paused = true;
                WakeAll(*s.clock);
                break;
            }
            case wire::kHistorySeek: {
                wire::HistorySeek q;
                int64_t t = 0;
                if (!wire::Parse(b, q) || !ToEpoch(q.time, &t)) {
                    st = TARNLINK_ERR_BAD_ARG;
                    break;
                }
                std::lock_guard<std::mutex> lock(play_mu);
                s.generation = q.generation;
                // A seek moves all the streams of the clock, as they share its time. SeekTo wakes
                // them before the clock is anchored, but they need play_mu to go on and so see the
                // new anchor.
                for (HistorySession* m : s.clock->members)
                    SeekTo(*m, t * 1000000);
                s.clock->Anchor(t * 1000000, now);
                // An unpaced clock shows this value, and sending a frame never lowers it, so a
                // seek backwards has to set it here.
                s.clock->last_sent_us = t * 1000000;
                break;
            }
            case wire::kHistorySpeed: {
                uint32_t v = 0;
                if (!wire::DecodeU32(b, v) || !SpeedValid(int32_t(v))) {
                    st = TARNLINK_ERR_BAD_ARG;
                    break;
                }
                std::lock_guard<std::mutex> lock(play_mu);
                SetSpeed(*s.clock, int32_t(v), now);
                WakeAll(*s.clock);
                break;
            }
            default:
                st = TARNLINK_ERR_DEVICE_UNSUPPORTED;
                break;
            }
            Reply(c, h, st);
        }
        if (end || parser.failed())
            break;

        // What to send next, and when.
        std::vector<uint8_t> out;
        int wait_ms = 200;
        {
            std::lock_guard<std::mutex> lock(play_mu);
            PlayClock& k = *s.clock;
            const auto now = Clock::now();
            const uint32_t total = s.list.total();
            if (!k.paused && (s.pos < total || !s.end_sent)) {
                const int64_t t = s.list.TimeOf(s.pos);
                int64_t ahead_us = 0;
                s.idle_until = -1;
                if (!k.unpaced) {
                    // The gap is measured in media time, whatever the speed. If no other stream is
                    // still playing, JumpGaps moves the clock, and the distance below is then
                    // taken from the moved clock.
                    if (t - k.NowMedia(now) > kGapUs) {
                        s.idle_until = t;
                        JumpGaps(k, now);
                    }
                    // Media time divided by the speed is the real wait: 80 ms ahead takes 20 ms at
                    // speed 4 and 160 ms at half speed.
                    ahead_us = int64_t(double(t - k.NowMedia(now)) / k.speed);
                }
                if (s.idle_until >= 0) {
                    wait_ms = 200;
                } else if (ahead_us > 1000) {
                    // Rounded up to whole milliseconds so that poll does not return early: 1500 us
                    // gives 2 ms. A frame at most 1 ms ahead counts as due.
                    wait_ms = int(std::min<int64_t>(200, (ahead_us + 999) / 1000));
                } else if (s.pos < total) {
                    // The frame is due: a header block first when a new recording begins.
                    size_t part_index = 0;
                    uint32_t frame = 0;
                    const Playlist::Part& part = s.list.PartOf(s.pos, &frame, &part_index);
                    const Clip& clip = *part.rec->clip;
                    const framebuilder::Frame& f = clip.frames[frame % clip.frames.size()];
                    uint8_t lib_time[wire::kLibraryTimeSize];
                    LibraryTime(t, lib_time);
                    if (part_index != s.block_part) {
                        s.block_part = part_index;
                        out = wire::Encode(wire::kHistoryFrame, 0, false,
                                           wire::EncodeHistoryFrame(s.generation, s.pos, MEDIA_RECORD_HEADER_BLOCK,
                                                                    lib_time, clip.header_block));
                    }
                    MediaFrameHeader hdr = f.header;
                    hdr.sequence = s.sequence++;
                    // Ticks of a 90 kHz clock: 1000000 us give 90000. The value wraps at 32 bits.
                    hdr.time_stamp = uint32_t(uint64_t(t) * 9 / 100);
                    hdr.seconds = uint32_t(t / 1000000);
                    hdr.microseconds = uint32_t(t % 1000000);
                    hdr.payload_length = uint32_t(f.payload.size());
                    std::vector<uint8_t> data(MEDIA_FRAME_HEADER_SIZE + f.payload.size());
                    media_frame_header_encode(&hdr, data.data());
                    std::memcpy(data.data() + MEDIA_FRAME_HEADER_SIZE, f.payload.data(), f.payload.size());
                    const auto msg = wire::Encode(wire::kHistoryFrame, 0, false,
                                                  wire::EncodeHistoryFrame(s.generation, s.pos, hdr.frame_type,
                                                                           lib_time, data));
                    out.insert(out.end(), msg.begin(), msg.end());
                    ++s.pos;
                    // In a group the furthest stream counts; one that lags behind must not turn
                    // the clock back.
                    k.last_sent_us = std::max(k.last_sent_us, t);
                    wait_ms = 0;
                } else {
                    // The end record: a header without payload, frame type 0.
                    MediaFrameHeader hdr{};
                    hdr.sequence = s.sequence++;
                    hdr.time_stamp = uint32_t(uint64_t(t) * 9 / 100);
                    hdr.seconds = uint32_t(t / 1000000);
                    hdr.microseconds = uint32_t(t % 1000000);
                    uint8_t data[MEDIA_FRAME_HEADER_SIZE];
                    media_frame_header_encode(&hdr, data);
                    uint8_t lib_time[wire::kLibraryTimeSize];
                    LibraryTime(t, lib_time);
                    out = wire::Encode(wire::kHistoryFrame, 0, false,
                                       wire::EncodeHistoryFrame(s.generation, total, MEDIA_RECORD_DOWNLOAD_END,
                                                                lib_time, data));
                    s.end_sent = true;
                    // Set before JumpGaps, so that the rest of the group no longer waits for this
                    // stream.
                    s.idle_until = INT64_MAX;
                    JumpGaps(k, now);
                    wait_ms = 0;
                }
            } else if (s.end_sent && s.pos >= total && s.idle_until != INT64_MAX) {
                // Reached when a play request started past the end record: nothing is sent, but
                // the stream still has to count as ended or it would hold up the group's jump.
                s.idle_until = INT64_MAX;
                JumpGaps(k, now);
            }
        }
        if (!out.empty()) {
            if (!Write(c, out))
                break;
            ++frames;
        }
        pollfd p[2] = {{c.fd, POLLIN, 0}, {s.waker.fd(), POLLIN, 0}};
        // After a write poll only looks and returns at once, so requests are still read between
        // frames that follow closely.
        const int rc = ::poll(p, 2, out.empty() ? wait_ms : 0);
        if (rc < 0 && errno != EINTR)
            break;
        if (rc > 0 && (p[1].revents & POLLIN))
            s.waker.Drain();
        if (rc > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const net::ReadResult r = net::ReadInto(c.fd, parser, 0);
            if (r == net::kClosed || r == net::kError)
                break;
        }
    }
    // The session lives on this stack. It has to be gone from history and from its clock before
    // the function returns, or other threads would follow a dead pointer.
    std::lock_guard<std::mutex> lock(play_mu);
    history.erase(s.key);
    Leave(s);
}

// Puts the streams on the clock of the first key, which sets time, speed and pause for the group.
// All keys are checked before anything changes, so a bad key leaves the streams as they were.
int32_t Device::Impl::Sync(const Conn& c, const std::vector<uint32_t>& keys)
{
    std::lock_guard<std::mutex> lock(play_mu);
    std::vector<HistorySession*> group;
    for (uint32_t k : keys) {
        auto it = history.find(k);
        // Only the login's own streams, each once.
        if (it == history.end() || it->second->token != c.token ||
            std::find(group.begin(), group.end(), it->second) != group.end())
            return TARNLINK_ERR_BAD_STREAM;
        group.push_back(it->second);
    }
    const auto now = Clock::now();
    HistorySession& lead = *group.front();
    if (lead.clock->members.size() > 1) {
        // The first stream leaves its old group and takes its own clock along.
        auto own = std::make_shared<PlayClock>(*lead.clock);
        // The copy carries the member list too; it is emptied because Join adds the stream itself.
        // The copy is made before Leave, which may make the old clock jump.
        own->members.clear();
        Leave(lead);
        Join(lead, own);
    }
    const std::shared_ptr<PlayClock> k = lead.clock;
    const int64_t at = k->NowMedia(now);
    k->Anchor(at, now);
    for (size_t i = 1; i < group.size(); ++i) {
        HistorySession& m = *group[i];
        Leave(m);
        Join(m, k);
        SeekTo(m, at);
    }
    WakeAll(*k);
    return TARNLINK_OK;
}

int32_t Device::Impl::Unsync(const Conn& c, uint32_t key)
{
    std::lock_guard<std::mutex> lock(play_mu);
    auto it = history.find(key);
    if (it == history.end() || it->second->token != c.token)
        return TARNLINK_ERR_BAD_STREAM;
    HistorySession& s = *it->second;
    // A stream alone on its clock is already unsynced, which counts as success.
    if (s.clock->members.size() < 2)
        return TARNLINK_OK;
    // The stream keeps the group's state on a clock of its own.
    auto own = std::make_shared<PlayClock>(*s.clock);
    own->members.clear();
    Leave(s);
    Join(s, own);
    s.waker.Wake();
    return TARNLINK_OK;
}

}  // namespace devsim
