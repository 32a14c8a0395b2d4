// A test registry whose devices are in-process simulators reached through
// the real device access library (libOmnivane.so), mixed into a test
// fixture. Tests that include this link client_devsim_registry.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "devsim.h"
#include "devsim_options.h"
#include "test_registry.h"

namespace client_test {

class DevsimRegistry : public TestRegistry {
protected:
    // executors_ holds the core table.
    explicit DevsimRegistry(const std::string& name);

    // A simulator started on options, kept in devices_ until CloseRegistry
    // (also when it does not start).
    ::testing::AssertionResult StartDevice(const devsim::Options& options);
    // A context over libOmnivane.so.
    std::shared_ptr<talvoro::DeviceContext> OmnivaneContext() { return MakeContext(OmnivaneAccess()); }
    // Starts the library with short time-outs (connect and heartbeat 1 s,
    // command_ms, reconnect every 50 ms) and sets library_ and panels_.
    ::testing::AssertionResult StartLibrary(int command_ms);
    // The registry goes before its devices.
    void CloseRegistry();

    static talvoro::IDeviceAccess& OmnivaneAccess();

    std::vector<std::unique_ptr<devsim::Device>> devices_;
};

}  // namespace client_test
