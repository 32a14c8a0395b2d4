/*
 * Sets up sessions against in-process simulators through the real device access library.
 * StartDevice adds simulators, StartLibrary prepares the library and sets the ready flags, and
 * OmnivaneContext hands out contexts that point at executors_, so no context may be used after the
 * registry object is gone.
 */
#include "devsim_registry.h"

#include "drsa_types.h"
#include "omnivane_device_access.h"

namespace client_test {

using namespace talvoro;

DevsimRegistry::DevsimRegistry(const std::string& name) : TestRegistry(name)
{
    RegisterCoreSessionExecutors(executors_);
}

::testing::AssertionResult DevsimRegistry::StartDevice(const devsim::Options& options)
{
    // Stored before Start, so CloseRegistry also stops a simulator whose start failed.
    devices_.push_back(std::make_unique<devsim::Device>(options));
    std::string error;
    if (!devices_.back()->Start(&error))
        return ::testing::AssertionFailure() << "the simulator did not start: " << error;
    return ::testing::AssertionSuccess();
}

std::shared_ptr<DeviceContext> DevsimRegistry::OmnivaneContext()
{
    auto context = MakeContext(OmnivaneDeviceAccess());
    context->executors = &executors_;
    return context;
}

::testing::AssertionResult DevsimRegistry::StartLibrary(int command_ms)
{
    IDeviceAccess& access = OmnivaneDeviceAccess();
    const int started = access.StartUp();
    // A library already running counts as started; the attributes below are then set again for
    // this test.
    if (started != 0 && started != DRSA_ERR_ALREADY_STARTED)
        return ::testing::AssertionFailure() << "the library's start gave " << started;
    access.SetAttribute(1, 1000);  // connect
    access.SetAttribute(2, command_ms);
    access.SetAttribute(3, 1000);  // heartbeat
    access.SetAttribute(4, 50);    // reconnect
    library_.Set();
    panels_.Set();
    return ::testing::AssertionSuccess();
}

void DevsimRegistry::CloseRegistry()
{
    registry_.reset();
    for (auto& d : devices_)
        d->Stop();
}

}  // namespace client_test
