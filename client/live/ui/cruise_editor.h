// CruiseEditor: the modal editor of one cruise (a tour over presets) of the
// focused camera. Each added point is sent at once (CruiseEditing: a begin
// before the first point of the editing and after a clear, then the
// point); the list shows the points sent during this editing only. Clear
// clears the cruise on the camera; closing sends nothing (the PTZ panel
// ends the definition). The dialog is dragged by any point of its client
// area and opens centred on its parent.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeEdit>

#include "ptz_controller.h"

namespace talvoro {

class CruiseEditor : public QDialog {
public:
    // cruise_index: the cruise number - 1.
    CruiseEditor(PtzSender send, int cruise_index, QWidget* parent = nullptr);

    QComboBox& presetBox() { return *preset_; }
    QTimeEdit& dwellPicker() { return *dwell_; }
    QComboBox& speedBox() { return *speed_; }
    QPushButton& addButton() { return *add_; }
    QPushButton& clearButton() { return *clear_; }
    QPushButton& closeButton() { return *close_; }
    QTableWidget& pointList() { return *list_; }

    void Add();
    void Clear();

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    CruiseEditing editing_;
    QTableWidget* list_ = nullptr;
    QComboBox* preset_ = nullptr;
    QTimeEdit* dwell_ = nullptr;
    QComboBox* speed_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* close_ = nullptr;
    QPoint drag_offset_;
    bool dragging_ = false;
};

}  // namespace talvoro
