/*
 * Carries live video, playback and talk, each over a media connection of its own. A call of the C
 * face checks its arguments, finds the login, connects an object with the login's address and
 * token, and then enters it under a handle for later calls. Pushes arrive on the link's reader
 * thread, are parsed, checked against the object's state under cb_mu_ and given to the user's
 * callback with that mutex still held. Closing takes the same mutex first, so no callback starts
 * once an object is closed. Requests that wait for a reply are made without it.
 */
#include "streams.h"

#include "internal.h"
#include "session.h"

#include <cstring>

namespace kxp2plink {

// ---- Common ---------------------------------------------------------------------

template <class M>
int MediaObject::Open(Session& session, M first, std::vector<uint8_t>* payload)
{
    std::string host;
    uint16_t port = 0;
    // The first request is taken by value because its token is filled in here. Address and token
    // are fetched for each connection, since a login made again brings a new token.
    const int rc = session.MediaTarget(&host, &port, &first.token);
    if (rc != KXP2PLINK_OK)
        return rc;
    return OpenRaw(host, port, M::kType, wire::Body(first), payload);
}

int MediaObject::OpenRaw(const std::string& host, uint16_t port, uint16_t type, const std::vector<uint8_t>& body,
                         std::vector<uint8_t>* payload)
{
    // The object owns the link and the link owns these handlers, so a shared_ptr in them would
    // form a cycle and neither would be freed. With a weak one, a push that comes after the object
    // is gone is dropped.
    std::weak_ptr<MediaObject> weak = weak_from_this();
    return OpenMediaLinkRaw(
        host, port, type, body,
        [weak](const wire::Header& h, std::span<const uint8_t> b) {
            if (auto o = weak.lock())
                o->OnPush(h, b);
        },
        [weak](int) {
            // The end of the link is just noted, with no callback for it; later calls on the
            // object find the flag and return CONNECTION_LOST.
            if (auto o = weak.lock())
                o->ended_ = true;
        },
        payload, &link_);
}

void MediaObject::Close()
{
    {
        // Waits for a running callback; none starts after this.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        closed_ = true;
    }
    // Done after cb_mu_ is released, because the reader thread may be waiting for that mutex in
    // OnPush. The end push goes out before the close, since nothing can be sent after it. link_ is
    // empty when the connection was never made.
    if (link_) {
        link_->EndStream();
        link_->Close();
    }
}

// The handle is known after the object has been connected and entered, so it is set late, under
// the mutex that callbacks hold when they read it.
void MediaObject::SetId(int id)
{
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    id_ = id;
}

// Once this returns, a call from another thread may free the old user pointer: the lock has waited
// for a running callback, and the next frame uses the new pair.
int FrameStream::SetCallback(KXP2PLinkFrameProc cb, void* user)
{
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    cb_ = cb;
    user_ = cb ? user : nullptr;
    return KXP2PLINK_OK;
}

// The caller holds cb_mu_ and has checked cb_. One buffer holds zeroed room and then the payload,
// with header pointing 28 bytes before the payload. With a room of 64 and a payload of 1000, the
// buffer has 1064 bytes, the payload starts at 64 and header points at 36. The room must be at
// least 28.
void FrameStream::Deliver(const wire::Frame& f)
{
    // Read once into a local: the attribute is atomic and may change between the uses below, which
    // must agree on one size.
    const size_t room = size_t(Attrs().header_room.load());
    room_.resize(room + f.payload.size());
    std::memset(room_.data(), 0, room);
    // An empty payload may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!f.payload.empty())
        std::memcpy(room_.data() + room, f.payload.data(), f.payload.size());
    KXP2PLinkFrame frame{};
    frame.kind = f.kind;
    frame.sequence = f.sequence;
    frame.value = f.value;
    frame.codec = f.codec;
    frame.seconds = f.seconds;
    frame.sub_second = f.sub_second;
    // The buffer is used again for the next frame, so the callback must copy what it wants to
    // keep.
    frame.header = room_.data() + room - 28;
    frame.payload_length = uint32_t(f.payload.size());
    cb_(id_, &frame, user_);
}

// ---- Live -----------------------------------------------------------------------

int LiveStream::Connect(Session& session, const KXP2PLinkLiveRequest& request)
{
    wire::LiveOpen open;
    open.channel = request.channel;
    open.stream_type = request.stream_type;
    std::vector<uint8_t> payload;
    return Open(session, open, &payload);
}

void LiveStream::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    wire::Frame f;
    if (!Take(h, body, f))
        return;
    if (f.kind == 0x4000000)
        return Break();  // no end record on a live stream
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    if (closed_ || !cb_)
        return;
    // Frames are skipped until one of kind 1 arrives. Because this comes after the check for a
    // callback, a frame of kind 1 that arrives while none is set does not end the wait.
    if (await_key_) {
        if (f.kind != 1)
            return;
        await_key_ = false;
    }
    Deliver(f);
}

