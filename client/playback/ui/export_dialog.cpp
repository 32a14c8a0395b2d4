/*
 * Runs the export form. The constructor fills the range boxes from the page's context, StartStop
 * checks the path and the range and hands an ExportSetup to the job, and the job's reports come
 * back through the call queue to OnProgress, which moves the bar and gives the button back. One
 * button both starts and stops, told apart by whether the job is running. Closing by the window
 * button or by Escape goes through ConfirmClose, which cancels the job and handles its remaining
 * reports while the widgets still exist.
 */
#include "export_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimeEdit>
#include <sys/stat.h>

#include "app_widgets.h"
#include "export_range.h"
#include "gui_call_queue.h"
#include "language.h"
#include "message_box.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr char kSaveFilter[] = "MP4 Files (*.MP4)|*.MP4|All Files (*.*)|*.*||";

QString Text(int id) { return QString::fromStdString(CtrlText(id)); }

// localtime_r writes into the caller's tm, so no static buffer is shared with other threads.
std::tm SystemNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// Tags the widget with its control id and returns the same pointer, so that a control is created,
// tagged and stored in one expression.
template <typename W>
W* Item(W* widget, int id)
{
    widget->setProperty(kCtrlIdProperty, id);
    return widget;
}

// A click in a date or time box selects the part it hit, so that typed
// digits replace it: typed into a full part without a selection they made
// no valid time and were dropped (only the arrows changed it).
class SelectClickedSection : public QObject {
public:
    // The edit is the filter's parent, so Qt deletes the filter with it and edit_ stays valid for
    // the filter's life.
    explicit SelectClickedSection(QDateTimeEdit* edit) : QObject(edit), edit_(edit)
    {
        // Clicks on the digits go to the line edit inside the box, not to the box itself, so both
        // are watched.
        for (QLineEdit* text : edit->findChildren<QLineEdit*>())
            text->installEventFilter(this);
        edit->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The press has already placed the cursor, and the current section follows the cursor; at
        // the release it is the part that was hit.
        if (event->type() == QEvent::MouseButtonRelease)
            edit_->setSelectedSection(edit_->currentSection());
        // False passes the event on, so the box still does its own mouse handling.
        return false;
    }

private:
    QDateTimeEdit* edit_;
};

}  // namespace

ExportDialog::ExportDialog(ExportContext context, QWidget* parent)
    : QDialog(parent), context_(std::move(context)), calls_(new GuiCallQueue(this))
{
    setWindowTitle(Text(context_.local ? 598 : 599));
    auto* grid = new QGridLayout(this);
    auto label = [&](int id) { return Item(new QLabel(Text(id), this), id); };
    start_date_ = Item(new QDateEdit(this), 570);
    start_time_ = Item(new QTimeEdit(this), 571);
    end_date_ = Item(new QDateEdit(this), 573);
    end_time_ = Item(new QTimeEdit(this), 574);
    for (QTimeEdit* t : {start_time_, end_time_})
        t->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    // The list names the base type because the four pointers are of two classes, from which no
    // common element type would be deduced.
    for (QDateTimeEdit* e : std::initializer_list<QDateTimeEdit*>{start_date_, start_time_, end_date_, end_time_})
        new SelectClickedSection(e);
    path_ = Item(new QLineEdit(this), 582);
    browse_ = Item(new QPushButton(Text(583), this), 585);
    format_ = Item(new QComboBox(this), 584);
    format_->addItem(QStringLiteral("MP4"), 1);
    format_->setCurrentIndex(0);
    free_space_ = Item(new QLabel(this), 581);
    free_unit_ = Item(new QLabel(this), 596);
    percent_ = Item(new QLabel(QStringLiteral("0%"), this), 597);
    progress_ = new QProgressBar(this);
    // The job's percent values go straight into the bar, hence 0 to 100.
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setStyleSheet(QStringLiteral("QProgressBar { background: rgb(230, 230, 250); }"));
    start_stop_ = Item(new QPushButton(Text(575), this), 575);

    grid->addWidget(label(569), 0, 0);
    grid->addWidget(start_date_, 0, 1);
    grid->addWidget(start_time_, 0, 2);
    grid->addWidget(label(572), 1, 0);
    grid->addWidget(end_date_, 1, 1);
    grid->addWidget(end_time_, 1, 2);
    grid->addWidget(label(578), 2, 0);
    grid->addWidget(path_, 2, 1);
    grid->addWidget(browse_, 2, 2);
    grid->addWidget(label(579), 3, 0);
    grid->addWidget(format_, 3, 1);
    grid->addWidget(label(577), 4, 0);
    grid->addWidget(free_space_, 4, 1);
    grid->addWidget(free_unit_, 4, 2);
    grid->addWidget(label(1358), 5, 0);
    grid->addWidget(progress_, 5, 1);
    grid->addWidget(percent_, 5, 2);
    grid->addWidget(start_stop_, 6, 2);

    // Hour, minute and second may be -1 here when no time was chosen on the bar; they go to
    // ProposeExportRange as they are.
    const std::tm now = context_.local_now ? context_.local_now() : SystemNow();
    const ExportRange r = ProposeExportRange(context_.year, context_.month, context_.day, context_.hour,
                                             context_.minute, context_.second, now);
    SetRange(r.start, r.end);
    // The free space follows the path, typed or browsed.
    connect(path_, &QLineEdit::textChanged, this, [this](const QString& text) { ShowFreeSpace(text.toStdString()); });
    connect(browse_, &QPushButton::clicked, this, [this] { Browse(); });
    connect(start_stop_, &QPushButton::clicked, this, [this] { StartStop(); });
}

