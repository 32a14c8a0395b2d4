/*
 * Plays one video input, either bytes pushed into a memory buffer or an indexed file, on a decode
 * thread that hands finished pictures to a sink. Control calls from other threads mostly set flags
 * under mutex_ and signal wake_, and the loop in RunStream or RunFile acts on them between frames.
 * A video frame passes through ProcessFrame, ShowPictures, WaitForTime and Present, and a request
 * that arrives during the wait makes that chain give up the picture in hand. An input has to be
 * open before Play is accepted. Closing joins the thread before it releases what the thread uses.
 */
#include "port.h"

#include "snapshot.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace framix {

namespace {

using Clock = std::chrono::steady_clock;
// Longest single wait of the decode thread and of a caller waiting for it.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);
constexpr auto kCallerWait = std::chrono::seconds(5);
constexpr unsigned kMinBuffer = 64 * 1024;
constexpr unsigned kMaxBuffer = 64u << 20;
// A jump in the stamps beyond this starts the clock again (a cut, a
// wrapped or reset device clock) instead of waiting or racing.
constexpr int64_t kMaxGapTicks = 10 * 90000;

}  // namespace

Port::Port(int number) : number_(number) {}

Port::~Port()
{
    CloseAny();
    // Freed after CloseAny, because the decode thread writes this frame until it is joined. Close
    // leaves it in place, so Snap can still find the last picture until the next open.
    av_frame_free(&last_picture_);
}

bool Port::IsOpen()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return input_ != Input::None;
}

void Port::CloseAny()
{
    // The kind is copied out and the lock dropped because Close locks mutex_ itself, and a
    // std::mutex cannot be locked twice by one thread.
    Input kind;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        kind = input_;
    }
    if (kind != Input::None)
        Close(kind);
}

int Port::SetOpenMode(int mode)
{
    if (mode != 0 && mode != 1)
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(mutex_);
    // The mode can change only while nothing is open, so ProcessFrame and WaitForTime see one
    // value for the whole life of an input. Close does not reset it, so it also applies to later
    // opens.
    if (input_ != Input::None)
        return FRAMIX_ERR_ORDER;
    open_mode_ = mode;
    return 0;
}

int Port::OpenStream(const uint8_t* header, unsigned header_length, unsigned buffer_size, int, int)
{
    if (buffer_size < kMinBuffer || buffer_size > kMaxBuffer)
        return FRAMIX_ERR_ARGUMENT;
    // The block only says "H264" whatever the codec; the codec comes from
    // each frame's header. It is checked so that garbage is refused early.
    if (header && header_length > 0) {
        StreamHeaderBlock block;
        if (stream_header_block_decode(header, header_length, &block, nullptr) != 0)
            return FRAMIX_ERR_ARGUMENT;
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (input_ != Input::None)
            return FRAMIX_ERR_ORDER;
        // The nothrow form turns a failed allocation into a null pointer, which is reported as an
        // error code instead of an exception.
        buffer_.reset(new (std::nothrow) uint8_t[buffer_size]);
        if (!buffer_)
            return FRAMIX_ERR_MEMORY;
        capacity_ = buffer_size;
        // Unread bytes lie in [read_, write_), with read_ <= write_ <= capacity_; equal positions
        // mean an empty buffer.
        read_ = write_ = 0;
    }
    return StartThread(Input::Stream);
}

int Port::OpenFile(const char* path)
{
    if (!path || !*path)
        return FRAMIX_ERR_ARGUMENT;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (input_ != Input::None)
            return FRAMIX_ERR_ORDER;
    }
    // Only the caller opening the port touches file_ before the thread runs.
    if (!file_.Open(path))
        return FRAMIX_ERR_FILE;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        next_frame_ = 0;
        // No picture shown yet. OneByOneBack refuses until this has risen above 0.
        current_video_ = -1;
        show_from_video_ = 0;
        end_reached_ = false;
    }
    const int r = StartThread(Input::File);
    if (r != 0)
        file_.Close();
    return r;
}

