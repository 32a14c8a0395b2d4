// Streams, searches, uploads and talks of the service: open, operate, close.
#include "application/service.h"

#include <type_traits>

namespace DRSA_ApplicationLayer {

namespace {

// The frame callback of every live and playback stream: the media layer's
// dispatch (stream table, player, the caller's frame callback).
int DispatchThunk(int handle, const MediaFrameRecord* record, void* user)
{
    // user is the media_layer_ pointer that OpenMedia gives to SetCallback. It travels as void*,
    // so it must have been exactly an IMediaLayer* there for this cast back to be valid.
    return static_cast<IMediaLayer*>(user)->DispatchFrame(handle, record);
}

// What callers of the upload have always been told for a LoginHandle past
// the pool (the device error that K2V's code 18 stands for).
constexpr int kUploadLoginOutOfRange = 10211;

// A range check only: a handle that passes may still not be open. UseMedia does this check itself,
// but CloseKind does not, so its callers must do it first.
bool ValidMediaHandle(int handle) { return handle >= 0 && handle < DRSA_MAX_MEDIA_HANDLES; }

constexpr CDeviceAccessService::OpenCodes kStreamCodes{DRSA_ERR_NO_FREE_RESOURCE, DRSA_ERR_BAD_STREAM,
                                                       DRSA_ERR_NO_FREE_RESOURCE};

// Each accessor spells out a reference return type, since a deduced one would be a copy of the
// pool. The templates below deduce the object's type from the pool they get here.
auto LivePool = [](CClient& c) -> CRealStreamManager& { return c.Live(); };
auto PlaybackPool = [](CClient& c) -> CHistoryStreamManager& { return c.Playback(); };
auto SearchPool = [](CClient& c) -> CHistoryQueryManager& { return c.Search(); };
auto TalkPool = [](CClient& c) -> CVoiceStreamManager& { return c.Talk(); };
auto UploadPool = [](CClient& c) -> CFileUploadManager& { return c.Upload(); };

}  // namespace

// Takes resources in a fixed order (session, pool entry, media record, protocol open) and gives
// back on failure what was taken so far. open must return 0 for success; any other value goes to
// the caller unchanged. Once the two checks at the top have passed, *handle is -1 on every
// failure.
template <class GetPool, class OpenFn>
int CDeviceAccessService::OpenMedia(int* handle, int login, const void* request, int kind, int extra, OpenCodes codes,
                                    int table_kind, GetPool&& pool, OpenFn&& open)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!handle || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *handle = -1;
    // The reference is held until the function returns, so the session stays acquired during the
    // whole protocol open.
    SessionRef session = clients_.Acquire(login);
    if (!session)
        return DRSA_ERR_BAD_LOGIN;
    auto& objects = pool(*session);
    int index, h, r;
    {
        if (objects.Alloc(&index) != 0)
            return codes.no_entry;
        auto* object = objects.Get(index);
        // The index is already reserved here, so it has to go back, or the session's pool would
        // lose one entry with each such failure.
        if (!object) {
            objects.Free(index);
            return codes.no_object;
        }
        // An index can have served an earlier stream, so the object is reset before the new handle
        // is set on it.
        object->Reset();
        // The record holds no pointer. Later calls find the object again by login, then by the
        // pool that the kind selects, then by index.
        MediaRecord record;
        record.kind = kind;
        record.login = login;
        record.index = index;
        record.extra = extra;
        if (media_.Alloc(&h, record) != 0) {
            objects.Free(index);
            return codes.no_record;
        }
        // Set before the open, so that the object already knows its handle while the protocol is
        // opening it.
        object->SetMediaHandle(h);
        r = open(*object);
        using Object = std::remove_pointer_t<decltype(object)>;
        // Chosen at compile time: for searches, uploads and talks this block is not compiled at
        // all. It could not be for uploads and talks, whose SetCallback takes a different function
        // type.
        if constexpr (std::is_base_of_v<CFrameStream, Object>) {
            // The table entry is made before the frame callback is set, so the first dispatched
            // frame already finds its stream there.
            if (r == 0 && media_layer_->StreamOpened(MediaStreamKey(h), table_kind) != 0) {
                // No room in the stream table: the stream is not kept open.
                object->Close();
                // Replacing r sends this case through the common undo below, which frees the
                // record and the pool entry.
                r = DRSA_ERR_STREAM_TABLE;
            } else if (r == 0) {
                // Frames flow once the media flow is on; a failed
                // registration does not fail the open.
                object->SetCallback(&DispatchThunk, media_layer_);
            }
        }
    }
    // For example, if the protocol open returns 7, the record and the index are freed, the caller
    // gets 7 and *handle stays -1. The session has no mark for the handle yet, so there is none to
    // remove.
    if (r != 0) {
        media_.Free(h);
        objects.Free(index);
        return r;
    }
    // The mark must be set before the record is published. Once it is published another thread can
    // close the handle, and CloseMedia would then remove the mark before it was added, leaving a
    // stale one behind.
    session->AddMediaHandle(h);
    media_.Publish(h);
    *handle = h;
    return DRSA_OK;
}

