/*
 * Plays a video stream through the Framix library, looking its functions up by name when they are
 * needed, so that a missing one leads to an error code or a skipped step. Open or OpenEx sets up
 * the port and its callbacks, and Play sets the input_ event that lets InputData feed frames from
 * the frame thread. When the library's buffer is full, live frames are dropped, while playback
 * waits until SourceBufferCallback signals room. OpenEx and ResetDraw store the draw procedure
 * under draw_mutex_, from where ReopenDecoder and RestoreDraw register it again.
 */
#include "media/soft_player.h"
#include "system/new_file.h"

#include <framix.h>
#include <system/text.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace DRSA_Media {

namespace {

constexpr unsigned kSourceBuffer = 8192000;
// The thresholds are in bytes. Playback asks for more data while about half of the 8192000-byte
// source buffer is still filled (4194304), live only once it is down to 131072.
constexpr unsigned kOpenThreshold = 50000;
constexpr unsigned kLiveThreshold = 131072;
constexpr unsigned kPlaybackThreshold = 4194304;
constexpr int kOpenDisplayBuffers = 15;
constexpr int kPlaybackDisplayBuffers = 50;
// Longest wait of the frame thread before it looks at the stop flag again.
constexpr int kInputWaitMs = 100;

// Takes both the name and the pointer type from the declaration in framix.h, so a misspelt name
// does not compile. Nothing is linked, since decltype does not use the function itself.
#define FRAMIX(name) Fn<decltype(name)>(#name)

bool IsJpegPath(const char* path)
{
    const std::string_view p = path;
    // A dot in a folder name is no extension: for /tmp/a.b/shot the last dot has a slash after it,
    // so the answer is false.
    const size_t dot = p.rfind('.');
    if (dot == std::string_view::npos || p.find('/', dot) != std::string_view::npos)
        return false;
    const std::string_view ext = p.substr(dot + 1);
    return platform::IEquals(ext, "jpg") || platform::IEquals(ext, "jpeg");
}

}  // namespace

int CBasePlayer::InputFrame(const uint8_t* data, int length)
{
    if (data && length)
        InputData(data, length);
    return DRSA_OK;
}

int CBasePlayer::OpenEx(const PlayerOpenArgs& args)
{
    Open(args);
    return DRSA_OK;
}

template <class F>
F* CSoftPlayer::Fn(const char* name) const
{
    // Null when the library is not loaded or lacks the function, so each result is checked before
    // it is called.
    return reinterpret_cast<F*>(framix_.Function(name));
}

CSoftPlayer::~CSoftPlayer()
{
    // The library's callbacks name this player: none may come once it is
    // gone, so a stream still open is closed (which waits for them).
    if (open_)
        if (auto close = FRAMIX(Framix_CloseStream))
            close(port_);
}

// Framix answers nonzero for success, the DRSA codes 0. Checked(1) gives DRSA_OK and Checked(0)
// DRSA_ERR_PLAYER_FAILED, which is why callers can write if (int r = Checked(...)) return r.
int CSoftPlayer::Checked(int framix_result)
{
    if (framix_result)
        return DRSA_OK;
    if (auto last = FRAMIX(Framix_GetLastError))
        last(port_);
    return DRSA_ERR_PLAYER_FAILED;
}

// For functions that take just the port and return an int. The name is a plain string here, so the
// compiler checks neither its spelling nor its signature.
int CSoftPlayer::Simple(const char* name)
{
    auto f = Fn<int(int)>(name);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    return Checked(f(port_));
}