// Puts all per-input state back to its start before the thread exists, so nothing carries over
// from an earlier input. The members that belong to the decode thread can be set here without a
// lock because that thread is started last. Picture settings, the open mode and the non-reference
// skip are left as the caller set them.
int Port::StartThread(Input kind)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        input_ = kind;
        thread_stop_ = false;
        playing_ = paused_ = false;
        step_requests_ = 0;
        back_request_ = reset_request_ = interrupt_ = refresh_request_ = false;
        seek_request_ = -1;
        speed_step_ = 0;
        clock_valid_ = false;
        played_ticks_ = 0;
        absolute_time_ = frame_number_ = 0;
        picture_width_ = picture_height_ = 0;
        source_armed_ = false;
    }
    // The walker takes a 32-bit limit. A capacity_ of 0, as with a file, falls back to kMaxBuffer.
    walker_.Reset(static_cast<uint32_t>(std::min<size_t>(capacity_ ? capacity_ : kMaxBuffer, UINT32_MAX)), false);
    ResetDecodeState();
    stream_ticks_ = 0;
    stream_pictures_ = 0;
    have_stamp_ = false;
    {
        std::lock_guard<std::mutex> pk(picture_mutex_);
        av_frame_free(&last_picture_);
    }
    try {
        // std::thread throws when the system cannot start a thread; input_ then returns to None so
        // that the port can be opened again. Assigning to a thread_ that is still joinable would
        // end the program, which is why Close joins it first.
        thread_ = std::thread(kind == Input::Stream ? &Port::RunStream : &Port::RunFile, this);
    } catch (...) {
        std::lock_guard<std::mutex> lk(mutex_);
        input_ = Input::None;
        buffer_.reset();
        return FRAMIX_ERR_THREAD;
    }
    return 0;
}

// Works in three stages: raise the stop flag and wake the thread, join it, then detach the sink
// and callbacks and release the buffer, decoder and file. Closing with the wrong kind changes
// nothing and returns an error.
int Port::Close(Input kind)
{
    if (OnDecodeThread())
        return FRAMIX_ERR_ORDER;  // a callback cannot close its own port: it would wait for itself
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (input_ != kind)
            return input_ == Input::None ? FRAMIX_ERR_PORT : FRAMIX_ERR_ORDER;
        thread_stop_ = true;
        playing_ = false;
    }
    wake_.notify_all();
    // Joined with no lock held: the thread may need callback_mutex_ and mutex_ to finish the
    // picture in hand, and would never end if this call kept them.
    if (thread_.joinable())
        thread_.join();
    // The system may give a finished thread's id to a new one. Without this, OnDecodeThread could
    // take an unrelated caller for the decode thread.
    thread_id_ = std::thread::id();
    VideoSink* sink;
    {
        std::lock_guard<std::mutex> cb(callback_mutex_);
        std::lock_guard<std::mutex> lk(mutex_);
        sink = sink_;
        sink_ = nullptr;
        input_ = Input::None;
        buffer_.reset();
        capacity_ = read_ = write_ = 0;
        draw_[0] = draw_[1] = nullptr;
        display_proc_ = nullptr;
        source_proc_ = nullptr;
        source_user_ = nullptr;
        threshold_ = 0;
        end_target_ = {};
        if (sink && sink->clear)
            sink->clear(sink->user);
    }
    PortClosed(number_);
    // The decode thread uses the decoder and the file without a lock, so they can be closed only
    // after the join.
    decoder_.Close();
    file_.Close();
    return 0;
}

// The pending metas describe frames the decoder was given, so both are emptied together. With
// waiting_key_ set, ProcessFrame discards video until a key frame, since later frames would refer
// to pictures that are gone.
void Port::ResetDecodeState()
{
    decoder_.Flush();
    pending_.clear();
    waiting_key_ = true;
}

// Stream input.

int Port::InputData(const uint8_t* data, unsigned length)
{
    if (!data || length == 0)
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ != Input::Stream)
        return input_ == Input::None ? FRAMIX_ERR_PORT : FRAMIX_ERR_ORDER;
    // A block is taken whole or refused whole, so a caller can offer the same block again. With
    // capacity 100000, read_ 30000 and write_ 90000, 40000 bytes are free but only 10000 lie
    // behind the data. A block of 20000 passes this test and fails the next, so the 60000 unread
    // bytes are first moved to the front.
    if (length > capacity_ - (write_ - read_))
        return FRAMIX_ERR_BUFFER_FULL;
    if (length > capacity_ - write_) {
        // Room only at the front: moving bytes is the decode thread's
        // while it walks them.
        if (walking_)
            return FRAMIX_ERR_BUFFER_FULL;
        std::memmove(buffer_.get(), buffer_.get() + read_, write_ - read_);
        write_ -= read_;
        read_ = 0;
    }
    std::memcpy(buffer_.get() + write_, data, length);
    write_ += length;
    wake_.notify_all();
    return 0;
}

int Port::ResetSourceBuffer()
{
    std::unique_lock<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    if (input_ == Input::File) {
        // Files have no source buffer: drop what is being decoded and go
        // on from the frame in hand.
        interrupt_ = true;
        wake_.notify_all();
        return 0;
    }
    reset_request_ = true;
    interrupt_ = true;
    wake_.notify_all();
    if (OnDecodeThread())
        return 0;  // done when the callback returns
    // Bytes given after this call returns must survive the reset: wait
    // until the decode thread has done it.
    wake_.wait_for(lk, kCallerWait, [&] { return !reset_request_ || thread_stop_; });
    return 0;
}