// Goes from handle to record to session to object, with a separate answer for each step that
// fails. It does not check that the service is started; the callers do that first.
template <class GetPool, class Op>
int CDeviceAccessService::UseMedia(int handle, int kind, UseCodes codes, GetPool&& pool, Op&& op)
{
    // This answer does not come from codes: handle -1 gives DRSA_ERR_BAD_ARGUMENT even to callers
    // that set every code to DRSA_FAILED.
    if (!ValidMediaHandle(handle))
        return DRSA_ERR_BAD_ARGUMENT;
    // This is a copy, and the handle may be closed by another thread right after the read. That is
    // why the session, the object and the gate are each checked again below.
    MediaRecord record;
    if (media_.Read(handle, &record) != 0)
        return codes.not_used;
    if (record.kind != kind)
        return codes.wrong_kind;
    SessionRef session = clients_.Acquire(record.login);
    if (!session)
        return codes.no_session;
    auto* object = pool(*session).Get(record.index);
    if (!object)
        return codes.no_object;
    // The counterpart of CloseAndWait in CloseObject: a close waits until this scope has ended,
    // and once the gate is closed no new operation gets in. The scope lasts until op has returned.
    UsageGate::Scope inside(object->Ops());
    if (!inside)
        return codes.no_object;
    return op(*object);
}

// Reads the record, holds the session, then takes the handle out of the media pool; only the
// thread that succeeds in taking it out goes on to close it. A handle of another kind is left
// untouched.
int CDeviceAccessService::CloseKind(int handle, int kind, int not_used, int wrong_kind)
{
    MediaRecord record;
    if (media_.Read(handle, &record) != 0)
        return not_used;
    if (record.kind != kind)
        return wrong_kind;
    SessionRef s = clients_.Acquire(record.login);
    if (!s) {
        // Its session is being logged out, which closes the handle; wait
        // for that, so that nothing of the stream outlives this call.
        clients_.WaitWhileLoggingOut(record.login);
        return not_used;
    }
    // Passing the record lets the pool tell whether the handle still means the same stream. If two
    // threads both read the record of handle 5, one takes it out and closes it, and the other gets
    // not_used.
    if (media_.TakeOut(handle, record) != 0)
        return not_used;  // closed (and maybe reused) meanwhile
    return CloseMedia(*s, handle, record);
}

// The order matters: shut out operations, announce the close to the media layer, close in the
// protocol, drop the callback, finish in the media layer, and only then free the index. An index
// freed earlier could be given to a new open while the old stream was still closing.
template <class Pool>
int CDeviceAccessService::CloseObject(Pool& pool, int handle, int index, int table_kind)
{
    auto* object = pool.Get(index);
    if (!object)
        return DRSA_OK;
    const StreamKey key = MediaStreamKey(handle);
    // After this no operation started through UseMedia is still running on the object, so Close
    // cannot overlap with, say, a Start or a Next.
    object->Ops().CloseAndWait();
    // A table_kind of 0 stands for the kinds without a stream-table entry (searches, talks,
    // uploads); the media layer gets no stream calls for them.
    if (table_kind != 0)
        media_layer_->StreamClosing(key);
    const int closed = object->Close();
    object->ClearCallback();
    // For streams the media layer receives the protocol's close result and determines the final
    // answer. For the other kinds the close result is dropped and the answer is DRSA_OK.
    const int result = table_kind != 0 ? media_layer_->StreamClosed(key, table_kind, closed) : DRSA_OK;
    pool.Free(index);
    return result;
}

