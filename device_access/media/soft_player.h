// Players: CBasePlayer declares the player operations the stream table
// drives, CSoftPlayer implements them over one port of the video play
// library (Framix), whose functions come from the run-time loader.
//
// Threads: InputData runs on the protocol library's frame thread and may
// wait there (until the first Play, and for a playback stream while the
// library's buffer is full); every other operation runs on a caller's
// thread. The stop flag and the input event are what those threads share:
// a stop sets the flag before it signals the event, and every wait in
// InputData looks at the flag at least every 100 ms, so a stop always
// releases the frame thread.
#pragma once

#include "media/runtime_loader.h"
#include "system/event.h"

#include <drsa_types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace DRSA_Media {

// Arguments of Open / OpenEx.
struct PlayerOpenArgs {
    int port = -1;
    int stream_kind = 1;  // 1 live, 2 playback
    int display_mode = 1; // 1 normal, 2 overlay with a colour key
    uint32_t colour_key = 0;
    const uint8_t* block = nullptr;  // StreamHeaderBlock
    int block_length = 0;
    int draw_kind = 0;  // 0 none, 1 / 2 the library's two draw registrations
    StreamDrawProc draw = nullptr;
    void* draw_user = nullptr;
    int width = 0, height = 0;  // OpenEx
};

class CBasePlayer {
public:
    CBasePlayer() = default;
    virtual ~CBasePlayer() = default;
    CBasePlayer(const CBasePlayer&) = delete;
    CBasePlayer& operator=(const CBasePlayer&) = delete;

    // Results are DeviceResultCodes unless said otherwise.
    virtual int InputFrame(const uint8_t* data, int length);  // always 0
    virtual int ReopenDecoder(const uint8_t* block, int length, int width, int height) = 0;
    virtual int OpenEx(const PlayerOpenArgs& args);  // Open, and 0 whatever it answered
    virtual int Open(const PlayerOpenArgs& args) = 0;
    virtual int PlayerType() const = 0;
    virtual int InputData(const uint8_t* data, int length) = 0;
    virtual int PlayAgain() = 0;
    virtual int Play(VideoSink* window) = 0;
    virtual int Pause(int pause) = 0;
    virtual int Stop() = 0;
    virtual int RefreshPlay() = 0;
    virtual int PlaySound() = 0;
    virtual int StopSound() = 0;
    virtual int SetVolume(int volume) = 0;
    virtual int Fast() = 0;
    virtual int Slow() = 0;
    virtual int OneByOne() = 0;
    virtual int OneByOneBack() = 0;
    virtual int ChangeBright(int value) = 0;
    virtual int ChangeContrast(int value) = 0;
    virtual int SetPicQuality(int value) = 0;
    virtual int SnapShot(const char* path) = 0;
    virtual int GetPlayedTime(int* out) = 0;
    virtual int GetAbsoluteTime(int* out) = 0;
    virtual int GetPictureSize(int* width, int* height) = 0;
    virtual int GetCurrentFrameNum(int* out) = 0;
    virtual int ResetSourceBuffer() = 0;
    virtual int SetAIOverlayEnable(int value) = 0;
    virtual int SetDecVideoOut(int, int, int, int) { return DRSA_ERR_NOT_SUPPORTED; }
    virtual int CloseDecoder() = 0;
    // These three answer the library's own result (nonzero success).
    virtual int ResetDraw(int, StreamDrawProc, void*) { return DRSA_ERR_NOT_SUPPORTED; }
    virtual int RestoreDraw() { return DRSA_ERR_NOT_SUPPORTED; }
    virtual int SetDisplayBuf(int) { return DRSA_ERR_NOT_SUPPORTED; }

    // The stop flag: set before the input event is signalled.
    void SetStop(bool stop) { stop_ = stop; }
    bool Stopping() const { return stop_; }
    void SignalInput() { input_.Set(); }
    void StopAndRelease()
    {
        stop_ = true;
        input_.Set();
    }

    // Held across every close or reopen of the decoder: the frame thread's
    // reopen on a size change and a caller's unload, load or close would
    // otherwise open the library's port twice at once.
    std::mutex& DecoderMutex() { return decoder_mutex_; }

    int Port() const { return port_; }
    int StreamKind() const { return stream_kind_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool SoundOn() const { return sound_on_; }
    int AIOverlay() const { return ai_overlay_; }
    // Speed step -4..4, kept by the stream table's speed operations.
    std::atomic<int> speed_step{0};

protected:
    std::atomic<int> port_{-1};
    std::atomic<int> stream_kind_{1};
    std::atomic<int> display_mode_{1};
    std::atomic<VideoSink*> window_{nullptr};
    std::atomic<uint32_t> colour_key_{0};
    std::atomic<int> width_{0}, height_{0};
    std::atomic<bool> sound_on_{false};
    std::atomic<int> ai_overlay_{0};
    std::atomic<bool> stop_{false};
    // Manual reset, not set at first: frames wait until the first Play.
    platform::Event input_{true, false};
    std::mutex decoder_mutex_;
    std::mutex draw_mutex_;  // leaf: the draw settings below
    int draw_kind_ = 0;
    StreamDrawProc draw_ = nullptr;
    void* draw_user_ = nullptr;
};

class CSoftPlayer : public CBasePlayer {
public:
    // framix: the loader whose functions the player calls; outlives it.
    explicit CSoftPlayer(const CRuntimeLibrary& framix) : framix_(framix) {}
    ~CSoftPlayer() override;

    int ReopenDecoder(const uint8_t* block, int length, int width, int height) override;
    int OpenEx(const PlayerOpenArgs& args) override;
    int Open(const PlayerOpenArgs& args) override;
    int PlayerType() const override { return 1; }
    int InputData(const uint8_t* data, int length) override;
    int PlayAgain() override { return Play(window_); }
    int Play(VideoSink* window) override;
    int Pause(int pause) override;
    int Stop() override;
    int RefreshPlay() override;
    int PlaySound() override;
    int StopSound() override;
    int SetVolume(int volume) override;
    int Fast() override;
    int Slow() override;
    int OneByOne() override;
    int OneByOneBack() override;
    int ChangeBright(int value) override;
    int ChangeContrast(int value) override;
    int SetPicQuality(int value) override;
    int SnapShot(const char* path) override;
    int GetPlayedTime(int* out) override;
    int GetAbsoluteTime(int* out) override;
    int GetPictureSize(int* width, int* height) override;
    int GetCurrentFrameNum(int* out) override;
    int ResetSourceBuffer() override;
    int SetAIOverlayEnable(int value) override;
    int CloseDecoder() override;
    int ResetDraw(int kind, StreamDrawProc draw, void* user) override;
    int RestoreDraw() override;
    int SetDisplayBuf(int count) override;

private:
    template <class F>
    F* Fn(const char* name) const;
    // The library's answer: 0 when it succeeded, else 10201 after asking
    // for its last error.
    int Checked(int framix_result);
    int Simple(const char* name);  // a function of (port) alone
    int Getter(const char* name, int* out);
    int RegisterDraw(int kind, StreamDrawProc draw, void* user);
    int OpenCommon(const PlayerOpenArgs& args, bool ex);
    static void SourceBufferCallback(int port, unsigned remain, void* user, void* reserved);

    const CRuntimeLibrary& framix_;
    std::atomic<bool> open_{false};  // a stream is open on the port
};

}  // namespace DRSA_Media
