/*
 * Plays files and parses them, each player and each parse on a thread of its own. In a player, Run
 * reads frames and passes sound and video to their decoders; ShowPictures drains the decoded
 * pictures, WaitForTime holds each until it is due, and Present scales it for the window and
 * reports progress. Calls for position, pause and speed only change state under mutex_ and wake
 * the thread, which acts on it at its next check. Where both are needed, callback_mutex_ is locked
 * before mutex_. A parse hands out the frames as read, without decoding or pacing.
 */
#include "player.h"
#include "system/new_file.h"

#include <snapshot.h>

#include <media_frame.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace cinevok {

namespace {

using Clock = std::chrono::steady_clock;
// Longest single wait of a player thread.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// Speed as a factor over normal: 0, 1 and -1 normal; n faster; -n slower.
double SpeedFactor(int speed)
{
    // 4 gives 4.0 and -4 gives 0.25: a negative speed is slow motion, not backward play.
    if (speed > 1)
        return speed;
    if (speed < -1)
        return 1.0 / -speed;
    return 1.0;
}

bool ValidSpeed(int speed)
{
    if (speed < -16 || speed > 16)
        return false;
    const int n = speed < 0 ? -speed : speed;
    // n & (n - 1) is zero only for powers of two: 8 & 7 is 0, but 6 & 5 is 4, so 6 is refused. 0,
    // 1 and -1 pass as normal speed.
    return n <= 1 || (n <= 16 && (n & (n - 1)) == 0);
}

}  // namespace

// Close comes first because the thread writes to last_ until it is joined.
Player::~Player()
{
    Close();
    av_frame_free(&last_);
}

int Player::Open(const std::string& path)
{
    const int e = reader_.Open(path);
    if (e != 0)
        return e;
    // Set up before the thread starts, so that a codec the decoder cannot take is reported by Open
    // itself.
    if (!decoder_.Ensure(reader_.VideoCodec(), false))
        return CINEVOK_ERR_FORMAT;
    duration_ms_ = reader_.DurationMs();
    try {
        thread_ = std::thread(&Player::Run, this);
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
    return 0;
}

// May run twice, by call and then by the destructor: the second time there is no thread to join
// and no sink to clear.
int Player::Close()
{
    if (OnOwnThread())
        return CINEVOK_ERR_ORDER;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Set under the lock, so that the thread cannot miss it between checking stop_ and
        // starting to wait.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // After the join, when the thread can no longer send sound or pictures; only then is the port
    // given up and the window cleared.
    framix::PortClosed(handle_);
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    if (sink_ && sink_->clear)
        sink_->clear(sink_->user);
    sink_ = nullptr;
    progress_ = nullptr;
    return 0;
}

int Player::SetWindow(VideoSink* sink)
{
    if (OnOwnThread())
        return CINEVOK_ERR_ORDER;
    // callback_mutex_ is held while a picture is presented, so taking it waits for one in flight.
    // Once this returns, the old sink is not called again.
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    if (sink_ && sink_ != sink && sink_->clear)
        sink_->clear(sink_->user);
    sink_ = sink;
    return 0;
}

int Player::SetPosition(int64_t ms)
{
    if (ms < 0)
        return CINEVOK_ERR_ARGUMENT;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // With a length of 60000, a wish for 75000 becomes 60000; with no known length it stays as
        // given. A value of 0 or more marks a seek as waiting, and a later call simply replaces
        // it.
        seek_ms_ = duration_ms_ > 0 ? std::min(ms, duration_ms_) : ms;
        // Position reports the target at once, before the thread has moved there.
        position_ms_ = seek_ms_;
        end_ = false;
    }
    wake_.notify_all();
    return 0;
}

int64_t Player::Position()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return position_ms_;
}

int Player::Control(int command)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        switch (command) {
        case CINEVOK_PLAY:
            // The clock restarts only when coming out of a pause. With the old anchor, the
            // pictures after a pause of ten seconds would count as ten seconds late and rush past;
            // a repeated play command leaves a running clock alone.
            if (!playing_)
                clock_valid_ = false;
            playing_ = true;
            break;
        case CINEVOK_PAUSE:
            playing_ = false;
            break;
        case CINEVOK_SOUND_ON:
            sound_ = true;
            // One player at a time has sound, as one port in Framix.
            framix::SetSoundPort(handle_);
            break;
        case CINEVOK_SOUND_OFF:
            sound_ = false;
            framix::PortClosed(handle_);
            break;
        default:
            return CINEVOK_ERR_ARGUMENT;
        }
    }
    wake_.notify_all();
    return 0;
}

int Player::SetSpeed(int speed)
{
    if (!ValidSpeed(speed))
        return CINEVOK_ERR_ARGUMENT;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        speed_ = speed;
        clock_valid_ = false;  // the clock starts again from the next picture
    }
    wake_.notify_all();
    return 0;
}

