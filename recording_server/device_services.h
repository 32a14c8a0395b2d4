// What the recording server needs of the device access library and of the
// conversion library, as interfaces of its own: the server is built and
// tested without either library, and the adapters that call the real
// exports stay small. Results keep the libraries' numbers (0 success;
// device results are DeviceResultCode values, conversion results 1 and up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cantorel {

inline constexpr int kDeviceResultNotStarted = 10005;
inline constexpr int kDeviceResultNoProtocol = 10006;
inline constexpr int kDeviceResultNotSupported = 10100;

// Device events the server reacts to, and the subscription mask it uses.
inline constexpr int32_t kDeviceEventOffline = 2;
inline constexpr int32_t kDeviceEventOnline = 4;
inline constexpr int32_t kDeviceEventNotice = 16;
// A notice's fifth value: a stream began to play; its second value is the
// stream, kMainStreamIndex for the main stream.
inline constexpr int32_t kNoticeStreamPlaying = 2;
inline constexpr int32_t kMainStreamIndex = 1;
inline constexpr uint32_t kDeviceEventMask = 23;

// Live stream types and stream controls.
inline constexpr int32_t kStreamTypeMain = 6;
inline constexpr int kStreamStart = 1;
inline constexpr int kStreamStop = 2;

// What a login needs; the adapter fills the library's login record from it
// (texts cut to their fields there).
struct DeviceLogin {
    std::string address;
    int32_t port = 0;  // HttpPort for ONVIF, else CmdPort
    std::string user;
    std::string password;  // empty: the device has none
    uint16_t http_port = 0;
    int32_t protocol = 0;  // ProtocolKind
};

// Runs on a thread of the device access library.
using DeviceEventProc = void (*)(int login, int32_t event, int32_t value1, int32_t value2, int32_t value3,
                                 void* user);
// One media frame (frame header and payload), valid during the call only;
// runs on the library's frame thread.
using StreamFrameProc = void (*)(int media, const uint8_t* frame, size_t length, void* user);

class IDeviceAccess {
public:
    virtual ~IDeviceAccess() = default;
    // Once, on the start-up thread, before any other call.
    virtual int StartUp() = 0;
    virtual int UserLogin(const DeviceLogin& login, int* login_handle) = 0;
    virtual int UserLogout(int login_handle) = 0;
    virtual int SubscribeEvent(int login_handle, uint32_t mask, DeviceEventProc proc, void* user) = 0;
    virtual int UnSubscribeEvent(int login_handle, uint32_t mask) = 0;
    virtual int RealStreamConnect(int login_handle, int32_t channel, uint16_t media_port, int32_t stream_type,
                                  int* media) = 0;
    // May block as long as the protocol's disconnect.
    virtual int RealStreamDisconnect(int media) = 0;
    // proc null removes the callback; no call follows once this returns.
    virtual int StreamMediaCB(int media, StreamFrameProc proc, void* user) = 0;
    virtual int StreamMediaControl(int media, int command) = 0;
    virtual int ForceIFrame(int media, int32_t channel) = 0;
    // The server is stopping: logins under way end at once and later ones
    // fail, so that no device that does not answer holds the stop up. The
    // next StartUp lets them run again.
    virtual void AbortLogins() {}
};

// Conversion output formats: plain MP4, and MP4 with a journal that lets
// start-up recovery finish a file the server could not close.
inline constexpr int kConverterFormatMp4 = 0;
inline constexpr int kConverterFormatMp4Journaled = 16;

class IMediaConverter {
public:
    // MP4 bytes in order, on the conversion's thread and, for the last ones,
    // inside Destroy. A call with no data is a progress tick.
    using DataProc = void (*)(int handle, double percent, const uint8_t* data, uint64_t length, uint64_t total,
                              void* user);

    virtual ~IMediaConverter() = default;
    virtual int Initialize() = 0;
    // format: kConverterFormatMp4 or kConverterFormatMp4Journaled; 1 for
    // a format the library does not know.
    virtual int CreateStream(int* handle, int format, DataProc proc, void* user) = 0;
    virtual int Input(int handle, const uint8_t* data, size_t length) = 0;
    virtual int Destroy(int handle) = 0;
};

// In place of the libraries while none is linked: the device library
// starts and refuses every login and stream (10006, no protocol); the
// converter initialises and refuses every conversion (1).
IDeviceAccess& NullDeviceAccess();
IMediaConverter& NullMediaConverter();

}  // namespace cantorel
