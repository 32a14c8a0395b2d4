// The converter window: the conversion queue's rows (number, name, size,
// output name, status), the media folder button, start, and done / total.
// Modeless; closing hides it and empties the queue, after asking while
// conversions run. Progress reaches it through its GUI call queue.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "converter_queue.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace talvoro {

class GuiCallQueue;

class ConverterDialog : public QDialog {
public:
    // env.post and the row callbacks are the dialog's own.
    ConverterDialog(QWidget* owner, ConverterQueueEnv env);
    ~ConverterDialog() override;

    // UM_CONVERT_ADD_FILE: the job is listed (unless listed already) and the
    // window shown.
    void AddJob(ConvertJob job);
    ConverterQueue& Queue() { return *queue_; }
    GuiCallQueue& Calls() { return *calls_; }
    QTableWidget* List() const { return list_; }
    QPushButton* StartButton() const { return start_; }
    QLabel* CountLabel() const { return count_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void reject() override;

private:
    void ShowRow(size_t row);
    void ShowCounts();

    GuiCallQueue* calls_ = nullptr;
    QTableWidget* list_ = nullptr;
    QPushButton* open_folder_ = nullptr;
    QPushButton* start_ = nullptr;
    QLabel* count_ = nullptr;
    std::string media_path_;
    std::unique_ptr<ConverterQueue> queue_;
};

}  // namespace talvoro
