/*
 * Shows a firmware upgrade table in a modal window and leaves the upgrade logic to that table.
 * Clicks, timer ticks and hub messages are passed to table_, and Render copies its rows into the
 * list widget. Start and Close answer with a text number: 0 means go on, anything else is shown in
 * a message box and the action stops. Start sets the timer going if the table wants it, and Tick
 * turns it off again.
 */
#include "upgrade_device_dlg.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include "app_widgets.h"
#include "devmgr_dlg.h"
#include "device_registry.h"
#include "language.h"
#include "message_box.h"
#include "message_hub.h"
#include "skin_button.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kTitleText = 455;
// The order is that of the texts array in Render, and the count must equal kColumns.
constexpr int kColumnTexts[] = {143, 132, 134, 511, 512, 500};
constexpr int kColumns = 6;
constexpr int kCapabilitiesRead = 13;
constexpr int kMargin = 8;
constexpr int kButtonWidth = 105;
constexpr int kRowHeight = 28;
const QColor kRed(255, 0, 0);

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::optional<std::string> PickFirmware(QWidget* owner)
{
    QFileDialog d(owner);
    d.setFileMode(QFileDialog::ExistingFile);
    d.setNameFilters({"Bin Files (*.bin)", "Zipped Files (*.gz)", "All Files (*)"});
    d.setDefaultSuffix("bin");
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty())
        return std::nullopt;
    return d.selectedFiles().front().toStdString();
}

}  // namespace

// Members are built in declaration order, so the hub window exists before table_ receives its id
// in the options. The options read seams_, the member, because the parameter has been moved from
// by then.
CUpgradeDevice::CUpgradeDevice(IUpgradeDevices& devices, QtMessageHub& hub, const std::vector<int32_t>& ids,
                               WindowId device_page, UpgradeDlgSeams seams, QWidget* parent)
    : QDialog(parent),
      hub_(hub),
      seams_(std::move(seams)),
      device_page_(device_page),
      own_window_(hub.OpenWindow(this, [this](const HubMessage& m) { HandleMessage(m); })),
      table_(devices, FirmwareUpgradeOptions{seams_.now, seams_.limit_seconds, own_window_})
{
    if (!seams_.pick_file)
        seams_.pick_file = PickFirmware;
    setWindowTitle(Q(CtrlText(kTitleText)));
    setSizeGripEnabled(true);
    label_ = WithCtrlId(new QLabel(Q(CtrlText(upgctl::kLabel)), this), upgctl::kLabel);
    path_ = WithCtrlId(new QLineEdit(this), upgctl::kPath);
    path_->setReadOnly(true);
    browse_ = WithCtrlId(new SkinButton(this), upgctl::kBrowse);
    start_ = WithCtrlId(new SkinButton(this), upgctl::kStart);
    for (SkinButton* b : {browse_, start_}) {
        b->SetSkinStyle(skin::kThinEdges);
        b->setText(Q(CtrlText(b->property(kCtrlIdProperty).toInt())));
    }
    list_ = WithCtrlId(new QTableWidget(0, kColumns, this), upgctl::kList);
    QStringList headers;
    for (const int id : kColumnTexts)
        headers << Q(CtrlText(id));
    list_->setHorizontalHeaderLabels(headers);
    list_->verticalHeader()->hide();
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    connect(browse_, &QAbstractButton::clicked, this, [this] { Browse(); });
    connect(start_, &QAbstractButton::clicked, this, [this] { Start(); });
    timer_.setInterval(seams_.timer_ms);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });

    table_.Fill(ids);
    Render();
    // The form's 607 x 312 dialog units at 1.5 x 1.625 pixels.
    resize(910, 507);
}

// The hub's handler captures this, so the window is closed before the members that handler uses
// are destroyed.
CUpgradeDevice::~CUpgradeDevice()
{
    timer_.stop();
    hub_.CloseWindow(own_window_);
}

QWidget* CUpgradeDevice::Control(int ctrl_id) const
{
    for (QWidget* w : std::initializer_list<QWidget*>{label_, path_, browse_, start_, list_})
        if (w->property(kCtrlIdProperty).toInt() == ctrl_id)
            return w;
    return nullptr;
}

std::string CUpgradeDevice::CellText(int row, int column) const
{
    const QTableWidgetItem* item = list_->item(row, column);
    return item ? item->text().toStdString() : std::string();
}

void CUpgradeDevice::Browse()
{
    if (table_.Running())
        return;
    const std::optional<std::string> file = seams_.pick_file(this);
    if (!file)
        return;
    table_.ChooseFile(*file, FirmwareFileSize(*file));
    // Read back from the table, so the box shows what the model holds.
    path_->setText(Q(table_.Path()));
}

void CUpgradeDevice::Start()
{
    if (table_.Running())
        return;
    // A non-zero number means the table did not start, so the timer stays off.
    if (const int message = table_.Start(); message != 0) {
        ShowMessageBox("MSGSTRINGTABLE", this, message, mb::kOk | mb::kIconError);
        return;
    }
    if (table_.TimerOn())
        timer_.start();
    Render();
}

