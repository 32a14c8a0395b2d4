/*
 * Two implementations that do no work: start-up succeeds, the other calls return an error number,
 * and callbacks passed in are neither kept nor called. AbortLogins keeps its empty default.
 */
#include "device_services.h"

namespace cantorel {

namespace {

class NoDevices final : public IDeviceAccess {
public:
    int StartUp() override { return 0; }
    int UserLogin(const DeviceLogin&, int* login_handle) override
    {
        // -1 goes out with the error so that the caller is not left with an unset handle; null is
        // accepted.
        if (login_handle)
            *login_handle = -1;
        return kDeviceResultNoProtocol;
    }
    int UserLogout(int) override { return kDeviceResultNoProtocol; }
    int SubscribeEvent(int, uint32_t, DeviceEventProc, void*) override { return kDeviceResultNoProtocol; }
    int UnSubscribeEvent(int, uint32_t) override { return kDeviceResultNoProtocol; }
    int RealStreamConnect(int, int32_t, uint16_t, int32_t, int* media) override
    {
        if (media)
            *media = -1;
        return kDeviceResultNoProtocol;
    }
    int RealStreamDisconnect(int) override { return kDeviceResultNoProtocol; }
    int StreamMediaCB(int, StreamFrameProc, void*) override { return kDeviceResultNoProtocol; }
    int StreamMediaControl(int, int) override { return kDeviceResultNoProtocol; }
    int ForceIFrame(int, int32_t) override { return kDeviceResultNoProtocol; }
};

class NoConversions final : public IMediaConverter {
public:
    int Initialize() override { return 0; }
    int CreateStream(int* handle, int, DataProc, void*) override
    {
        if (handle)
            *handle = -1;
        // Nothing keeps proc, so no data call can follow.
        return 1;
    }
    int Input(int, const uint8_t*, size_t) override { return 1; }
    int Destroy(int) override { return 1; }
};

}  // namespace

IDeviceAccess& NullDeviceAccess()
{
    // Built on the first call, which C++11 makes thread-safe, and shared by all callers; it has no
    // members, so it needs no lock.
    static NoDevices instance;
    return instance;
}

IMediaConverter& NullMediaConverter()
{
    static NoConversions instance;
    return instance;
}

}  // namespace cantorel
