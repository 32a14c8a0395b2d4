// The device table of the ONVIF client library: 64 slots, each holding one
// camera (the slot index is the handle of every per-device export), login
// and logout, the connection monitor thread that connects, keeps alive and
// reconnects the cameras and delivers their status callbacks, and the
// dispatch of motion notices.
//
// Locks, always taken in this order: the table mutex (which slot holds
// which camera: login, logout, the monitor's walk), a slot mutex
// (recursive: everything done to the slot's camera, by an export or by the
// monitor's pass, so a status callback may call the per-slot exports), the
// camera mutex, a stream mutex. The monitor never holds the table mutex
// while it holds a slot mutex.
//
// Slots are shared by camera: a second login with an address text
// (compared case-insensitively), port, user and password already logged in
// gets the same slot and raises its count; the camera is deleted by the
// logout that brings the count to 0. Two cameras at one address with
// different ports are two slots.
#pragma once

#include "ipc_onvif.h"

#include <netclient.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace onvif {

struct DeviceSlot {
    std::recursive_mutex mu;            // the slot mutex
    std::unique_ptr<ipc_onvif> device;  // changed under the table and slot mutex
    uint32_t address = 0;               // IPv4, network byte order; 0 unknown
    void* user_value = nullptr;
    int logins = 0;                     // callers sharing the camera; changed under both mutexes
    uint64_t serial = 0;                // which camera the slot holds (new at each one); under both mutexes
    std::atomic<int> state{-1};         // the camera's device state; -1 empty (read without a lock)
    // The slot's worker runs the device passes the monitor hands it, so that
    // a camera that does not answer holds up only itself.
    std::mutex work_mu;  // owed, quit
    std::condition_variable work_cv;
    uint64_t owed = 0;  // the pass handed over and not yet ended; 0 idle
    bool quit = false;
    std::thread worker;  // started at the first pass handed over
};

// The slot at index, or null for an index outside 0..63.
DeviceSlot* SlotAt(int index);

// The per-device export pattern: 8 for an index outside the table; the
// slot mutex held for the call; 9 for an empty slot; otherwise what op
// returns for the slot's camera. No exception leaves it (3 for a failed
// allocation, 1 for any other).
template <class Op>
int WithCamera(int index, Op&& op)
{
    DeviceSlot* slot = SlotAt(index);
    if (!slot)
        return NETCLIENT_BAD_ARGUMENT;
    try {
        std::lock_guard<std::recursive_mutex> lock(slot->mu);
        if (!slot->device)
            return NETCLIENT_EMPTY_SLOT;
        return op(*slot->device);
    } catch (const std::bad_alloc&) {
        return NETCLIENT_NO_MEMORY;
    } catch (...) {
        return NETCLIENT_FAILED;
    }
}

// Starts the connection monitor (once per load; later calls start nothing).
void StartMonitor();
// Number of monitor passes begun since the library was loaded.
uint64_t MonitorPasses();
// The pass whose device pass runs on the calling thread (a status callback
// on a slot's worker), else MonitorPasses().
uint64_t PassOfThisThread();
// Waits until that many passes have ended (at most timeout_ms); false on
// time-out. A pass has ended when the device pass of every camera it
// handed to its slot's worker has.
bool WaitMonitorPasses(uint64_t ended, int timeout_ms);

// netclient_get_devstat without a lock: 8 for an index outside the table,
// 9 for an empty slot.
int DeviceState(int index, int* state);

int Login(int* index, const char* ip, int port, const char* user, const char* password, int kind,
          netclient_status_cb cb, void* user_value, int tz_minutes);
int Logout(int index);

void SetAsyncEventCallback(netclient_async_event_cb cb);
// Calls the motion receiver for the camera that subscribed: (slot, 8,
// value, the slot's user value), when the slot still holds the camera of
// that serial. Cameras sharing its address (other ports or accounts) get
// nothing.
void DispatchMotionEvent(int slot, uint64_t serial, int value);
// Sets the motion flag of the first camera with this address text.
void SetEventStatus(const char* ip_text);

}  // namespace onvif
