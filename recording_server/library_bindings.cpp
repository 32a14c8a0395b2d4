#include "library_bindings.h"

#include <dlfcn.h>

#include <media_frame.h>
#include <muxwell.h>
#include <omnivane.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace cantorel {

static_assert(kConverterFormatMp4 == CONVERTER_FORMAT_MP4);
static_assert(kConverterFormatMp4Journaled == CONVERTER_FORMAT_MP4_JOURNALED);

namespace {

// The receive gather time the server asks of the device library (ms).
constexpr int kReceiveGatherMs = 500;

// Loads a library beside the program first; RTLD_LOCAL keeps its symbols
// out of the global scope.
void* OpenLibrary(const std::string& folder, const char* name, std::string* error)
{
    void* module = nullptr;
    if (!folder.empty())
        module = dlopen((folder + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!module && error)
        *error = std::string(name) + " cannot be loaded: " + dlerror();
    return module;
}

template <typename F>
bool Find(void* module, const char* name, F* out, std::string* missing)
{
    *out = reinterpret_cast<F>(dlsym(module, name));
    if (!*out && missing)
        *missing += std::string(missing->empty() ? "" : ", ") + name;
    return *out != nullptr;
}

// Copies text into a fixed field, cut to its size less the terminating zero.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text)
{
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

class OmnivaneAccess final : public IDeviceAccess {
public:
    using StreamMediaCBFn = int (*)(int, StreamMediaProc, void*);

    // The types of the exports as the library's header declares them.
    struct Exports {
        decltype(&DRSA_StartUp) StartUp = nullptr;
        decltype(&DRSA_UserLogin) UserLogin = nullptr;
        decltype(&DRSA_UserLogout) UserLogout = nullptr;
        decltype(&DRSA_SubscribeEvent) SubscribeEvent = nullptr;
        decltype(&DRSA_UnSubscribeEvent) UnSubscribeEvent = nullptr;
        decltype(&DRSA_RealStreamConnect) RealStreamConnect = nullptr;
        decltype(&DRSA_RealStreamDisconnect) RealStreamDisconnect = nullptr;
        decltype(&DRSA_StreamMediaControl) StreamMediaControl = nullptr;
        decltype(&DRSA_ForceIFrame) ForceIFrame = nullptr;
        StreamMediaCBFn StreamMediaCB = nullptr;          // optional
        decltype(&DRSA_SetAttribute) SetAttribute = nullptr;  // optional
    };

    explicit OmnivaneAccess(Exports e) : e_(e) {}

    int StartUp() override
    {
        const int rc = e_.StartUp();
        // Streams read their device's pushes in gathers: one wake-up per
        // gather instead of per frame. As long as the recorder's batch, so
        // that a gather and a hand-over to the conversion come about once
        // per wake (100 ms cost the recording bench a tenth more CPU); the
        // library shortens it while a socket's buffer could not hold it.
        if (rc == 0 && e_.SetAttribute)
            e_.SetAttribute(DRSA_ATTRIBUTE_RECEIVE_GATHER_MS, kReceiveGatherMs);
        // A library started by an earlier server in this process may still
        // refuse logins from that server's stop.
        if (e_.SetAttribute)
            e_.SetAttribute(DRSA_ATTRIBUTE_ABORT_LOGINS, 0);
        return rc;
    }

    void AbortLogins() override
    {
        if (e_.SetAttribute)
            e_.SetAttribute(DRSA_ATTRIBUTE_ABORT_LOGINS, 1);
    }

    int UserLogin(const DeviceLogin& login, int* handle) override
    {
        auto info = std::make_unique<DeviceLoginInfo>();
        std::memset(info.get(), 0, sizeof(DeviceLoginInfo));
        CopyText(info->address, login.address);
        info->port = login.port;
        CopyText(info->user, login.user);
        if (!login.password.empty())
            CopyText(info->password, login.password);
        info->http_port = login.http_port;
        info->protocol_kind = int8_t(login.protocol);
        return e_.UserLogin(handle, info.get());
    }

    int UserLogout(int login) override { return e_.UserLogout(login); }

    int SubscribeEvent(int login, uint32_t mask, DeviceEventProc proc, void* user) override
    {
        // Kept until UnSubscribeEvent whatever this call answers: a library
        // may keep the route of a refused or unanswered subscription and
        // call it at the next event.
        auto route = std::make_unique<EventRoute>(EventRoute{proc, user});
        EventRoute* given = route.get();
        {
            std::lock_guard lock(mutex_);
            events_[login].push_back(std::move(route));
        }
        return e_.SubscribeEvent(login, int(mask), &EventTrampoline, given);
    }

    int UnSubscribeEvent(int login, uint32_t mask) override
    {
        // Taken out first: the handle may be given out again before the
        // call returns. Freed once no event can arrive through them.
        auto routes = Take(events_, login);
        return e_.UnSubscribeEvent(login, int(mask));
    }

    int RealStreamConnect(int login, int32_t channel, uint16_t media_port, int32_t stream_type, int* media) override
    {
        if (!e_.StreamMediaCB)
            return DRSA_ERR_FUNCTION_MISSING;  // frames could not be taken
        auto request = std::make_unique<StreamConnectRequest>();
        std::memset(request.get(), 0, sizeof(StreamConnectRequest));
        request->channel = channel;
        request->media_port = media_port;
        request->stream_type = stream_type;
        return e_.RealStreamConnect(media, login, request.get());
    }

    int RealStreamDisconnect(int media) override
    {
        auto routes = Take(frames_, media);
        return e_.RealStreamDisconnect(media);
    }

    int StreamMediaCB(int media, StreamFrameProc proc, void* user) override
    {
        if (!e_.StreamMediaCB)
            return DRSA_ERR_FUNCTION_MISSING;
        if (!proc) {
            auto routes = Take(frames_, media);
            return e_.StreamMediaCB(media, nullptr, nullptr);
        }
        auto route = std::make_unique<FrameRoute>(FrameRoute{proc, user});
        const int r = e_.StreamMediaCB(media, &FrameTrampoline, route.get());
        std::lock_guard lock(mutex_);
        // Earlier routes of the handle stay until it is cleared: a frame may
        // still be on its way through one.
        if (r == 0)
            frames_[media].push_back(std::move(route));
        return r;
    }

    int StreamMediaControl(int media, int command) override { return e_.StreamMediaControl(media, command); }
    int ForceIFrame(int media, int32_t channel) override { return e_.ForceIFrame(media, channel); }

private:
    struct EventRoute {
        DeviceEventProc proc;
        void* user;
    };
    struct FrameRoute {
        StreamFrameProc proc;
        void* user;
    };

    template <typename Route>
    std::vector<std::unique_ptr<Route>> Take(std::map<int, std::vector<std::unique_ptr<Route>>>& routes, int handle)
    {
        std::lock_guard lock(mutex_);
        auto node = routes.extract(handle);
        return node ? std::move(node.mapped()) : std::vector<std::unique_ptr<Route>>{};
    }

    static int EventTrampoline(int login, int event, int d1, int d2, int d3, void* user)
    {
        const auto* route = static_cast<const EventRoute*>(user);
        if (!route)
            return 87;  // no user value: the callback cannot be routed
        route->proc(login, event, d1, d2, d3, route->user);
        return 0;
    }

    static int FrameTrampoline(int handle, const MediaFrameRecord* record, void* user)
    {
        const auto* route = static_cast<const FrameRoute*>(user);
        // Media frames only: stream header blocks and notices (types above
        // 0xFFFF) are not recorded.
        if (!route || !record || !record->data || record->length <= 0 ||
            record->frame_type > MEDIA_RECORD_MEDIA_MAX || record->frame_type == MEDIA_RECORD_HEADER_BLOCK)
            return 0;
        route->proc(handle, record->data, size_t(record->length), route->user);
        return 0;
    }

    const Exports e_;
    std::mutex mutex_;
    std::map<int, std::vector<std::unique_ptr<EventRoute>>> events_;
    std::map<int, std::vector<std::unique_ptr<FrameRoute>>> frames_;
};

class MuxwellConverter final : public IMediaConverter {
public:
    struct Exports {
        decltype(&Converter_Initialize) Initialize = nullptr;
        decltype(&Converter_CreateStream) CreateStream = nullptr;
        decltype(&Converter_Input) Input = nullptr;
        decltype(&Converter_Destroy) Destroy = nullptr;
    };

    explicit MuxwellConverter(Exports e) : e_(e) {}

    int Initialize() override { return e_.Initialize(); }

    int CreateStream(int* handle, int format, DataProc proc, void* user) override
    {
        auto route = std::make_unique<Route>(Route{proc, user});
        int h = -1;
        const int r = e_.CreateStream(&h, format, &Trampoline, route.get());
        if (r == 0) {
            std::lock_guard lock(mutex_);
            routes_[h] = std::move(route);
        }
        if (handle)
            *handle = r == 0 ? h : -1;
        return r;
    }

    int Input(int handle, const uint8_t* data, size_t length) override
    {
        if (length > size_t(INT32_MAX))
            return 1;
        return e_.Input(handle, data, int(length));
    }

    int Destroy(int handle) override
    {
        // Taken out before the call: the library frees the handle inside it
        // and may give it to a new conversion while the last bytes of this
        // one still come through the callback (before this returns).
        std::unique_ptr<Route> route;
        {
            std::lock_guard lock(mutex_);
            auto node = routes_.extract(handle);
            if (node)
                route = std::move(node.mapped());
        }
        return e_.Destroy(handle);
    }

private:
    struct Route {
        DataProc proc;
        void* user;
    };

    static int Trampoline(int handle, double percent, const void* data, uint64_t length, uint64_t total, void* user)
    {
        const auto* route = static_cast<const Route*>(user);
        if (route)
            route->proc(handle, percent, static_cast<const uint8_t*>(data), length, total, route->user);
        return 0;
    }

    const Exports e_;
    std::mutex mutex_;
    std::map<int, std::unique_ptr<Route>> routes_;
};

}  // namespace

std::unique_ptr<IDeviceAccess> LoadDeviceLibrary(const std::string& folder, std::string* error)
{
    void* module = OpenLibrary(folder, "libOmnivane.so", error);
    if (!module)
        return nullptr;
    OmnivaneAccess::Exports e;
    std::string missing;
    Find(module, "DRSA_StartUp", &e.StartUp, &missing);
    Find(module, "DRSA_UserLogin", &e.UserLogin, &missing);
    Find(module, "DRSA_UserLogout", &e.UserLogout, &missing);
    Find(module, "DRSA_SubscribeEvent", &e.SubscribeEvent, &missing);
    Find(module, "DRSA_UnSubscribeEvent", &e.UnSubscribeEvent, &missing);
    Find(module, "DRSA_RealStreamConnect", &e.RealStreamConnect, &missing);
    Find(module, "DRSA_RealStreamDisconnect", &e.RealStreamDisconnect, &missing);
    Find(module, "DRSA_StreamMediaControl", &e.StreamMediaControl, &missing);
    Find(module, "DRSA_ForceIFrame", &e.ForceIFrame, &missing);
    if (!missing.empty()) {
        if (error)
            *error = "libOmnivane.so lacks " + missing;
        dlclose(module);
        return nullptr;
    }
    // The library stays loaded for the life of the process: its threads
    // may run until the very end.
    Find(module, "DRSA_SetAttribute", &e.SetAttribute, nullptr);
    if (!Find(module, "DRSA_StreamMediaCB", &e.StreamMediaCB, nullptr) && error)
        *error = "libOmnivane.so lacks DRSA_StreamMediaCB: streams deliver no frames to record";
    return std::make_unique<OmnivaneAccess>(e);
}

std::unique_ptr<IMediaConverter> LoadConverterLibrary(const std::string& folder, std::string* error)
{
    void* module = OpenLibrary(folder, "libMuxwell.so", error);
    if (!module)
        return nullptr;
    MuxwellConverter::Exports e;
    std::string missing;
    Find(module, "Converter_Initialize", &e.Initialize, &missing);
    Find(module, "Converter_CreateStream", &e.CreateStream, &missing);
    Find(module, "Converter_Input", &e.Input, &missing);
    Find(module, "Converter_Destroy", &e.Destroy, &missing);
    if (!missing.empty()) {
        if (error)
            *error = "libMuxwell.so lacks " + missing;
        dlclose(module);
        return nullptr;
    }
    return std::make_unique<MuxwellConverter>(e);
}

}  // namespace cantorel