int Player::SetProgress(CinevokProgressProc proc, uint64_t user)
{
    if (OnOwnThread())
        return CINEVOK_ERR_ORDER;
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    progress_ = proc;
    progress_user_ = user;
    return 0;
}

int Player::Capture(const char* path)
{
    std::vector<uint8_t> jpeg;
    {
        // Held only while the picture is encoded into memory, so a slow disk does not keep Present
        // waiting.
        std::lock_guard<std::mutex> pk(picture_mutex_);
        if (!last_)
            return CINEVOK_ERR_NO_PICTURE;
        if (!framix::EncodeJpeg(last_, 0, 0, jpeg))
            return CINEVOK_ERR_INTERNAL;
    }
    const int fd = platform::OpenForWriting(path);
    if (fd < 0)
        return CINEVOK_ERR_FILE;
    size_t done = 0;
    while (done < jpeg.size()) {
        const ssize_t n = write(fd, jpeg.data() + done, jpeg.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // close runs here only if everything was written, otherwise in the branch below, so the
    // descriptor is closed exactly once. A failing close counts as a failed write, and the
    // incomplete file is removed.
    const bool ok = done == jpeg.size() && close(fd) == 0;
    if (!ok) {
        if (done != jpeg.size())
            close(fd);
        unlink(path);
        return CINEVOK_ERR_FILE;
    }
    return 0;
}

void Player::Progress(double percent, int64_t ms)
{
    // Held through the callback, which is how SetProgress and SetWindow wait for it. mutex_ is
    // released before the callback, so the callback may itself ask for the position, seek or
    // pause.
    std::lock_guard<std::mutex> cb(callback_mutex_);
    CinevokProgressProc proc;
    uint64_t user;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stop_)
            return;
        proc = progress_;
        user = progress_user_;
    }
    if (proc)
        proc(handle_, percent, ms, user);
}

void Player::Present(AVFrame* frame, int64_t ms)
{
    {
        // Kept for Capture whether or not a window is set. av_frame_ref shares the decoded buffers
        // instead of copying the pixels.
        std::lock_guard<std::mutex> pk(picture_mutex_);
        if (!last_)
            last_ = av_frame_alloc();
        if (last_) {
            av_frame_unref(last_);
            av_frame_ref(last_, frame);
        }
    }
    {
        std::lock_guard<std::mutex> cb(callback_mutex_);
        VideoSink* sink;
        uint32_t number;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            sink = sink_;
            position_ms_ = ms;
            number = pictures_++;
        }
        if (sink && sink->present) {
            int w = 0, h = 0;
            if (sink->get_size)
                sink->get_size(sink->user, &w, &h);
            if (w < 0 || h < 0 || w > 8192 || h > 8192)
                w = h = 0;
            // Set again for each picture, because the window may have changed since the last one.
            image_.lend = sink->picture_memory;
            image_.lend_user = sink->user;
            if (scaler_.Convert(frame, framix::ScaleSettings{}, w, h, false, image_)) {
                FramixPicture p{};
                p.data = image_.data;
                p.stride = image_.stride;
                p.width = image_.width;
                p.height = image_.height;
                p.format = FRAMIX_PIXEL_BGRA;
                p.port = handle_;
                p.frame_number = number;
                p.played_ms = ms;
                sink->present(sink->user, &p);
            }
        }
    }
    // Outside the block above, since Progress locks callback_mutex_ itself. The cap at 99.99 keeps
    // exactly 100 for the end of the file, even when the last picture's time equals the length.
    if (duration_ms_ > 0)
        Progress(std::min(99.99, ms * 100.0 / double(duration_ms_)), ms);
}

// True when the picture is due; false when a stop or a seek makes it worthless. During a pause it
// stays here holding the picture, which is then shown on resume.
bool Player::WaitForTime(int64_t ms)
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (stop_ || seek_ms_ >= 0)
            return false;
        if (!playing_) {
            wake_.wait_for(lk, kWaitSlice);
            continue;
        }
        const auto now = Clock::now();
        // The first picture after a start, seek, resume or change of speed is shown at once, and
        // the later ones are timed against it.
        if (!clock_valid_) {
            clock_valid_ = true;
            anchor_time_ = now;
            anchor_ms_ = ms;
            return true;
        }
        // At speed 2, a picture 40 ms after the anchor is due 20 ms after it; at -4, 160 ms after
        // it.
        const auto due = anchor_time_ + std::chrono::microseconds(
                                            int64_t(double(ms - anchor_ms_) * 1000.0 / SpeedFactor(speed_)));
        if (now >= due)
            return true;
        wake_.wait_until(lk, std::min(due, now + kWaitSlice));
    }
}

// show_from is the target of the last seek, or -1. After a seek to 5000 with a key frame at 4000,
// the pictures from 4000 on are decoded but dropped until one reaches 5000, which resets it.
bool Player::ShowPictures(int64_t& show_from)
{
    while (AVFrame* pic = decoder_.Receive()) {
        const int64_t ms = pic->best_effort_timestamp != AV_NOPTS_VALUE ? pic->best_effort_timestamp : pic->pts;
        if (ms < show_from)
            continue;  // decoded from the key frame before a seek target
        show_from = -1;
        if (!WaitForTime(ms))
            return false;
        Present(pic, ms);
    }
    return true;
}