// RunStream disarms the low-data callback each time it fires, so the caller has to rearm it here
// to be told again.
int Port::ResetSourceBufFlag()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    source_armed_ = source_proc_ != nullptr;
    return 0;
}

// Setting a proc arms it at once, and a null proc disarms it. It fires after a walk that leaves
// fewer than threshold bytes unread, so a threshold of 0 never fires.
int Port::SetSourceBufCallBack(unsigned threshold, FramixSourceBufProc proc, void* user)
{
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ != Input::Stream)
        return input_ == Input::None ? FRAMIX_ERR_PORT : FRAMIX_ERR_ORDER;
    threshold_ = threshold;
    source_proc_ = proc;
    source_user_ = user;
    source_armed_ = proc != nullptr;
    return 0;
}

unsigned Port::SourceRemain()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return static_cast<unsigned>(write_ - read_);
}

// The proc is read again here because it may have been replaced or cleared since RunStream decided
// to fire. mutex_ is released before the call so that the proc can call InputData, which locks it.
void Port::FireSourceBuffer(unsigned remain)
{
    std::lock_guard<std::mutex> cb(callback_mutex_);
    FramixSourceBufProc proc;
    void* user;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        proc = source_proc_;
        user = source_user_;
    }
    if (proc)
        proc(number_, remain, user, nullptr);
}

void Port::RunStream()
{
    thread_id_ = std::this_thread::get_id();
    for (;;) {
        const uint8_t* base = nullptr;
        size_t size = 0;
        bool full = false;
        bool refresh;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            if (thread_stop_)
                break;
            // The reset is done here because no walk is in progress at this point and the walker
            // and decoder belong to this thread. The notify releases the caller waiting in
            // ResetSourceBuffer.
            if (reset_request_) {
                read_ = write_ = 0;
                walker_.Reset(static_cast<uint32_t>(capacity_), false);
                ResetDecodeState();
                clock_valid_ = false;
                reset_request_ = false;
                wake_.notify_all();
            }
            // Cleared once per pass, so an interrupt drops at most the frame in hand and does not
            // affect the next one.
            interrupt_ = false;
            refresh = std::exchange(refresh_request_, false);
            // A paused port still decodes while steps are queued; WaitForTime uses them up one
            // picture at a time.
            const bool ready = playing_ && write_ > read_ && !(paused_ && step_requests_ == 0);
            if (!ready && !refresh) {
                wake_.wait_for(lk, kWaitSlice);
                continue;
            }
            if (ready) {
                // Keep room behind the data: move it to the front once
                // half the buffer lies before it, or the room behind runs
                // short (InputData cannot move bytes while they are walked).
                if (read_ > 0 && (read_ >= capacity_ / 2 || capacity_ - write_ < capacity_ / 4)) {
                    std::memmove(buffer_.get(), buffer_.get() + read_, write_ - read_);
                    write_ -= read_;
                    read_ = 0;
                }
                walking_ = true;
                base = buffer_.get() + read_;
                size = write_ - read_;
                // Full means the unread bytes fill the whole buffer, so no more can arrive until
                // some are consumed.
                full = size >= capacity_;
            }
        }
        if (refresh)
            RepresentLast();
        if (!base)
            continue;
        // Set again before each walk, because DisposeFrame clears it to end the walk after one
        // frame.
        walk_on_ = true;
        const size_t used = walker_.Walk(base, size, full, false, this, &walk_on_);
        unsigned remain = 0;
        bool fire = false;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            walking_ = false;
            // The frame's bytes are given up only after it has been decoded and shown, so
            // SourceRemain still counts it until then. InputData leaves read_ alone while walking_
            // is set, so adding used gives the right position.
            read_ += used;
            remain = static_cast<unsigned>(write_ - read_);
            // Disarmed before firing, so a buffer that stays low does not call back after every
            // frame.
            if (source_armed_ && remain < threshold_) {
                source_armed_ = false;
                fire = true;
            }
            // Nothing was consumed, so walking the same bytes again would spin. The unread count
            // differs from size as soon as InputData appends; its move to the front shifts both
            // positions and leaves the count unchanged.
            if (used == 0)  // a frame is not whole yet: wait for more bytes
                wake_.wait_for(lk, kWaitSlice, [&] {
                    return thread_stop_ || reset_request_ || refresh_request_ || write_ - read_ != size;
                });
        }
        if (fire)
            FireSourceBuffer(remain);
    }
}

