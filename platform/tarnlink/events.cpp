// Event subscriptions of a login and their delivery on its worker thread.
#include "library.h"
#include "session.h"

namespace tarnlink {

namespace {
// Offline and online are the library's own; the device never sends them.
constexpr int kLocalEvents = TARNLINK_EVENT_OFFLINE | TARNLINK_EVENT_ONLINE;
}  // namespace

int Session::SendMask()
{
    int mask;
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        mask = (cb_mask_ | cbx_mask_) & ~kLocalEvents;
    }
    const int rc = Request(wire::kSubscribe, wire::EncodeU32(uint32_t(mask)));
    // While the device is away the subscription is kept and sent again
    // after the next login.
    return rc == TARNLINK_ERR_OFFLINE ? TARNLINK_OK : rc;
}

int Session::Subscribe(int mask, TarnlinkEventProc cb, void* user)
{
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        cb_ = cb;
        cb_user_ = user;
        cb_mask_ = cb ? mask : 0;
    }
    return SendMask();
}

int Session::SubscribeEx(int mask, TarnlinkEventExProc cb, void* user)
{
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        cbx_ = cb;
        cbx_user_ = user;
        cbx_mask_ = cb ? mask : 0;
    }
    return SendMask();
}

int Session::Unsubscribe(int mask)
{
    {
        // Taking the callback lock waits for a running callback.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        cb_mask_ &= ~mask;
        cbx_mask_ &= ~mask;
        if (!cb_mask_)
            cb_ = nullptr;
        if (!cbx_mask_)
            cbx_ = nullptr;
    }
    return SendMask();
}

void Session::Deliver(const Event& e)
{
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    if (!ended_ && cb_ && (cb_mask_ & e.code) && e.code != TARNLINK_EVENT_AI)
        cb_(id_, e.code, e.data[0], e.data[1], e.data[2], cb_user_);
    if (!ended_ && cbx_ && (cbx_mask_ & e.code))
        cbx_(id_, e.code, e.data[0], e.data[1], e.data[2], e.data[3], e.data[4], cbx_user_);
}

}  // namespace tarnlink
