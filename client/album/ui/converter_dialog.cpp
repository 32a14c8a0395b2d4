/*
 * Shows a conversion queue as a table and keeps that queue for as long as the dialog lives, hidden
 * or not. The queue owns the jobs; the table only mirrors them, one row per job index.
 * ConverterQueue reports back through the row and count callbacks set in the constructor, and
 * posts its calls through calls_. Both ways of dismissing the window end in closeEvent, which
 * empties the queue and hides the dialog so that AddJob can show it again.
 */
#include "converter_dialog.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>

#include "common_helpers.h"
#include "gui_call_queue.h"
#include "language.h"
#include "message_box.h"
#include "ui_texts.h"

namespace talvoro {

namespace {
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}
}  // namespace

ConverterDialog::ConverterDialog(QWidget* owner, ConverterQueueEnv env) : QDialog(owner)
{
    setModal(false);
    calls_ = new GuiCallQueue(this);
    setWindowTitle(Q(CtrlText(552)));
    list_ = new QTableWidget(0, 5, this);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    // Text ids and starting widths go by column: number, name, size, output, status. The 70 of the
    // status gives way to the stretch set below.
    const int headers[] = {143, 493, 556, 557, 567};
    const int widths[] = {50, 200, 90, 240, 70};
    for (int c = 0; c < 5; ++c) {
        list_->setHorizontalHeaderItem(c, new QTableWidgetItem(Q(CtrlText(headers[c]))));
        list_->setColumnWidth(c, widths[c]);
    }
    // The status (a failure's reason too) takes the room left.
    list_->horizontalHeader()->setStretchLastSection(true);
    open_folder_ = WithCtrlId(new QPushButton(Q(CtrlText(1342)), this), 1342);
    start_ = WithCtrlId(new QPushButton(Q(CtrlText(1343)), this), 1343);
    count_ = WithCtrlId(new QLabel(this), 1344);
    count_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // Copied before env is moved into the queue; the folder button reads it at each click.
    media_path_ = env.media_path;
    // These three assignments replace whatever the caller had put there. calls_ has to exist by
    // now, since its pointer is captured by value.
    env.post = [calls = calls_](std::function<void()> call) { calls->Post(std::move(call)); };
    env.row_changed = [this](size_t row) { ShowRow(row); };
    env.counts_changed = [this] { ShowCounts(); };
    queue_ = std::make_unique<ConverterQueue>(std::move(env));

    connect(open_folder_, &QPushButton::clicked, this, [this] { RunProgram("xdg-open", {media_path_}); });
    connect(start_, &QPushButton::clicked, this, [this] { queue_->Start(); });
    resize(960, 420);
    ShowCounts();
}

ConverterDialog::~ConverterDialog()
{
    // Conversions stop before the call queue (a child) goes.
    queue_.reset();
}

void ConverterDialog::AddJob(ConvertJob job)
{
    queue_->Add(std::move(job));
    // True for a new dialog and after closeEvent has hidden it; a window already on screen is left
    // as it is.
    if (isHidden())
        show();
}

void ConverterDialog::ShowRow(size_t row)
{
    const ConvertJob& job = queue_->Jobs()[row];
    // Rows are made on demand: row 3 reported to a table of two rows sets the count to 4.
    if (list_->rowCount() <= static_cast<int>(row))
        list_->setRowCount(static_cast<int>(row) + 1);
    const std::string texts[] = {std::to_string(row + 1), job.name, FormatByteSize(job.size), job.output,
                                 ConvertStatusText(job)};
    for (int c = 0; c < 5; ++c) {
        QTableWidgetItem* item = list_->item(static_cast<int>(row), c);
        // Cells are created once and reused, so later progress only changes their text.
        if (!item) {
            item = new QTableWidgetItem;
            list_->setItem(static_cast<int>(row), c, item);
        }
        item->setText(Q(texts[c]));
        item->setToolTip(item->text());
    }
    // The names whole: an output name is the input's stem and a suffix.
    const int margins = 2 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1) + 8;
    for (int c : {1, 3}) {
        const int need = list_->fontMetrics().horizontalAdvance(Q(texts[c])) + margins;
        list_->setColumnWidth(c, std::max(list_->columnWidth(c), need));
    }
}

void ConverterDialog::ShowCounts()
{
    // queue_ is assigned only once the ConverterQueue is built, so a count reported before that
    // shows "0 / 0".
    count_->setText(Q(queue_ ? queue_->CountText() : "0 / 0"));
    // Follows AllDone, the same test that decides whether closeEvent asks.
    start_->setEnabled(!queue_ || queue_->AllDone());
    if (queue_ && queue_->Total() == 0)
        list_->setRowCount(0);
}

void ConverterDialog::reject()
{
    // QDialog's own reject, which Escape calls, would hide the window without closeEvent, leaving
    // the queue filled.
    close();
}

void ConverterDialog::closeEvent(QCloseEvent* event)
{
    // Ignored on each path, so Qt neither closes nor deletes the dialog; hide() below does the
    // visible part. Answering anything but yes leaves window and queue untouched.
    event->ignore();
    if (!queue_->AllDone() &&
        ShowMessageBox(kMsgStringTable, this, 560, mb::kYesNo | mb::kIconQuestion) != kIdYes)
        return;
    // Stopped conversions finish their MP4 as far as converted.
    queue_->Clear();
    list_->setRowCount(0);
    hide();
}

void ConverterDialog::resizeEvent(QResizeEvent*)
{
    const int w = width(), h = height();
    // At height 420 with 24 pixel buttons, the button row starts at 386 and the table ends at 366.
    const int button_h = open_folder_->sizeHint().height();
    open_folder_->setGeometry(10, h - 10 - button_h, 150, button_h);
    start_->setGeometry(170, h - 10 - button_h, 100, button_h);
    count_->setGeometry(w - 160, h - 10 - button_h, 150, button_h);
    list_->setGeometry(0, 0, w, h - 10 - button_h - 20);
}

}  // namespace talvoro