void Player::Run()
{
    thread_id_ = std::this_thread::get_id();
    Frame frame;
    int64_t show_from = -1;
    for (;;) {
        int64_t seek = -1;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            if (stop_)
                break;
            // Checked before the pause, so a seek is carried out in a paused player too; its
            // picture appears once play goes on.
            if (seek_ms_ >= 0) {
                seek = seek_ms_;
                seek_ms_ = -1;
                clock_valid_ = false;
            } else if (!playing_ || end_) {
                wake_.wait_for(lk, kWaitSlice);
                continue;
            }
        }
        if (seek >= 0) {
            reader_.Seek(seek);
            // Pictures still held from the old place must not come out after the jump.
            decoder_.Flush();
            show_from = seek;
            continue;
        }
        const int r = reader_.Read(frame);
        if (r <= 0) {
            // End of file (or a read error that ends it): show what the
            // decoder holds, then report exactly 100.
            decoder_.SendEnd();
            const bool whole = ShowPictures(show_from);
            decoder_.Flush();
            if (!whole)
                continue;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                // A seek that came in meanwhile wins. Setting end_ now would leave the thread idle
                // after that seek, as only SetPosition clears it.
                if (seek_ms_ >= 0)
                    continue;
                end_ = true;
                position_ms_ = std::max(position_ms_, duration_ms_);
            }
            Progress(100.0, duration_ms_);
            continue;
        }
        if (frame.frame_type == MEDIA_FRAME_TYPE_AUDIO) {
            // Played only while this player has the sound.
            sound_decoder_.Play(handle_, frame.codec, frame.Payload(), frame.PayloadSize());
            continue;
        }
        decoder_.Send(frame.Payload(), frame.PayloadSize(), frame.time_ms);
        if (!ShowPictures(show_from))
            decoder_.Flush();
    }
    // The system may give a finished thread's id to a new one, which OnOwnThread could then
    // mistake for this thread.
    thread_id_ = std::thread::id();
}

// Parse.

Parse::~Parse() { Close(); }

int Parse::Open(const CinevokParseRequest& request, CinevokParseProc proc, void* user)
{
    const size_t len = strnlen(request.path, sizeof request.path);
    // A length equal to the array's size means that no terminator was found, so the longest path
    // is 255 bytes.
    if (len == 0 || len == sizeof request.path || request.start_ms < 0 ||
        (request.end_ms >= 0 && request.end_ms < request.start_ms))
        return CINEVOK_ERR_ARGUMENT;
    const int e = reader_.Open(std::string(request.path, len));
    if (e != 0)
        return e;
    proc_ = proc;
    user_ = user;
    start_ms_ = request.start_ms;
    end_ms_ = request.end_ms;
    // In a file of 60000 ms, a start of 10000 with end -1 or 90000 gives a span of 50000; a start
    // beyond the end gives 0.
    const int64_t end = end_ms_ < 0 ? reader_.DurationMs() : std::min(end_ms_, reader_.DurationMs());
    span_ms_ = std::max<int64_t>(0, end - start_ms_);
    // Lands on the key frame at or before the start, and Run does not drop what precedes it. With
    // a start of 10000 and a key frame at 8000, the callback first sees 8000.
    if (start_ms_ > 0)
        reader_.Seek(start_ms_);
    try {
        thread_ = std::thread(&Parse::Run, this);
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
    return 0;
}

int Parse::Close()
{
    if (OnOwnThread())
        return CINEVOK_ERR_ORDER;
    // Run does not sleep on a condition, so nothing has to be woken; it sees the flag before its
    // next callback.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return 0;
}

void Parse::Run()
{
    thread_id_ = std::this_thread::get_id();
    Frame frame;
    while (!stop_) {
        const int r = reader_.Read(frame);
        // A frame exactly at end_ms_ is still delivered. The end of the file and a read error
        // leave the loop the same way.
        if (r <= 0 || (end_ms_ >= 0 && frame.time_ms > end_ms_))
            break;
        std::lock_guard<std::mutex> cb(callback_mutex_);
        // Close may have set the flag while Read was busy.
        if (stop_)
            break;
        const CinevokFrame f{frame.bytes.data(), uint32_t(frame.bytes.size())};
        proc_(handle_, frame.frame_type, span_ms_, frame.time_ms, &f, user_, 0);
    }
    {
        std::lock_guard<std::mutex> cb(callback_mutex_);
        // A parse that was closed early gets no end mark. Otherwise its time is start plus span,
        // such as 10000 + 50000 = 60000.
        if (!stop_)
            proc_(handle_, 0, span_ms_, span_ms_ + start_ms_, nullptr, user_, 0);
    }
    thread_id_ = std::thread::id();
}

}  // namespace cinevok