// Shared by Open and OpenEx. With ex the picture size goes to the library, the settings that
// ReopenDecoder needs are stored, and the buffer sizes follow the stream kind.
int CSoftPlayer::OpenCommon(const PlayerOpenArgs& a, bool ex)
{
    auto mode = FRAMIX(Framix_SetStreamOpenMode);
    if (!mode)
        return DRSA_ERR_FUNCTION_MISSING;
    // Set before the first library call, because Checked and RegisterDraw work on port_ and not on
    // the argument.
    port_ = a.port;
    // Stream kind 1 (live) opens in mode 0, any other kind in mode 1.
    if (int r = Checked(mode(a.port, a.stream_kind == 1 ? 0 : 1)))
        return r;
    if (a.display_mode == 2) {
        auto overlay = FRAMIX(Framix_SetOverlayMode);
        if (!overlay)
            return DRSA_ERR_FUNCTION_MISSING;
        if (!overlay(a.port, 1, a.colour_key))
            return DRSA_ERR_PLAYER_FAILED;
    }
    if (ex) {
        colour_key_ = a.colour_key;
        display_mode_ = a.display_mode;
    }
    if (a.draw && (a.draw_kind == 1 || a.draw_kind == 2))
        RegisterDraw(a.draw_kind, a.draw, a.draw_user);
    if (ex) {
        // Stored for ReopenDecoder and RestoreDraw; the lock keeps kind, procedure and user
        // together when ResetDraw runs on another thread.
        std::lock_guard<std::mutex> lk(draw_mutex_);
        draw_kind_ = a.draw_kind;
        draw_ = a.draw;
        draw_user_ = a.draw_user;
    }
    int opened;
    if (ex) {
        auto open = FRAMIX(Framix_OpenStreamEx);
        if (!open)
            return DRSA_ERR_FUNCTION_MISSING;
        // A negative length becomes 0; cast directly, -1 would turn into 4294967295.
        opened = open(a.port, a.block, unsigned(std::max(a.block_length, 0)), kSourceBuffer, a.width, a.height);
    } else {
        auto open = FRAMIX(Framix_OpenStream);
        if (!open)
            return DRSA_ERR_FUNCTION_MISSING;
        opened = open(a.port, a.block, unsigned(std::max(a.block_length, 0)), kSourceBuffer);
    }
    if (int r = Checked(opened))
        return r;
    // From here on the destructor has a stream to close; a failure further up returns without
    // setting this.
    open_ = true;
    unsigned threshold = kOpenThreshold;
    auto display = FRAMIX(Framix_SetDisplayBuf);
    if (!ex) {
        if (display && !display(a.port, kOpenDisplayBuffers))
            Checked(0);
    } else if (a.stream_kind == 2) {
        if (display)
            display(a.port, kPlaybackDisplayBuffers);
        threshold = kPlaybackThreshold;
    } else {
        threshold = kLiveThreshold;
    }
    // The library now holds a pointer to this player, so the player must not go before
    // Framix_CloseStream has returned.
    if (auto source = FRAMIX(Framix_SetSourceBufCallBack))
        source(a.port, threshold, &SourceBufferCallback, this, nullptr);
    if (ex) {
        width_ = a.width;
        height_ = a.height;
    }
    stream_kind_ = a.stream_kind;
    return DRSA_OK;
}

int CSoftPlayer::Open(const PlayerOpenArgs& args) { return OpenCommon(args, false); }
int CSoftPlayer::OpenEx(const PlayerOpenArgs& args) { return OpenCommon(args, true); }

// Opens the port again with a new header block and picture size and the settings of the last
// OpenEx. It closes nothing itself. CloseDecoder clears the draw procedure in the library but not
// the stored copy, so the open can register it again.
int CSoftPlayer::ReopenDecoder(const uint8_t* block, int length, int width, int height)
{
    PlayerOpenArgs a;
    a.port = port_;
    a.stream_kind = stream_kind_;
    a.display_mode = display_mode_;
    a.colour_key = colour_key_;
    a.block = block;
    a.block_length = length;
    {
        // Released before OpenEx, which locks draw_mutex_ itself; std::mutex is not recursive, so
        // holding it on would deadlock.
        std::lock_guard<std::mutex> lk(draw_mutex_);
        a.draw_kind = draw_kind_;
        a.draw = draw_;
        a.draw_user = draw_user_;
    }
    a.width = width;
    a.height = height;
    return OpenEx(a);
}

// Blocks the frame thread until the frame is taken, dropped or the player is stopped. The answer
// is DRSA_OK in each case, so callers cannot tell from it whether the frame went in.
int CSoftPlayer::InputData(const uint8_t* data, int length)
{
    auto input = FRAMIX(Framix_InputData);
    if (!input || !data || length <= 0)
        return DRSA_OK;
    // Until the first Play (or a stop) the frame waits here.
    while (!input_.Wait(kInputWaitMs))
        if (stop_)
            return DRSA_OK;
    for (;;) {
        if (stop_)
            return DRSA_OK;
        if (input(port_, data, unsigned(length)))
            return DRSA_OK;
        // Live frames that find no room are dropped; so is any frame the
        // library refuses for another reason than a full buffer (its
        // stream closed), which waiting would never cure.
        auto last = FRAMIX(Framix_GetLastError);
        if (stream_kind_ == 1 || !last || last(port_) != FRAMIX_ERR_BUFFER_FULL)
            return DRSA_OK;
        // Playback: wait for room. The event is reset and the input tried
        // once more before waiting, so a signal between the refusal and the
        // reset is not lost.
        input_.Reset();
        if (input(port_, data, unsigned(length)))
            return DRSA_OK;
        // A timeout is treated like a signal: the loop looks at stop_ and offers the same frame
        // again, so a missed signal costs one wait at most.
        input_.Wait(kInputWaitMs);
    }
}

