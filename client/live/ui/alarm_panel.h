// The alarm tab of the main window and the alarm table it shares with the
// live page's alarm list.
//
// AlarmTableModel shows an AlarmRowModel: four columns, each row's text in
// the colour of its type ([Color] of the settings). HandleAlarmMessage
// applies the main window's alarm messages to it and keeps the last row in
// view.
//
// AlarmPanel (control ids as property "ctrl_id"): 1175 the table, the five
// type ticks 1176 motion, 1177 video lost, 1179 alarm input, 1181 heartbeat
// lost, 1395 human (all ticked at start), 1197 clear, 1180 export. The panel
// keeps no alarms of its own: a tick posts UM_ALARM_FILTER (type bit, 1/0)
// and clear UM_ALARM_REMOVE 0 / 0 to the main window, which applies them to
// its list and sends the result back to every panel.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <array>
#include <functional>

#include "alarm_rows.h"
#include "app_settings.h"
#include "main_window.h"
#include "message_hub.h"

class QPushButton;
class QTableView;

namespace talvoro {

class ImageCheckBox;

namespace alarm_ctrl {
inline constexpr int kTable = 1175;
inline constexpr int kMotion = 1176;
inline constexpr int kVideoLost = 1177;
inline constexpr int kInput = 1179;
inline constexpr int kHeartbeatLost = 1181;
inline constexpr int kHuman = 1395;
inline constexpr int kExport = 1180;
inline constexpr int kClear = 1197;
}  // namespace alarm_ctrl

class AlarmTableModel : public QAbstractTableModel {
public:
    // colour: of an AlarmTypeBit; null: black.
    AlarmTableModel(AlarmTexts texts, std::function<ColorRef(uint32_t)> colour, QObject* parent = nullptr);

    AlarmRowModel& Rows() { return rows_; }
    const AlarmRowModel& Rows() const { return rows_; }
    // Applies one of the main window's alarm messages; true when it was one.
    bool Handle(const HubMessage& m, const AlarmList& list);
    void Fill(const AlarmList& list, uint32_t mask);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    AlarmRowModel rows_;
    std::function<ColorRef(uint32_t)> colour_;
};

// A table view set up for alarms (full-row selection, read-only, column
// widths 70, 150, 200, 300) over model.
QTableView* MakeAlarmTableView(AlarmTableModel* model, QWidget* parent);
// Applies m to the model and scrolls the view to the last row after an
// append or a rebuild; true when m was an alarm message.
bool HandleAlarmMessage(AlarmTableModel* model, QTableView* view, const HubMessage& m, const AlarmList& list);
// Asks for a file and exports the table; 398 on success, the system's text
// of the error otherwise, nothing when cancelled.
void ExportAlarmTable(const AlarmRowModel& rows, QWidget* owner);

class AlarmPanel : public QWidget {
public:
    // list: the main window's alarm list; hub: where its requests go (to
    // the main window); settings: the type colours (may be null).
    AlarmPanel(QtMessageHub* hub, const AlarmList* list, const ClientSettings* settings, QWidget* parent = nullptr);

    // The main window's messages to the panel; false for others.
    bool HandleMessage(const HubMessage& m);
    void Export();

    AlarmTableModel* Model() const { return model_; }
    QTableView* Table() const { return table_; }
    ImageCheckBox* TypeTick(int ctrl_id) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QtMessageHub* hub_;
    const AlarmList* list_;
    AlarmTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    std::array<ImageCheckBox*, 5> ticks_{};
    QPushButton* clear_ = nullptr;
    QPushButton* export_ = nullptr;
};

// The main window's factory of the alarm tab.
PanelFactory MakeAlarmPanelFactory();

}  // namespace talvoro
