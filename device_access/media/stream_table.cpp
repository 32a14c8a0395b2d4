/*
 * Keeps a table of open streams, where an entry ties a stream key to its player slot, frame
 * callback, saved header block and list of synchronised members. Frames enter through
 * DispatchFrame, which picks up player and callback under the locks, then feeds the player and
 * calls the callback with neither lock held. Caller operations take a snapshot through Lookup or
 * PlayerOf, whose shared_ptr keeps the player alive while they use it. Closing a stream or
 * changing its callback waits on dispatch_done_ until other threads' frames are out of the way.
 * Where both locks are needed, players_mutex_ is taken before table_mutex_; the reverse order
 * could deadlock.
 */
#include "media/stream_table.h"

#include "application/service.h"

#include <analysis.h>
#include <framix.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace DRSA_Media {

using DRSA_ApplicationLayer::kTableLive;
using DRSA_ApplicationLayer::kTablePlayback;
using DRSA_ApplicationLayer::MediaStreamKey;
using DRSA_ApplicationLayer::StreamKey;

namespace {

// A key frame whose picture is this wide or narrower counts as 704 x 576:
// the size players of D1 and smaller pictures are opened with.
constexpr int kSmallWidth = 704;
constexpr int kSmallHeight = 576;

// Only these two record types are searched for a picture size, so only they can make DispatchFrame
// reopen a player.
bool IsKeyRecord(int type) { return type == MEDIA_RECORD_KEY || type == MEDIA_RECORD_KEY_ALT; }

// The dispatches the calling thread is running, innermost last, so that a
// close or a callback change made from inside a callback does not wait for
// the thread itself. Deeper nesting is not tracked (such a thread would
// wait for itself).
struct RunningDispatch {
    // Compared by address only, to recognise the entry; it is not dereferenced through this
    // pointer.
    const void* entry;
    bool in_call;  // inside the caller's frame callback
};
constexpr int kMaxNesting = 8;
thread_local RunningDispatch t_running[kMaxNesting];
thread_local int t_depth = 0;

class DispatchScope {
public:
    // Whether there is room is decided before the depth grows. The ninth nested dispatch finds
    // t_depth at 8, records nothing, and still raises the depth to 9 so that the destructor's
    // decrement balances.
    explicit DispatchScope(const void* entry) : tracked_(t_depth < kMaxNesting)
    {
        if (tracked_)
            t_running[t_depth] = {entry, false};
        ++t_depth;
    }
    ~DispatchScope() { --t_depth; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
    void SetInCall(bool in_call)
    {
        // Index t_depth - 1 is this scope's own record only while it is the innermost one. That
        // holds just before and just after the callback, as scopes nested inside the callback have
        // ended by then.
        if (tracked_)
            t_running[t_depth - 1].in_call = in_call;
    }

private:
    bool tracked_;
};

// The calling thread's own dispatches of an entry (calls only: those inside
// the frame callback).
int OwnDispatches(const void* entry, bool calls_only)
{
    int n = 0;
    // The depth may exceed the array, so the scan stops at kMaxNesting. StreamClosed counts
    // dispatches at whatever stage they are, while StreamMediaCB counts only those inside the
    // frame callback, to match what old_calls counts.
    for (int i = 0; i < std::min(t_depth, kMaxNesting); ++i)
        n += t_running[i].entry == entry && (!calls_only || t_running[i].in_call);
    return n;
}

}  // namespace

CStreamTable::CStreamTable(DRSA_ApplicationLayer::CDeviceAccessService& service, const CRuntimeLibrary& framix,
                           const CRuntimeLibrary* avi)
    : service_(service),
      framix_(framix),
      downloads_(std::make_unique<CK2VDownloads>(*this, avi)),
      talk_(std::make_unique<CNettalkMan>(service))
{
    // State 1 is a free port; OpenPlayer sets 2 when a player holds it and GiveBackPort sets 1
    // again.
    port_state_.fill(1);
}

CStreamTable::~CStreamTable() { CleanUp(); }

// The caller must hold table_mutex_. An entry marked closing is skipped, so a stream being torn
// down from its own callback is already gone for lookups although its place is still taken. The
// pointer may be kept after unlocking only if in_flight was raised first, as DispatchFrame does.
CStreamTable::Entry* CStreamTable::Find(StreamKey key)
{
    for (Entry& e : entries_)
        if (e.used && !e.closing && e.key == key)
            return &e;
    return nullptr;
}

// The caller must hold table_mutex_ and wake dispatch_done_ itself where someone may be waiting.
// The kind is left in place because it selects which counter goes down, also when a dispatch frees
// the entry after its close.
void CStreamTable::FreeEntry(Entry& e)
{
    e.used = false;
    e.closing = false;
    e.key = {};
    e.player_slot = -1;
    e.sync_count = 0;
    e.synchronised = false;
    e.proc = nullptr;
    e.user = nullptr;
    (e.kind == kTablePlayback ? count_playback_ : count_live_)--;
}

int CStreamTable::EntriesInUse()
{
    std::lock_guard<std::mutex> lk(table_mutex_);
    // Downloads are claimed as playback entries and so are included, as are closing entries whose
    // last dispatch has not ended yet.
    return count_live_ + count_playback_;
}

int CStreamTable::PlayerPort(int handle)
{
    auto p = PlayerOf(handle);
    return p ? p->Port() : -1;
}

// Entries.

CStreamTable::Entry* CStreamTable::Claim(StreamKey key, int table_kind)
{
    for (Entry& e : entries_) {
        if (e.used)
            continue;
        // Resets the counters, callback epoch and download writer left by the previous user, which
        // FreeEntry does not all clear.
        e = Entry{};
        e.used = true;
        // Different for each claim, so that StreamMediaCB, waiting with a pointer to the entry,
        // can tell that the place now belongs to another stream.
        e.serial = ++next_serial_;
        e.key = key;
        e.kind = table_kind;
        // -1 marks an unused place; a handle of 0 or more is a member.
        e.sync.fill(-1);
        // A new stream starts from the default header block, not from
        // whatever the entry's previous stream left in it.
        stream_header_block_default(e.header);
        e.header_length = STREAM_HEADER_BLOCK_SIZE;
        (table_kind == kTablePlayback ? count_playback_ : count_live_)++;
        return &e;
    }
    return nullptr;
}

int CStreamTable::StreamOpened(StreamKey key, int table_kind)
{
    std::lock_guard<std::mutex> lk(table_mutex_);
    return Claim(key, table_kind) ? DRSA_OK : DRSA_ERR_STREAM_TABLE;
}

void CStreamTable::StreamClosing(StreamKey key)
{
    // Before the protocol close: a frame thread waiting in the player's
    // input is released, so that the close does not wait for it forever,
    // and the player shows nothing more.
    std::shared_ptr<CBasePlayer> player;
    {
        // Both locks are held together so that the slot number and the player found in that slot
        // belong to each other.
        std::lock_guard<std::mutex> pl(players_mutex_);
        std::lock_guard<std::mutex> lk(table_mutex_);
        Entry* e = Find(key);
        if (e && e->player_slot >= 0)
            player = players_[size_t(e->player_slot)];
    }
    if (player) {
        player->StopAndRelease();
        player->Stop();
    }
}

// Detaches the player and entry under the locks, then shuts the player down outside them. It may
// be called from the stream's own callback, in which case the entry is only marked closing and the
// running dispatch frees it.
int CStreamTable::StreamClosed(StreamKey key, int table_kind, int)
{
    // No dispatch of the stream may still use its player: release one that
    // waits in the player's input, then wait for the running ones, except
    // those of this thread (a callback closing its own stream): they are
    // past the player and end when the close has returned.
    if (auto player = [&]() -> std::shared_ptr<CBasePlayer> {
            std::lock_guard<std::mutex> pl(players_mutex_);
            std::lock_guard<std::mutex> lk(table_mutex_);
            Entry* e = Find(key);
            return e && e->player_slot >= 0 ? players_[size_t(e->player_slot)] : nullptr;
        }())
        player->StopAndRelease();
    std::shared_ptr<CBasePlayer> player;
    int slot = -1;
    bool had_entry = false;
    // The wait holds table_mutex_ alone: a callback running on another thread may call Lookup,
    // which needs players_mutex_, and could never end if that were held here. Both locks are then
    // taken in their usual order, and since a new frame can slip in between, the condition is
    // checked again before anything is detached.
    for (bool detached = false; !detached;) {
        {
            std::unique_lock<std::mutex> lk(table_mutex_);
            // The entry is looked up afresh on each pass, because the lock is released during the
            // wait and another thread may have closed the stream.
            while (Entry* e = Find(key)) {
                // With two dispatches in flight, one of them this thread's, the loop waits until
                // the count falls to 1 and then goes on; waiting for 0 would block on itself.
                if (e->in_flight <= OwnDispatches(e, false))
                    break;
                dispatch_done_.wait_for(lk, std::chrono::milliseconds(100));
            }
        }
        std::lock_guard<std::mutex> pl(players_mutex_);
        std::lock_guard<std::mutex> lk(table_mutex_);
        Entry* e = Find(key);
        if (e && e->in_flight > OwnDispatches(e, false))
            continue;  // another thread's dispatch began meanwhile
        detached = true;
        had_entry = e != nullptr;
        if (!e)
            break;
        slot = e->player_slot;
        // Moving the pointer out empties the slot, which OpenPlayer may then give to another
        // stream.
        if (slot >= 0)
            player = std::move(players_[size_t(slot)]);
        if (e->in_flight > 0) {
            // This thread's dispatch frees the entry as it ends; until then
            // no lookup finds it and no callback is called.
            e->closing = true;
            e->player_slot = -1;
            e->sync_count = 0;
            e->synchronised = false;
            e->proc = nullptr;
            e->user = nullptr;
        } else {
            FreeEntry(*e);
        }
        // Wakes another thread closing the same stream, which then finds no entry and answers
        // DRSA_ERR_STREAM_TABLE, and a StreamMediaCB still waiting on this entry.
        dispatch_done_.notify_all();
    }
    if (!had_entry)
        return DRSA_ERR_STREAM_TABLE;
    if (player) {
        // The player is freed whatever the protocol's close answered: it
        // belongs to a stream that is gone.
        {
            // Waits out a caller's load or unload still working on this player. The stop is
            // repeated because a StreamPlay in the meantime may have cleared the flag set above.
            std::lock_guard<std::mutex> dk(player->DecoderMutex());
            player->StopAndRelease();
            player->Stop();
            player->CloseDecoder();
        }
        if (player->PlayerType() == 1)
            GiveBackPort(player->Port());
        player.reset();
        return DRSA_OK;
    }
    // Reached when no player was attached. A playback stream closes with success; another kind
    // answers DRSA_ERR_STREAM_TABLE if it had no slot and DRSA_ERR_OUT_OF_ORDER if its slot was
    // empty.
    if (table_kind == kTablePlayback)
        return DRSA_OK;
    return slot < 0 ? DRSA_ERR_STREAM_TABLE : DRSA_ERR_OUT_OF_ORDER;
}

// Must be called without players_mutex_, which it takes itself. OpenPlayer holds that lock and
// therefore returns ports through its own lambda.
void CStreamTable::GiveBackPort(int port)
{
    if (port < 0)
        return;
    // The library gets the port back before it is marked free, so that no
    // other stream takes it while it is still in use.
    if (auto unlock = reinterpret_cast<decltype(&Framix_UnlockPort)>(framix_.Function("Framix_UnlockPort")))
        unlock(port);
    std::lock_guard<std::mutex> pl(players_mutex_);
    if (port < kPlayers)
        port_state_[size_t(port)] = 1;
}

bool CStreamTable::IsSynchronisedMember(int handle)
{
    std::lock_guard<std::mutex> lk(table_mutex_);
    Entry* e = Find(MediaStreamKey(handle));
    // HistoryStreamSync sets this flag on the stream that joins a list, not on the stream that
    // owns the list.
    return e && e->synchronised;
}

void CStreamTable::CleanUp()
{
    // Talks closed with their logins; what is left is the capture.
    talk_->CleanUp();
    // Downloads belong to no login: they end with the library.
    downloads_->CloseAll();
    // Whatever is still attached (the service closed every stream of every
    // login before) is released, so no frame thread stays blocked.
    std::lock_guard<std::mutex> pl(players_mutex_);
    // Players are only released here, not closed or removed from their slots.
    for (auto& p : players_)
        if (p)
            p->StopAndRelease();
}

// Download entries.

int CStreamTable::AddDownload(int k2v_stream, std::shared_ptr<CDownloadWriter> writer)
{
    // Downloads have a key space of their own, so a download number may equal a media handle
    // without the two entries being confused.
    const StreamKey key{DRSA_ApplicationLayer::StreamSpace::K2VDownload, k2v_stream};
    std::lock_guard<std::mutex> lk(table_mutex_);
    // The check and the claim happen under one lock, so two threads cannot both add the same
    // download.
    if (Find(key))
        return DRSA_ERR_STREAM_TABLE;
    Entry* e = Claim(key, kTablePlayback);
    if (!e)
        return DRSA_ERR_STREAM_TABLE;
    e->download = std::move(writer);
    return DRSA_OK;
}

std::shared_ptr<CDownloadWriter> CStreamTable::DownloadOf(int k2v_stream)
{
    std::lock_guard<std::mutex> lk(table_mutex_);
    Entry* e = Find({DRSA_ApplicationLayer::StreamSpace::K2VDownload, k2v_stream});
    return e ? e->download : nullptr;
}

std::shared_ptr<CDownloadWriter> CStreamTable::RemoveDownload(int k2v_stream)
{
    std::lock_guard<std::mutex> lk(table_mutex_);
    Entry* e = Find({DRSA_ApplicationLayer::StreamSpace::K2VDownload, k2v_stream});
    if (!e)
        return nullptr;
    // The writer leaves the table with the return value, so if this was the last reference it is
    // destroyed in the caller, after table_mutex_ is released.
    std::shared_ptr<CDownloadWriter> writer = std::move(e->download);
    FreeEntry(*e);
    return writer;
}

std::vector<int> CStreamTable::DownloadStreams()
{
    // A copy of the numbers, so the caller can remove downloads while walking it; RemoveDownload
    // takes the same lock.
    std::vector<int> out;
    std::lock_guard<std::mutex> lk(table_mutex_);
    for (const Entry& e : entries_)
        if (e.used && e.key.space == DRSA_ApplicationLayer::StreamSpace::K2VDownload)
            out.push_back(e.key.id);
    return out;
}

// Dispatch.

bool CStreamTable::PictureSize(const MediaFrameRecord& r, int* width, int* height)
{
    MediaFrameHeader h;
    // A record holding just the header is refused too, since at least one payload byte is needed.
    // On every false return the outputs are left untouched.
    if (!r.data || r.length <= MEDIA_FRAME_HEADER_SIZE ||
        media_frame_header_decode(r.data, size_t(r.length), &h) != 0)
        return false;
    Nalscope::Codec codec;
    if (media_codec_is_h264(h.codec))
        codec = Nalscope::Codec::H264;
    else if (h.codec == MEDIA_CODEC_H265)
        codec = Nalscope::Codec::H265;
    else
        return false;
    const uint8_t* payload = r.data + MEDIA_FRAME_HEADER_SIZE;
    // The length in the header is not relied on beyond what arrived: if it claims 5000 bytes and
    // 1200 follow the header, 1200 are searched.
    const size_t size = std::min<size_t>(h.payload_length, size_t(r.length) - MEDIA_FRAME_HEADER_SIZE);
    Nalscope::NalUnit sps;
    SpsPictureInfo info{};
    if (!Nalscope::FindLeadingSps(codec, payload, size, &sps) ||
        Nalscope::GetPictureInfo(codec, sps.data, sps.size, &info) != Nalscope::SpsError::None)
        return false;
    *width = info.width;
    *height = info.height;
    return true;
}

// Runs on the frame thread when a key frame shows a new picture size. The caller must hold a
// reference to the player but none of the table's locks.
void CStreamTable::Reopen(CBasePlayer& player, int handle, int width, int height)
{
    uint8_t block[STREAM_HEADER_BLOCK_MAX];
    int length;
    {
        std::lock_guard<std::mutex> lk(table_mutex_);
        Entry* e = Find(MediaStreamKey(handle));
        if (!e)
            return;
        length = e->header_length;
        // Copied under the lock, as another dispatch may store a new header block at any time. The
        // length fits the local array because DispatchFrame limits it to STREAM_HEADER_BLOCK_MAX.
        std::memcpy(block, e->header, size_t(length));
    }
    std::lock_guard<std::mutex> dk(player.DecoderMutex());
    // A caller may have unloaded the decoder, closed the stream or reopened
    // it at this size since the frame was looked at.
    if (player.Stopping() || (width == player.Width() && height == player.Height()))
        return;
    player.Stop();
    player.CloseDecoder();
    if (player.ReopenDecoder(block, length, width, height) != DRSA_OK)
        return;
    // Gives the reopened decoder back what the player remembers. Playing on the former window
    // comes first, and sound is switched on only if that worked and it was on before; draw and
    // overlay settings are restored either way.
    if (player.PlayAgain() == DRSA_OK && player.SoundOn())
        player.PlaySound();
    player.RestoreDraw();
    player.SetAIOverlayEnable(player.AIOverlay());
}

// Feeds one record to the stream's player and then to its callback. The result is 1 only for a
// null record; an unknown handle or a record that is dropped answers 0.
int CStreamTable::DispatchFrame(int handle, const MediaFrameRecord* record)
{
    if (!record)
        return 1;
    std::shared_ptr<CBasePlayer> player;
    StreamMediaProc proc = nullptr;
    void* user = nullptr;
    uint64_t epoch = 0;
    bool proc_taken = false;
    Entry* entry;
    {
        std::lock_guard<std::mutex> pl(players_mutex_);
        std::lock_guard<std::mutex> lk(table_mutex_);
        entry = Find(MediaStreamKey(handle));
        if (!entry)
            return 0;
        if (entry->player_slot >= 0)
            player = players_[size_t(entry->player_slot)];
        // Stored whether or not a player is attached, so that a later reopen or StreamLoadDecoder
        // has it.
        if (record->frame_type == MEDIA_RECORD_HEADER_BLOCK && record->data && record->length > 0) {
            // The stream's header block, for re-opening its player.
            entry->header_length = std::min(record->length, STREAM_HEADER_BLOCK_MAX);
            std::memcpy(entry->header, record->data, size_t(entry->header_length));
        }
        // Pins the entry: while the count is above 0 StreamClosed does not free it, which is what
        // makes the raw pointer usable after the locks are released. It has to be raised under the
        // same lock as the lookup.
        ++entry->in_flight;
        if (!player && media_record_is_media(record->frame_type)) {
            // Nothing comes between here and the call without a player: the
            // callback is taken under this lock rather than a second one.
            proc_taken = true;
            proc = entry->proc;
            user = entry->user;
            epoch = entry->proc_epoch;
            if (proc)
                ++entry->calls;
        }
    }
    DispatchScope running(entry);
    const int type = record->frame_type;
    bool to_caller = media_record_is_media(type);
    bool to_player = player && to_caller;
    // The frame header is checked only when a player is attached, and a bad one then keeps the
    // record from both player and caller. Without a player, media records reach the callback as
    // they came.
    if (player && type != MEDIA_RECORD_HEADER_BLOCK) {
        MediaFrameHeader h{};
        const bool ok = type != 0 && record->data && record->length >= MEDIA_FRAME_HEADER_SIZE &&
                        media_frame_header_decode(record->data, size_t(record->length), &h) == 0 &&
                        !media_frame_header_is_malformed(&h);
        if (!ok)
            to_caller = to_player = false;
    }
    if (to_player && IsKeyRecord(type)) {
        int width = 0, height = 0;
        if (!PictureSize(*record, &width, &height)) {
            // The player cannot be sized for this frame; the caller (a
            // recording) still gets it.
            to_player = false;
        } else {
            // 352 x 288 and 704 x 480 both become 704 x 576, so a change between them asks for no
            // new size, while 1280 x 720 is kept and compared as it is.
            if (width <= kSmallWidth) {
                width = kSmallWidth;
                height = kSmallHeight;
            }
            // A quick check without the decoder's mutex; Reopen repeats it under that mutex before
            // it touches the decoder.
            if ((width != player->Width() || height != player->Height()) && !player->Stopping())
                Reopen(*player, handle, width, height);
        }
    }
    // May block for a long time, so neither table lock is held. StreamClosing and StreamClosed can
    // therefore still find the player and release it.
    if (to_player)
        player->InputData(record->data, record->length);
    // Dropped before the callback, so that a callback closing its own stream does not leave the
    // player alive through this dispatch's reference.
    player.reset();
    if (to_caller) {
        // With a player the callback is read only now: the input may have waited, and
        // StreamMediaCB may have replaced the callback meanwhile. Counting the call under the same
        // lock ensures that a later change waits for it.
        if (!proc_taken) {
            std::lock_guard<std::mutex> lk(table_mutex_);
            if (!entry->closing) {
                proc = entry->proc;
                user = entry->user;
                epoch = entry->proc_epoch;
                if (proc)
                    ++entry->calls;
            }
        }
        if (proc) {
            running.SetInCall(true);
            // Called without a lock, so the callback may use the table, even to close this stream
            // or change its callback.
            proc(handle, record, user);
            running.SetInCall(false);
        }
    }
    std::lock_guard<std::mutex> lk(table_mutex_);
    // If StreamMediaCB ran during the call, it moved the count to old_calls and raised the epoch.
    // A call begun at epoch 3 that finds 4 is therefore taken off old_calls, otherwise off calls.
    if (proc)
        --(epoch == entry->proc_epoch ? entry->calls : entry->old_calls);
    // With nested dispatches of a closing stream the inner one lowers the count from 2 to 1 and
    // leaves the entry alone; the outer one reaches 0 and frees it.
    if (--entry->in_flight == 0 && entry->closing)
        FreeEntry(*entry);
    dispatch_done_.notify_all();
    return 0;
}

// Exports.

CStreamTable::Use CStreamTable::Lookup(int handle)
{
    // A snapshot: the member list is copied, so callers can walk it without the lock. A missing
    // entry or slot gives DRSA_ERR_STREAM_TABLE, a slot without a player DRSA_ERR_OUT_OF_ORDER.
    Use u;
    std::lock_guard<std::mutex> pl(players_mutex_);
    std::lock_guard<std::mutex> lk(table_mutex_);
    Entry* e = Find(MediaStreamKey(handle));
    if (!e || e->player_slot < 0) {
        u.code = DRSA_ERR_STREAM_TABLE;
        return u;
    }
    u.player = players_[size_t(e->player_slot)];
    if (!u.player) {
        u.code = DRSA_ERR_OUT_OF_ORDER;
        return u;
    }
    u.kind = e->kind;
    u.synchronised = e->synchronised;
    u.sync = e->sync;
    u.sync_count = e->sync_count;
    return u;
}

// Null whenever there is no stream or player. Synchronisation lists hold handles rather than
// pointers, so a member closed since then comes back as null here and is skipped.
std::shared_ptr<CBasePlayer> CStreamTable::PlayerOf(int handle)
{
    std::lock_guard<std::mutex> pl(players_mutex_);
    std::lock_guard<std::mutex> lk(table_mutex_);
    Entry* e = Find(MediaStreamKey(handle));
    return e && e->player_slot >= 0 ? players_[size_t(e->player_slot)] : nullptr;
}

// The operation runs with no table lock held, and the player stays alive through the snapshot even
// if the stream is closed meanwhile. Lookup errors are returned without calling the operation.
template <class Op>
int CStreamTable::WithPlayer(int handle, Op&& op)
{
    Use u = Lookup(handle);
    if (u.code != DRSA_OK)
        return u.code;
    return op(*u.player);
}

int CStreamTable::StreamMediaCB(int handle, StreamMediaProc proc, void* user)
{
    std::unique_lock<std::mutex> lk(table_mutex_);
    Entry* e = Find(MediaStreamKey(handle));
    if (!e)
        return DRSA_ERR_OUT_OF_ORDER;
    e->proc = proc;
    e->user = proc ? user : nullptr;
    // Calls running now are of the former callback: wait for them (not for
    // this thread's own), so that the caller may free what it gave them.
    ++e->proc_epoch;
    // Added rather than assigned, because calls from an earlier change may still be running. Say
    // two calls run, one of them this thread's: old_calls becomes 2, own is 1, and the wait ends
    // when the other thread's call is done.
    e->old_calls += e->calls;
    e->calls = 0;
    const int own = OwnDispatches(e, true);
    const uint64_t serial = e->serial;
    // The lock is released while waiting, so the entry may be freed or claimed by another stream;
    // the used flag and the serial end the wait in those cases.
    dispatch_done_.wait(lk, [&] { return e->serial != serial || !e->used || e->old_calls <= own; });
    return DRSA_OK;
}

int CStreamTable::OpenPlayer(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                             bool ex, int width, int height)
{
    // Held until the player is attached, so the free slot found below stays free. Frames and
    // closes need this lock as well and wait while the decoder opens.
    std::lock_guard<std::mutex> pl(players_mutex_);
    int kind;
    {
        std::lock_guard<std::mutex> lk(table_mutex_);
        Entry* e = Find(MediaStreamKey(handle));
        if (!e || e->player_slot >= 0)
            return DRSA_ERR_OUT_OF_ORDER;
        kind = e->kind;
    }
    // Types 2 and 3 are valid arguments but have no player here, so they get a different code from
    // a type outside 1 to 3.
    if (player_type < 1 || player_type > 3 || (display_mode != 1 && display_mode != 2))
        return DRSA_ERR_BAD_ARGUMENT;
    if (player_type == 1 && (draw_kind < 0 || draw_kind > 2))
        return DRSA_ERR_BAD_ARGUMENT;
    if (player_type != 1)
        return DRSA_ERR_STREAM_TABLE;  // only the soft player exists
    auto lock_port = reinterpret_cast<decltype(&Framix_LockNewPort)>(framix_.Function("Framix_LockNewPort"));
    auto unlock_port = reinterpret_cast<decltype(&Framix_UnlockPort)>(framix_.Function("Framix_UnlockPort"));
    // Checked before a port is requested, so this return has nothing to give back.
    if (!lock_port)
        return DRSA_ERR_FUNCTION_MISSING;
    const int port = lock_port();
    // A port number of kPlayers or more has no place in port_state_, so it is returned to the
    // library at once.
    if (port < 0 || port >= kPlayers) {
        if (port >= 0 && unlock_port)
            unlock_port(port);
        return DRSA_ERR_STREAM_TABLE;
    }
    // Every failure from here gives the port back.
    auto give_back = [&](int code) {
        if (unlock_port)
            unlock_port(port);
        return code;
    };
    // The slot is a place in players_ and need not equal the library's port number; both are kept
    // separately.
    int slot = -1;
    for (int i = 0; i < kPlayers; ++i)
        if (!players_[size_t(i)]) {
            slot = i;
            break;
        }
    if (slot < 0)
        return give_back(DRSA_ERR_STREAM_TABLE);
    // Opening uses the default block, not the one stored in the entry. A block the stream has
    // delivered is used when the decoder is reopened or loaded.
    uint8_t block[STREAM_HEADER_BLOCK_SIZE];
    stream_header_block_default(block);
    std::shared_ptr<CBasePlayer> player;
    try {
        player = std::make_shared<CSoftPlayer>(framix_);
    } catch (const std::bad_alloc&) {
        return give_back(DRSA_ERR_NO_MEMORY);
    }
    PlayerOpenArgs a;
    a.port = port;
    a.stream_kind = kind;
    a.display_mode = display_mode;
    a.colour_key = colour_key;
    // Points to an array on this function's stack, so it is valid only during the open call.
    a.block = block;
    a.block_length = STREAM_HEADER_BLOCK_SIZE;
    a.draw_kind = draw_kind;  // the draw callback is registered later, by ResetDraw
    a.width = width;
    a.height = height;
    if (int r = ex ? player->OpenEx(a) : player->Open(a); r != DRSA_OK) {
        player->CloseDecoder();
        return give_back(r);
    }
    {
        std::lock_guard<std::mutex> lk(table_mutex_);
        Entry* e = Find(MediaStreamKey(handle));
        if (!e || e->player_slot >= 0) {
            // The stream closed (or got a player) while this one opened.
            player->CloseDecoder();
            return give_back(DRSA_ERR_OUT_OF_ORDER);
        }
        // The entry names the slot before the player is in it. Nobody sees the gap, because
        // lookups from slot to player take players_mutex_, which is still held.
        e->player_slot = slot;
    }
    players_[size_t(slot)] = std::move(player);
    port_state_[size_t(port)] = 2;
    return DRSA_OK;
}

int CStreamTable::StreamOpen(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                             StreamDrawProc, void*)
{
    return OpenPlayer(handle, player_type, display_mode, colour_key, draw_kind, false, 0, 0);
}

int CStreamTable::StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                               StreamDrawProc, void*, int width, int height)
{
    return OpenPlayer(handle, player_type, display_mode, colour_key, draw_kind, true, width, height);
}

