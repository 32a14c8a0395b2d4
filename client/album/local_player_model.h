// The local file player's decisions, GUI-free: one raw recording played on
// Framix port 127 (the client's own; the device access library's ports are
// 0..63), play and pause, speed 1 -> 2 -> 4 -> 8 -> 1, the slider, the time
// text and the end of the file. The dialog (ui/local_player.h) shows what
// this decides and calls it from its one-second timer.
#pragma once

#include <framix.h>

#include <cstdint>
#include <memory>
#include <string>

namespace talvoro {

inline constexpr int kLocalPlayerPort = 127;
// Framix posts it (WM_USER + 0x7E) to the dialog at the end of the file.
inline constexpr unsigned kLocalPlayerFileEndMessage = 1150;

// The Framix calls of the player, on one port; tests script them.
class ILocalPlayPort {
public:
    virtual ~ILocalPlayPort() = default;
    virtual bool OpenFile(const std::string& path) = 0;
    virtual void SetFileEndMsg(const FramixMessageTarget* target, unsigned message) = 0;
    virtual uint32_t GetFileTime() = 0;  // seconds, rounded up
    virtual void SetPicQuality(int high) = 0;
    virtual void ThrowBFrameNum(unsigned count) = 0;
    virtual bool Play(VideoSink* sink) = 0;  // also back to normal speed
    virtual void PlaySound() = 0;
    virtual uint32_t GetPlayedTimeEx() = 0;  // milliseconds
    virtual void SetPlayedTimeEx(uint32_t ms) = 0;
    virtual void Pause(bool pause) = 0;
    virtual void Fast() = 0;
    virtual void RefreshPlay() = 0;
    virtual void Stop() = 0;
    virtual void CloseFile() = 0;
};
// libFramix.so on port 127.
std::unique_ptr<ILocalPlayPort> MakeFramixLocalPort();

// Played milliseconds as whole seconds, halves away from zero.
int RoundedSeconds(uint32_t ms);
// "%02d:%02d:%02d/%02d:%02d:%02d" of the played and total seconds.
std::string PlayTimeText(int played, int total);

class LocalPlayerModel {
public:
    LocalPlayerModel(ILocalPlayPort& port, VideoSink* sink, const FramixMessageTarget* end_target);

    // Opens and plays the file (again after its end). False when Framix
    // cannot play it: nothing plays, the time stands still.
    bool Start(const std::string& path);
    // The one-second timer.
    void Tick();
    // Framix's end-of-file message.
    void OnFileEnd();
    void PlayPause();
    void Speed();
    // The slider let go at a position in seconds.
    void SeekReleased(int seconds);
    // The window moved or was resized.
    void Refresh() { port_.RefreshPlay(); }
    void Close();

    bool TimerRunning() const { return timer_; }
    bool Paused() const { return paused_; }
    bool Ended() const { return ended_; }
    int SpeedFactor() const { return speed_; }
    int Total() const { return total_; }
    int SliderPosition() const { return slider_; }
    const std::string& TimeText() const { return time_text_; }
    // The play/pause button's images: pause while playing, play otherwise.
    std::string PlayImage(bool hover) const;
    // "fast%din.png" / "fast%dout.png" of the speed.
    std::string SpeedImage(bool hover) const;

private:
    ILocalPlayPort& port_;
    VideoSink* sink_;
    const FramixMessageTarget* end_target_;
    std::string path_;
    int total_ = 0;
    int slider_ = 0;
    bool paused_ = false;
    bool ended_ = false;
    bool timer_ = false;
    bool opened_ = false;
    int speed_ = 1;
    std::string time_text_;
};

}  // namespace talvoro
