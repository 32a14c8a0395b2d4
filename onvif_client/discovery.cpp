/*
 * Turns discovery answers that arrive on the probe thread into fixed-size records and hands them
 * to one caller callback. Starting stops a running probe, stores the new receiver and starts
 * again, so a callback is not paired with the previous user value. The receiver is shared between
 * the threads and guarded by its mutex; static destruction stops the probe.
 */
#include "discovery.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

namespace onvif {

namespace {

constexpr int kProbeIntervalSeconds = 5;

template <size_t N>
void Copy(char (&field)[N], std::string_view text)
{
    const size_t n = std::min(text.size(), N - 1);
    if (n)
        std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The caller's callback and user value; replaced only with the probe
// stopped, read by the probe thread.
struct Receiver {
    std::mutex mu;
    netclient_probe_cb cb = nullptr;
    void* user = nullptr;
};

Receiver& receiver()
{
    // Never deleted, so an answer that arrives while statics are being destroyed still finds a
    // live mutex.
    static Receiver* r = new Receiver;
    return *r;
}

int OnAnswer(const OnvifProbeAnswer* answer, void*)
{
    netclient_probe_cb cb;
    void* user;
    {
        Receiver& r = receiver();
        std::lock_guard<std::mutex> lock(r.mu);
        cb = r.cb;
        user = r.user;
    }
    if (!cb)
        return 0;
    const OnvifProbeRecord record = ProbeRecordOf(*answer);
    // The lock is released by now, so a slow callback blocks nobody who needs mu.
    return cb(&record, user);
}

struct ProbeUnloader {
    ~ProbeUnloader() { stop_probe(); }
} g_probe_unloader;

}  // namespace

OnvifProbeRecord ProbeRecordOf(const OnvifProbeAnswer& answer)
{
    OnvifProbeRecord r;
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.one = 1;
    Copy(r.ip, std::string_view(answer.ip, strnlen(answer.ip, sizeof answer.ip)));
    const std::string_view endpoint(answer.endpoint, strnlen(answer.endpoint, sizeof answer.endpoint));
    const size_t at = endpoint.find("uuid:");
    if (at != std::string_view::npos)
        Copy(r.uuid, endpoint.substr(at + 5));
    // Ports outside 1 to 65535 become 80; the cast alone would wrap 70000 to 4464.
    r.http_port = uint16_t(answer.port > 0 && answer.port <= 65535 ? answer.port : 80);
    r.port80 = 80;
    r.rtsp_port = 554;
    r.port10000 = 10000;
    Copy(r.text1, std::string_view(answer.hardware, strnlen(answer.hardware, sizeof answer.hardware)));
    Copy(r.text2, std::string_view(answer.name, strnlen(answer.name, sizeof answer.name)));
    return r;
}

int ProbeDevices(netclient_probe_cb cb, void* user)
{
    stop_probe();
    {
        Receiver& r = receiver();
        std::lock_guard<std::mutex> lock(r.mu);
        r.cb = cb;
        r.user = user;
    }
    set_probe_cb(&OnAnswer, nullptr);
    start_probe(kProbeIntervalSeconds);
    return NETCLIENT_OK;
}

int StopProbing()
{
    stop_probe();
    return NETCLIENT_OK;
}

}  // namespace onvif
