#include "plan_loader.h"

#include <chrono>

namespace talvoro {

PlanLoader::PlanLoader(std::shared_ptr<PlanController> plan, int wait_ms, std::function<void(bool)> done)
    : plan_(std::move(plan)), wait_ms_(wait_ms), done_(std::move(done))
{
}

PlanLoader::~PlanLoader() { Stop(); }

void PlanLoader::Start()
{
    if (thread_.joinable())
        return;
    // The thread keeps its own reference: the controller outlives the page
    // until the thread has ended.
    thread_ = std::thread([this, plan = plan_] {
        const bool loaded = plan->RunLoadRounds([this](int) { return Wait(wait_ms_); });
        // A closed page hears nothing more.
        if (done_ && !Stopping())
            done_(loaded);
    });
}

bool PlanLoader::Wait(int ms)
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    return !stopping_;
}

bool PlanLoader::Stopping()
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

void PlanLoader::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

}  // namespace talvoro