int LiveStream::SetAudio(bool on)
{
    if (ended_ || !link_->alive())
        return KXP2PLINK_ERR_CONNECTION_LOST;
    wire::Audio a;
    a.on = on ? 1 : 0;
    // A push has no reply, so the result tells about the sending and not whether the device acted
    // on it.
    return link_->Push(a);
}

// ---- Playback -------------------------------------------------------------------

int PlaybackStream::Connect(Session& session, const wire::PlayOpen& open)
{
    std::vector<uint8_t> payload;
    const int rc = Open(session, open, &payload);
    wire::PlayOpenReply reply;
    // The link is already running when the reply turns out to be unreadable, so it is closed here;
    // the object has no handle yet through which the caller could do it. The reply is parsed as a
    // check and its contents are not used.
    if (rc == KXP2PLINK_OK && !wire::Parse(payload, reply)) {
        link_->Close();
        return KXP2PLINK_ERR_PROTOCOL;
    }
    return rc;
}

void PlaybackStream::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    wire::Frame f;
    if (!Take(h, body, f))
        return;
    if (f.sub_second >= 1000)
        return Break();  // a playback frame's sub-second is milliseconds
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    // Frames of a former position, or sent before a pause reached the
    // device, are not the caller's any more.
    if (closed_ || !cb_ || paused_ || f.generation != generation_)
        return;
    delivered_ = true;
    // Remembers where a resume has to go on: after frame 41 has been delivered, next_ is 42.
    // Frames dropped above do not move it.
    next_ = f.sequence + 1;
    Deliver(f);
}

// Command 2 pauses and command 1 runs on. A pause takes effect here at once, before the device has
// heard of it.
int PlaybackStream::Control(int command)
{
    if (command != 1 && command != 2)
        return KXP2PLINK_ERR_BAD_ARG;
    if (ended_ || !link_->alive())
        return KXP2PLINK_ERR_CONNECTION_LOST;
    wire::PlayControl c;
    c.command = uint32_t(command);
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (command == 2) {
            paused_ = true;
        } else {
            // Frames dropped while the pause travelled come again.
            paused_ = false;
            // The new number shuts out frames sent before the pause that are still on their way;
            // otherwise they would be delivered twice. Example: 41 was delivered and 42 to 45 were
            // dropped during the pause, so the request asks from 42 under the new generation, and
            // a late 45 of the old one is ignored.
            ++generation_;
            // Without a delivered frame at this position next_ means nothing, so the device is
            // asked to go on from where it stands.
            c.from = delivered_ ? next_ : wire::kFromCurrent;
        }
        c.generation = generation_;
    }
    // Asked with cb_mu_ released: the reader thread that must bring the reply may be waiting for
    // the mutex to deliver a frame.
    return link_->Ask(c);
}

int PlaybackStream::Position(const wire::Time& t)
{
    if (ended_ || !link_->alive())
        return KXP2PLINK_ERR_CONNECTION_LOST;
    wire::PlaySeek s;
    s.time = t;
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        // Raised before the request goes out, so frames of the old position stop at once and not
        // when the device answers. A pause stays in force across the move.
        s.generation = ++generation_;
        // next_ counts frames of the former position. Clearing the flag keeps a resume that comes
        // before the first new frame from asking for one of the old sequence numbers.
        delivered_ = false;
    }
    return link_->Ask(s);
}

int PlaybackStream::Speed(int speed)
{
    // Accepts 0 to 16 and -16 to -2. So -1 is refused, as are 17 and -17.
    if (!((speed >= 0 && speed <= 16) || (speed >= -16 && speed <= -2)))
        return KXP2PLINK_ERR_BAD_ARG;
    if (ended_ || !link_->alive())
        return KXP2PLINK_ERR_CONNECTION_LOST;
    wire::PlaySpeed s;
    s.speed = speed;
    return link_->Ask(s);
}

// ---- Talk -----------------------------------------------------------------------

int Talk::Connect(Session& session, int channel, int audio_type)
{
    wire::TalkOpen open;
    open.channel = channel;
    open.audio_type = audio_type;
    // Set before Open, because the link runs before Open returns and OnPush already compares
    // incoming audio with it.
    audio_type_ = audio_type;
    std::vector<uint8_t> payload;
    return Open(session, open, &payload);
}