int CSoftPlayer::Play(VideoSink* window)
{
    auto play = FRAMIX(Framix_Play);
    auto flag = FRAMIX(Framix_ResetSourceBufFlag);
    if (!play || !flag)
        return DRSA_ERR_FUNCTION_MISSING;
    flag(port_);
    // Releases a frame that waits in InputData. It stays set when the play call below fails, so
    // frames go on to the library even then.
    input_.Set();
    if (int r = Checked(play(port_, window)))
        return r;
    window_ = window;
    return DRSA_OK;
}

int CSoftPlayer::Pause(int pause)
{
    auto f = FRAMIX(Framix_Pause);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    return Checked(f(port_, unsigned(pause)));
}

int CSoftPlayer::Stop() { return Simple("Framix_Stop"); }
int CSoftPlayer::RefreshPlay() { return Simple("Framix_RefreshPlay"); }
int CSoftPlayer::Fast() { return Simple("Framix_Fast"); }
int CSoftPlayer::Slow() { return Simple("Framix_Slow"); }
int CSoftPlayer::OneByOne() { return Simple("Framix_OneByOne"); }
int CSoftPlayer::OneByOneBack() { return Simple("Framix_OneByOneBack"); }
int CSoftPlayer::ResetSourceBuffer() { return Simple("Framix_ResetSourceBuffer"); }

int CSoftPlayer::PlaySound()
{
    const int r = Simple("Framix_PlaySound");
    // The flag follows the library: it changes only when the call succeeded, here and in
    // StopSound.
    if (r == DRSA_OK)
        sound_on_ = true;
    return r;
}

// The library has one sound output: this stops it whichever port plays.
int CSoftPlayer::StopSound()
{
    auto f = FRAMIX(Framix_StopSound);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    const int r = Checked(f());
    if (r == DRSA_OK)
        sound_on_ = false;
    return r;
}

int CSoftPlayer::SetVolume(int volume)
{
    auto f = FRAMIX(Framix_SetVolume);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    return Checked(f(port_, unsigned(volume)));
}

int CSoftPlayer::ChangeBright(int value)
{
    auto f = FRAMIX(Framix_ChangeBright);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    return Checked(f(port_, value));
}

int CSoftPlayer::ChangeContrast(int value)
{
    auto f = FRAMIX(Framix_ChangeContrast);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    return Checked(f(port_, value));
}

int CSoftPlayer::SetPicQuality(int value)
{
    auto f = FRAMIX(Framix_SetPicQuality);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    // Only 2 selects the library's setting 1; 0, 1 and 3, for example, all give 0.
    return Checked(f(port_, value == 2 ? 1 : 0));
}

// Gets the picture size, lets the library put the picture into a buffer and writes that buffer to
// path. The file is opened last, so a snapshot that the library refuses does not touch an existing
// file.
int CSoftPlayer::SnapShot(const char* path)
{
    if (!path || !*path)
        return DRSA_ERR_BAD_ARGUMENT;
    // The extension alone picks the format: .jpg or .jpeg in any letter case gives JPEG, anything
    // else BMP.
    const int jpeg = IsJpegPath(path) ? 1 : 0;
    int width = 0, height = 0;
    if (int r = GetPictureSize(&width, &height))
        return r;
    // Also keeps negative sizes out of the size_t casts below, where they would become huge.
    if (width <= 0 || height <= 0)
        return DRSA_ERR_OUT_OF_ORDER;
    auto snap = FRAMIX(Framix_SnapBMP);
    if (!snap)
        return DRSA_ERR_FUNCTION_MISSING;
    // 3 bytes a pixel and 1024 for headers, and room for the 4-byte row
    // padding of a BMP whose width is not a multiple of 4.
    const size_t size = size_t(width) * size_t(height) * 3 + 1024 + size_t(height) * 3;
    // A picture of 1920 by 1080 gets 6220800 + 1024 + 3240 = 6225064 bytes.
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return DRSA_ERR_NO_MEMORY;
    }
    // Goes in as the room in the buffer and comes back as the length of the picture, which is what
    // the loop below writes.
    unsigned length = unsigned(size);
    if (!snap(port_, buffer.data(), &length, width, height, jpeg))
        return DRSA_ERR_PLAYER_FAILED;
    const int fd = platform::OpenForWriting(path);
    if (fd < 0)
        return DRSA_ERR_SNAPSHOT_WRITE;
    size_t done = 0;
    while (done < length) {
        // One write may take only part: after 4096 of 6000 bytes the next starts at 4096 with 1904
        // left. An interrupted call is repeated.
        const ssize_t n = ::write(fd, buffer.data() + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // a short write is not reported
        done += size_t(n);
    }
    ::close(fd);
    return DRSA_OK;
}

