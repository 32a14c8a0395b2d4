/*
 * Runs functions posted from other threads on this object's thread. Post queues a call and signals
 * the eventfd unless a wake is already outstanding; the notifier then triggers RunPending, which
 * takes the whole queue and runs it.
 */
#include "gui_call_queue.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace talvoro {

GuiCallQueue::GuiCallQueue(QObject* parent) : QObject(parent)
{
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0)
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { RunPending(); });
}

GuiCallQueue::~GuiCallQueue()
{
    delete notifier_;
    if (fd_ >= 0)
        close(fd_);
}

void GuiCallQueue::Post(std::function<void()> call)
{
    bool wake;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        wake = !wake_sent_;
        wake_sent_ = true;
    }
    if (wake)
        Wake();
}

void GuiCallQueue::Wake()
{
    if (fd_ < 0) {  // no eventfd left: Qt's queue still delivers
        QMetaObject::invokeMethod(this, [this] { RunPending(); }, Qt::QueuedConnection);
        return;
    }
    const uint64_t one = 1;
    // A full counter (2^64 - 2 wakes unread) cannot happen: one wake at a time.
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

void GuiCallQueue::RunPending()
{
    // Drained before the queue is taken: the other way round, this read could swallow the wake for
    // a call posted in between and strand it.
    if (fd_ >= 0) {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
    }
    std::deque<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        due.swap(calls_);
        wake_sent_ = false;
    }
    // Run unlocked, so a call may itself Post.
    for (auto& call : due)
        call();
}

}  // namespace talvoro
