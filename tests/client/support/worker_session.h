// A session on the scripted device access library with its worker running,
// mixed into the fixtures of tests that hand a cell what the worker posts,
// as the hub would. Both ready flags are set; the worker waits a minute
// between passes, so only the test's commands move it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "device_session.h"
#include "fake_device_access.h"
#include "recording_port.h"

namespace client_test {

class WorkerSessionFixture {
protected:
    // session_ for record with its worker started: true once its online
    // status has been relayed.
    bool StartSession(const talvoro::DeviceRecord& record);
    // Hands deliver each message posted since the last call until pred
    // holds; false after 30 s (a deadline, not a count of rounds: messages
    // that come one by one would use up the rounds early on a slow machine).
    bool Deliver(const std::function<void(const RecordingPort::Message&)>& deliver,
                 const std::function<bool()>& pred);

    FakeDeviceAccess fake_;
    RecordingPort port_;
    talvoro::ProcessFlag library_, panels_;
    std::shared_ptr<talvoro::DeviceContext> context_;
    std::unique_ptr<talvoro::DeviceSession> session_;
    size_t delivered_ = 0;
};

}  // namespace client_test
