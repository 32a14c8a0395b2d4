#include "client_update_seam.h"

#include <mutex>

namespace talvoro {

namespace {
std::mutex g_check_mutex;
ClientUpdateCheck g_check;
}  // namespace

void SetClientUpdateCheck(ClientUpdateCheck check)
{
    std::lock_guard lock(g_check_mutex);
    g_check = std::move(check);
}

bool RunClientUpdateCheck(ClientUpdateInfo& info)
{
    ClientUpdateCheck check;
    {
        std::lock_guard lock(g_check_mutex);
        check = g_check;
    }
    // Outside the lock: a check blocks for the whole exchange.
    return check ? check(info) : false;
}

}  // namespace talvoro