int Port::DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame, uint32_t length)
{
    // One frame per walk, so that the read position and the source-buffer
    // callback follow every frame.
    walk_on_ = false;
    Meta meta;
    meta.seconds = header->seconds;
    if (media_frame_type_is_video(header->frame_type)) {
        if (have_stamp_) {
            // The signed 32-bit difference stays right when the stamp wraps: from 0xFFFFFF00 to
            // 0x00000D10 it is 0xE10, or 3600 ticks, which is 40 ms.
            const int64_t d = static_cast<int32_t>(header->time_stamp - last_stamp_);
            // A stamp that repeats, goes back or jumps more than ten seconds is replaced by one
            // frame's duration, 90000 / 25 = 3600 ticks at 25 frames a second. The lower bound of
            // 1 avoids dividing by a frame rate of 0.
            stream_ticks_ += (d > 0 && d <= kMaxGapTicks) ? d : 90000 / std::max(frame_rate, 1);
        }
        have_stamp_ = true;
        last_stamp_ = header->time_stamp;
    }
    meta.ticks = stream_ticks_;
    ProcessFrame(*header, frame, length, meta, true);
    return 0;
}

// Skipped and undecodable frames also return true; false comes only from ShowPictures, when the
// wait for a picture was interrupted.
bool Port::ProcessFrame(const MediaFrameHeader& h, const uint8_t* frame, uint32_t length, const Meta& meta, bool show)
{
    // length includes the header, so a frame of just a header has no payload. The test also keeps
    // the subtraction below from wrapping.
    if (length <= MEDIA_FRAME_HEADER_SIZE)
        return true;
    const uint8_t* payload = frame + MEDIA_FRAME_HEADER_SIZE;
    const size_t n = length - MEDIA_FRAME_HEADER_SIZE;
    if (!media_frame_type_is_video(h.frame_type)) {
        // Audio is handed on at once and does not wait on the play clock.
        if (h.frame_type == MEDIA_FRAME_TYPE_AUDIO)
            audio_.Play(number_, h.codec, payload, n);
        return true;
    }
    bool live, skip;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        live = input_ == Input::Stream && open_mode_ == 0;
        skip = skip_nonref_;
    }
    // The H.264 codec values are folded into one, so a change between them does not restart
    // decoding at a key frame.
    const uint8_t codec = media_codec_is_h264(h.codec) ? uint8_t{MEDIA_CODEC_H264} : h.codec;
    if (codec != decoder_codec_) {
        // Another codec: a new decoder, which starts at a key frame.
        decoder_codec_ = codec;
        waiting_key_ = true;
        pending_.clear();
    }
    if (!decoder_.Ensure(codec, live))
        return true;  // not a codec this library decodes: skipped
    decoder_.SetSkipNonRef(skip);
    if (waiting_key_) {
        if (h.frame_type != MEDIA_FRAME_TYPE_KEY)
            return true;
        waiting_key_ = false;
    }
    // The ticks go in with the data, and ShowPictures later compares them with the picture's pts
    // to find its meta.
    if (!decoder_.Send(payload, n, meta.ticks))
        return true;  // a damaged frame: the decoder recovers at a later one
    pending_.push_back(meta);
    // Frames that give no picture would leave their metas behind for good, so the oldest is
    // dropped beyond 64.
    if (pending_.size() > 64)
        pending_.pop_front();
    return ShowPictures(show);
}

// One sent frame may yield no picture, one or several, so this loops until the decoder has none
// left.
bool Port::ShowPictures(bool show)
{
    while (AVFrame* f = decoder_.Receive()) {
        Meta m;
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Meta& x) { return x.ticks == f->pts; });
        if (it != pending_.end()) {
            m = *it;
            pending_.erase(pending_.begin(), it + 1);
        } else {
            // With no matching meta just the time is known. video_number stays -1, so Present
            // counts the frame number up by one.
            m.ticks = f->pts;
        }
        {
            std::lock_guard<std::mutex> pk(picture_mutex_);
            if (!last_picture_)
                last_picture_ = av_frame_alloc();
            if (last_picture_) {
                // av_frame_ref needs an empty destination, so the old reference is dropped first.
                // This happens for hidden pictures too, so Snap and Refresh work from the latest
                // decoded picture.
                av_frame_unref(last_picture_);
                av_frame_ref(last_picture_, f);
            }
        }
        {
            std::lock_guard<std::mutex> lk(mutex_);
            picture_width_ = f->width;
            picture_height_ = f->height;
        }
        // Hidden pictures still had to be decoded, because the ones to be shown may be predicted
        // from them.
        if (!show)
            continue;
        if (!WaitForTime(m.ticks))
            return false;
        Present(f, m, true);
    }
    return true;
}

// Tells the decoder that no more data follows, so that it gives out the pictures it was still
// holding back.
void Port::DrainDecoder(bool show)
{
    decoder_.SendEnd();
    ShowPictures(show);
}