void CUpgradeDevice::Tick()
{
    table_.Tick();
    if (!table_.TimerOn())
        timer_.stop();
    Render();
}

void CUpgradeDevice::HandleMessage(const HubMessage& m)
{
    if (m.message == kUmUploadProgress) {
        // A payload of another type gives null here and the message is dropped.
        if (const auto* p = dynamic_cast<const FirmwareUploadProgress*>(m.payload.get()))
            if (table_.OnProgress(int32_t(m.wparam), *p))
                Render();
    } else if (m.message == kUmDeviceListChanged && (m.lparam & 0xFFFF) == kCapabilitiesRead) {
        // Only the low 16 bits of lparam are compared, so 0x1000D counts as 13 too.
        if (table_.OnCapabilitiesRead(int32_t(m.wparam)))
            Render();
    }
}

bool CUpgradeDevice::TryClose()
{
    if (const int message = table_.Close(); message != 0) {
        ShowMessageBox("MSGSTRINGTABLE", this, message, mb::kOk | mb::kIconWarning);
        return false;
    }
    timer_.stop();
    return true;
}

// Qt sends the close box through reject as well, so a refusal in TryClose keeps the window open.
// The result is kUpgradeDialogResult, not Qt's Rejected.
void CUpgradeDevice::reject()
{
    if (TryClose())
        done(kUpgradeDialogResult);
}

void CUpgradeDevice::Render()
{
    const auto& rows = table_.Rows();
    list_->setRowCount(int(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const FirmwareUpgradeTable::Row& r = rows[i];
        const std::string texts[kColumns] = {std::to_string(i + 1), r.alias, r.where, r.current, r.next,
                                             FormatUpgradeStatus(r.status)};
        const bool red = table_.Red(i);
        for (int c = 0; c < kColumns; ++c) {
            // Items are reused between calls; a new one is made only where the cell has none, and
            // the widget then owns it.
            QTableWidgetItem* item = list_->item(int(i), c);
            if (!item) {
                item = new QTableWidgetItem;
                list_->setItem(int(i), c, item);
            }
            item->setText(Q(texts[c]));
            // The plain colour is set explicitly too, or a reused item would stay red after its
            // row recovers.
            item->setForeground(red ? QBrush(kRed) : list_->palette().brush(QPalette::Text));
        }
    }
    // A long status (a device's refusal) takes the room the others spare.
    FitListColumns(list_);
}

// Browse is placed before the path box, whose width ends at browse_->x(). At 910 x 507 Start sits
// at x 797 and Browse at 684; with a label 100 wide the path box starts at 116 and is 560 wide.
// The max calls keep a small window from giving negative sizes.
void CUpgradeDevice::Layout()
{
    const int w = width();
    const int h = height();
    const int label_width = label_->sizeHint().width();
    label_->setGeometry(kMargin, kMargin, label_width, kRowHeight);
    start_->setGeometry(w - kMargin - kButtonWidth, kMargin, kButtonWidth, kRowHeight);
    browse_->setGeometry(w - 2 * (kMargin + kButtonWidth), kMargin, kButtonWidth, kRowHeight);
    const int path_left = 2 * kMargin + label_width;
    path_->setGeometry(path_left, kMargin + 2, std::max(0, browse_->x() - kMargin - path_left), kRowHeight - 4);
    list_->setGeometry(kMargin, 2 * kMargin + kRowHeight, std::max(0, w - 2 * kMargin),
                       std::max(0, h - 3 * kMargin - kRowHeight));
    FitListColumns(list_);
}

void CUpgradeDevice::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Show events can come more than once; the flag keeps the registration to one post.
    if (!registered_ && device_page_ != kNoWindow) {
        registered_ = true;
        hub_.Post(device_page_, kUmRegisterNotifyWindow, 0, own_window_);
    }
}

void CUpgradeDevice::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    Layout();
}

void CUpgradeDevice::keyPressEvent(QKeyEvent* event)
{
    if (!SwallowDialogKey(event))
        QDialog::keyPressEvent(event);
}

// The lambda holds references, so registry and hub must outlive it. The adapter is declared before
// the dialog and so outlives it. A page that is not a CDevmgrDlg gives kNoWindow, and showEvent
// then registers nothing.
std::function<void(QWidget* page, const std::vector<int32_t>& ids)> UpgradeDialogCommand(DeviceRegistry& registry,
                                                                                          QtMessageHub& hub)
{
    return [&registry, &hub](QWidget* page, const std::vector<int32_t>& ids) {
        const auto* devmgr = dynamic_cast<const CDevmgrDlg*>(page);
        RegistryUpgradeDevices devices(registry);
        CUpgradeDevice dialog(devices, hub, ids, devmgr ? devmgr->OwnWindow() : kNoWindow, {}, page);
        dialog.exec();
    };
}

}  // namespace talvoro
