// For tests whose conditions change through the Qt event loop (sessions'
// relays, widgets) or beside it (simulators, workers).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>

namespace client_test {

// Runs the event loop until done() holds; false after ms.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
    return true;
}

}  // namespace client_test