// Loops because each wake may mean a stop, a pause, a step or a new speed, so all conditions are
// tested afresh. Returning true means show the picture now.
bool Port::WaitForTime(int64_t ticks)
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (thread_stop_ || interrupt_ || !playing_ || reset_request_ || seek_request_ >= 0 || back_request_)
            return false;
        if (paused_) {
            // A step shows one picture and leaves the port paused. The clock is invalidated so
            // that normal play later starts afresh from its first picture.
            if (step_requests_ > 0) {
                --step_requests_;
                clock_valid_ = false;
                return true;
            }
            wake_.wait_for(lk, kWaitSlice);
            continue;
        }
        if (input_ == Input::Stream && open_mode_ == 0)
            return true;  // live: show at once
        const auto now = Clock::now();
        const int64_t d = ticks - anchor_ticks_;
        // This picture becomes the new zero of the clock and is shown at once. That covers the
        // first picture, play after a pause, seek or speed change, and stamps that jump back or
        // far ahead.
        if (!clock_valid_ || d < 0 || d > kMaxGapTicks) {
            anchor_time_ = now;
            anchor_ticks_ = ticks;
            clock_valid_ = true;
            return true;
        }
        // 90 kHz ticks at 2^step times normal speed.
        const double us = static_cast<double>(d) * 1e6 / 90000.0 / std::ldexp(1.0, speed_step_);
        // A picture 7200 ticks after the anchor is due 80 ms after it at normal speed, 40 ms at
        // step 1 and 160 ms at step -1.
        const auto due = anchor_time_ + std::chrono::microseconds(static_cast<int64_t>(us));
        // A late picture is shown at once and not dropped. The anchor stays, so the following
        // pictures go out without delay until play has caught up.
        if (now >= due)
            return true;
        wake_.wait_until(lk, std::min(due, now + kWaitSlice));
    }
}

// Copies all it needs under mutex_, then converts and calls out with just callback_mutex_ held.
// Sinks and callbacks can therefore use calls that lock mutex_ alone, such as the getters.
void Port::Present(const AVFrame* frame, const Meta& meta, bool advance)
{
    std::lock_guard<std::mutex> cb(callback_mutex_);
    VideoSink* sink;
    ScaleSettings settings;
    FramixDrawProc draw[2];
    void* draw_user[2];
    FramixDisplayProc display;
    void* display_user;
    uint32_t number, seconds;
    int64_t played;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (advance) {
            played_ticks_ = meta.ticks;
            absolute_time_ = meta.seconds;
            if (meta.video_number >= 0) {
                // Files number from 1, so video_number 0 reports frame 1 and the number follows a
                // seek. A stream simply counts its pictures.
                frame_number_ = static_cast<uint32_t>(meta.video_number) + 1;
                current_video_ = meta.video_number;
            } else {
                ++frame_number_;
            }
        }
        // Tested while callback_mutex_ is held. Stop and Close clear sink_ under the same lock, so
        // the sink copied here stays attached until this call ends.
        if (!playing_ || thread_stop_ || !sink_)
            return;
        sink = sink_;
        settings = scale_;
        draw[0] = draw_[0];
        draw[1] = draw_[1];
        draw_user[0] = draw_user_[0];
        draw_user[1] = draw_user_[1];
        display = display_proc_;
        display_user = display_user_;
        number = frame_number_;
        seconds = absolute_time_;
        // At 90 ticks a millisecond, 3600 ticks are 40 ms.
        played = played_ticks_ / 90;
    }
    int width = 0, height = 0;
    if (sink->get_size)
        sink->get_size(sink->user, &width, &height);
    image_.lend = sink->picture_memory;
    image_.lend_user = sink->user;
    // A display callback gets the picture as the sink did, and has always
    // had BGRA.
    const bool planar = sink->pixel_format == FRAMIX_PIXEL_I420 && !display &&
                        scaler_.ConvertPlanar(frame, settings, width, height, image_);
    // BGRA is also the fallback when the planar conversion fails, so a sink that asked for I420
    // must look at p.format and not assume it.
    if (!planar && !scaler_.Convert(frame, settings, width, height, false, image_))
        return;
    // The picture points at image_, which the next Present uses again. A receiver that needs the
    // pixels later has to copy them.
    FramixPicture p{};
    p.data = image_.data;
    p.stride = image_.stride;
    p.width = image_.width;
    p.height = image_.height;
    p.format = planar ? FRAMIX_PIXEL_I420 : FRAMIX_PIXEL_BGRA;
    p.full_range = planar && image_.full_range;
    p.brightness = settings.brightness;
    p.contrast = settings.contrast;
    p.port = number_;
    p.frame_number = number;
    p.absolute_time = seconds;
    p.played_ms = played;
    sink->present(sink->user, &p);
    if (display)
        display(number_, &p, display_user);
    if (draw[0] || draw[1]) {
        // The context is null when the sink has no begin_draw, and the draw procs are called all
        // the same. They run after present, so they draw over the new picture.
        DrawContext* dc = sink->begin_draw ? sink->begin_draw(sink->user) : nullptr;
        for (int i = 0; i < 2; ++i)
            if (draw[i])
                draw[i](number_, dc, draw_user[i]);
        if (sink->end_draw)
            sink->end_draw(sink->user, dc);
    }
}

