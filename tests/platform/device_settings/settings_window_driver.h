// Driving the device-settings library's own window in a test: on the next
// turn of the event loop the open window is found, the script runs in it
// and the window is closed, so that the ShowSettingsWindow started right
// after (directly or through the client) returns.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace settings_window_driver {

template <class W>
W* Child(QWidget* window, const char* name)
{
    W* w = window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(w) << name;
    return w;
}

// The result line's code after an Apply (0: saved).
inline int ResultCode(QWidget* window) { return Child<QLabel>(window, "result")->property("code").toInt(); }

// *ran: whether an open window was found (false until then).
inline void DriveOpenWindowSoon(std::function<void(QWidget*)> script, bool* ran)
{
    *ran = false;
    QTimer::singleShot(0, [script = std::move(script), ran] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "SettingsWindow" && w->isVisible()) {
                script(w);
                *ran = true;
                w->close();
            }
    });
}

}  // namespace settings_window_driver