int CStreamTable::StreamPlay(int handle, VideoSink* window)
{
    if (!window)
        return DRSA_ERR_BAD_ARGUMENT;
    return WithPlayer(handle, [&](CBasePlayer& p) {
        // Clears the flag left by a stop or unload; while it is set, DispatchFrame does not reopen
        // the player for a new picture size.
        p.SetStop(false);
        const int r = p.Play(window);
        if (r == DRSA_OK)
            p.speed_step = 0;
        return r;
    });
}

// Pauses or resumes the player and its synchronised members, whose results are ignored, and
// answers with the result of the device control. Only the value 1 counts as a pause there.
int CStreamTable::StreamPause(int handle, int pause)
{
    Use u = Lookup(handle);
    if (u.code != DRSA_OK)
        return u.code;
    u.player->Pause(pause);
    for (int i = 0; i < u.sync_count; ++i)
        if (auto member = u.sync[size_t(i)] >= 0 ? PlayerOf(u.sync[size_t(i)]) : nullptr)
            member->Pause(pause);
    // The device's delivery follows the player.
    const bool stop = pause == 1;
    if (u.kind == kTableLive)
        return service_.StreamMediaControl(handle, stop ? 2 : 1);
    if (u.kind == kTablePlayback) {
        // A synchronised member being resumed sends nothing to the device; a pause is still sent.
        if (!stop && u.synchronised)
            return DRSA_OK;
        return service_.HistoryStreamControl(handle, stop ? 2 : 1);
    }
    return DRSA_OK;
}