// Works on a clone so that picture_mutex_ is released before Present takes callback_mutex_, which
// comes earlier in the lock order. Passing advance as false keeps the getters where they are.
void Port::RepresentLast()
{
    AVFrame* copy = nullptr;
    {
        std::lock_guard<std::mutex> pk(picture_mutex_);
        if (last_picture_ && last_picture_->buf[0])
            copy = av_frame_clone(last_picture_);
    }
    if (!copy)
        return;
    Present(copy, Meta{}, false);
    av_frame_free(&copy);
}

// Files.

void Port::RunFile()
{
    thread_id_ = std::this_thread::get_id();
    for (;;) {
        int index = -1;
        bool refresh, at_end = false, reset_decoder = false;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            if (thread_stop_)
                break;
            if (seek_request_ >= 0) {
                // Play resumes at the key frame at or before the requested time, not at the exact
                // time, and shows every picture from there. If there is no such key frame it
                // starts at the first frame.
                const int k = file_.KeyFrameAtOrBefore(seek_request_);
                next_frame_ = k < 0 ? 0 : static_cast<size_t>(k);
                show_from_video_ = 0;
                seek_request_ = -1;
                end_reached_ = false;
                clock_valid_ = false;
                reset_decoder = true;
            }
            if (back_request_) {
                // Decode from the key frame before the previous picture,
                // showing only that picture.
                back_request_ = false;
                // If video frame 57 is shown and the nearest earlier key frame is 50, the target
                // is 56: frames 50 to 55 are decoded unseen and 56 is shown. The single step
                // carries the paused loop through the hidden frames, because only WaitForTime uses
                // it up. Without a usable target or key frame the request is dropped.
                const int target = current_video_ - 1;
                const int k = file_.KeyFrameBeforeIndex(file_.IndexOfVideo(target));
                if (target >= 0 && k >= 0) {
                    next_frame_ = static_cast<size_t>(k);
                    show_from_video_ = target;
                    step_requests_ = 1;
                    end_reached_ = false;
                    reset_decoder = true;
                }
            }
            interrupt_ = false;
            refresh = std::exchange(refresh_request_, false);
            const bool more = next_frame_ < file_.Frames().size();
            const bool ready = playing_ && more && !(paused_ && step_requests_ == 0);
            // end_reached_ makes the end be handled once, until a seek or a step back clears it.
            at_end = playing_ && !more && !end_reached_;
            // A reset alone is enough to go on, so that old decoder state is dropped even if the
            // port is not playing.
            if (!ready && !at_end && !refresh && !reset_decoder) {
                wake_.wait_for(lk, kWaitSlice);
                continue;
            }
            if (ready)
                index = static_cast<int>(next_frame_++);
        }
        if (reset_decoder)
            ResetDecodeState();
        if (refresh)
            RepresentLast();
        if (at_end) {
            // The pictures the decoder still holds are shown before the end message is posted.
            DrainDecoder(true);
            {
                std::lock_guard<std::mutex> lk(mutex_);
                end_reached_ = true;
            }
            PostFileEnd();
            continue;
        }
        MediaFrameHeader h;
        // A negative index means this pass only had a reset or a refresh to do. A frame that
        // cannot be read or has a bad header is skipped, and play goes on with the next.
        if (index < 0 || !file_.Read(index, read_buffer_) ||
            media_frame_header_decode(read_buffer_.data(), read_buffer_.size(), &h) != 0)
            continue;
        const IndexedFrame& f = file_.Frames()[static_cast<size_t>(index)];
        Meta m;
        m.ticks = f.time_ms * 90;
        m.seconds = f.seconds;
        m.video_number = f.video_number;
        // Frames without a video number are always let through; video before the target of a step
        // back is decoded but hidden.
        ProcessFrame(h, read_buffer_.data(), f.length, m, f.video_number < 0 || f.video_number >= show_from_video_);
    }
}

void Port::PostFileEnd()
{
    std::lock_guard<std::mutex> cb(callback_mutex_);
    FramixMessageTarget target;
    unsigned message;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        target = end_target_;
        message = end_message_;
    }
    if (target.post)
        target.post(target.user, message, number_, 0);
}

int64_t Port::FileDurationMs()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return input_ == Input::File ? file_.DurationMs() : 0;
}

