#pragma once

// The plan page's load thread: the strategy rounds and the refresh on a
// thread of their own that holds the controller, so the page may close at
// any time: Stop ends the waits between rounds at once and joins, which
// lasts at most the request under way (3 s connect, 60 s transfer).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "plan_controller.h"

namespace talvoro {

class PlanLoader {
public:
    // wait_ms: how long a round waits; tests pass 0.
    // done runs on the load thread after the refresh, unless the page is
    // closing.
    PlanLoader(std::shared_ptr<PlanController> plan, int wait_ms = kPlanRoundMs,
               std::function<void(bool loaded)> done = {});
    ~PlanLoader();  // Stop
    PlanLoader(const PlanLoader&) = delete;
    PlanLoader& operator=(const PlanLoader&) = delete;

    void Start();
    void Stop();

private:
    bool Wait(int ms);
    bool Stopping();

    std::shared_ptr<PlanController> plan_;
    const int wait_ms_;
    std::function<void(bool)> done_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace talvoro