int CStreamTable::StreamStop(int handle)
{
    // The decoder stays open, so StreamPlay can start again without loading it.
    return WithPlayer(handle, [](CBasePlayer& p) {
        p.StopAndRelease();
        p.Stop();
        return DRSA_OK;
    });
}

// The stop flag stays set afterwards, which keeps a late frame from reopening the decoder that was
// just unloaded. StreamLoadDecoder or StreamPlay clears it.
int CStreamTable::StreamUnloadDecoder(int handle)
{
    return WithPlayer(handle, [](CBasePlayer& p) {
        std::lock_guard<std::mutex> dk(p.DecoderMutex());
        p.StopAndRelease();
        p.Stop();
        p.CloseDecoder();
        return DRSA_OK;
    });
}

int CStreamTable::StreamLoadDecoder(int handle)
{
    uint8_t block[STREAM_HEADER_BLOCK_MAX];
    // Stays 0 for an unknown handle; the block is then not used, since WithPlayer fails on the
    // same handle.
    int length = 0;
    {
        std::lock_guard<std::mutex> lk(table_mutex_);
        if (Entry* e = Find(MediaStreamKey(handle))) {
            length = e->header_length;
            std::memcpy(block, e->header, size_t(length));
        }
    }
    return WithPlayer(handle, [&](CBasePlayer& p) {
        std::lock_guard<std::mutex> dk(p.DecoderMutex());
        // Reopens at the size the player remembers. Playing and restoring the draw settings are
        // tried even if this fails, and the result is then a plain 1.
        const int reopened = p.ReopenDecoder(block, length, p.Width(), p.Height());
        const int played = p.PlayAgain();
        p.RestoreDraw();
        p.SetStop(false);
        return (reopened != DRSA_OK || played != DRSA_OK) ? 1 : DRSA_OK;
    });
}

