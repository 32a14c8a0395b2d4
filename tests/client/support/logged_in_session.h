// A session on the scripted device access library logged in on the test's
// own thread (both ready flags set, no worker), mixed into the fixtures of
// tests that run executors on it directly and look at the library's calls
// and at what the session posts (port_).
#pragma once

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "device_session.h"
#include "fake_device_access.h"
#include "recording_port.h"

namespace client_test {

class LoggedInSessionFixture {
protected:
    LoggedInSessionFixture()
    {
        library_.Set();
        panels_.Set();
        auto context = std::make_shared<talvoro::DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        context_ = context;
    }

    // Device 9 at 10.1.2.3 with four channels, logged in; the library's
    // calls so far are cleared.
    std::unique_ptr<talvoro::DeviceSession> LoggedIn(int protocol = talvoro::kProtocolK2V)
    {
        talvoro::DeviceRecord r;
        r.id = 9;
        r.address = "10.1.2.3";
        r.account = "admin";
        r.channel_count = 4;
        r.protocol = protocol;
        auto s = std::make_unique<talvoro::DeviceSession>(r, context_);
        EXPECT_EQ(s->KeepLoggedIn(), 0);
        fake_.ClearCalls();
        return s;
    }

    // Runs an executor on s as the worker would (a fixture that is also a
    // ::testing::Test names it with a using-declaration).
    static void Run(void (*executor)(talvoro::DeviceSession&, talvoro::SessionCommand&), talvoro::DeviceSession& s,
                    std::unique_ptr<talvoro::CommandPayload> payload, intptr_t value = 0)
    {
        talvoro::SessionCommand c;
        c.payload = std::move(payload);
        c.value = value;
        executor(s, c);
    }

    FakeDeviceAccess fake_;
    RecordingPort port_;
    talvoro::ProcessFlag library_, panels_;
    std::shared_ptr<talvoro::DeviceContext> context_;
};

}  // namespace client_test
