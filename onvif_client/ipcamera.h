// ipcamera: what every camera of the ONVIF client library keeps and does
// whatever its protocol: its slot, address and credentials, the status
// callback, the connection state the monitor drives, the motion flag and
// the camera mutex. ipc_onvif (ipc_onvif.h) is the ONVIF camera on top.
//
// Locks: a camera's state belongs to its slot mutex, held by the export
// that calls it or by the monitor's pass; the camera mutex (recursive) is
// taken inside the slot mutex, by the connect for its whole run. Order:
// table mutex, slot mutex, camera mutex, stream mutex.
#pragma once

#include <netclient.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace onvif {

// Device state (netclient_get_devstat).
enum DeviceState { kStateNeverTried = 0, kStateConnecting = 1, kStateConnectFailed = 3, kStateConnected = 4 };

class ipcamera {
public:
    ipcamera() = default;
    virtual ~ipcamera();
    ipcamera(const ipcamera&) = delete;
    ipcamera& operator=(const ipcamera&) = delete;

    void set_index(int slot) { index = slot; }
    void set_ip(const char* text);
    void set_port(int value) { port = value; }
    // User and password (each cut to 31 bytes), status callback and its
    // user value.
    void set_login(const char* user_text, const char* password_text, netclient_status_cb cb, void* user_value);
    // Takes part in monitor passes from here on: need-connect set, connect
    // count 0, time-zone minutes stored, enabled set.
    void activate(int tz);
    // The motion flag, cleared by reading.
    int get_motion() { return motion.exchange(0); }
    void set_motion(int value) { motion.store(value); }
    // The address text, at most 15 characters.
    void get_ip(char out[16]) const;
    // Calls the status callback (slot index, event, data, user value) when
    // one was given.
    void report_status(int event, int data) const;

    int index = -1;
    bool enabled = false;
    char ip[128] = {};        // the login's address text, without "https://"
    bool https = false;       // the address was "https://...": requests go over TLS
    char tls_pin[65] = {};    // fingerprint of the self-signed certificate taken first
    char user[32] = {};
    char password[32] = {};
    netclient_status_cb status_cb = nullptr;
    void* status_user = nullptr;
    int port = 80;            // HTTP port of the device service
    std::atomic<int> motion{0};
    int device_state = kStateNeverTried;
    // Sets device_state and the copy that netclient_get_devstat reads
    // without the slot mutex (a connect under way must not hold a caller
    // asking how it goes).
    void set_state(int state)
    {
        device_state = state;
        if (published_state)
            published_state->store(state);
    }
    std::atomic<int>* published_state = nullptr;  // the slot's copy, set at login
    int ready_for_config = 0;
    uint32_t last_open_tick = 0;
    int ptz_mode = 0;
    bool need_connect = false;
    int connect_count = 0;
    bool first_login_pending = true;
    int login_failure = 1;  // NetclientLoginFailure of the last failed connect
    std::recursive_mutex mu;  // the camera mutex
    int tz_minutes = 0;       // the caller's zone, minutes east of UTC
};

}  // namespace onvif