// The record's kind selects the pool and the stream table. Only live and playback closes can
// return something other than DRSA_OK; the results of the other kinds are ignored.
int CDeviceAccessService::CloseMedia(CClient& client, int handle, const MediaRecord& record)
{
    int result = DRSA_OK;
    switch (record.kind) {
    case DRSA_MEDIA_LIVE:
        result = CloseObject(client.Live(), handle, record.index, kTableLive);
        break;
    case DRSA_MEDIA_PLAYBACK:
        result = CloseObject(client.Playback(), handle, record.index, kTablePlayback);
        break;
    case DRSA_MEDIA_SEARCH:
        CloseObject(client.Search(), handle, record.index, 0);
        break;
    case DRSA_MEDIA_TALK:
        CloseObject(client.Talk(), handle, record.index, 0);
        // The media layer is told only after the talk object is closed, while the handle is still
        // reserved and cannot yet belong to a new stream.
        media_layer_->TalkClosed(handle);
        break;
    case DRSA_MEDIA_UPLOAD:
        CloseObject(client.Upload(), handle, record.index, 0);
        break;
    default:
        break;
    }
    // The mark goes with the handle: one left behind would let the session's
    // logout close the handle after another stream took it.
    client.RemoveMediaHandle(handle);
    // Last step: from here on the handle number can be given to another open, so nothing may use
    // it for the old stream any more.
    media_.Free(handle);
    return result;
}

// Live streams.

int CDeviceAccessService::RealStreamConnect(int* handle, int login, const StreamConnectRequest* request)
{
    // OpenMedia does the started and null checks, so they are not repeated here. Capturing by
    // reference is enough because the lambda runs before this call returns.
    return OpenMedia(handle, login, request, DRSA_MEDIA_LIVE, 0, kStreamCodes, kTableLive, LivePool,
                     [&](CRealStream& s) { return s.Connect(request); });
}

int CDeviceAccessService::RealStreamDisconnect(int handle)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!ValidMediaHandle(handle))
        return DRSA_ERR_BAD_ARGUMENT;
    // A handle that is not open has no stream-table entry either.
    return CloseKind(handle, DRSA_MEDIA_LIVE, DRSA_ERR_STREAM_TABLE, DRSA_ERR_BAD_LOGIN);
}

int CDeviceAccessService::SetRealStreamQuality(int handle, const StreamConnectRequest* request)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!request)
        return DRSA_ERR_BAD_ARGUMENT;
    // The values are positional: not used, wrong kind, no session, no object.
    const UseCodes codes{DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN, DRSA_ERR_NO_FREE_RESOURCE, DRSA_ERR_BAD_STREAM};
    return UseMedia(handle, DRSA_MEDIA_LIVE, codes, LivePool,
                    [&](CRealStream& s) { return s.ChangeQuality(request); });
}

int CDeviceAccessService::StreamMediaControl(int handle, int command)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!ValidMediaHandle(handle))
        return DRSA_ERR_BAD_ARGUMENT;
    // Any other command is answered with success before the handle is looked up, so command 3
    // returns DRSA_OK even for a handle that is not open.
    if (command != 1 && command != 2)
        return DRSA_OK;
    // This read only finds the kind, to choose the pool. UseMedia reads the record again, because
    // the handle can be closed or reused in between.
    MediaRecord record;
    if (media_.Read(handle, &record) != 0)
        return DRSA_ERR_STREAM_TABLE;
    if (record.kind == DRSA_MEDIA_LIVE) {
        // The wrong-kind code is DRSA_OK, which matches the end of this method: a handle that has
        // meanwhile become a search, talk or upload is answered as if it had been one from the
        // start.
        const UseCodes codes{DRSA_ERR_STREAM_TABLE, DRSA_OK, DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_STREAM};
        return UseMedia(handle, DRSA_MEDIA_LIVE, codes, LivePool,
                        [&](CRealStream& s) { return command == 1 ? s.Start() : s.Stop(); });
    }
    // A playback stream in another's synchronisation list follows that stream.
    if (record.kind == DRSA_MEDIA_PLAYBACK && !media_layer_->IsSynchronisedMember(handle)) {
        // The result of Control is passed on unchanged here, while HistoryStreamControl turns
        // every failure into DRSA_FAILED.
        const UseCodes codes{DRSA_ERR_STREAM_TABLE, DRSA_OK, DRSA_FAILED, DRSA_FAILED};
        return UseMedia(handle, DRSA_MEDIA_PLAYBACK, codes, PlaybackPool,
                        [&](CHistoryStream& s) { return s.Control(command); });
    }
    // Reached by searches, talks, uploads and synchronised playback streams: nothing is done and
    // success is reported.
    return DRSA_OK;
}

