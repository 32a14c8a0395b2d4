// One Framix port: its input (a source buffer fed by InputData, or a raw
// recording), its decode thread, its play clock and its picture settings.
//
// Locks, outermost first: callback_mutex_ (held by the decode thread
// around every callback it makes, and by the calls that replace or stop
// callbacks, so that none runs after they return), then mutex_ (all state
// below, never held across a callback, a decode or file I/O), then
// picture_mutex_ (the last decoded picture, for snapshots from other
// threads). The decode thread walks the source buffer without mutex_:
// InputData only appends behind the bytes it walks, and only the decode
// thread moves bytes, while it is not walking.
#pragma once

#include "audio.h"
#include "file_index.h"
#include "video.h"

#include <framix.h>
#include <frame_walker.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct AVFrame;

namespace framix {

class Port : private MediaStream::IAnalysisEvent {
public:
    explicit Port(int number);
    ~Port() override;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Each returns 0 or a FRAMIX_ERR_ code.
    int SetOpenMode(int mode);
    int OpenStream(const uint8_t* header, unsigned header_length, unsigned buffer_size, int width, int height);
    int InputData(const uint8_t* data, unsigned length);
    int CloseStream() { return Close(Input::Stream); }
    int ResetSourceBuffer();
    int ResetSourceBufFlag();
    int SetSourceBufCallBack(unsigned threshold, FramixSourceBufProc proc, void* user);
    unsigned SourceRemain();

    int OpenFile(const char* path);
    int CloseFile() { return Close(Input::File); }
    int64_t FileDurationMs();
    int SetFileEndMsg(const FramixMessageTarget* target, unsigned message);
    int Seek(int64_t ms);

    int Play(VideoSink* sink);
    int Stop();
    int Pause(bool pause);
    int ChangeSpeed(int direction);
    int Fast() { return ChangeSpeed(+1); }
    int Slow() { return ChangeSpeed(-1); }
    int SetSpeed(int value);
    int OneByOne();
    int OneByOneBack();
    int Refresh();
    int ThrowBFrames(unsigned count);

    // Getters answer 0 when there is nothing yet.
    int64_t PlayedMs();
    uint32_t AbsoluteTime();
    uint32_t FrameNumber();
    int PictureSize(int* width, int* height);

    int SetRegion(const int* rect, bool enable);
    int SetBrightness(int value);
    int SetContrast(int value);
    int SetQuality(bool high);
    int SetDisplayBuf(unsigned count);
    int SetOverlay(bool overlay, uint32_t colour_key);
    int SetAIOverlay(int enable);
    int SetDraw(int which, FramixDrawProc proc, void* user);  // which 0: plain, 1: _Ex
    int SetDisplayCallback(FramixDisplayProc proc, void* user);

    int Snap(uint8_t* buffer, unsigned* size, int width, int height, bool jpeg);

    bool IsOpen();
    // Closes whatever input is open (UnlockPort).
    void CloseAny();

private:
    enum class Input { None, Stream, File };
    struct Meta {
        int64_t ticks = 0;       // play time, 90 kHz
        uint32_t seconds = 0;    // wall clock
        int video_number = -1;   // files: 0-based number of the video frame
    };

    int Close(Input kind);
    int StartThread(Input kind);
    void RunStream();
    void RunFile();
    // IAnalysisEvent: frames of the source buffer, on the decode thread.
    int DisposeHeaderBlock(const StreamHeaderBlock*) override { return 0; }
    int DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame, uint32_t length) override;
    // Decodes one frame; shows its pictures when show is set. False when
    // interrupted (stop, reset, seek, close).
    bool ProcessFrame(const MediaFrameHeader& h, const uint8_t* frame, uint32_t length, const Meta& meta, bool show);
    bool ShowPictures(bool show);
    void DrainDecoder(bool show);
    // Waits for the picture's time on the play clock; false when interrupted.
    bool WaitForTime(int64_t ticks);
    // advance: a new picture (the getters move on), else a repeat.
    void Present(const AVFrame* frame, const Meta& meta, bool advance);
    void RepresentLast();
    void FireSourceBuffer(unsigned remain);
    void PostFileEnd();
    bool OnDecodeThread() const { return std::this_thread::get_id() == thread_id_.load(); }
    void ResetDecodeState();  // decode thread, mutex_ not held

    const int number_;

    std::mutex callback_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;  // any change the decode thread may wait for
    std::mutex picture_mutex_;

    // Under mutex_.
    Input input_ = Input::None;
    int open_mode_ = 0;  // 0 live, 1 recorded stream
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0, read_ = 0, write_ = 0;
    bool walking_ = false;
    unsigned threshold_ = 0;
    FramixSourceBufProc source_proc_ = nullptr;
    void* source_user_ = nullptr;
    bool source_armed_ = false;
    VideoSink* sink_ = nullptr;
    bool playing_ = false;
    bool paused_ = false;
    int step_requests_ = 0;
    bool back_request_ = false;
    int speed_step_ = 0;  // -4..4, speed 2^step
    bool reset_request_ = false;
    int64_t seek_request_ = -1;
    bool interrupt_ = false;  // the frame in hand is dropped
    bool refresh_request_ = false;
    bool thread_stop_ = false;
    bool clock_valid_ = false;
    std::chrono::steady_clock::time_point anchor_time_;
    int64_t anchor_ticks_ = 0;
    ScaleSettings scale_;
    unsigned display_buffers_ = 15;
    bool skip_nonref_ = false;
    bool overlay_ = false;
    uint32_t colour_key_ = 0;
    int ai_overlay_ = 0;
    FramixDrawProc draw_[2] = {};
    void* draw_user_[2] = {};
    FramixDisplayProc display_proc_ = nullptr;
    void* display_user_ = nullptr;
    FramixMessageTarget end_target_{};
    unsigned end_message_ = 0;
    // What the getters report.
    int64_t played_ticks_ = 0;
    uint32_t absolute_time_ = 0;
    uint32_t frame_number_ = 0;
    int picture_width_ = 0, picture_height_ = 0;
    // Files.
    size_t next_frame_ = 0;
    int current_video_ = -1;
    int show_from_video_ = 0;
    bool end_reached_ = false;

    // Decode thread only.
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
    MediaStream::FrameWalker walker_;
    std::atomic<bool> walk_on_{true};
    Decoder decoder_;
    Scaler scaler_;
    Image image_;
    G711Decoder audio_;
    std::deque<Meta> pending_;  // metas of frames sent to the decoder
    bool waiting_key_ = true;
    uint8_t decoder_codec_ = 0xFF;
    bool have_stamp_ = false;
    uint32_t last_stamp_ = 0;
    int64_t stream_ticks_ = 0;
    uint32_t stream_pictures_ = 0;
    FileIndex file_;
    std::vector<uint8_t> read_buffer_;

    AVFrame* last_picture_ = nullptr;  // under picture_mutex_
};

}  // namespace framix