// The function given to the job captures this dialog, so the worker must have ended before the
// members are destroyed.
ExportDialog::~ExportDialog()
{
    job_.Cancel();
    job_.Wait();
}

// A date or time that is not valid, such as month 0, is ignored by the Qt boxes, which then keep
// what they showed.
void ExportDialog::SetRange(const DateTime& start, const DateTime& end)
{
    start_date_->setDate(QDate(start.year, start.month, start.day));
    start_time_->setTime(QTime(start.hour, start.minute, start.second));
    end_date_->setDate(QDate(end.year, end.month, end.day));
    end_time_->setTime(QTime(end.hour, end.minute, end.second));
}

DateTime ExportDialog::RangeStart() const
{
    const QDate d = start_date_->date();
    const QTime t = start_time_->time();
    return {d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()};
}

DateTime ExportDialog::RangeEnd() const
{
    const QDate d = end_date_->date();
    const QTime t = end_time_->time();
    return {d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()};
}

// A changed text emits textChanged, which runs ShowFreeSpace; the labels need no call of their own
// here.
void ExportDialog::SetOutputPath(const std::string& path)
{
    path_->setText(QString::fromStdString(path));
}

// When the lookup fails, as it may for a half-typed path, both labels are emptied so that no
// figure of an earlier path stays.
void ExportDialog::ShowFreeSpace(const std::string& path)
{
    uint64_t free_bytes = 0;
    if (!FreeBytesForPath(path, &free_bytes)) {
        free_space_->clear();
        free_unit_->clear();
        return;
    }
    const FreeSpaceText t = FormatFreeSpace(free_bytes);
    free_space_->setText(QString::fromStdString(t.value));
    free_unit_->setText(QString::fromStdString(t.unit));
}

void ExportDialog::Browse()
{
    std::string path;
    if (ShowSaveFileDialog("mp4", kSaveFilter, &path, this) == 0)
        SetOutputPath(path);
}

// Undoes both changes StartStop makes to the button: the stop text and the disabled state after a
// cancel.
void ExportDialog::ResetButton()
{
    start_stop_->setText(Text(575));
    start_stop_->setEnabled(true);
}

