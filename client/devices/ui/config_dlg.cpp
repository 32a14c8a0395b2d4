/*
 * Shows the dialog that imports or exports device configuration files, one table row per device
 * session. Browse stores the chosen path in list_ and Start sets the transfers going. Their
 * progress comes back as hub messages to the dialog's own window, where HandleMessage passes the
 * text to list_ and redraws the row it belongs to. The table is only a picture of list_, with
 * equal row numbers, so a change to list_ shows only after RenderRow.
 */
#include "config_dlg.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "device_registry.h"
#include "language.h"
#include "message_box.h"
#include "message_hub.h"
#include "skin_button.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kImportTitle = 1236;
constexpr int kExportTitle = 1237;
constexpr int kImportStart = 588;
constexpr int kExportStart = 589;
constexpr int kFolderTitle = 538;
constexpr int kColumnTexts[] = {591, 592, 593};
constexpr int kButtonWidth = 105;
constexpr int kButtonHeight = 28;
constexpr int kForeignFileQuestion = 701;  // MSGSTRINGTABLE

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::optional<std::string> PickFolder(QWidget* owner, const std::string& title)
{
    // A cancelled dialog returns an empty string, which becomes nullopt so that Browse can keep
    // the earlier choice.
    const QString dir = QFileDialog::getExistingDirectory(owner, Q(title), {}, QFileDialog::ShowDirsOnly);
    if (dir.isEmpty())
        return std::nullopt;
    return dir.toStdString();
}

std::optional<std::string> PickXmlFile(QWidget* owner)
{
    QFileDialog d(owner);
    d.setFileMode(QFileDialog::ExistingFile);
    d.setNameFilter("xml Files (*.xml)");
    d.setDefaultSuffix("xml");
    d.setOption(QFileDialog::ReadOnly, false);
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty())
        return std::nullopt;
    return d.selectedFiles().front().toStdString();
}

std::tm LocalNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of a static buffer shared between threads.
    localtime_r(&t, &local);
    return local;
}

// The sessions come back in the order of the ids, which becomes the order of the table rows.
std::vector<SessionRef> FindSessions(DeviceRegistry& registry, const std::vector<int32_t>& ids)
{
    std::vector<SessionRef> sessions;
    for (const int32_t id : ids)
        sessions.push_back(registry.FindDevice(id));
    return sessions;
}

}  // namespace

// Ids are resolved once, here; from then on the dialog works with the sessions and does not ask
// the registry again.
CConfigDlg::CConfigDlg(int mode, DeviceRegistry& registry, QtMessageHub& hub, const std::vector<int32_t>& ids,
                       ConfigDlgSeams seams, QWidget* parent)
    : CConfigDlg(mode, FindSessions(registry, ids), hub, std::move(seams), parent)
{
}

