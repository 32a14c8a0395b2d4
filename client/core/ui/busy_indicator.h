// The busy indicator: a 70 x 70 frameless pop-up, always on top, centred
// over its owner, animating "busy.gif" of the image folder while a long
// operation runs. Widgets live on the GUI thread only, so the pop-up is an
// ordinary top-level window there; a wait that must block the GUI thread
// (closing, log-out) runs through RunWhileBusy, whose local event loop keeps
// the animation and the message hub going and leaves user input queued.
//
// Showing posts UM_BUSY 1 to the main window (its panels are disabled and
// the tabs do nothing), hiding posts UM_BUSY 0, also when nothing was
// shown. A second show while the pop-up is up changes nothing and posts
// nothing. Enter, Escape and the window manager's close do not end it.
// GUI thread only.
#pragma once

#include <functional>

class QWidget;

namespace talvoro {

void ShowBusyIndicator(QWidget* owner);
void HideBusyIndicator();
// The pop-up while it is up, else null.
QWidget* BusyIndicatorWindow();

// Runs work on a thread of its own and returns when it has returned; the
// GUI thread meanwhile handles every event but user input.
void RunWhileBusy(const std::function<void()>& work);

}  // namespace talvoro
