// One Cinevok player and one parse: each with its own thread.
//
// Locks, outermost first: callback_mutex_ (held by the thread around each
// callback and sink call, and by the calls that replace or stop them, so
// that none runs after they return), then mutex_ (the state below; never
// held across a callback, a decode or file I/O), then picture_mutex_ (the
// last shown picture, for snapshots from other threads).
#pragma once

#include "cinevok.h"
#include "mp4_reader.h"

#include <audio.h>
#include <video.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct AVFrame;

namespace cinevok {

class Player {
public:
    explicit Player(int handle) : handle_(handle) {}
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    int Open(const std::string& path);  // starts the thread, paused at 0
    int Close();
    int SetWindow(VideoSink* sink);
    int SetPosition(int64_t ms);
    int64_t Position();
    int Control(int command);
    int SetSpeed(int speed);
    int SetProgress(CinevokProgressProc proc, uint64_t user);
    int Capture(const char* path);
    bool OnOwnThread() const { return std::this_thread::get_id() == thread_id_.load(); }

private:
    void Run();
    // Shows the pictures the decoder has; false when interrupted.
    bool ShowPictures(int64_t& show_from);
    bool WaitForTime(int64_t ms);
    void Present(AVFrame* frame, int64_t ms);
    void Progress(double percent, int64_t ms);

    const int handle_;
    Mp4Reader reader_;  // the thread's after Open
    framix::Decoder decoder_;
    framix::G711Decoder sound_decoder_;  // the thread's
    framix::Scaler scaler_;
    framix::Image image_;
    int64_t duration_ms_ = 0;

    std::mutex callback_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::mutex picture_mutex_;

    // Under mutex_ (callbacks and the sink also under callback_mutex_).
    VideoSink* sink_ = nullptr;
    CinevokProgressProc progress_ = nullptr;
    uint64_t progress_user_ = 0;
    bool playing_ = false;
    bool stop_ = false;
    bool sound_ = false;
    bool end_ = false;
    int64_t seek_ms_ = -1;
    int speed_ = 0;
    bool clock_valid_ = false;
    std::chrono::steady_clock::time_point anchor_time_;
    int64_t anchor_ms_ = 0;
    int64_t position_ms_ = 0;
    uint32_t pictures_ = 0;

    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
    AVFrame* last_ = nullptr;  // under picture_mutex_
};

class Parse {
public:
    explicit Parse(int handle) : handle_(handle) {}
    ~Parse();
    Parse(const Parse&) = delete;
    Parse& operator=(const Parse&) = delete;

    int Open(const CinevokParseRequest& request, CinevokParseProc proc, void* user);
    int Close();
    bool OnOwnThread() const { return std::this_thread::get_id() == thread_id_.load(); }

private:
    void Run();

    const int handle_;
    Mp4Reader reader_;
    CinevokParseProc proc_ = nullptr;
    void* user_ = nullptr;
    int64_t start_ms_ = 0, end_ms_ = -1, span_ms_ = 0;
    std::mutex callback_mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
};

}  // namespace cinevok