// list_ is given own_window_, so the window must be opened first. Members are initialised in the
// order the class declares them, not the order written here, so own_window_ has to stay declared
// before list_.
CConfigDlg::CConfigDlg(int mode, std::vector<SessionRef> sessions, QtMessageHub& hub, ConfigDlgSeams seams,
                       QWidget* parent)
    : QDialog(parent),
      hub_(hub),
      seams_(std::move(seams)),
      own_window_(hub.OpenWindow(this, [this](const HubMessage& m) { HandleMessage(m); })),
      list_(mode, own_window_)
{
    // Callers may leave these seams empty and get the real pickers and clock. on_text has no
    // default and is tested where it is called.
    if (!seams_.pick_folder)
        seams_.pick_folder = PickFolder;
    if (!seams_.pick_file)
        seams_.pick_file = PickXmlFile;
    if (!seams_.now)
        seams_.now = LocalNow;
    const bool import = mode == kConfigImportMode;
    setWindowTitle(Q(CtrlText(import ? kImportTitle : kExportTitle)));

    path_ = WithCtrlId(new QLineEdit(this), cfgctl::kPath);
    // Chosen with Browse only, and it looks so: grey, not an edit box's
    // white that invites typing.
    path_->setReadOnly(true);
    QPalette grey = path_->palette();
    grey.setColor(QPalette::Base, grey.color(QPalette::Window));
    path_->setPalette(grey);
    browse_ = WithCtrlId(new SkinButton(this), cfgctl::kBrowse);
    browse_->setText(Q(CtrlText(cfgctl::kBrowse)));
    start_ = WithCtrlId(new SkinButton(this), cfgctl::kStart);
    start_->setText(Q(CtrlText(import ? kImportStart : kExportStart)));
    for (SkinButton* b : {browse_, start_}) {
        b->SetSkinStyle(skin::kThinEdges);
        b->setFixedSize(kButtonWidth, kButtonHeight);
    }
    table_ = WithCtrlId(new QTableWidget(0, 3, this), cfgctl::kList);
    QStringList headers;
    for (const int id : kColumnTexts)
        headers << Q(CtrlText(id));
    table_->setHorizontalHeaderLabels(headers);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->horizontalHeader()->setStretchLastSection(true);
    // The table's resize events go to the table, not to the dialog, so a filter is needed to set
    // the column widths.
    table_->installEventFilter(this);

    auto* top = new QHBoxLayout;
    top->addWidget(path_, 1);
    top->addWidget(browse_);
    top->addWidget(start_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(table_, 1);
    // The form's 472 x 223 dialog units at 1.5 x 1.625 pixels.
    resize(708, 362);

    connect(browse_, &QAbstractButton::clicked, this, [this] { Browse(); });
    connect(start_, &QAbstractButton::clicked, this, [this] { Start(); });

    for (SessionRef& s : sessions)
        list_.AddRow(std::move(s));
    // The rows must exist before RenderRow runs, because QTableWidget does not take an item for a
    // row outside its count.
    table_->setRowCount(int(list_.Rows().size()));
    for (int r = 0; r < table_->rowCount(); ++r)
        RenderRow(r);
}

// The window's handler holds this, so the window is closed before the members it uses are
// destroyed.
CConfigDlg::~CConfigDlg() { hub_.CloseWindow(own_window_); }

void CConfigDlg::Browse()
{
    if (list_.Mode() == kConfigExportMode) {
        // The time is read before the picker opens, so the export carries the moment Browse was
        // pressed, however long the choice takes.
        const std::string time_text = ExportTimeText(seams_.now());
        const std::optional<std::string> folder = seams_.pick_folder(this, CtrlText(kFolderTitle));
        if (!folder)
            return;
        list_.ChooseFolder(*folder, time_text);
    } else {
        // Cancelling keeps the earlier file; the redraw below then shows the same state again.
        const std::optional<std::string> file = seams_.pick_file(this);
        if (file)
            list_.ChooseFile(*file);
    }
    path_->setText(Q(list_.ChosenPath()));
    for (int r = 0; r < table_->rowCount(); ++r)
        RenderRow(r);
}

// True when no row is foreign to the chosen file or when the operator answers Yes. Any other way
// out of the question counts as a refusal, and Start then does nothing.
bool CConfigDlg::ForeignFileConfirmed()
{
    const std::vector<size_t> rows = list_.ForeignRows();
    if (rows.empty())
        return true;
    std::string targets;
    for (const size_t i : rows) {
        const DeviceRecord r = list_.Rows()[i].session->Record();
        // Two devices read as "Gate (MAC), Yard (MAC)"; the serial stands in for a device without
        // a MAC.
        targets += (targets.empty() ? "" : ", ") + r.alias + " (" + (r.mac.empty() ? r.serial : r.mac) + ")";
    }
    // The language file's text is no format: its markers are replaced.
    std::string text = MsgText(kForeignFileQuestion);
    // Only the first occurrence of each marker is replaced, and a translation that lacks a marker
    // is left as it is.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%1", *ExportFileDevice(list_.ChosenPath())},
                                      {"%2", targets}})
        if (const size_t at = text.find(mark); at != std::string::npos)
            text.replace(at, mark.size(), value);
    // The second button, No, is the default, so pressing Enter by habit does not import a foreign
    // file.
    const MessageBoxModel box =
        MakeMessageBox(MsgText(kCaptionTextId), text, mb::kYesNo | mb::kIconQuestion | mb::kDefButton2);
    return PresentMessageBox(this, box) == kIdYes;
}

