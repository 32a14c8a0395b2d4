// What the application layer needs of the media layer (stream table,
// players, talk sessions): it tells it when streams and talks open and
// close, and hands it every frame of a live or playback stream. The media
// layer is injectable; without one, frames go nowhere and streams need no
// entry.
#pragma once

#include <drsa_types.h>

#include <cstdint>

namespace DRSA_ApplicationLayer {

// The stream table holds streams of two id spaces: MediaHandles of this
// library, and the K2V library's own stream ids of downloads. An id alone
// is ambiguous (MediaHandle 3 and download stream 3 may both exist), so
// entries are keyed by both.
enum class StreamSpace : uint8_t { MediaHandle = 0, K2VDownload = 1 };

struct StreamKey {
    StreamSpace space = StreamSpace::MediaHandle;
    int id = -1;
    bool operator==(const StreamKey&) const = default;
};

inline StreamKey MediaStreamKey(int media_handle) { return {StreamSpace::MediaHandle, media_handle}; }

// Stream kinds of the stream table.
enum : int { kTableLive = 1, kTablePlayback = 2 };

class IMediaLayer {
public:
    virtual ~IMediaLayer() = default;

    // A live or playback stream has opened (its frame callback is not yet
    // registered). 0, or 10101 when the table is full (the stream is then
    // closed again and the open fails).
    virtual int StreamOpened(StreamKey key, int table_kind) = 0;
    // Before the protocol close: release frame threads that wait in the
    // stream's player, so the close can wait for them.
    virtual void StreamClosing(StreamKey key) = 0;
    // After the protocol close and after the last frame callback returned:
    // detach the player and remove the entry. Its result is the close's
    // result (0, 10101 no entry or no player, 10002 ...).
    virtual int StreamClosed(StreamKey key, int table_kind, int protocol_result) = 0;
    // A frame of a live or playback stream, on the protocol library's thread.
    virtual int DispatchFrame(int media_handle, const MediaFrameRecord* record) = 0;
    // True when the stream is a member of another stream's synchronisation
    // list (its media control is left to that stream).
    virtual bool IsSynchronisedMember(int media_handle) = 0;
    // A talk has ended (protocol closed, last receive callback returned) and
    // its handle is about to be freed: close its talk session.
    virtual void TalkClosed(int media_handle) = 0;
    // Clean-up of the library: close what belongs to no login (downloads).
    virtual void CleanUp() = 0;
};

// Accepts everything and keeps nothing.
class CNoMediaLayer : public IMediaLayer {
public:
    int StreamOpened(StreamKey, int) override { return DRSA_OK; }
    void StreamClosing(StreamKey) override {}
    int StreamClosed(StreamKey, int, int) override { return DRSA_OK; }
    int DispatchFrame(int, const MediaFrameRecord*) override { return 0; }
    bool IsSynchronisedMember(int) override { return false; }
    void TalkClosed(int) override {}
    void CleanUp() override {}
};

}  // namespace DRSA_ApplicationLayer
