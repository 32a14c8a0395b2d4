/*
 * Turns a message box model into a modal Qt dialog and hands back the number of the button that
 * ended it. The dialog's constructor tags each button with its model result, and Result reads the
 * tag after exec, so Qt's own button codes stay out of the answer. Present runs the dialog
 * directly on the GUI thread; from another thread it posts the work and blocks on a shared reply.
 */
#include "qt_message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace talvoro {

namespace {

constexpr char kResultProperty[] = "talvoro_result";

QMessageBox::Icon ToQtIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Error: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
    case MessageIcon::Warning: return QMessageBox::Warning;
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

// Try Again and Continue have no Qt standard button, so they are made from a text and a role. A
// result outside the switch gives null, which the constructor skips.
QAbstractButton* AddButton(QMessageBox& box, int result)
{
    QAbstractButton* b = nullptr;
    switch (result) {
    case kIdOk: b = box.addButton(QMessageBox::Ok); break;
    case kIdCancel: b = box.addButton(QMessageBox::Cancel); break;
    case kIdAbort: b = box.addButton(QMessageBox::Abort); break;
    case kIdRetry: b = box.addButton(QMessageBox::Retry); break;
    case kIdIgnore: b = box.addButton(QMessageBox::Ignore); break;
    case kIdYes: b = box.addButton(QMessageBox::Yes); break;
    case kIdNo: b = box.addButton(QMessageBox::No); break;
    case kIdTryAgain: b = box.addButton(QMessageBox::tr("Try Again"), QMessageBox::AcceptRole); break;
    case kIdContinue: b = box.addButton(QMessageBox::tr("Continue"), QMessageBox::AcceptRole); break;
    default: return nullptr;
    }
    b->setProperty(kResultProperty, result);
    return b;
}

}  // namespace

ModelMessageBox::ModelMessageBox(QWidget* owner, const MessageBoxModel& model) : QMessageBox(owner), model_(model)
{
    setWindowTitle(QString::fromStdString(model_.caption));
    setText(QString::fromStdString(model_.text));
    setTextFormat(Qt::PlainText);  // texts come from files; no markup
    setIcon(ToQtIcon(model_.icon));
    for (int result : model_.buttons) {
        QAbstractButton* b = AddButton(*this, result);
        if (!b)
            continue;
        if (result == model_.default_button)
            if (auto* push = qobject_cast<QPushButton*>(b))
                setDefaultButton(push);
        if (result == model_.escape_result)
            setEscapeButton(b);
    }
}

int ModelMessageBox::Result() const
{
    if (QAbstractButton* b = clickedButton())
        return b->property(kResultProperty).toInt();
    return model_.escape_result;
}

void ModelMessageBox::keyPressEvent(QKeyEvent* event)
{
    // QMessageBox may pick an escape button by its own rules, such as a lone button, so the key is
    // swallowed before it gets there.
    if (model_.escape_result == 0 && event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QMessageBox::keyPressEvent(event);
}

void ModelMessageBox::closeEvent(QCloseEvent* event)
{
    if (model_.escape_result == 0 && !clickedButton()) {
        event->ignore();
        return;
    }
    QMessageBox::closeEvent(event);
}

int QtMessageBoxPresenter::Present(QWidget* owner, const MessageBoxModel& box)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app))
        return kIdNone;
    // Refers to the caller's owner and box; this holds for the posted copy too, because the
    // calling thread stays in the wait below until the reply is set.
    auto show = [&]() -> int {
        ModelMessageBox dialog(owner, box);
        dialog.exec();
        return dialog.Result();
    };
    if (QThread::currentThread() == app->thread())
        return show();
    // The answer is set once: by the call, or as kIdNone when the call is
    // dropped unrun (the presenter went first).
    struct Reply {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
        int result = kIdNone;
        void Set(int r)
        {
            std::lock_guard lock(mutex);
            if (!done) {
                result = r;
                done = true;
                cond.notify_all();
            }
        }
    };
    struct Answer {
        std::shared_ptr<Reply> reply;
        ~Answer()
        {
            // After a normal run this finds done already true and changes nothing.
            if (reply)
                reply->Set(kIdNone);
        }
    };
    auto reply = std::make_shared<Reply>();
    auto answer = std::make_shared<Answer>();
    answer->reply = reply;
    gui_calls_.Post([answer, show]() { answer->reply->Set(show()); });
    // Leaves the posted call as the owner of the answer, so dropping it runs the destructor and
    // wakes the wait. With this reference kept, a dropped call would leave the thread waiting
    // forever.
    answer.reset();
    std::unique_lock lock(reply->mutex);
    // The test of done also covers a reply set before the wait begins.
    reply->cond.wait(lock, [&] { return reply->done; });
    return reply->result;
}

}  // namespace talvoro
