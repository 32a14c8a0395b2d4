// The stream table and the player table: the media layer of the service.
// Every live and playback stream has an entry (128 at most) from its open
// to its close; a player (CSoftPlayer on a video play library port) may be
// attached to it; every frame of the stream passes StreamFrameDispatch,
// which feeds the player first and then the caller's frame callback.
//
// Locks, outermost first: players_mutex_ (the player slots and the port
// words; held from the choice of a slot to the end of the player's Open,
// never across a callback), then table_mutex_ (the entries; held for a walk
// or an update only). Player operations, protocol calls and callbacks run
// with neither held; users of a player hold a reference to it, and a
// stream's close waits until no dispatch of it is running before its
// player is stopped and freed.
//
// A close and a change of the frame callback wait for the dispatches and
// calls of other threads, never for the calling thread's own: a callback
// may close its own stream or clear its own callback. A close from inside
// the stream's dispatch frees the player at once and leaves the entry
// marked closing (no lookup finds it); the dispatch frees the entry when it
// unwinds.
#pragma once

#include "application/media_layer.h"
#include "media/download_writer.h"
#include "media/k2v_downloads.h"
#include "media/nettalk.h"
#include "media/soft_player.h"

#include <drsa_types.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace DRSA_ApplicationLayer {
class CDeviceAccessService;
}

namespace DRSA_Media {

class CStreamTable : public DRSA_ApplicationLayer::IMediaLayer {
public:
    static constexpr int kEntries = 128;
    static constexpr int kPlayers = 64;
    static constexpr int kSyncMembers = 128;

    // service: for the device side of pause, speed and positioning;
    // framix: the loader of the video play library; avi: that of the AVI
    // writer (downloads in AVI format; null: none). All outlive the table.
    CStreamTable(DRSA_ApplicationLayer::CDeviceAccessService& service, const CRuntimeLibrary& framix,
                 const CRuntimeLibrary* avi = nullptr);
    ~CStreamTable() override;

    // IMediaLayer.
    int StreamOpened(DRSA_ApplicationLayer::StreamKey key, int table_kind) override;
    void StreamClosing(DRSA_ApplicationLayer::StreamKey key) override;
    int StreamClosed(DRSA_ApplicationLayer::StreamKey key, int table_kind, int protocol_result) override;
    int DispatchFrame(int media_handle, const MediaFrameRecord* record) override;
    bool IsSynchronisedMember(int media_handle) override;
    // The talk's session closes with its handle.
    void TalkClosed(int media_handle) override { talk_->CloseTalkSession(media_handle); }
    void CleanUp() override;

    // Voice talk.
    CNettalkMan& Talk() { return *talk_; }

    // The stream and player exports.
    int StreamMediaCB(int handle, StreamMediaProc proc, void* user);
    int StreamOpen(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                   StreamDrawProc draw, void* draw_user);
    int StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                     StreamDrawProc draw, void* draw_user, int width, int height);
    int StreamPlay(int handle, VideoSink* window);
    int StreamPause(int handle, int pause);
    int StreamStop(int handle);
    int StreamUnloadDecoder(int handle);
    int StreamLoadDecoder(int handle);
    int StreamRefreshPlay(int handle);
    int StreamPlaySound(int handle);
    int StreamStopSound(int handle);
    int StreamSetVolume(int handle, int volume);
    int StreamResetDraw(int handle, int kind, StreamDrawProc draw, void* user);
    int StreamSetFrameSize(int handle, int count);
    int StreamChangeBright(int handle, int value);
    int StreamChangeContrast(int handle, int value);
    int StreamSetPicQuality(int handle, int value);
    int StreamSnapShot(int handle, const char* path);
    int StreamGetPlayedTime(int handle, int* out);
    int StreamGetAbsoluteTime(int handle, int* out);
    int StreamGetPlayedFrameNum(int handle, int* out);
    int StreamGetPictureSize(int handle, int* width, int* height);
    int StreamSetDecVideoOut(int handle, int a, int b, int c, int d);
    int StreamSetAIOverlayEnable(int handle, int value);
    int SoftSetDisplayRegion(int handle, unsigned region, const int* rect, void* window, int enable);
    int HistoryStreamFast(int handle);
    int HistoryStreamSlow(int handle);
    int HistoryStreamOneByOne(int handle);
    int HistoryStreamOneByOneBack(int handle);
    int HistoryStreamPosition(int handle, int mode, const HistoryTime* time);
    int HistoryStreamSync(int a, int b);
    int HistoryStreamUnsync(int a, int b);
    int HistoryStreamGetSyncList(int handle, int* handles, unsigned* count);