void ExportDialog::StartStop()
{
    // A typed folder takes the default file name; the box shows the file.
    const std::string path = ExportOutputFile(path_->text().toStdString(), std::time(nullptr));
    if (!job_.Running() && path != path_->text().toStdString())
        path_->setText(QString::fromStdString(path));
    if (const int rc = CheckExportPath(path); rc != 0) {
        ShowErrorBox(rc, this);
        return;
    }
    if (job_.Running()) {
        // The second button is the default, so a stray Enter keeps the export. After a yes the
        // button is disabled, which prevents a repeated cancel while the job winds down.
        if (ShowMessageBox(kMsgStringTable, this, 589, mb::kYesNo | mb::kIconQuestion | mb::kDefButton2) == kIdYes) {
            job_.Cancel();
            start_stop_->setEnabled(false);
        }
        return;
    }
    const DateTime start = RangeStart(), end = RangeEnd();
    if (CheckExportRange(start, end) != 0) {
        ShowMessageBox(kMsgStringTable, this, kExportRangeTextId, mb::kOk | mb::kIconWarning);
        return;
    }
    // The context's functions are copied, not moved, so the same dialog can start another export
    // later.
    ExportSetup setup;
    setup.local = context_.local;
    setup.channel = context_.channel;
    setup.start = start;
    setup.end = end;
    setup.output_path = path;
    setup.search = context_.search;
    setup.find_session = context_.find_session;
    setup.idle_timeout = context_.idle_timeout;
    GuiCallQueue* calls = calls_;
    // The job calls this on its worker. It merely queues a second call with copies of code and
    // value, because OnProgress touches widgets and must run on the GUI thread.
    setup.post = [this, calls](int code, int64_t value) { calls->Post([this, code, value] { OnProgress(code, value); }); };
    // Clears what an earlier export left, such as the 100% of a finished one.
    progress_->setValue(0);
    percent_->setText(QStringLiteral("0%"));
    if (job_.Start(std::move(setup)))
        start_stop_->setText(Text(587));
}

void ExportDialog::OnProgress(int code, int64_t value)
{
    switch (code) {
    case kExportPercent:
        percent_->setText(QStringLiteral("%1%").arg(value));
        progress_->setValue(int(value));
        break;
    // Also entered by the two failure cases below, which use it to reset the bar and the button.
    case kExportCancelled:
        percent_->setText(QStringLiteral("0%"));
        progress_->setValue(0);
        ResetButton();
        break;
    case kExportOutputFailed:
        OnProgress(kExportCancelled, 0);
        ShowMessageBox(kMsgStringTable, this, 593, mb::kOk | mb::kIconWarning);
        break;
    case kExportFinished: {
        percent_->setText(QStringLiteral("100%"));
        progress_->setValue(100);
        ResetButton();
        const std::string path = path_->text().toStdString();
        // The word struct is needed: the function stat hides the type of the same name.
        struct stat st {};
        // The order of the tests matters: while the dialog closes, or when no file is at the path,
        // the question is not asked.
        if (!closing_ && ::stat(path.c_str(), &st) == 0 &&
            ShowMessageBox(kMsgStringTable, this, 355, mb::kYesNo | mb::kIconQuestion) == kIdYes)
            OpenFolderAndSelect(path);
        break;
    }
    case kExportDeviceError: {
        const LanguageCatalog& language = ClientLanguage();
        // Here the value is a device error number, turned into a text id; the message reads as the
        // general text, a colon and the error's text.
        const std::string text = language.LanguageText(kMsgStringTable, 629) + ": " +
                                 language.LanguageText(kErrorDescription, DeviceErrorTextId(int(value)));
        PresentMessageBox(this, MakeMessageBox(language.LanguageText(kMsgStringTable, 130), text, mb::kOk | mb::kIconError));
        OnProgress(kExportCancelled, 0);
        break;
    }
    // A value other than 0 is an error code with its own box; 0 shows the plain warning 592.
    case kExportNothing:
        ResetButton();
        if (value != 0)
            ShowErrorBox(int(value), this);
        else
            ShowMessageBox(kMsgStringTable, this, 592, mb::kOk | mb::kIconWarning);
        break;
    default:
        break;
    }
}

bool ExportDialog::ConfirmClose()
{
    if (job_.Running() &&
        ShowMessageBox(kMsgStringTable, this, 588, mb::kYesNo | mb::kIconQuestion | mb::kDefButton2) != kIdYes)
        return false;
    // Set before the cancel: an export that finishes at this moment is reported inside the loop
    // below and must not open its question.
    closing_ = true;
    job_.Cancel();
    // Wait for the worker while the reports it still posts are handled; its
    // last report comes after it stopped counting as running.
    while (job_.Running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    job_.Wait();
    // The last report may still be queued after the worker has ended; it is handled now, before
    // the dialog goes.
    calls_->RunPending();
    return true;
}

void ExportDialog::closeEvent(QCloseEvent* event)
{
    if (!ConfirmClose()) {
        event->ignore();
        return;
    }
    // The base class calls the virtual reject(), so ConfirmClose runs a second time; the job has
    // stopped by then and nothing is asked again.
    QDialog::closeEvent(event);
}

void ExportDialog::reject()
{
    if (ConfirmClose())
        QDialog::reject();
}

}  // namespace talvoro
