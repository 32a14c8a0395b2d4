// The dialog that exports one channel's recordings between two times of one
// day into a single MP4 file (ExportJob on its worker). The page gives the
// device and channel, the day, the time bar's chosen time and the source;
// the search and the device lookup are the page's (its grid and registry).
#pragma once

#include <QDialog>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common_helpers.h"
#include "export_job.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimeEdit;

namespace talvoro {

class GuiCallQueue;

struct ExportContext {
    bool local = true;
    int channel = 0;
    int year = 0, month = 0, day = 0;
    int hour = -1, minute = -1, second = -1;  // the time bar's chosen time, -1: none
    std::function<int(HistoryRecordList& records)> search;  // the worker's search of the day
    std::function<SessionRef()> find_session;
    std::function<std::tm()> local_now;  // null: the system clock
    std::chrono::milliseconds idle_timeout{10000};
};

class ExportDialog : public QDialog {
public:
    ExportDialog(ExportContext context, QWidget* parent = nullptr);
    ~ExportDialog() override;

    // The controls' operations (tests call them as the buttons do).
    void Browse();
    void StartStop();
    void SetRange(const DateTime& start, const DateTime& end);
    DateTime RangeStart() const;
    DateTime RangeEnd() const;
    void SetOutputPath(const std::string& path);
    bool Running() const { return job_.Running(); }
    // Handles one report of the job (the GUI thread).
    void OnProgress(int code, int64_t value);
    // Escape and the close button: while an export runs, asks first.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // false when the operator keeps a running export.
    bool ConfirmClose();
    void ShowFreeSpace(const std::string& path);
    void ResetButton();

    ExportContext context_;
    SiftonScope sifton_;
    ExportJob job_;
    GuiCallQueue* calls_;
    QDateEdit* start_date_;
    QTimeEdit* start_time_;
    QDateEdit* end_date_;
    QTimeEdit* end_time_;
    QPushButton* start_stop_;
    QLabel* free_space_;
    QLabel* free_unit_;
    QLineEdit* path_;
    QComboBox* format_;
    QPushButton* browse_;
    QLabel* percent_;
    QProgressBar* progress_;
    bool closing_ = false;
};

}  // namespace talvoro