int CSoftPlayer::Getter(const char* name, int* out)
{
    if (!out)
        return DRSA_ERR_BAD_ARGUMENT;
    auto f = Fn<uint32_t(int)>(name);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    const uint32_t v = f(port_);
    // The library's 0 counts as failure, so a position of 0 also gives DRSA_ERR_PLAYER_FAILED and
    // leaves *out as it was.
    if (v == 0)
        return Checked(0);
    *out = int(v);
    return DRSA_OK;
}

int CSoftPlayer::GetPlayedTime(int* out) { return Getter("Framix_GetPlayedTime", out); }
int CSoftPlayer::GetAbsoluteTime(int* out) { return Getter("Framix_GetAbsoluteTime", out); }
int CSoftPlayer::GetCurrentFrameNum(int* out) { return Getter("Framix_GetCurrentFrameNum", out); }

int CSoftPlayer::GetPictureSize(int* width, int* height)
{
    if (!width || !height)
        return DRSA_ERR_BAD_ARGUMENT;
    auto f = FRAMIX(Framix_GetPictureSize);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    return Checked(f(port_, width, height));
}

int CSoftPlayer::SetAIOverlayEnable(int value)
{
    auto f = FRAMIX(Framix_SetAIOverlayEnable);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    const int r = Checked(f(port_, value));
    if (r == DRSA_OK)
        ai_overlay_ = value;
    return r;
}

int CSoftPlayer::CloseDecoder()
{
    auto close = FRAMIX(Framix_CloseStream);
    if (!close)
        return DRSA_ERR_FUNCTION_MISSING;
    // When the close fails, open_ stays true and the destructor tries again.
    if (int r = Checked(close(port_)))
        return r;
    open_ = false;
    auto draw = FRAMIX(Framix_RigisterDrawFun);
    auto draw_ex = FRAMIX(Framix_RigisterDrawFun_Ex);
    // Both kinds are cleared, so it does not matter which one was registered. The stored draw_
    // stays for a later ReopenDecoder or RestoreDraw.
    if (draw)
        draw(port_, nullptr, nullptr);
    if (draw_ex)
        draw_ex(port_, nullptr, nullptr);
    return DRSA_OK;
}

// Returns the library's own result, where 0 means failure or a missing function, not a DRSA code.
// Any kind but 1 goes to the Ex function, so callers let only 1 and 2 through.
int CSoftPlayer::RegisterDraw(int kind, StreamDrawProc draw, void* user)
{
    auto f = kind == 1 ? FRAMIX(Framix_RigisterDrawFun) : FRAMIX(Framix_RigisterDrawFun_Ex);
    if (!f)
        return 0;
    return f(port_, draw, user);
}

int CSoftPlayer::ResetDraw(int kind, StreamDrawProc draw, void* user)
{
    {
        // Held only for the store and not across the library call that follows.
        std::lock_guard<std::mutex> lk(draw_mutex_);
        draw_kind_ = kind;
        draw_ = draw;
        draw_user_ = user;
    }
    return (kind == 1 || kind == 2) ? RegisterDraw(kind, draw, user) : 0;
}

// Registers the stored procedure again, with the same result convention as RegisterDraw; 0 also
// when the stored kind is neither 1 nor 2.
int CSoftPlayer::RestoreDraw()
{
    int kind;
    StreamDrawProc draw;
    void* user;
    {
        std::lock_guard<std::mutex> lk(draw_mutex_);
        kind = draw_kind_;
        draw = draw_;
        user = draw_user_;
    }
    return (kind == 1 || kind == 2) ? RegisterDraw(kind, draw, user) : 0;
}

int CSoftPlayer::SetDisplayBuf(int count)
{
    auto f = FRAMIX(Framix_SetDisplayBuf);
    if (!f)
        return DRSA_ERR_FUNCTION_MISSING;
    const int r = f(port_, unsigned(count));
    if (!r)
        Checked(0);
    return r;
}

// Framix calls it on its decode thread when the buffered bytes fell below
// the threshold: room for more frames. Framix makes no such call once the
// port's stream is closed, which the player does before it goes.
void CSoftPlayer::SourceBufferCallback(int port, unsigned, void* user, void*)
{
    auto* player = static_cast<CSoftPlayer*>(user);
    if (auto flag = player->FRAMIX(Framix_ResetSourceBufFlag))
        flag(port);
    // Wakes a playback frame that waits for room in InputData, which then offers it to the library
    // again.
    player->SignalInput();
}

}  // namespace DRSA_Media
