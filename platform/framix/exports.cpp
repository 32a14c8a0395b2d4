// The exported Framix_ functions: each checks the port, finds it in the
// port table, calls the port and maps the outcome (0 or a FRAMIX_ERR_
// code) to the library's answer: nonzero success, 0 failure with the code
// kept for Framix_GetLastError. No exception leaves the library.
#include <framix.h>

#include "audio.h"
#include "port.h"
#include "snapshot.h"
#include "system/new_file.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

namespace {

using framix::Port;

// The ports and their bookkeeping. The Port objects are made once here and not replaced, so a
// pointer to one stays valid after the mutex is released.
struct PortTable {
    std::mutex mutex;  // leaf: the locked flags
    std::array<bool, FRAMIX_LOCKABLE_PORTS> locked{};
    std::array<std::unique_ptr<Port>, FRAMIX_MAX_PORTS> ports;
    // Atomic, so a call can store its outcome without taking the mutex.
    std::array<std::atomic<unsigned>, FRAMIX_MAX_PORTS> last_error{};
    PortTable()
    {
        for (int i = 0; i < FRAMIX_MAX_PORTS; ++i)
            ports[static_cast<size_t>(i)] = std::make_unique<Port>(i);
    }
};

PortTable& Table()
{
    // Never destroyed: decode threads of ports left open may run until exit.
    static PortTable* table = new PortTable();
    return *table;
}

bool InRange(int port) { return port >= 0 && port < FRAMIX_MAX_PORTS; }

// The port when it may be used: in range and, for ports the library hands
// out, locked.
Port* Usable(int port)
{
    if (!InRange(port))
        return nullptr;
    PortTable& t = Table();
    // Ports from FRAMIX_LOCKABLE_PORTS up are not handed out by Framix_LockNewPort and may be used
    // without locking.
    if (port < FRAMIX_LOCKABLE_PORTS) {
        // Held just for the look at the flag. The port's work runs after it is released, so a slow
        // port does not block the table and Framix_UnlockPort can take the mutex again inside its
        // own call.
        std::lock_guard<std::mutex> lk(t.mutex);
        if (!t.locked[static_cast<size_t>(port)])
            return nullptr;
    }
    return t.ports[static_cast<size_t>(port)].get();
}

// Stores the code and turns it into the exported answer: code 0 gives 1, any other code gives 0. A
// success overwrites an earlier error, so the stored code belongs to the latest call that came
// through here. A port out of range has no slot, and its code is not stored.
int Answer(int port, int code)
{
    if (InRange(port))
        Table().last_error[static_cast<size_t>(port)] = static_cast<unsigned>(code);
    return code == 0 ? 1 : 0;
}

// Runs f on a usable port and answers with the code f returns. An unusable port gives
// FRAMIX_ERR_PORT without running f. Exceptions end here, because the callers are C functions:
// lack of memory has its own code and everything else becomes FRAMIX_ERR_ORDER.
template <class F>
int Call(int port, F&& f) noexcept
{
    try {
        Port* p = Usable(port);
        if (!p)
            return Answer(port, FRAMIX_ERR_PORT);
        return Answer(port, f(*p));
    } catch (const std::bad_alloc&) {
        return Answer(port, FRAMIX_ERR_MEMORY);
    } catch (...) {
        return Answer(port, FRAMIX_ERR_ORDER);
    }
}

// Getters: the value, 0 when there is none.
template <class F>
uint32_t Value(int port, F&& f) noexcept
{
    try {
        Port* p = Usable(port);
        if (!p) {
            Answer(port, FRAMIX_ERR_PORT);
            return 0;
        }
        const uint32_t v = f(*p);
        // Zero doubles as "no value", so a position of 0 ms also leaves FRAMIX_ERR_NO_PICTURE as
        // the last error.
        Answer(port, v == 0 ? FRAMIX_ERR_NO_PICTURE : 0);
        return v;
    } catch (...) {
        // Unlike Call, an exception here leaves the stored code as it was.
        return 0;
    }
}

}  // namespace

