// What the library's tables hold: a stream (live, playback or talk) with
// its callback, a search, and a file transfer. Each belongs to one login and
// ends with it.
#pragma once

#include "tarnlink.h"
#include "wire.h"

#include <span>

namespace tarnlink {

enum class StreamKind { Live, Playback, Talk };

class MediaStream {
public:
    virtual ~MediaStream() = default;
    // Ends the stream; no frame callback after the return (unless called
    // from the stream's own callback, which is then the last).
    virtual void Close() = 0;
    virtual int MediaControl(int command) = 0;
    virtual int SetCallback(TarnlinkStreamProc cb, void* user) = 0;
    virtual StreamKind kind() const = 0;
    virtual int login() const = 0;
    // From the stream's media connection, on its reader thread: a push, and
    // the end of the connection when it ends by itself.
    virtual void OnPush(const wire::Header& h, std::span<const uint8_t> body) = 0;
    virtual void OnLinkEnded() = 0;
};

class Search {
public:
    virtual ~Search() = default;
    virtual int login() const = 0;
    virtual bool log() const = 0;
    // One entry into answer (a TarnlinkRecordSearchEntry or TarnlinkLogEntry).
    virtual int Next(void* answer) = 0;
    // Tells the device the search is over (best effort).
    virtual void Close() = 0;
};

class Transfer {
public:
    virtual ~Transfer() = default;
    virtual int login() const = 0;
    virtual bool upload() const = 0;
    virtual int Control(int command) = 0;
    // The one of the two that fits the transfer's direction.
    virtual int SetCallback(TarnlinkUploadProc up, TarnlinkDownloadProc down, void* user) = 0;
    // Stops the transfer and waits for its thread; no callback after the
    // return (unless called from the callback, which is then the last).
    virtual void Close() = 0;
};

}  // namespace tarnlink
