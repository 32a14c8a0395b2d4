#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

namespace talvoro {

// Calls handed from any thread to the thread this object lives on, run
// there in the order posted. The hand-off is a std::mutex and an eventfd,
// both visible to the thread sanitizer; Qt's own queued calls synchronise
// inside libQt6Core, which is not instrumented, and their slot objects are
// then reported as raced.
//
// The owner keeps this object alive until every posting thread is done;
// calls still queued when it goes are dropped unrun.
class GuiCallQueue : public QObject {
public:
    explicit GuiCallQueue(QObject* parent = nullptr);
    ~GuiCallQueue() override;

    // Any thread.
    void Post(std::function<void()> call);
    // This object's thread: runs what is queued now.
    void RunPending();

private:
    void Wake();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
    bool wake_sent_ = false;
};

}  // namespace talvoro