int CStreamTable::StreamRefreshPlay(int handle)
{
    return WithPlayer(handle, [](CBasePlayer& p) {
        p.RefreshPlay();
        return DRSA_OK;
    });
}

int CStreamTable::StreamPlaySound(int handle)
{
    return WithPlayer(handle, [](CBasePlayer& p) { return p.PlaySound(); });
}

int CStreamTable::StreamStopSound(int handle)
{
    return WithPlayer(handle, [](CBasePlayer& p) { return p.StopSound(); });
}

int CStreamTable::StreamSetVolume(int handle, int volume)
{
    return WithPlayer(handle, [&](CBasePlayer& p) {
        // -2 and -1 are switches, not volumes: -2 turns sound off and -1 turns it on. Other values
        // go to the player unchanged.
        if (volume == -2)
            return p.StopSound();
        if (volume == -1)
            return p.PlaySound();
        return p.SetVolume(volume);
    });
}

int CStreamTable::StreamResetDraw(int handle, int kind, StreamDrawProc draw, void* user)
{
    // The player's answer is the library's own, nonzero for success, unlike the result codes of
    // most operations here.
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.ResetDraw(kind, draw, user); });
}

int CStreamTable::StreamSetFrameSize(int handle, int count)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.SetDisplayBuf(count); });
}