extern "C" {

// Hands out the lowest free port, or -1 when all are taken. The mutex covers both the search and
// the marking, so two threads cannot get the same port.
FRAMIX_API int Framix_LockNewPort(void)
{
    try {
        PortTable& t = Table();
        std::lock_guard<std::mutex> lk(t.mutex);
        for (int i = 0; i < FRAMIX_LOCKABLE_PORTS; ++i)
            if (!t.locked[static_cast<size_t>(i)]) {
                t.locked[static_cast<size_t>(i)] = true;
                // The new holder must not see an error left by the previous one.
                t.last_error[static_cast<size_t>(i)] = 0;
                return i;
            }
    } catch (...) {
    }
    return -1;
}

// Closes whatever the port has open and gives it back. On a port above the lockable range it only
// closes, as there is no flag to clear.
FRAMIX_API int Framix_UnlockPort(int port)
{
    return Call(port, [&](Port& p) {
        // Must come before the flag is cleared: once the port is free, another thread may lock it
        // and open its own source. If closing throws, the port stays locked.
        p.CloseAny();
        if (port < FRAMIX_LOCKABLE_PORTS) {
            std::lock_guard<std::mutex> lk(Table().mutex);
            Table().locked[static_cast<size_t>(port)] = false;
        }
        return 0;
    });
}

// Needs no locked port, so the FRAMIX_ERR_PORT of a call on an unlocked port can still be read.
// Reading does not clear the code. For a port out of range the answer is FRAMIX_ERR_PORT itself.
FRAMIX_API unsigned int Framix_GetLastError(int port)
{
    return InRange(port) ? Table().last_error[static_cast<size_t>(port)].load() : unsigned(FRAMIX_ERR_PORT);
}

FRAMIX_API int Framix_SetStreamOpenMode(int port, int mode)
{
    return Call(port, [&](Port& p) { return p.SetOpenMode(mode); });
}

FRAMIX_API int Framix_OpenStream(int port, const uint8_t* header, unsigned int header_length, unsigned int buffer_size)
{
    // Width and height go in as 0 here; Framix_OpenStreamEx passes the caller's.
    return Call(port, [&](Port& p) { return p.OpenStream(header, header_length, buffer_size, 0, 0); });
}

FRAMIX_API int Framix_OpenStreamEx(int port, const uint8_t* header, unsigned int header_length,
                                   unsigned int buffer_size, int width, int height)
{
    return Call(port, [&](Port& p) { return p.OpenStream(header, header_length, buffer_size, width, height); });
}

FRAMIX_API int Framix_InputData(int port, const uint8_t* data, unsigned int length)
{
    return Call(port, [&](Port& p) { return p.InputData(data, length); });
}

FRAMIX_API int Framix_CloseStream(int port)
{
    return Call(port, [&](Port& p) { return p.CloseStream(); });
}

FRAMIX_API int Framix_ResetSourceBuffer(int port)
{
    return Call(port, [&](Port& p) { return p.ResetSourceBuffer(); });
}

FRAMIX_API int Framix_ResetSourceBufFlag(int port)
{
    return Call(port, [&](Port& p) { return p.ResetSourceBufFlag(); });
}

// The last argument is accepted and ignored; only the threshold, the callback and its user pointer
// reach the port.
FRAMIX_API int Framix_SetSourceBufCallBack(int port, unsigned int threshold, FramixSourceBufProc proc, void* user,
                                           void*)
{
    return Call(port, [&](Port& p) { return p.SetSourceBufCallBack(threshold, proc, user); });
}

// Does not go through Value, because an empty buffer is an ordinary answer: 0 leaves the last
// error untouched, also when the port is unusable.
FRAMIX_API unsigned int Framix_GetSourceBufferRemain(int port)
{
    try {
        Port* p = Usable(port);
        return p ? p->SourceRemain() : 0;
    } catch (...) {
        return 0;
    }
}

FRAMIX_API int Framix_OpenFile(int port, const char* path)
{
    return Call(port, [&](Port& p) { return p.OpenFile(path); });
}

FRAMIX_API int Framix_CloseFile(int port)
{
    return Call(port, [&](Port& p) { return p.CloseFile(); });
}

FRAMIX_API uint32_t Framix_GetFileTime(int port)
{
    // Rounds up to whole seconds: 12300 ms gives 13, and a file of 1 ms gives 1 rather than the 0
    // that means no value.
    return Value(port, [](Port& p) { return static_cast<uint32_t>((p.FileDurationMs() + 999) / 1000); });
}

FRAMIX_API int Framix_SetFileEndMsg(int port, const FramixMessageTarget* target, unsigned int message)
{
    return Call(port, [&](Port& p) { return p.SetFileEndMsg(target, message); });
}

FRAMIX_API uint32_t Framix_GetPlayedTimeEx(int port)
{
    return Value(port, [](Port& p) { return static_cast<uint32_t>(p.PlayedMs()); });
}

FRAMIX_API int Framix_SetPlayedTimeEx(int port, uint32_t ms)
{
    return Call(port, [&](Port& p) { return p.Seek(ms); });
}

FRAMIX_API int Framix_Play(int port, VideoSink* window)
{
    return Call(port, [&](Port& p) { return p.Play(window); });
}

FRAMIX_API int Framix_Stop(int port)
{
    return Call(port, [&](Port& p) { return p.Stop(); });
}

FRAMIX_API int Framix_Pause(int port, unsigned int pause)
{
    return Call(port, [&](Port& p) { return p.Pause(pause != 0); });
}

FRAMIX_API int Framix_Fast(int port)
{
    return Call(port, [&](Port& p) { return p.Fast(); });
}

FRAMIX_API int Framix_Slow(int port)
{
    return Call(port, [&](Port& p) { return p.Slow(); });
}

FRAMIX_API int Framix_SetPlaySpeed(int port, int speed)
{
    return Call(port, [&](Port& p) { return p.SetSpeed(speed); });
}

FRAMIX_API int Framix_OneByOne(int port)
{
    return Call(port, [&](Port& p) { return p.OneByOne(); });
}

FRAMIX_API int Framix_OneByOneBack(int port)
{
    return Call(port, [&](Port& p) { return p.OneByOneBack(); });
}

FRAMIX_API int Framix_RefreshPlay(int port)
{
    return Call(port, [&](Port& p) { return p.Refresh(); });
}

FRAMIX_API int Framix_ThrowBFrameNum(int port, unsigned int count)
{
    return Call(port, [&](Port& p) { return p.ThrowBFrames(count); });
}

FRAMIX_API uint32_t Framix_GetPlayedTime(int port)
{
    // Rounds down, unlike the file time: 12900 ms gives 12. Through the whole first second the
    // result is 0, which Value records as FRAMIX_ERR_NO_PICTURE.
    return Value(port, [](Port& p) { return static_cast<uint32_t>(p.PlayedMs() / 1000); });
}

FRAMIX_API uint32_t Framix_GetAbsoluteTime(int port)
{
    return Value(port, [](Port& p) { return p.AbsoluteTime(); });
}

FRAMIX_API uint32_t Framix_GetCurrentFrameNum(int port)
{
    return Value(port, [](Port& p) { return p.FrameNumber(); });
}

FRAMIX_API int Framix_GetPictureSize(int port, int* width, int* height)
{
    return Call(port, [&](Port& p) { return p.PictureSize(width, height); });
}

// The second and fourth arguments are ignored; only the rectangle and the enable flag count.
FRAMIX_API int Framix_SetDisplayRegion(int port, unsigned int, const int* rect, void*, int enable)
{
    return Call(port, [&](Port& p) { return p.SetRegion(rect, enable != 0); });
}

FRAMIX_API int Framix_ChangeBright(int port, int value)
{
    return Call(port, [&](Port& p) { return p.SetBrightness(value); });
}

FRAMIX_API int Framix_ChangeContrast(int port, int value)
{
    return Call(port, [&](Port& p) { return p.SetContrast(value); });
}

FRAMIX_API int Framix_SetPicQuality(int port, int high)
{
    return Call(port, [&](Port& p) { return p.SetQuality(high != 0); });
}

FRAMIX_API int Framix_SetDisplayBuf(int port, unsigned int count)
{
    return Call(port, [&](Port& p) { return p.SetDisplayBuf(count); });
}

FRAMIX_API int Framix_SetOverlayMode(int port, int overlay, uint32_t colour_key)
{
    return Call(port, [&](Port& p) { return p.SetOverlay(overlay != 0, colour_key); });
}

FRAMIX_API int Framix_SetAIOverlayEnable(int port, int enable)
{
    // The number is passed on as given, not reduced to true or false as the other switches are.
    return Call(port, [&](Port& p) { return p.SetAIOverlay(enable); });
}

FRAMIX_API int Framix_RigisterDrawFun(int port, FramixDrawProc proc, void* user)
{
    return Call(port, [&](Port& p) { return p.SetDraw(0, proc, user); });
}

// Differs from Framix_RigisterDrawFun only in the 1 instead of 0 handed to SetDraw.
FRAMIX_API int Framix_RigisterDrawFun_Ex(int port, FramixDrawProc proc, void* user)
{
    return Call(port, [&](Port& p) { return p.SetDraw(1, proc, user); });
}

FRAMIX_API int Framix_SetDisplayCallBack(int port, FramixDisplayProc proc, void* user)
{
    return Call(port, [&](Port& p) { return p.SetDisplayCallback(proc, user); });
}

FRAMIX_API int Framix_SnapBMP(int port, uint8_t* buffer, unsigned int* size, int width, int height, int jpeg)
{
    return Call(port, [&](Port& p) { return p.Snap(buffer, size, width, height, jpeg != 0); });
}

// The handle behind the converter calls. It belongs to the caller, who gets it from
// Framix_NewConverter and returns it to Framix_FreeConverter, and it depends on no port.
struct FramixConverter {
    framix::PlanarToBgra planar;
};

FRAMIX_API FramixConverter* Framix_NewConverter(void)
{
    // Gives null instead of throwing when memory runs out; Framix_ConvertToBgra answers 0 for such
    // a handle.
    return new (std::nothrow) FramixConverter;
}

FRAMIX_API void Framix_FreeConverter(FramixConverter* converter) { delete converter; }

FRAMIX_API int Framix_ConvertToBgra(FramixConverter* converter, const FramixPicture* p, uint8_t* dst, int stride)
{
    try {
        // Takes I420 only, with a stride that is a multiple of 16: 1920 passes, 1000 is refused.
        // With no port involved, the 0 returned is the only sign of failure.
        if (!converter || !p || p->format != FRAMIX_PIXEL_I420 || p->stride % 16)
            return 0;
        return converter->planar.Convert(p->data, p->stride, p->width, p->height, p->full_range != 0, p->brightness,
                                         p->contrast, dst, stride)
                   ? 1
                   : 0;
    } catch (...) {
        return 0;
    }
}

FRAMIX_API int Framix_ConvertToBmpFile(const uint8_t* pixels, int stride, int width, int height, const char* path)
{
    try {
        // The sizes are tested before the multiplication, so width * 4 is at most 65536 and cannot
        // overflow. A width of 640 needs a stride of at least 2560, and a negative stride is
        // refused.
        if (!pixels || !path || width <= 0 || height <= 0 || width > 16384 || height > 16384 || stride < width * 4)
            return 0;
        std::vector<uint8_t> bmp;
        // The whole image is built in memory before the file is opened, so running out of memory
        // here leaves no file behind.
        framix::BmpFromPixels(pixels, stride, 4, width, height, bmp);
        std::FILE* f = platform::OpenStreamForWriting(path);
        if (!f)
            return 0;
        const bool ok = std::fwrite(bmp.data(), 1, bmp.size(), f) == bmp.size();
        // Closing writes out what is still buffered, so its result counts too. It stands first in
        // the condition so that the file is closed even after a short write.
        return (std::fclose(f) == 0 && ok) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

FRAMIX_API int Framix_PlaySound(int port)
{
    return Call(port, [&](Port& p) {
        // Sound needs an open source. On success it moves here from whichever port had it, since
        // the process has one sound port.
        if (!p.IsOpen())
            return int(FRAMIX_ERR_PORT);
        framix::SetSoundPort(port);
        return 0;
    });
}

// Takes no port, because at most one has sound. It answers 1 whether or not sound was on, and
// stores no last error.
FRAMIX_API int Framix_StopSound(void)
{
    framix::SetSoundPort(-1);
    return 1;
}

FRAMIX_API int Framix_SetVolume(int port, unsigned int volume)
{
    // The port must be usable but need not be open or have sound: the level is kept per port and
    // applied when its frames play.
    return Call(port, [&](Port&) {
        framix::SetVolume(port, volume);
        return 0;
    });
}

}  // extern "C"