void Talk::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    wire::TalkAudio a;
    if (!Take(h, body, a))
        return;
    if (a.audio_type != audio_type_)
        return Break();  // audio of another type breaks the talk
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    if (closed_ || !cb_)
        return;
    // The audio points into the parsed push instead of a copy, so it holds for the length of the
    // callback.
    const KXP2PLinkAudio audio{audio_type_, a.data.data(), uint32_t(a.data.size())};
    cb_(id_, &audio, user_);
}

int Talk::SetCallback(KXP2PLinkTalkProc cb, void* user)
{
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    cb_ = cb;
    user_ = cb ? user : nullptr;
    return KXP2PLINK_OK;
}

int Talk::Control(bool on)
{
    if (ended_ || !link_->alive())
        return KXP2PLINK_ERR_CONNECTION_LOST;
    wire::TalkControl c;
    c.on = on ? 1 : 0;
    return link_->Push(c);
}

int Talk::Send(const KXP2PLinkVoiceData& audio)
{
    // A block has 1 to kMaxTalkBlock bytes. Longer audio is refused whole, not split, so the
    // caller has to cut it up.
    if (!audio.data || audio.length == 0 || audio.length > wire::kMaxTalkBlock)
        return KXP2PLINK_ERR_BAD_ARG;
    if (ended_ || !link_->alive())
        return KXP2PLINK_ERR_CONNECTION_LOST;
    wire::TalkAudio a;
    a.audio_type = uint16_t(audio_type_);
    // The span borrows the caller's bytes; Push builds the message body from them during this
    // call.
    a.data = std::span<const uint8_t>(audio.data, audio.length);
    return link_->Push(a);
}

// ---- Calls of the C face --------------------------------------------------------

namespace {

// Connects a new object of a login with connect(session) and enters it.
template <class T, class F>
int ConnectObject(int* out, int login, F connect)
{
    // The object is connected first and entered second, so a handle never stands for one whose
    // connection failed. On an error *out keeps the -1 that the callers have stored, and the
    // object goes with its last shared_ptr.
    auto session = FindSession(login);
    if (!session)
        return KXP2PLINK_ERR_BAD_LOGIN;
    auto object = std::make_shared<T>(login);
    int rc = connect(*session, *object);
    if (rc != KXP2PLINK_OK)
        return rc;
    int id = -1;
    rc = AddObject(login, object, &id);
    if (rc != KXP2PLINK_OK)
        return rc;
    object->SetId(id);
    *out = id;
    return KXP2PLINK_OK;
}

wire::Time WireTime(const KXP2PLinkTime& t, bool* ok)
{
    wire::Time w;
    *ok = talvoro::linkcore::TimeValid(t);
    // The fields are narrowed after the whole time has been found valid. Without that order a
    // month of 257 would turn into 1 in the cast and pass. When the time is invalid, *ok is false
    // and the result must not be used.
    if (*ok) {
        w.year = uint16_t(t.year);
        w.month = uint8_t(t.month);
        w.day = uint8_t(t.day);
        w.hour = uint8_t(t.hour);
        w.minute = uint8_t(t.minute);
        w.second = uint8_t(t.second);
    }
    return w;
}

}  // namespace

int RealStreamConnect(int* stream, int login, const KXP2PLinkLiveRequest* request)
{
    if (!stream || !request)
        return KXP2PLINK_ERR_BAD_ARG;
    *stream = -1;
    // Channel and stream type are checked before a connection is made, so a bad request costs no
    // network traffic.
    if (!wire::ChannelValid(request->channel))
        return KXP2PLINK_ERR_BAD_CHANNEL;
    if (request->stream_type != KXP2PLINK_STREAM_MAIN && request->stream_type != KXP2PLINK_STREAM_SUB &&
        request->stream_type != KXP2PLINK_STREAM_THIRD)
        return KXP2PLINK_ERR_BAD_PARAMETER;
    return ConnectObject<LiveStream>(stream, login,
                                     [&](Session& s, LiveStream& l) { return l.Connect(s, *request); });
}

int RealStreamDisconnect(int stream) { return RemoveObject(stream, ObjectKind::Live); }

int StreamMediaCB(int stream, KXP2PLinkFrameProc cb, void* user)
{
    auto s = Find<LiveStream>(stream, ObjectKind::Live);
    return s ? s->SetCallback(cb, user) : KXP2PLINK_ERR_BAD_HANDLE;
}

int SetAudio(int stream, bool on)
{
    auto s = Find<LiveStream>(stream, ObjectKind::Live);
    return s ? s->SetAudio(on) : KXP2PLINK_ERR_BAD_HANDLE;
}