int CStreamTable::StreamChangeBright(int handle, int value)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.ChangeBright(value); });
}

int CStreamTable::StreamChangeContrast(int handle, int value)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.ChangeContrast(value); });
}

int CStreamTable::StreamSetPicQuality(int handle, int value)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.SetPicQuality(value); });
}

int CStreamTable::StreamSnapShot(int handle, const char* path)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.SnapShot(path); });
}

int CStreamTable::StreamGetPlayedTime(int handle, int* out)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.GetPlayedTime(out); });
}

int CStreamTable::StreamGetAbsoluteTime(int handle, int* out)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.GetAbsoluteTime(out); });
}

int CStreamTable::StreamGetPlayedFrameNum(int handle, int* out)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.GetCurrentFrameNum(out); });
}

int CStreamTable::StreamGetPictureSize(int handle, int* width, int* height)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.GetPictureSize(width, height); });
}

int CStreamTable::StreamSetDecVideoOut(int handle, int a, int b, int c, int d)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.SetDecVideoOut(a, b, c, d); });
}

int CStreamTable::StreamSetAIOverlayEnable(int handle, int value)
{
    return WithPlayer(handle, [&](CBasePlayer& p) { return p.SetAIOverlayEnable(value); });
}

int CStreamTable::SoftSetDisplayRegion(int handle, unsigned region, const int* rect, void* window, int enable)
{
    auto f = reinterpret_cast<decltype(&Framix_SetDisplayRegion)>(framix_.Function("Framix_SetDisplayRegion"));
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    auto player = PlayerOf(handle);
    if (!player)
        return DRSA_ERR_STREAM_TABLE;
    // The library answers nonzero for success, which is turned into the table's result codes here.
    return f(player->Port(), region, rect, window, enable) ? DRSA_OK : DRSA_ERR_PLAYER_FAILED;
}