    // Downloads to file, and their entries: keyed by the K2V library's
    // stream id, of the playback kind. AddDownload answers 10101 when the
    // table is full; RemoveDownload gives the writer back (null: none).
    CK2VDownloads& Downloads() { return *downloads_; }
    int AddDownload(int k2v_stream, std::shared_ptr<CDownloadWriter> writer);
    std::shared_ptr<CDownloadWriter> DownloadOf(int k2v_stream);
    std::shared_ptr<CDownloadWriter> RemoveDownload(int k2v_stream);
    std::vector<int> DownloadStreams();

    // For tests: entries in use, and the port of a stream's player (-1).
    int EntriesInUse();
    int PlayerPort(int handle);

private:
    struct Entry {
        bool used = false;
        DRSA_ApplicationLayer::StreamKey key;
        int kind = DRSA_ApplicationLayer::kTableLive;
        int player_slot = -1;
        std::array<int, kSyncMembers> sync{};
        int sync_count = 0;
        bool synchronised = false;
        StreamMediaProc proc = nullptr;
        void* user = nullptr;
        uint8_t header[STREAM_HEADER_BLOCK_MAX] = {};
        int header_length = STREAM_HEADER_BLOCK_SIZE;
        bool closing = false;  // closed from its own dispatch; freed when that ends
        uint64_t serial = 0;  // new at every claim
        int in_flight = 0;  // dispatches running
        // Calls of the caller's callback running: of the callback set now,
        // and of those replaced since they started.
        int calls = 0;
        int old_calls = 0;
        uint64_t proc_epoch = 0;  // counts the changes of the callback
        std::shared_ptr<CDownloadWriter> download;  // download entries only
    };
    // What an export needs of a stream: its player and a copy of its entry.
    struct Use {
        int code = DRSA_OK;  // 10101 no entry or no slot, 10002 empty slot
        std::shared_ptr<CBasePlayer> player;
        int kind = 0;
        bool synchronised = false;
        std::array<int, kSyncMembers> sync{};
        int sync_count = 0;
    };

    // The open entry of a stream (not one closing); table_mutex_ held.
    Entry* Find(DRSA_ApplicationLayer::StreamKey key);
    // Marks an entry free; table_mutex_ held.
    void FreeEntry(Entry& e);
    // A free entry made ready for a new stream, or nullptr when the table
    // is full; table_mutex_ held.
    Entry* Claim(DRSA_ApplicationLayer::StreamKey key, int table_kind);
    Use Lookup(int handle);
    std::shared_ptr<CBasePlayer> PlayerOf(int handle);  // null when none
    template <class Op>
    int WithPlayer(int handle, Op&& op);
    int OpenPlayer(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind, bool ex,
                   int width, int height);
    // Frees a port taken from the library (players_mutex_ not held).
    void GiveBackPort(int port);
    // Key frames: the shown picture size from the frame's SPS.
    static bool PictureSize(const MediaFrameRecord& record, int* width, int* height);
    void Reopen(CBasePlayer& player, int handle, int width, int height);

    DRSA_ApplicationLayer::CDeviceAccessService& service_;
    const CRuntimeLibrary& framix_;

    std::mutex players_mutex_;
    std::array<std::shared_ptr<CBasePlayer>, kPlayers> players_;
    std::array<int, kPlayers> port_state_{};  // 1 free, 2 in use

    std::mutex table_mutex_;
    std::condition_variable dispatch_done_;
    std::array<Entry, kEntries> entries_;
    int count_live_ = 0, count_playback_ = 0;
    uint64_t next_serial_ = 0;

    std::unique_ptr<CK2VDownloads> downloads_;
    std::unique_ptr<CNettalkMan> talk_;
};

}  // namespace DRSA_Media
