// One client per user: the first holds the named lock "Talvoro" and
// listens on a local socket beside the lock file; a second start finds the
// lock held, asks the first to come to the front through the socket and
// ends.
#pragma once

#include <QLocalServer>
#include <QString>
#include <functional>
#include <memory>

#include "system/named_lock.h"

namespace talvoro {

class SingleInstance {
public:
    explicit SingleInstance(const std::string& name);
    // True for the first instance, which then listens; false after the
    // running one was asked to come to the front.
    bool Claim();
    // What the first instance does when asked (on the GUI thread).
    void OnRaise(std::function<void()> raise) { raise_ = std::move(raise); }

private:
    platform::NamedLock lock_;
    QString socket_;
    QLocalServer server_;
    std::function<void()> raise_;
};

}  // namespace talvoro