int Port::SetFileEndMsg(const FramixMessageTarget* target, unsigned message)
{
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ != Input::File)
        return input_ == Input::None ? FRAMIX_ERR_PORT : FRAMIX_ERR_ORDER;
    end_target_ = target ? *target : FramixMessageTarget{};
    end_message_ = message;
    return 0;
}

int Port::Seek(int64_t ms)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ != Input::File)
        return input_ == Input::None ? FRAMIX_ERR_PORT : FRAMIX_ERR_ORDER;
    // Negative times become 0, because a negative request means that none is pending. A second
    // seek made before the loop looks replaces the first.
    seek_request_ = std::max<int64_t>(ms, 0);
    interrupt_ = true;
    if (paused_)
        step_requests_ = 1;  // a paused player shows where it landed
    wake_.notify_all();
    return 0;
}

// Control.

int Port::Play(VideoSink* sink)
{
    if (!sink || !sink->present)
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // The pointer is kept, not the sink's contents, so the sink must stay alive until Stop, Close
    // or another Play has returned. Play does not rewind: it goes on from the current position at
    // normal speed.
    sink_ = sink;
    playing_ = true;
    paused_ = false;
    step_requests_ = 0;
    speed_step_ = 0;
    clock_valid_ = false;
    wake_.notify_all();
    return 0;
}

int Port::Stop()
{
    // On the decode thread this may be a callback that runs with callback_mutex_ held, and locking
    // it again would block for ever.
    if (OnDecodeThread())
        return FRAMIX_ERR_ORDER;
    std::lock_guard<std::mutex> cb(callback_mutex_);
    VideoSink* sink;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (input_ == Input::None)
            return FRAMIX_ERR_PORT;
        playing_ = false;
        paused_ = false;
        step_requests_ = 0;
        sink = std::exchange(sink_, nullptr);
        wake_.notify_all();
    }
    // Cleared while callback_mutex_ is still held, so no picture can be presented between the stop
    // and the clearing.
    if (sink && sink->clear)
        sink->clear(sink->user);
    return 0;
}

int Port::Pause(bool pause)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    paused_ = pause;
    step_requests_ = 0;
    // Without a new anchor, the time spent paused would count as lateness and the next pictures
    // would rush out.
    clock_valid_ = false;
    wake_.notify_all();
    return 0;
}

int Port::ChangeSpeed(int direction)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // Steps from -4 to 4 give speeds from 1/16 to 16 times normal. A change beyond either end is
    // refused and the speed stays as it was.
    const int step = speed_step_ + direction;
    if (step < -4 || step > 4)
        return FRAMIX_ERR_SPEED;
    speed_step_ = step;
    // The old anchor would apply the new speed to time already played: ten seconds after it, a
    // switch to double speed would make the next ten seconds of pictures overdue at once.
    clock_valid_ = false;
    wake_.notify_all();
    return 0;
}

// Accepts powers of two, negative for slow play: 8 gives step 3, -4 gives step -2 or quarter
// speed, and 32 is held to step 4. A value of 6 is refused, because 6 & 5 is 4 and not 0.
int Port::SetSpeed(int value)
{
    int step;
    if (value == 0 || value == 1)
        step = 0;
    else {
        // Negated as unsigned, because the negative of the smallest int does not fit in an int.
        // The magnitude is never 0 here, which __builtin_ctz requires.
        const unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        if ((magnitude & (magnitude - 1)) != 0)
            return FRAMIX_ERR_ARGUMENT;
        step = std::min(__builtin_ctz(magnitude), 4);
        if (value < 0)
            step = -step;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    speed_step_ = step;
    clock_valid_ = false;
    wake_.notify_all();
    return 0;
}

int Port::OneByOne()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    paused_ = true;
    // Calls made faster than pictures can be shown add up, and each queued step shows one picture.
    step_requests_ = std::min(step_requests_ + 1, 1000);
    wake_.notify_all();
    return 0;
}

int Port::OneByOneBack()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // A stream keeps no frames behind the one shown; only files step back.
    if (input_ != Input::File || current_video_ <= 0)
        return FRAMIX_ERR_ORDER;
    paused_ = true;
    // Forward steps still queued are dropped; RunFile queues the one step it needs for the earlier
    // picture.
    step_requests_ = 0;
    back_request_ = true;
    wake_.notify_all();
    return 0;
}

int Port::Refresh()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // Requests made before the loop looks merge into one repaint. Present still needs a playing
    // port with a sink, so nothing is drawn after Stop.
    refresh_request_ = true;
    wake_.notify_all();
    return 0;
}

int Port::ThrowBFrames(unsigned count)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // Only zero or non-zero matters. ProcessFrame passes the setting to the decoder with the next
    // video frame.
    skip_nonref_ = count > 0;
    return 0;
}

