#include "worker_session.h"

#include <chrono>

namespace client_test {

using namespace talvoro;

bool WorkerSessionFixture::StartSession(const DeviceRecord& record)
{
    library_.Set();
    panels_.Set();
    auto context = std::make_shared<DeviceContext>();
    context->access = &fake_;
    context->library_ready = &library_;
    context->panels_ready = &panels_;
    context->worker_wait_ms = 60000;
    context_ = context;
    session_ = std::make_unique<DeviceSession>(record, context_);
    session_->StartWorker();
    return port_.WaitFor([](const auto& m) {
        for (const auto& x : m)
            if (x.relay && x.message == kUmDeviceStatus && x.lparam == 0)
                return true;
        return false;
    });
}

bool WorkerSessionFixture::Deliver(const std::function<void(const RecordingPort::Message&)>& deliver,
                                   const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        port_.WaitFor([&](const auto& m) { return m.size() > delivered_; }, 50);
        const auto m = port_.Messages();
        for (; delivered_ < m.size(); ++delivered_)
            deliver(m[delivered_]);
        if (pred())
            return true;
    }
    return false;
}

}  // namespace client_test
