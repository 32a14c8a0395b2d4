/*
 * Records the client library's status callbacks in one mutex-guarded list and lets test threads
 * sleep on a condition variable until that list satisfies them. Callback appends to the list,
 * while the waits and the copying getters read it under the same lock. The free functions shorten
 * the library's timings before it starts, empty its slot table, and split a UTC time into calendar
 * fields.
 */
#include "netclient_support.h"

#include "camera_events.h"
#include "device_table.h"
#include "library.h"

#include <ctime>

namespace nctest {

void StatusLog::Callback(int slot, int event, int data, void* user)
{
    auto* log = static_cast<StatusLog*>(user);
    const Status s{slot, event, data, onvif::PassOfThisThread()};
    std::function<void(const Status&)> hook;
    {
        std::lock_guard<std::mutex> lock(log->mu_);
        // The hook is copied out and run without mu_, so it may itself call events() or Clear() on
        // this log; with the lock held that would deadlock.
        hook = log->hook_;
    }
    if (hook)
        hook(s);
    {
        std::lock_guard<std::mutex> lock(log->mu_);
        log->events_.push_back(s);
    }
    log->cv_.notify_all();
}

bool StatusLog::WaitUntil(const std::function<bool(const std::vector<Status>&)>& pred,
                          std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    // pred runs with mu_ held, so it must use only the vector it is given. It is tested before the
    // first sleep too, so earlier reports count.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool StatusLog::WaitFor(int event, int n, std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&](const std::vector<Status>& all) {
            int seen = 0;
            for (const Status& s : all)
                seen += s.event == event;
            return seen >= n;
        },
        timeout);
}

std::vector<Status> StatusLog::events() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

std::vector<int> StatusLog::Events() const
{
    std::vector<int> out;
    for (const Status& s : events())
        out.push_back(s.event);
    return out;
}

void StatusLog::Clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
}

void StatusLog::OnStatus(std::function<void(const Status&)> hook)
{
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
}

void StartFastLibrary(int pass_ms, int soap_timeout_ms)
{
    onvif::Tuning& t = onvif::tuning();
    t.pass_ms = pass_ms;
    t.idle_extra_ms = pass_ms;
    t.soap_connect_timeout_ms = soap_timeout_ms;
    t.soap_timeout_ms = soap_timeout_ms;
    // Tests receive pushed notices on the loopback interface only.
    onvif::SetNotificationEndpoint(htonl(INADDR_LOOPBACK), 0);
    netclient_init();
}

void LogoutAll()
{
    for (int i = 0; i < NETCLIENT_SLOTS; ++i) {
        int state = 0;
        while (netclient_get_devstat(i, &state) != NETCLIENT_EMPTY_SLOT)
            netclient_logout(i);
    }
}

NetclientCalendarTime CalendarOf(int64_t utc)
{
    const time_t t = time_t(utc);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm's own conventions pass through: 1700000000 gives month 10 (November) and year 123 (2023).
    return {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year, tm.tm_wday, tm.tm_yday, 0};
}

}  // namespace nctest
