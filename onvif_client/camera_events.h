// Camera events: the notification servers that receive pushed Notify
// messages, the motion rule over notification messages, and each camera's
// pull point (with its worker thread) and push subscription.
//
// Locks: CameraEvents::mu guards a camera's pull-point address, its
// request base and its push subscription; it is taken inside the slot
// mutex and never held across a request. The token registry's mutex is a
// leaf. The worker takes no library lock but those two; stopping it
// (under the slot mutex) cancels its request and joins it.
#pragma once

#include <onvif_events.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace onvif {

class ipc_onvif;

// The notification server's default port.
inline constexpr uint16_t kNotificationPort = 8885;

// Where start_notification_server listens: address (IPv4, network byte
// order; 0: the local address facing each camera) and port (0: any free
// one). Tests use the loopback address and port 0.
void SetNotificationEndpoint(uint32_t address, uint16_t port);
// The notification address for camera (IPv4, network byte order): starts a
// server (at the camera's push subscription) on the endpoint's address,
// else on the local address facing camera, else on the default
// interface's, unless one runs there already, and registers the notify and
// disconnect handlers. Cameras on different networks thus each get a
// server on the address they can reach. "http://<dotted address>:<port>/
// subscription", or "" when no server can start there (the port is taken:
// a second process on the machine).
std::string start_notification_server(uint32_t camera = 0);
// Stops every server (netclient_uninit, unload).
void stop_notification_server();
// The address start_notification_server gave for camera, or "" while no
// server runs for it.
std::string NotificationAddress(uint32_t camera = 0);

// 1 when the messages say motion, 0 otherwise: the first message whose
// topic holds "motion" decides, by its first data item whose name holds
// "State" or "IsMotion" (a value holding "true" 1, "false" 0), else 1.
int motion_of_messages(const OnvifMessageList& messages);

// Tests only: the pause between two pulls of a worker (default 1000 ms),
// and the pull workers running in the process.
void SetPullPause(int ms);
int LivePullWorkers();

// One camera's pull point and push subscription. Every call but the
// worker's runs under the camera's slot mutex.
class CameraEvents {
public:
    CameraEvents();
    // Stops the worker and ends the push subscription.
    ~CameraEvents();
    CameraEvents(const CameraEvents&) = delete;
    CameraEvents& operator=(const CameraEvents&) = delete;

    // 0; 16 without an event service address; 1 when the subscription
    // failed. A running worker keeps running on the new address.
    int event_createpullpoint(const ipc_onvif& camera);
    // Always 0: the last pulled motion flag, other 0.
    int event_pullmessage(int* motion, int* other) const;
    // 0 when the device confirmed the unsubscription (the worker is then
    // stopped), else 1 (the worker goes on). The address is kept.
    int event_deletepullpoint();
    // 0; 1 when one exists already, no notification server can listen for
    // the camera, or Subscribe failed.
    int event_subscribe(const ipc_onvif& camera, int slot, uint64_t serial, uint32_t slot_address);
    // Always 0.
    int event_unsubscribe();

    // Tests: whether a worker thread runs, and the pull point's address.
    bool worker_running() const;
    std::string pull_point() const;

private:
    struct Push;

    bool StartWorker();
    void StopWorker();
    void Run();
    // One worker pass: a pull, and a renewal or a new pull point when due.
    void pull_once();
    bool renew_pull_point(OnvifRequestDescriptor d);
    bool recreate_pull_point(OnvifRequestDescriptor d);
    OnvifRequestDescriptor PullDescriptor() const;

    mutable std::mutex mu_;
    // The camera's descriptor at the last createpullpoint; its tokens
    // follow the camera's clock offset as it is at each request.
    OnvifRequestDescriptor base_{};
    char pull_point_[256] = {};
    std::atomic<int> last_motion_{0};
    std::thread worker_;
    bool stop_ = false;               // under mu_
    std::condition_variable stop_cv_;
    OnvifCancel* cancel_ = nullptr;
    std::unique_ptr<Push> push_;
};

}  // namespace onvif
