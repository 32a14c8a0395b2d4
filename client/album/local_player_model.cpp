/*
 * Drives one recording through a playback port and keeps the state a player window shows: the time
 * text, slider, speed and button images. Start opens and plays the file and turns the timer on;
 * Tick then reads the position until OnFileEnd or Close turns the timer off. After the end,
 * PlayPause restarts the remembered path. The port reports no paused or speed state, so these are
 * tracked here beside the calls and must change together with them.
 */
#include "local_player_model.h"

#include <cstdio>

namespace talvoro {

namespace {

class FramixLocalPort : public ILocalPlayPort {
public:
    bool OpenFile(const std::string& path) override { return Framix_OpenFile(kLocalPlayerPort, path.c_str()) != 0; }
    void SetFileEndMsg(const FramixMessageTarget* target, unsigned message) override
    {
        Framix_SetFileEndMsg(kLocalPlayerPort, target, message);
    }
    uint32_t GetFileTime() override { return Framix_GetFileTime(kLocalPlayerPort); }
    void SetPicQuality(int high) override { Framix_SetPicQuality(kLocalPlayerPort, high); }
    void ThrowBFrameNum(unsigned count) override { Framix_ThrowBFrameNum(kLocalPlayerPort, count); }
    bool Play(VideoSink* sink) override { return Framix_Play(kLocalPlayerPort, sink) != 0; }
    void PlaySound() override { Framix_PlaySound(kLocalPlayerPort); }
    uint32_t GetPlayedTimeEx() override { return Framix_GetPlayedTimeEx(kLocalPlayerPort); }
    void SetPlayedTimeEx(uint32_t ms) override { Framix_SetPlayedTimeEx(kLocalPlayerPort, ms); }
    void Pause(bool pause) override { Framix_Pause(kLocalPlayerPort, pause ? 1 : 0); }
    void Fast() override { Framix_Fast(kLocalPlayerPort); }
    void RefreshPlay() override { Framix_RefreshPlay(kLocalPlayerPort); }
    void Stop() override { Framix_Stop(kLocalPlayerPort); }
    void CloseFile() override { Framix_CloseFile(kLocalPlayerPort); }
};

}  // namespace

std::unique_ptr<ILocalPlayPort> MakeFramixLocalPort()
{
    return std::make_unique<FramixLocalPort>();
}

int RoundedSeconds(uint32_t ms)
{
    // Widened to 64 bits so that adding 500 cannot wrap near the top of the 32-bit range. 1499 ms
    // gives 1 and 1500 ms gives 2.
    return static_cast<int>((static_cast<uint64_t>(ms) + 500) / 1000);
}

std::string PlayTimeText(int played, int total)
{
    char text[48];
    // Hours are not wrapped at 24. 3725 seconds print as 01:02:05.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d/%02d:%02d:%02d", played / 3600, played / 60 % 60, played % 60,
                  total / 3600, total / 60 % 60, total % 60);
    return text;
}

LocalPlayerModel::LocalPlayerModel(ILocalPlayPort& port, VideoSink* sink, const FramixMessageTarget* end_target)
    : port_(port), sink_(sink), end_target_(end_target)
{
}

bool LocalPlayerModel::Start(const std::string& path)
{
    path_ = path;
    paused_ = false;
    speed_ = 1;
    opened_ = port_.OpenFile(path);
    port_.SetFileEndMsg(end_target_, kLocalPlayerFileEndMessage);
    total_ = static_cast<int>(port_.GetFileTime());
    port_.SetPicQuality(1);
    port_.ThrowBFrameNum(0);
    // Whether the start worked is decided here alone. On failure after a file's end, ended_ stays
    // true, so the next PlayPause tries the file again.
    if (!port_.Play(sink_))
        return false;
    port_.PlaySound();
    timer_ = true;
    slider_ = 0;
    ended_ = false;
    return true;
}

void LocalPlayerModel::Tick()
{
    if (!timer_)
        return;
    const int played = RoundedSeconds(port_.GetPlayedTimeEx());
    time_text_ = PlayTimeText(played, total_);
    slider_ = played;
}

void LocalPlayerModel::OnFileEnd()
{
    timer_ = false;
    // The slider rests at the end while the time text goes back to zero.
    slider_ = total_;
    time_text_ = PlayTimeText(0, total_);
    speed_ = 1;
    paused_ = false;
    ended_ = true;
}

void LocalPlayerModel::PlayPause()
{
    if (ended_) {
        // The port still holds the finished file, so it is stopped and closed before Start opens
        // the path again.
        port_.Stop();
        port_.CloseFile();
        Start(path_);
        return;
    }
    paused_ = !paused_;
    port_.Pause(paused_);
}

void LocalPlayerModel::Speed()
{
    if (ended_)
        return;
    if (speed_ == 8) {
        // Play again at normal speed.
        port_.ThrowBFrameNum(0);
        port_.Play(sink_);
        speed_ = 1;
        return;
    }
    port_.Fast();
    port_.ThrowBFrameNum(2);
    // Follows the Fast call above: 1, 2, 4, 8, and the next press takes the branch back to 1.
    speed_ *= 2;
}

void LocalPlayerModel::SeekReleased(int seconds)
{
    port_.SetPlayedTimeEx(static_cast<uint32_t>(seconds) * 1000u);
}

void LocalPlayerModel::Close()
{
    // Turned off first, so that a late Tick does not ask the closed port for a time.
    timer_ = false;
    port_.Stop();
    port_.CloseFile();
}

std::string LocalPlayerModel::PlayImage(bool hover) const
{
    const bool playing = !paused_ && !ended_;
    return std::string(playing ? "pause" : "play") + (hover ? "in.png" : "out.png");
}

std::string LocalPlayerModel::SpeedImage(bool hover) const
{
    return "fast" + std::to_string(speed_) + (hover ? "in.png" : "out.png");
}

}  // namespace talvoro
