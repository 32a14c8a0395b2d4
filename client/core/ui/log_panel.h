// LogPanel: the operation-log panel of the main window (its button needs
// the right 0x040). The operator picks an operator and a time range,
// searches, narrows the result by a keyword and exports what is shown as
// an HTML page. Control ids as property "ctrl_id": 1190 source label, 1182
// source (client operation log), 1191/1184 operator, 1192/1187 start,
// 1193/1188 end, 1189 Search, 1198 keyword (at most 50 characters), 1199
// Filter, 1195 Export, 1194 the result table.
//
// A search runs on a worker thread that only queries the database and
// builds display rows; the rows reach the GUI thread through a call queue, so
// no widget is touched off the GUI thread. While a search runs a second
// one is refused (MSGSTRINGTABLE 315) and the filter does nothing. End
// before start shows the error -27. Export shows 398 on success and the
// system's text of the error otherwise.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <cstdint>
#include <thread>
#include <vector>

#include "gui_call_queue.h"
#include "op_log.h"

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableView;

namespace talvoro {

class UserList;

// The result table's rows: row number, time, operator, device, content,
// channel; column titles from CTRLSTRINGTABLE (kLogColumns).
class LogTableModel : public QAbstractTableModel {
public:
    explicit LogTableModel(QObject* parent = nullptr);
    void SetRows(std::vector<LogDisplayRow> rows);
    std::vector<std::string> Titles() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<LogDisplayRow> rows_;
};

class LogPanel : public QWidget {
public:
    // users: the main window's list, lent for the panel's life (may be
    // null); log: where to search (the process's database by default).
    explicit LogPanel(const UserList* users, OpLog log = OpLog(), QWidget* parent = nullptr);
    ~LogPanel() override;

    // UM_USER_LIST_CHANGED (1 added, 2 deleted, 3 changed) and
    // UM_USER_SWITCHED as relayed by the main window; false for other
    // messages. For kind 2 lparam points at a zero-terminated int32_t list.
    bool HandleMessage(unsigned message, intptr_t wparam, intptr_t lparam);
    void OnUserListChanged(int kind, const std::vector<int32_t>& ids);
    void OnUserSwitched();

    void Search();
    void Filter();
    void Export();
    // Waits for a running search and delivers its rows (for tests).
    void WaitForSearch();

    const LogPanelModel& Model() const { return model_; }
    QComboBox* OperatorBox() const { return operators_; }
    QDateTimeEdit* StartPicker() const { return start_; }
    QDateTimeEdit* EndPicker() const { return end_; }
    QLineEdit* KeywordBox() const { return keyword_; }
    QPushButton* SearchButton() const { return search_; }
    QTableView* Table() const { return table_; }
    LogTableModel* TableModel() const { return table_model_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void ApplyTexts();
    void FillOperators();
    void ShowRows();
    void JoinWorker();

    OpLog log_;
    LogPanelModel model_;
    std::thread worker_;
    uint64_t generation_ = 0;  // of the search whose rows are wanted
    GuiCallQueue gui_calls_;
    QLabel* source_label_ = nullptr;
    QRadioButton* source_ = nullptr;
    QComboBox* operators_ = nullptr;
    QDateTimeEdit* start_ = nullptr;
    QDateTimeEdit* end_ = nullptr;
    QPushButton* search_ = nullptr;
    QLineEdit* keyword_ = nullptr;
    QPushButton* filter_ = nullptr;
    QPushButton* export_ = nullptr;
    QTableView* table_ = nullptr;
    LogTableModel* table_model_ = nullptr;
};

}  // namespace talvoro
