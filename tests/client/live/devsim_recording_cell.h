// A live cell that records from devsim through the real device access
// library and the real conversion: the device (frames four times faster
// than real time), a session, the cell on a null view, reading the
// settings it is given, and Pump, which hands the session's events to the
// cell until a condition holds. Tests that include this link devsim_core,
// talvoro_client_omnivane and framix_memory_sink.
#pragma once

#include "devsim.h"
#include "devsim_library.h"
#include "devsim_options.h"
#include "live_cell.h"
#include "null_cell_view.h"
#include "recording_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace client_test {

class DevsimRecordingCell {
public:
    static constexpr talvoro::WindowId kCellWindow = 9;

    explicit DevsimRecordingCell(talvoro::AppSettings settings) : settings_(std::move(settings))
    {
        env_.settings = [this] { return settings_; };
        env_.ctrl_text = [](int) { return std::string(); };
        env_.picture_size_attempts = 1;
    }
    ~DevsimRecordingCell() { Stop(); }
    DevsimRecordingCell(const DevsimRecordingCell&) = delete;
    DevsimRecordingCell& operator=(const DevsimRecordingCell&) = delete;

    // The device and the session online, the cell showing channel 0.
    ::testing::AssertionResult OpenLive()
    {
        devsim::Options o = LocalDevsimOptions(1);
        o.rate = 4;
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        if (!device_->Start(&error))
            return ::testing::AssertionFailure() << "devsim: " << error;
        if (library_.Start() != 0)
            return ::testing::AssertionFailure() << "the device access library did not start";
        library_.context->worker_wait_ms = 200;
        session_ = std::make_unique<talvoro::DeviceSession>(DevsimRecord(device_->port(), 1), library_.context);
        session_->StartWorker();
        cell_ = std::make_unique<talvoro::LiveCell>(0, env_);
        cell_->Attach(&view_, kCellWindow);
        if (!Pump([&] { return session_->IsOnline(); }))
            return ::testing::AssertionFailure() << "the session never came online";
        cell_->SetOpening();
        if (const int r = cell_->OpenLive(talvoro::kOpenQuiet, session_.get(), 0); r != 0)
            return ::testing::AssertionFailure() << "OpenLive: " << r;
        if (!Pump([&] { return cell_->IsOpen(); }))
            return ::testing::AssertionFailure() << "the live view never opened";
        return ::testing::AssertionSuccess();
    }

    // Hands the session's events to the cell until pred holds (true) or
    // seconds have passed (false).
    bool Pump(const std::function<bool()>& pred, int seconds = 30)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            port_.WaitFor([&](const auto& m) { return m.size() > delivered_; }, 50);
            const auto m = port_.Messages();
            for (; delivered_ < m.size(); ++delivered_)
                if (!m[delivered_].relay && m[delivered_].window == kCellWindow &&
                    m[delivered_].message == talvoro::kUmSessionEvent)
                    cell_->OnSessionEvent(m[delivered_].wparam, m[delivered_].lparam, m[delivered_].payload);
            if (pred())
                return true;
        }
        return false;
    }

    // The live view closed, then the session and the device stopped.
    ::testing::AssertionResult CloseLive()
    {
        if (!cell_)
            return ::testing::AssertionSuccess();
        cell_->CloseLive();
        const bool closed = Pump([&] { return cell_->Session() == nullptr; });
        Stop();
        return closed ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the live view never closed";
    }

    talvoro::LiveCell& cell() { return *cell_; }
    talvoro::DeviceSession& session() { return *session_; }

private:
    void Stop()
    {
        if (session_)
            session_->Stop();
        session_.reset();
        if (device_)
            device_->Stop();
    }

    talvoro::AppSettings settings_;
    talvoro::LiveCellEnv env_;
    RecordingPort port_;
    DevsimLibrary library_;
    std::unique_ptr<devsim::Device> device_;
    std::unique_ptr<talvoro::DeviceSession> session_;
    NullCellView view_;
    std::unique_ptr<talvoro::LiveCell> cell_;
    size_t delivered_ = 0;
};

}  // namespace client_test