int CDeviceAccessService::ForceIFrame(int handle, int channel)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    const UseCodes codes{DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_STREAM};
    return UseMedia(handle, DRSA_MEDIA_LIVE, codes, LivePool, [&](CRealStream& s) { return s.ForceIFrame(channel); });
}

// Playback streams.

int CDeviceAccessService::HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request)
{
    return OpenMedia(handle, login, request, DRSA_MEDIA_PLAYBACK, 0, kStreamCodes, kTablePlayback, PlaybackPool,
                     [&](CHistoryStream& s) { return s.Create(request); });
}

int CDeviceAccessService::HistoryStreamDestroy(int handle)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!ValidMediaHandle(handle))
        return DRSA_ERR_BAD_ARGUMENT;
    return CloseKind(handle, DRSA_MEDIA_PLAYBACK, DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_SEARCH_UNKNOWN_HANDLE);
}

// A stream whose session is going away cannot be controlled: 1, like any
// other failure, so that callers do not wait for frames that never come.
int CDeviceAccessService::HistoryStreamControl(int handle, int command)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    const UseCodes codes{DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_FAILED, DRSA_FAILED};
    // A result of 7 from Control, for example, reaches the caller as DRSA_FAILED.
    return UseMedia(handle, DRSA_MEDIA_PLAYBACK, codes, PlaybackPool,
                    [&](CHistoryStream& s) { return s.Control(command) == 0 ? DRSA_OK : DRSA_FAILED; });
}

int CDeviceAccessService::HistoryStreamPosition(int handle, const HistoryTime* time)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!time)
        return DRSA_ERR_BAD_ARGUMENT;
    const UseCodes codes{DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_FAILED, DRSA_FAILED};
    return UseMedia(handle, DRSA_MEDIA_PLAYBACK, codes, PlaybackPool,
                    [&](CHistoryStream& s) { return s.Position(time); });
}

int CDeviceAccessService::HistoryStreamSetSpeed(int handle, int speed)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    const UseCodes codes{DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_FAILED, DRSA_FAILED};
    return UseMedia(handle, DRSA_MEDIA_PLAYBACK, codes, PlaybackPool,
                    [&](CHistoryStream& s) { return s.SetSpeed(speed); });
}

// Recording searches.

int CDeviceAccessService::HistoryStreamQueryConnect(int* handle, int login, const RecordSearchRequest* request)
{
    const OpenCodes codes{DRSA_SEARCH_NO_FREE, DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_SEARCH_NO_FREE};
    // The arguments are evaluated before OpenMedia can reject a null request, so the channel may
    // only be read when there is one. With null, 0 is passed and OpenMedia then answers
    // DRSA_ERR_BAD_ARGUMENT.
    return OpenMedia(handle, login, request, DRSA_MEDIA_SEARCH, request ? request->channel : 0, codes, 0, SearchPool,
                     [&](CHistoryQuery& q) { return q.Connect(request); });
}

int CDeviceAccessService::HistoryStreamQueryDisconnect(int handle)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!ValidMediaHandle(handle))
        return DRSA_ERR_BAD_ARGUMENT;
    return CloseKind(handle, DRSA_MEDIA_SEARCH, DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_SEARCH_UNKNOWN_HANDLE);
}

// 0 only when an entry was written: callers read until the first non-zero
// answer, so a search that is gone must end their loop.
int CDeviceAccessService::HistoryStreamQueryNext(int handle, RecordSearchEntry* entry)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!entry)
        return DRSA_ERR_BAD_ARGUMENT;
    const UseCodes codes{DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_SEARCH_UNKNOWN_HANDLE, DRSA_FAILED, DRSA_FAILED};
    return UseMedia(handle, DRSA_MEDIA_SEARCH, codes, SearchPool, [&](CHistoryQuery& q) { return q.Next(entry); });
}

// Uploads.

