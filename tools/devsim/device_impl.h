// Inside the simulator: the state of a Device and of its connections,
// shared by the files that serve each part of the protocol.
//
// Locks: Impl::mu guards the device state (channels, blocks, tokens,
// connections, log, probe configuration); Impl::play_mu guards every
// playback stream and clock. Neither is held while writing to a socket,
// and play_mu is never taken with mu held or the other way round.
#pragma once

#include "clip.h"
#include "devsim.h"
#include "net.h"
#include "recordings.h"
#include "wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;

namespace devsim {

class Kxp2pSide;

using tarnlink::net::Clock;
namespace wire = tarnlink::wire;
namespace net = tarnlink::net;

struct Channel {
    std::shared_ptr<const Clip> main, sub;
    uint32_t force_key = 0;  // bumped by each key-frame request
    PtzState ptz;
    std::string name;
};

// A search the device keeps for a control connection: its results and how
// far SEARCH_NEXT has handed them out.
struct SearchState {
    uint32_t kind = 0;
    std::vector<TarnlinkRecordSearchEntry> records;
    std::vector<TarnlinkLogEntry> logs;
    size_t next = 0;
};

// A file transfer of a control connection. An upload is written to a
// temporary file beside its target and renamed over it once complete; a
// download is served from bytes read at open.
struct TransferState {
    bool upload = false;
    std::string path, temp_path;
    int fd = -1;
    uint64_t size = 0, done = 0;
    std::vector<uint8_t> data;  // a download's bytes; a configuration upload's
    int32_t kind = 0;           // TARNLINK_FILE_*; configuration uploads stay in memory
};

struct Conn {
    int fd = -1;
    std::mutex write_mu;
    std::thread thread;
    std::atomic<bool> done{false};
    uint32_t mask = 0;  // event subscription (guarded by Impl::mu)
    bool control = false;
    bool media = false;
    // Of a control connection, used by its own thread only.
    wire::Token token{};
    std::string user;
    std::map<uint32_t, SearchState> searches;
    uint32_t next_search = 1;
    std::map<uint32_t, TransferState> transfers;
    uint32_t next_transfer = 1;
};

struct HistorySession;

// How long a paced sender may wait for its next due time, at most cap ms:
// rounded up, since a wait rounded down ends before the time is due and the
// sender spins on reads that return at once until it is.
inline int WaitMsUntil(Clock::time_point due, int cap)
{
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<int64_t>(cap, (left + 999999) / 1000000));
}

// The clock a playback stream is paced by; the streams of a group share
// one. Media time is the recorded time of frames (microseconds since 1970).
struct PlayClock {
    bool paused = true;
    bool unpaced = false;
    double speed = 1.0;
    int64_t anchor_us = 0;           // media time at anchor_at
    Clock::time_point anchor_at{};
    int64_t last_sent_us = 0;        // unpaced: the latest frame sent
    std::vector<HistorySession*> members;

    int64_t NowMedia(Clock::time_point now) const;
    void Anchor(int64_t media_us, Clock::time_point now)
    {
        anchor_us = media_us;
        anchor_at = now;
    }
};

// One playback stream (one media connection). Guarded by Impl::play_mu.
struct HistorySession {
    uint32_t key = 0;
    wire::Token token{};
    int channel = 0;
    Playlist list;
    std::shared_ptr<PlayClock> clock;
    uint32_t pos = 0;             // next frame; list.total() is the end record
    uint32_t generation = 0;      // of the client's last play or seek
    uint32_t sequence = 0;
    size_t block_part = SIZE_MAX; // part whose header block went out last
    bool end_sent = false;
    // Media time of the next frame while waiting across a gap between
    // recordings; INT64_MAX when ended; -1 otherwise.
    int64_t idle_until = -1;
    net::Waker waker;             // wakes the stream's thread after a change
};