int HistoryStreamCreate(int* stream, int login, const KXP2PLinkPlaybackRequest* request, int flags)
{
    if (!stream || !request || flags != 0)
        return KXP2PLINK_ERR_BAD_ARG;
    *stream = -1;
    const int channel = OnlyChannel(request->channels);
    if (channel < 0)
        return KXP2PLINK_ERR_BAD_CHANNEL;
    bool start_ok = false, end_ok = false;
    wire::PlayOpen open;
    open.channel = channel;
    // 255 is every record type, as 0 is on the wire.
    open.record_types = request->record_types == 255 ? 0 : uint32_t(request->record_types);
    open.start = WireTime(request->start, &start_ok);
    open.end = WireTime(request->end, &end_ok);
    if (!start_ok || !end_ok)
        return KXP2PLINK_ERR_BAD_ARG;
    return ConnectObject<PlaybackStream>(stream, login,
                                         [&](Session& s, PlaybackStream& p) { return p.Connect(s, open); });
}

int HistoryStreamDestroy(int stream) { return RemoveObject(stream, ObjectKind::Playback); }

int HistoryStreamCB(int stream, KXP2PLinkFrameProc cb, void* user)
{
    auto s = Find<PlaybackStream>(stream, ObjectKind::Playback);
    return s ? s->SetCallback(cb, user) : KXP2PLINK_ERR_BAD_HANDLE;
}

int HistoryStreamControl(int stream, int command)
{
    auto s = Find<PlaybackStream>(stream, ObjectKind::Playback);
    return s ? s->Control(command) : KXP2PLINK_ERR_BAD_HANDLE;
}

int HistoryStreamPosition(int stream, const void* position)
{
    if (!position)
        return KXP2PLINK_ERR_BAD_ARG;
    KXP2PLinkTime t;
    // The position comes as an untyped pointer, so it is copied into a local, which works for an
    // address that is not aligned for the struct.
    std::memcpy(&t, position, sizeof t);
    bool ok = false;
    const wire::Time w = WireTime(t, &ok);
    if (!ok)
        return KXP2PLINK_ERR_BAD_ARG;
    auto s = Find<PlaybackStream>(stream, ObjectKind::Playback);
    return s ? s->Position(w) : KXP2PLINK_ERR_BAD_HANDLE;
}

int HistoryStreamSetSpeed(int stream, int speed)
{
    auto s = Find<PlaybackStream>(stream, ObjectKind::Playback);
    return s ? s->Speed(speed) : KXP2PLINK_ERR_BAD_HANDLE;
}

int VoiceStreamConnect(int* talk, int login, const void* request)
{
    if (!talk || !request)
        return KXP2PLINK_ERR_BAD_ARG;
    *talk = -1;
    // The request is read as two 32-bit integers, the audio type first and the channel second,
    // copied for the same reason of alignment.
    int32_t fields[2];
    std::memcpy(fields, request, sizeof fields);
    const int audio_type = fields[0], channel = fields[1];
    if (audio_type != KXP2PLINK_TALK_G726 && audio_type != KXP2PLINK_TALK_G711U &&
        audio_type != KXP2PLINK_TALK_IMA_ADPCM)
        return KXP2PLINK_ERR_BAD_PARAMETER;
    // 0 the device itself, n its channel n.
    if (!talvoro::linkcore::ChannelValid(channel, wire::kLastChannel + 1))
        return KXP2PLINK_ERR_BAD_CHANNEL;
    return ConnectObject<Talk>(talk, login, [&](Session& s, Talk& t) { return t.Connect(s, channel, audio_type); });
}

int VoiceStreamDisconnect(int talk) { return RemoveObject(talk, ObjectKind::Talk); }

int VoiceStreamControl(int talk, int on)
{
    auto t = Find<Talk>(talk, ObjectKind::Talk);
    return t ? t->Control(on != 0) : KXP2PLINK_ERR_BAD_HANDLE;
}

int VoiceStreamCB(int talk, KXP2PLinkTalkProc cb, void* user)
{
    auto t = Find<Talk>(talk, ObjectKind::Talk);
    return t ? t->SetCallback(cb, user) : KXP2PLINK_ERR_BAD_HANDLE;
}

int VoiceStreamSend(int talk, const void* data)
{
    if (!data)
        return KXP2PLINK_ERR_BAD_ARG;
    auto t = Find<Talk>(talk, ObjectKind::Talk);
    return t ? t->Send(*static_cast<const KXP2PLinkVoiceData*>(data)) : KXP2PLINK_ERR_BAD_HANDLE;
}

}  // namespace kxp2plink
