// Message boxes on Qt: a QMessageBox built from a MessageBoxModel and the
// presenter that the client installs with SetMessageBoxPresenter.
#pragma once

#include <QMessageBox>
#include <memory>

#include "gui_call_queue.h"
#include "message_box.h"

namespace talvoro {

// A box that honours the model's escape rule: with escape_result 0,
// Escape and the close button do nothing, so only a choice ends it.
class ModelMessageBox : public QMessageBox {
public:
    ModelMessageBox(QWidget* owner, const MessageBoxModel& model);
    // The model result of the clicked button; escape_result when none.
    int Result() const;
    const MessageBoxModel& Model() const { return model_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    MessageBoxModel model_;
};

// Shows boxes modally on the GUI thread; a call from another thread waits
// there until the box is answered. 0 without a QApplication.
class QtMessageBoxPresenter : public MessageBoxPresenter {
public:
    // Made on the GUI thread once the application object exists.
    QtMessageBoxPresenter() = default;
    int Present(QWidget* owner, const MessageBoxModel& box) override;

private:
    GuiCallQueue gui_calls_;
};

}  // namespace talvoro