struct Device::Impl {
    Options opt;
    mutable std::mutex mu;  // guards everything below up to the atomics
    std::condition_variable cv;
    std::vector<Channel> channels;
    std::map<std::pair<int, int>, std::vector<uint8_t>> blocks;
    std::set<std::array<uint8_t, wire::kTokenSize>> tokens;
    std::list<std::shared_ptr<Conn>> conns;
    Stats stats;
    unsigned config_forms = 7;
    LogBook logs;
    TarnlinkProbeConfig probe_config{};
    struct ProbeNonce {
        wire::Nonce nonce;
        Clock::time_point expires;
        std::vector<uint8_t> answer;  // the reply once used, sent again to a repeat
        wire::Nonce client_nonce{};
    };
    std::list<ProbeNonce> probe_nonces;

    // Fixed after Start.
    RecordingIndex index;

    std::mutex play_mu;  // guards the playback streams and their clocks
    std::map<uint32_t, HistorySession*> history;
    uint32_t next_key = 1;

    std::atomic<bool> stop{false};
    std::atomic<bool> online{true};
    std::atomic<bool> stalled{false};
    std::atomic<bool> history_refused{false};
    int listen_fd = -1, probe_fd = -1;  // listen_fd: the accept thread's once started
    // A network block set with a new loopback address moves the command
    // (and media) listener there: the accept thread takes rebind_address
    // (guarded by mu) when woken. listen_address: where it listens now.
    std::string rebind_address, listen_address;
    uint16_t port = 0, probe_port = 0, web_port = 0;
    MHD_Daemon* web = nullptr;
    net::Waker waker;
    std::thread accept_thread, probe_thread;
    std::atomic<uint64_t> frames{0};
    std::vector<std::shared_ptr<TalkInfo>> talks;  // guarded by mu
    std::vector<int16_t> talk_pcm;                 // fixed after Start
    std::unique_ptr<Kxp2pSide> p2p;                // Options::p2p

    // Device-settings state (settings.cpp), guarded by mu.
    std::string firmware;          // the version the device runs
    std::string pending_firmware;  // taken at the next restart
    int64_t clock_offset = 0;      // wall clock minus UTC, in seconds
    int alarm_out_clears = 0;
    // Each alarm output on until this steady-clock second (0: off).
    std::vector<int64_t> alarm_output_until;
    // The codecs and sizes a stream may be set to: one clip of the clip
    // folder each (fixed after Start).
    struct StreamOffer {
        uint32_t codec = 0, width = 0, height = 0;
        std::string video;
    };
    std::vector<StreamOffer> stream_offers;

    explicit Impl(Options o);
    ~Impl();

    bool Alive(const Conn& c) const { return !stop && online && !c.done; }
    // Waits while stalled; false when the connection is to end.
    bool WaitUnstalled(Conn& c)
    {
        std::unique_lock<std::mutex> lock(mu);
        while (stalled && !stop && online && !c.done)
            cv.wait_for(lock, std::chrono::milliseconds(100));
        return Alive(c);
    }
    bool Write(Conn& c, const std::vector<uint8_t>& msg)
    {
        std::lock_guard<std::mutex> lock(c.write_mu);
        if (c.fd < 0 || !net::SendAll(c.fd, msg, opt.io_timeout_ms)) {
            ::shutdown(c.fd, SHUT_RDWR);
            return false;
        }
        return true;
    }
    void Reply(Conn& c, const wire::Header& h, int32_t status, std::span<const uint8_t> payload = {})
    {
        Write(c, wire::EncodeReply(h.type, h.id, status, payload));
    }

    void BuildBlocks();
    void BuildProbeConfig();
    void AcceptLoop();
    void ProbeLoop();
    void Serve(std::shared_ptr<Conn> c);
    void ServeControl(Conn& c, wire::Parser& parser, const wire::Header& hello, std::span<const uint8_t> body);
    void ServeMedia(Conn& c, wire::Parser& parser, const wire::Header& attach, std::span<const uint8_t> body);
    void HandleRequest(Conn& c, const wire::Header& h, std::span<const uint8_t> body);
    int32_t Ptz(const wire::PtzRequest& r);
    TarnlinkProbeRecord ProbeRecord() const;
    void DropConnections();
    void Log(int main_type, int sub_type, int channel, const std::string& user, const std::string& detail);

