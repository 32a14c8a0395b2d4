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
    // The registry goes before the executors and simulators its sessions use.
    ~DevsimRegistry() { registry_.reset(); }

    // A simulator started on options, kept in devices_ (also when it does
    // not start).
    ::testing::AssertionResult StartDevice(const devsim::Options& options);
    // A context over libOmnivane.so and executors_.
    std::shared_ptr<talvoro::DeviceContext> OmnivaneContext();
    // Starts the library with short time-outs (connect and heartbeat 1 s,
    // command_ms, reconnect every 50 ms) and sets library_ and panels_.
    ::testing::AssertionResult StartLibrary(int command_ms);
    // The registry goes, then the simulators stop.
    void CloseRegistry();

    talvoro::SessionExecutorTable executors_;
    std::vector<std::unique_ptr<devsim::Device>> devices_;
};

}  // namespace client_test
