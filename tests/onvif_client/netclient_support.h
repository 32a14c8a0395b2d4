// Helpers of the ONVIF client library's tests: a recorder of status
// callbacks that tests wait on (notified, never by sleeping), a port where
// nothing listens, and short monitor times.
#pragma once

#include <netclient.h>
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nctest {

struct Status {
    int slot, event, data;
    uint64_t pass;  // the monitor pass that reported it
};

class StatusLog {
public:
    // The callback to give netclient_login, with this log as user value.
    static void Callback(int slot, int event, int data, void* user);

    // Waits until pred holds for the events so far (or the time-out);
    // false on time-out.
    bool WaitUntil(const std::function<bool(const std::vector<Status>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the n-th report (1-based) of event.
    bool WaitFor(int event, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<Status> events() const;
    std::vector<int> Events() const;  // the event numbers only
    void Clear();
    // Runs at each report, on the monitor thread, before it is recorded.
    void OnStatus(std::function<void(const Status&)> hook);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Status> events_;
    std::function<void(const Status&)> hook_;
};

// A port that refuses connections at once.
using ClosedPort = testsupport::ClosedPort;

// Starts the library once per test program with short monitor passes,
// keep-alive cadence and SOAP time-outs.
void StartFastLibrary(int pass_ms = 20, int soap_timeout_ms = 1500);

// Logs out every slot of the table until each is free.
void LogoutAll();
// Logs out every slot when it goes: declared after what status hooks
// capture, it ends the reports before those go.
struct LogoutAtEnd {
    ~LogoutAtEnd() { LogoutAll(); }
};

NetclientCalendarTime CalendarOf(int64_t utc);

}  // namespace nctest