int64_t Port::PlayedMs()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return played_ticks_ / 90;
}

uint32_t Port::AbsoluteTime()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return absolute_time_;
}

uint32_t Port::FrameNumber()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return frame_number_;
}

// Reports the decoded size, not the region or the sink's size. Before the first picture it
// succeeds with 0 by 0.
int Port::PictureSize(int* width, int* height)
{
    if (!width || !height)
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    *width = picture_width_;
    *height = picture_height_;
    return 0;
}

// Picture settings.

int Port::SetRegion(const int* rect, bool enable)
{
    if (enable && !rect)
        return FRAMIX_ERR_ARGUMENT;
    // The order is left, top, right, bottom, and the region must not be empty. It is not compared
    // with the picture size here, which may not be known yet.
    if (enable && (rect[0] < 0 || rect[1] < 0 || rect[2] <= rect[0] || rect[3] <= rect[1]))
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    scale_.region = enable;
    if (enable) {
        scale_.left = rect[0];
        scale_.top = rect[1];
        scale_.right = rect[2];
        scale_.bottom = rect[3];
    }
    return 0;
}

int Port::SetBrightness(int value)
{
    if (value < 0 || value > 128)
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // Present copies scale_ for each picture, so a change shows with the next one; on a paused
    // port Refresh makes it visible.
    scale_.brightness = value;
    return 0;
}

int Port::SetContrast(int value)
{
    if (value < 0 || value > 128)
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    scale_.contrast = value;
    return 0;
}

int Port::SetQuality(bool high)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    scale_.high_quality = high;
    return 0;
}

// Pictures are shown as they are decoded, one at a time; the count is kept
// for callers that set it and bounds nothing else.
int Port::SetDisplayBuf(unsigned count)
{
    if (count < 1 || count > 50)
        return FRAMIX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    display_buffers_ = count;
    return 0;
}

// The sink draws the picture itself, so overlay keying has nothing to do;
// the settings are kept.
int Port::SetOverlay(bool overlay, uint32_t colour_key)
{
    std::lock_guard<std::mutex> lk(mutex_);
    overlay_ = overlay;
    colour_key_ = colour_key;
    return 0;
}

int Port::SetAIOverlay(int enable)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    ai_overlay_ = enable;
    return 0;
}

int Port::SetDraw(int which, FramixDrawProc proc, void* user)
{
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // which indexes the two-entry arrays directly, so it has to be 0 or 1.
    draw_[which] = proc;
    draw_user_[which] = proc ? user : nullptr;
    return 0;
}

int Port::SetDisplayCallback(FramixDisplayProc proc, void* user)
{
    std::lock_guard<std::mutex> cb(callback_mutex_);
    std::lock_guard<std::mutex> lk(mutex_);
    if (input_ == Input::None)
        return FRAMIX_ERR_PORT;
    // While a display callback is set, Present converts to BGRA even for a sink that asks for
    // I420.
    display_proc_ = proc;
    display_user_ = proc ? user : nullptr;
    return 0;
}

int Port::Snap(uint8_t* buffer, unsigned* size, int width, int height, bool jpeg)
{
    if (!buffer || !size || width < 0 || height < 0 || width > 16384 || height > 16384)
        return FRAMIX_ERR_ARGUMENT;
    // Encoding works on a clone, so the decode thread can replace the last picture meanwhile.
    AVFrame* picture = nullptr;
    {
        std::lock_guard<std::mutex> pk(picture_mutex_);
        if (last_picture_ && last_picture_->buf[0])
            picture = av_frame_clone(last_picture_);
    }
    if (!picture)
        return FRAMIX_ERR_NO_PICTURE;
    ScaleSettings settings;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Only these settings are taken over; the region set for display is not. The JPEG path is
        // given no settings, so brightness and contrast reach BMP snapshots alone.
        settings.brightness = scale_.brightness;
        settings.contrast = scale_.contrast;
        settings.high_quality = true;
    }
    std::vector<uint8_t> image;
    const bool ok = jpeg ? EncodeJpeg(picture, width, height, image) : EncodeBmp(picture, settings, width, height, image);
    av_frame_free(&picture);
    if (!ok)
        return FRAMIX_ERR_DECODER;
    // size carries the buffer's capacity in and the image's length out. When the buffer is too
    // small nothing is written to it, and the caller can retry with the reported size, though a
    // newer picture may by then need a different one.
    if (image.size() > *size) {
        *size = static_cast<unsigned>(image.size());
        return FRAMIX_ERR_MEMORY;
    }
    std::memcpy(buffer, image.data(), image.size());
    *size = static_cast<unsigned>(image.size());
    return 0;
}

}  // namespace framix