void CConfigDlg::Start()
{
    // A file exported from another device would take that device's
    // settings (its ports among them): the operator decides first.
    if (list_.Mode() == kConfigImportMode && !list_.ChosenPath().empty() && !ForeignFileConfirmed())
        return;
    // An import without a path skips the question above and ends in this message, the same as an
    // export without one. No row is redrawn in that case.
    if (list_.Start() == kChoosePathMessage) {
        ShowMessageBox("MSGSTRINGTABLE", this, kChoosePathMessage, mb::kOk | mb::kIconError);
        return;
    }
    for (int r = 0; r < table_->rowCount(); ++r)
        RenderRow(r);
}

void CConfigDlg::HandleMessage(const HubMessage& m)
{
    if (m.message != kUmConfigTransferText)
        return;
    // dynamic_cast gives null for a missing payload as well as for one of another type, so both
    // are ignored.
    const auto* text = dynamic_cast<const ConfigTransferText*>(m.payload.get());
    if (!text)
        return;
    // A negative row means the text belongs to no row of this dialog.
    const int row = list_.OnText(*text);
    if (row < 0)
        return;
    RenderRow(row);
    // Called after the redraw, so a hook that reads CellText sees the new status.
    if (seams_.on_text)
        seams_.on_text(row, list_.Rows()[size_t(row)].status);
}

std::string CConfigDlg::CellText(int row, int column) const
{
    const QTableWidgetItem* item = table_->item(row, column);
    return item ? item->text().toStdString() : std::string();
}

// row must be a valid index into list_. Items are created on the first draw and owned by the table
// after setItem; later draws only change their text.
void CConfigDlg::RenderRow(int row)
{
    const ConfigTransferList::Row& r = list_.Rows()[size_t(row)];
    const std::string texts[] = {r.alias, r.path, RowTextString(r.status)};
    for (int c = 0; c < 3; ++c) {
        QTableWidgetItem* item = table_->item(row, c);
        if (!item) {
            item = new QTableWidgetItem;
            table_->setItem(row, c, item);
        }
        item->setText(Q(texts[c]));
    }
}

void CConfigDlg::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

bool CConfigDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == table_ && event->type() == QEvent::Resize) {
        // One fifth for the name, two fifths each for the path and the status.
        const int w = table_->width() - 2 * table_->frameWidth();
        // A width of 503 gives 100, 201 and 202: the last column takes what the divisions drop, so
        // the three fill the table exactly.
        table_->setColumnWidth(0, w / 5);
        table_->setColumnWidth(1, w * 2 / 5);
        table_->setColumnWidth(2, w - w / 5 - w * 2 / 5);
    }
    return QDialog::eventFilter(watched, event);
}

void CConfigDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter closes the dialog as accepted instead of pressing a button, so it does not start a
    // transfer. Other keys, Escape among them, keep QDialog's handling.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The returned function holds references, so the registry and the hub must outlive it. exec blocks
// until the dialog closes, which lets the dialog live on the stack; the empty seams select the
// real pickers and clock.
std::function<void(QWidget* page, int mode, const std::vector<int32_t>& ids)> ConfigDialogCommand(
    DeviceRegistry& registry, QtMessageHub& hub)
{
    return [&registry, &hub](QWidget* page, int mode, const std::vector<int32_t>& ids) {
        CConfigDlg dialog(mode, registry, hub, ids, {}, page);
        dialog.exec();
    };
}

}  // namespace talvoro