    // Probe configuration over UDP (probe.cpp); the answer to send, if any.
    std::vector<uint8_t> ProbeConfigRequest(const wire::Header& h, std::span<const uint8_t> body);

    // Talks (talk.cpp).
    void LoadTalkAudio();
    void ServeTalk(Conn& c, wire::Parser& parser, const wire::Header& attach, std::span<const uint8_t> body);

    // Playback (playback.cpp).
    void ServeHistory(Conn& c, wire::Parser& parser, const wire::Header& attach, std::span<const uint8_t> body);
    int32_t Sync(const Conn& c, const std::vector<uint32_t>& keys);
    int32_t Unsync(const Conn& c, uint32_t key);

    // Searches, day map and groups (searches.cpp); false when h is not one of theirs.
    bool HandleRecordingRequest(Conn& c, const wire::Header& h, std::span<const uint8_t> body);
    // File transfers (files.cpp).
    bool HandleFileRequest(Conn& c, const wire::Header& h, std::span<const uint8_t> body);
    void CloseTransfers(Conn& c);
    std::vector<uint8_t> ConfigurationFile() const;

    // Device-settings blocks (settings.cpp). Under mu: block 123 and the
    // basic information (at Start and after a new firmware), the other
    // settings blocks (at Start); a set's effect (false: refused);
    // a channel's new name, written into its OSD blocks too.
    void BuildIdentityBlocksLocked();
    void BuildSettingsBlocksLocked();
    void FindStreamOffers();
    std::vector<uint8_t> StreamBlockLocked(const Clip& clip, bool main) const;
    bool SetStreamLocked(size_t channel, bool main, std::span<const uint8_t> data);
    bool ApplySettingsSetLocked(int32_t block, int32_t channel, std::span<const uint8_t> data, bool* keep);
    // A configuration block read (up to length bytes) and written, as the
    // K2V configuration messages and the KXP2P block exchange do it.
    int32_t ConfigGetLocked(int32_t block, int32_t channel, uint32_t length, std::vector<uint8_t>* data);
    int32_t ConfigSetLocked(int32_t block, int32_t channel, std::span<const uint8_t> data);
    void SetChannelNameLocked(size_t channel, const std::string& name);
    // Not under mu: a finished firmware upload; a configuration upload
    // (false: not a configuration file); a restart taking a new firmware.
    void NoteFirmwareUpload(const std::string& path);
    bool ImportConfiguration(const std::vector<uint8_t>& file);
    void Restarted();

    // CGI requests of the web port and of command transfer (web.cpp).
    struct CgiAnswer {
        int status = 200;
        std::string body;
    };
    CgiAnswer Cgi(const std::string& method, const std::string& path, const std::string& body, const std::string& user);
    bool StartWeb(std::string* error);
    void StopWeb();
    bool CheckAccount(const std::string& user, const std::string& password) const;

    // The device's own album (album.cpp): its lists for Cgi, its downloads.
    struct Album;
    std::shared_ptr<Album> album;  // made with the device
    static std::shared_ptr<Album> MakeAlbum();
    bool AlbumCgi(const std::string& path, const std::string& query, CgiAnswer* answer);
    // The stored file at a web path, for a GET; null when there is none.
    std::shared_ptr<const AlbumFile> AlbumFileAt(const std::string& path);
    // Waits while a stall fault holds the transfer at pos; false: cut it here.
    bool AlbumTransferMayGo(uint64_t pos);
};

// The talk codec of a device audio type (talk.cpp).
int TalkCodecOf(int audio_type);

}  // namespace devsim
