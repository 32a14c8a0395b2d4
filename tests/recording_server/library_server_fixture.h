// The server as the end-to-end tests run it: the real device access and
// conversion libraries, recording into the fixture's folder on a disk that
// always reports room.
#pragma once

#include "library_bindings.h"
#include "recording_fakes.h"
#include "server_fixture.h"

#include <memory>
#include <string>

namespace cantorel_test {

class LibraryServerFixture : public ServerFixture {
protected:
    // Loads both libraries; a fatal failure when either cannot be used.
    void LoadLibraries()
    {
        std::string why;
        devices_ = cantorel::LoadDeviceLibrary(TALVORO_BIN_DIR, &why);
        ASSERT_TRUE(devices_ && why.empty()) << "the device access library: " << why;
        converter_ = cantorel::LoadConverterLibrary(TALVORO_BIN_DIR, &why);
        ASSERT_TRUE(converter_) << "the conversion library: " << why;
    }

    // Options for StartServer: both libraries, recording into dir_/rec, a
    // lost camera called again within 2 s.
    cantorel::ServerOptions RecordingOptions()
    {
        disk_.Set((dir_ / "rec").string(), {0, false, 100 * cantorel::kGiB, 1});
        cantorel::ServerOptions options;
        options.device_access = devices_.get();
        options.converter = converter_.get();
        options.free_space = &disk_;
        options.recorder.reconnect_max_seconds = 2;
        return options;
    }

    // Waits (bounded) for a condition the recorders bring about.
    template <typename Pred>
    static bool Await(Pred pred, int seconds)
    {
        Signal never;
        return never.WaitFor(pred, seconds * 1000);
    }

    std::unique_ptr<cantorel::IDeviceAccess> devices_;
    std::unique_ptr<cantorel::IMediaConverter> converter_;
    FakeDisk disk_;
};

}  // namespace cantorel_test