int CDeviceAccessService::FileUploadConnect(int* handle, int login, const FileUploadRequest* request)
{
    // OpenMedia checks this too, but here it must come before the login checks below, so that a
    // stopped service is reported ahead of a bad login.
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    // Comes before the pointer checks: login -1 with a null request gives DRSA_ERR_BAD_LOGIN, and
    // *handle is not written.
    if (login == -1)
        return DRSA_ERR_BAD_LOGIN;
    // A null handle or request skips this branch and is left to OpenMedia, which answers
    // DRSA_ERR_BAD_ARGUMENT.
    if (handle && request && login >= DRSA_MAX_LOGINS) {
        *handle = -1;
        return kUploadLoginOutOfRange;
    }
    return OpenMedia(handle, login, request, DRSA_MEDIA_UPLOAD, 0, kStreamCodes, 0, UploadPool,
                     [&](CFileUpload& u) { return u.Connect(request); });
}

int CDeviceAccessService::FileUploadControl(int handle, int command)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    // The command is checked before the handle. Of the two that pass, 1 is handed to the upload as
    // 1 and 2 as 0.
    if (command != 1 && command != 2)
        return DRSA_ERR_BAD_ARGUMENT;
    const UseCodes codes{DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN};
    return UseMedia(handle, DRSA_MEDIA_UPLOAD, codes, UploadPool,
                    [&](CFileUpload& u) { return u.Control(command == 1 ? 1 : 0); });
}

int CDeviceAccessService::FileUploadDisconnect(int handle)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    if (!ValidMediaHandle(handle))
        return DRSA_ERR_BAD_ARGUMENT;
    return CloseKind(handle, DRSA_MEDIA_UPLOAD, DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN);
}

int CDeviceAccessService::FileUploadCB(int handle, FileUploadProc proc, void* user)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    const UseCodes codes{DRSA_FAILED, DRSA_FAILED, DRSA_FAILED, DRSA_FAILED};
    return UseMedia(handle, DRSA_MEDIA_UPLOAD, codes, UploadPool,
                    [&](CFileUpload& u) { return u.SetCallback(proc, user); });
}

// Talks.

int CDeviceAccessService::TalkConnect(int* handle, int login, const VoiceTalkRequest* request)
{
    return OpenMedia(handle, login, request, DRSA_MEDIA_TALK, 0, kStreamCodes, 0, TalkPool,
                     [&](CVoiceStream& t) { return t.Connect(request); });
}

int CDeviceAccessService::TalkDisconnect(int handle)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    // Unlike the other disconnects, a handle out of range gets the same answer as one that is not
    // open.
    if (!ValidMediaHandle(handle))
        return DRSA_ERR_BAD_LOGIN;
    return CloseKind(handle, DRSA_MEDIA_TALK, DRSA_ERR_BAD_LOGIN, DRSA_ERR_BAD_LOGIN);
}

int CDeviceAccessService::TalkControl(int handle, int on)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    const UseCodes codes{DRSA_FAILED, DRSA_FAILED, DRSA_FAILED, DRSA_FAILED};
    // Only the value 1 starts the talk; any other value, not just 0, stops it.
    const int r = UseMedia(handle, DRSA_MEDIA_TALK, codes, TalkPool,
                           [&](CVoiceStream& t) { return on == 1 ? t.Start() : t.Stop(); });
    // This also covers UseMedia's own range answer, so handle -1 gives DRSA_FAILED here and not
    // DRSA_ERR_BAD_ARGUMENT.
    return r == 0 ? DRSA_OK : DRSA_FAILED;
}

int CDeviceAccessService::TalkSetCallback(int handle, VoiceReceiveProc proc, void* user)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    const UseCodes codes{DRSA_FAILED, DRSA_FAILED, DRSA_FAILED, DRSA_FAILED};
    const int r = UseMedia(handle, DRSA_MEDIA_TALK, codes, TalkPool,
                           [&](CVoiceStream& t) { return t.SetCallback(proc, user); });
    return r == 0 ? DRSA_OK : DRSA_FAILED;
}

int CDeviceAccessService::TalkSend(int handle, const VoiceBlock* block)
{
    if (!Started())
        return DRSA_ERR_NOT_STARTED;
    const UseCodes codes{DRSA_FAILED, DRSA_FAILED, DRSA_FAILED, DRSA_FAILED};
    // The result goes back unchanged, so unlike TalkControl this can return DRSA_ERR_BAD_ARGUMENT
    // for a handle out of range, or the value that Send gave.
    return UseMedia(handle, DRSA_MEDIA_TALK, codes, TalkPool, [&](CVoiceStream& t) { return t.Send(block); });
}

}  // namespace DRSA_ApplicationLayer
