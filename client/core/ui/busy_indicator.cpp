/*
 * Shows an animated pop-up during long work and can run that work off the GUI thread.
 * ShowBusyIndicator creates the single BusyPopup and HideBusyIndicator destroys it; g_popup is the
 * state they share. RunWhileBusy neither shows nor hides the pop-up, so a caller that wants the
 * animation brackets it with the other two.
 */
#include "busy_indicator.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <thread>

#include "app_messages.h"
#include "gui_call_queue.h"
#include "common_helpers.h"

namespace talvoro {

namespace {

constexpr int kSide = 70;
constexpr char kAnimation[] = "busy.gif";

class BusyPopup : public QWidget {
public:
    BusyPopup()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    {
        setFixedSize(kSide, kSide);
        // The window that has the keyboard focus keeps it when the pop-up appears.
        setAttribute(Qt::WA_ShowWithoutActivating);
        setStyleSheet(QStringLiteral("background: white;"));
        picture_ = new QLabel(this);
        picture_->setGeometry(0, 0, kSide, kSide);
        picture_->setAlignment(Qt::AlignCenter);
        movie_ = new QMovie(QString::fromStdString(AppImagePath(kAnimation)), QByteArray(), this);
        picture_->setMovie(movie_);
    }

    void Start() { movie_->start(); }
    void Finish()
    {
        finishing_ = true;
        movie_->stop();
        close();
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Close requests are refused until Finish has set finishing_, so only HideBusyIndicator
        // can take the pop-up down.
        if (!finishing_)
            event->ignore();
        else
            QWidget::closeEvent(event);
    }

private:
    QLabel* picture_ = nullptr;
    QMovie* movie_ = nullptr;
    bool finishing_ = false;
};

QPointer<BusyPopup> g_popup;

}  // namespace

void ShowBusyIndicator(QWidget* owner)
{
    if (g_popup)
        return;
    PostWindowMessage(kMainWindow, kUmBusy, 1, 0);
    g_popup = new BusyPopup;
    QRect over;
    if (owner)
        over = owner->window()->frameGeometry();
    else if (QScreen* s = g_popup->screen())
        over = s->availableGeometry();
    // An owner frame at (100, 100) of 400 x 300 has its centre at (299, 249), which puts the
    // pop-up at (264, 214).
    g_popup->move(over.center() - QPoint(kSide / 2, kSide / 2));
    g_popup->show();
    g_popup->raise();
    g_popup->Start();
}

void HideBusyIndicator()
{
    if (BusyPopup* p = g_popup.data()) {
        // Cleared before closing, so BusyIndicatorWindow already returns null while the pop-up
        // goes down.
        g_popup.clear();
        p->Finish();
        delete p;
    }
    PostWindowMessage(kMainWindow, kUmBusy, 0, 0);
}

QWidget* BusyIndicatorWindow() { return g_popup.data(); }

void RunWhileBusy(const std::function<void()>& work)
{
    QEventLoop loop;
    GuiCallQueue calls;
    // The thread uses loop, calls and work by reference; the join below keeps them alive long
    // enough. An exception leaving work would terminate the program.
    std::thread worker([&] {
        work();
        // Queued, so a quit that comes before exec still ends it.
        calls.Post([&loop] { loop.quit(); });
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
}

}  // namespace talvoro