// Playback speed, steps and positioning.

int CStreamTable::HistoryStreamFast(int handle)
{
    Use u = Lookup(handle);
    if (u.code != DRSA_OK)
        return u.code;
    const int step = u.player->speed_step;
    if (step >= 4)
        return DRSA_OK;
    // The first step up from normal speed is made by the player alone. From step 1 the device is
    // asked to deliver faster too: step 1 asks for 4, step 2 for 8 and step 3 for 16.
    if (step >= 1)
        service_.HistoryStreamSetSpeed(handle, 1 << (step + 1));  // 4, 8, 16; not checked
    const int r = u.player->Fast();
    if (r != DRSA_OK)
        return r;
    const int next = std::min(step + 1, 4);
    u.player->speed_step = next;
    for (int i = 0; i < u.sync_count; ++i)
        if (auto member = u.sync[size_t(i)] >= 0 ? PlayerOf(u.sync[size_t(i)]) : nullptr) {
            member->Fast();
            // Members take over this stream's step instead of counting their own, so the group
            // stays at one speed.
            member->speed_step = next;
        }
    return r;
}

int CStreamTable::HistoryStreamSlow(int handle)
{
    Use u = Lookup(handle);
    if (u.code != DRSA_OK)
        return u.code;
    const int step = u.player->speed_step;
    if (step <= -4)
        return DRSA_OK;
    // Step 2 is the lowest one reached with a device speed request, so leaving it for step 1 ends
    // the device's fast delivery.
    if (step == 2)
        service_.HistoryStreamSetSpeed(handle, 0);
    const int r = u.player->Slow();
    if (step == 2) {
        // Back from the device's fast delivery: go on from where the player is.
        // Frames carry seconds since 1970 and positions are local wall-clock
        // times, as the device's searches give them.
        int seconds = 0;
        // A time of 0 is taken as no frame shown yet, and the stream then goes on without being
        // repositioned.
        if (u.player->GetAbsoluteTime(&seconds) == DRSA_OK && seconds != 0) {
            // The cast through uint32_t keeps times after January 2038 right, which are negative
            // as an int: -2147483648 becomes 2147483648 seconds.
            const time_t t = time_t(uint32_t(seconds));
            struct tm tm {};
            localtime_r(&t, &tm);
            // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
            HistoryTime at{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
            HistoryStreamPosition(handle, 2, &at);
        }
    }
    if (r != DRSA_OK)
        return r;
    const int next = std::max(step - 1, -4);
    u.player->speed_step = next;
    for (int i = 0; i < u.sync_count; ++i)
        if (auto member = u.sync[size_t(i)] >= 0 ? PlayerOf(u.sync[size_t(i)]) : nullptr) {
            member->Slow();
            member->speed_step = next;
        }
    return r;
}

int CStreamTable::HistoryStreamOneByOne(int handle)
{
    Use u = Lookup(handle);
    if (u.code != DRSA_OK)
        return u.code;
    int r = u.player->OneByOne();
    // The result is that of the last member stepped, or this stream's own when it has none.
    for (int i = 0; i < u.sync_count; ++i)
        if (auto member = u.sync[size_t(i)] >= 0 ? PlayerOf(u.sync[size_t(i)]) : nullptr)
            r = member->OneByOne();
    return r;
}

int CStreamTable::HistoryStreamOneByOneBack(int handle)
{
    return WithPlayer(handle, [](CBasePlayer& p) { return p.OneByOneBack(); });
}

int CStreamTable::HistoryStreamPosition(int handle, int mode, const HistoryTime* time)
{
    if (!service_.Started())
        return DRSA_ERR_NOT_STARTED;
    if (handle == -1)
        return DRSA_ERR_BAD_ARGUMENT;
    // Mode 2, positioning by time, is the only one carried out; others answer DRSA_OK and change
    // nothing.
    if (mode != 2)
        return DRSA_OK;
    Use u = Lookup(handle);
    if (u.code != DRSA_OK)
        return u.code;
    // Delivery is halted before the move, so that the buffer is emptied while the device is not
    // sending.
    service_.HistoryStreamControl(handle, 2);
    int r = service_.HistoryStreamPosition(handle, time);
    // Drop what the player holds of the old position; a frame thread
    // waiting for room is released first so the reset can happen.
    auto flush = [](CBasePlayer& p) {
        p.Pause(1);
        p.StopAndRelease();
        p.ResetSourceBuffer();
        p.SetStop(false);
    };
    flush(*u.player);
    // As in StreamPause, a synchronised member does not restart the device's delivery itself.
    if (!u.synchronised)
        r = service_.HistoryStreamControl(handle, 1);
    u.player->Pause(0);
    for (int i = 0; i < u.sync_count; ++i)
        if (auto member = u.sync[size_t(i)] >= 0 ? PlayerOf(u.sync[size_t(i)]) : nullptr) {
            flush(*member);
            member->Pause(0);
        }
    return r;
}

// Synchronisation lists. The handles are this library's; no protocol is
// asked, as no adapter offers a synchronised delivery.

int CStreamTable::HistoryStreamSync(int a, int b)
{
    auto pa = PlayerOf(a), pb = PlayerOf(b);
    if (!pa || !pb)
        return DRSA_ERR_STREAM_TABLE;
    // Holds references, so the players can be signalled after the locks are released even if one
    // of the streams closes in between.
    std::vector<std::shared_ptr<CBasePlayer>> signal{pa, pb};
    {
        std::lock_guard<std::mutex> pl(players_mutex_);
        std::lock_guard<std::mutex> lk(table_mutex_);
        Entry* ea = Find(MediaStreamKey(a));
        Entry* eb = Find(MediaStreamKey(b));
        if (!ea || !eb)
            return DRSA_ERR_STREAM_TABLE;
        for (int i = 0; i < ea->sync_count; ++i)
            if (Entry* m = ea->sync[size_t(i)] >= 0 ? Find(MediaStreamKey(ea->sync[size_t(i)])) : nullptr)
                if (m->player_slot >= 0 && players_[size_t(m->player_slot)])
                    signal.push_back(players_[size_t(m->player_slot)]);
        if (ea->sync_count < kSyncMembers) {
            // A place freed by an unsync below the count is taken first.
            int place = ea->sync_count;
            // With places 5, -1, 7 and a count of 3, the new handle goes to the middle and the
            // count stays 3. With 5, 7 it goes to the end and the count becomes 3.
            for (int i = 0; i < ea->sync_count; ++i)
                if (ea->sync[size_t(i)] == -1) {
                    place = i;
                    break;
                }
            ea->sync[size_t(place)] = b;
            if (place == ea->sync_count)
                ++ea->sync_count;
            eb->synchronised = true;
        }
    }
    for (auto& p : signal)
        p->SignalInput();
    return DRSA_OK;
}

int CStreamTable::HistoryStreamUnsync(int a, int b)
{
    auto pa = PlayerOf(a), pb = PlayerOf(b);
    if (!pa || !pb)
        return DRSA_ERR_STREAM_TABLE;
    pa->SignalInput();
    pb->SignalInput();
    std::vector<std::shared_ptr<CBasePlayer>> rest;
    {
        std::lock_guard<std::mutex> pl(players_mutex_);
        std::lock_guard<std::mutex> lk(table_mutex_);
        Entry* ea = Find(MediaStreamKey(a));
        Entry* eb = Find(MediaStreamKey(b));
        if (!ea || !eb)
            return DRSA_ERR_STREAM_TABLE;
        for (int i = 0; i < ea->sync_count; ++i)
            if (ea->sync[size_t(i)] == b) {
                // Removing 5 from the list 5, 7 leaves -1, 7 with a count of 2, so the other
                // member keeps its place. Removing 7 next frees both and the count drops to 0. A
                // handle not in the list changes nothing.
                ea->sync[size_t(i)] = -1;
                eb->synchronised = false;
                // The count is the end of the used places: it only shrinks
                // when the last ones are free.
                while (ea->sync_count > 0 && ea->sync[size_t(ea->sync_count - 1)] == -1)
                    --ea->sync_count;
                break;
            }
        for (int i = 0; i < ea->sync_count; ++i)
            if (Entry* m = ea->sync[size_t(i)] >= 0 ? Find(MediaStreamKey(ea->sync[size_t(i)])) : nullptr)
                if (m->player_slot >= 0 && players_[size_t(m->player_slot)])
                    rest.push_back(players_[size_t(m->player_slot)]);
    }
    for (auto& p : rest)
        p->SignalInput();
    return DRSA_OK;
}

int CStreamTable::HistoryStreamGetSyncList(int handle, int* handles, unsigned* count)
{
    std::lock_guard<std::mutex> lk(table_mutex_);
    Entry* e = Find(MediaStreamKey(handle));
    if (!e)
        return DRSA_OK;
    // The array needs room for the whole count. Freed places are counted but not written: for the
    // list -1, 7 the count is 2 and only handles[1] is set, so a caller can recognise gaps only by
    // values it put there beforehand. An unknown handle leaves both outputs untouched.
    for (int i = 0; i < e->sync_count; ++i)
        if (handles && e->sync[size_t(i)] != -1)
            handles[i] = e->sync[size_t(i)];
    if (count)
        *count = unsigned(e->sync_count);
    return DRSA_OK;
}

}  // namespace DRSA_Media
