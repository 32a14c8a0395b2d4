/*
 * Turns the main window's alarm messages into changes of a Qt table and the user's ticks and
 * clicks into requests to that window. A message enters at AlarmPanel::HandleMessage and goes
 * through HandleAlarmMessage to AlarmTableModel::Handle, which wraps each change of rows_ in the
 * begin and end calls that keep attached views in step. Ticking a type or pressing clear changes
 * nothing in the table by itself: the rows change when a message comes back. Export reads the rows
 * as they stand in the model.
 */
#include "alarm_panel.h"

#include <algorithm>

#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QTableView>

#include "app_widgets.h"
#include "language.h"
#include "login_dialog.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

// Runs parallel to kTickBits and to ticks_: index 2, for example, is the kInput tick, its
// kAlarmInput bit and its check box. A new type needs an entry in both arrays at the same index.
constexpr std::array<int, 5> kTickIds = {alarm_ctrl::kMotion, alarm_ctrl::kVideoLost, alarm_ctrl::kInput,
                                         alarm_ctrl::kHeartbeatLost, alarm_ctrl::kHuman};
constexpr std::array<uint32_t, 5> kTickBits = {kAlarmMotion, kAlarmVideoLost, kAlarmInput, kAlarmHeartbeatLost,
                                               kAlarmHuman};
constexpr std::array<int, 4> kColumnWidths = {70, 150, 200, 300};
// Leaves a strip for the controls: the ticks end at 8 + 20 = 28 and the buttons at 6 + 24 = 30,
// both above the table.
constexpr int kTableTop = 35;

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- The table ----

AlarmTableModel::AlarmTableModel(AlarmTexts texts, std::function<ColorRef(uint32_t)> colour, QObject* parent)
    : QAbstractTableModel(parent), rows_(std::move(texts)), colour_(std::move(colour))
{
}

bool AlarmTableModel::Handle(const HubMessage& m, const AlarmList& list)
{
    if (m.message != kUmAlarmEvent && m.message != kUmAlarmFilter && m.message != kUmAlarmRemove)
        return false;
    // Only a remove with a non-zero wparam means a single row, named by its key in lparam. The
    // clear button's 0 / 0 goes on to the reset at the end.
    if (m.message == kUmAlarmRemove && m.wparam != 0) {
        // Find the row first so that the view hears of exactly that row.
        for (size_t i = 0; i < rows_.Size(); ++i)
            if (rows_.Row(i).key == m.lparam) {
                beginRemoveRows({}, int(i), int(i));
                rows_.Remove(m.lparam);
                endRemoveRows();
                // Numbers follow the position.
                if (i < rows_.Size())
                    emit dataChanged(index(int(i), 0), index(int(rows_.Size()) - 1, 0));
                // The row count has changed, so the loop must not go on; a key that matches no row
                // changes nothing.
                break;
            }
        return true;
    }
    if (m.message == kUmAlarmEvent) {
        // A missing payload or one of another type gives null; the message is then used up without
        // adding a row.
        const auto* alarm = dynamic_cast<const AlarmEvent*>(m.payload.get());
        if (IsAppClosing() || !alarm)
            return true;
        const int row = int(rows_.Size());
        beginInsertRows({}, row, row);
        // The key is what a later remove is matched against. Without one in wparam the address of
        // the alarm object serves.
        rows_.Append(*alarm, m.wparam ? m.wparam : reinterpret_cast<intptr_t>(alarm));
        endInsertRows();
        return true;
    }
    // A filter or a clear can touch many rows at once, so the views are told to read everything
    // again instead of row by row.
    beginResetModel();
    rows_.Handle(m.message, m.wparam, m.lparam, m.payload.get(), list);
    endResetModel();
    return true;
}

void AlarmTableModel::Fill(const AlarmList& list, uint32_t mask)
{
    beginResetModel();
    rows_.Fill(list, mask);
    endResetModel();
}

int AlarmTableModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(rows_.Size());
}

int AlarmTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant AlarmTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || size_t(index.row()) >= rows_.Size())
        return {};
    if (role == Qt::DisplayRole)
        return Q(rows_.Text(size_t(index.row()), index.column()));
    if (role == Qt::ForegroundRole && colour_) {
        const ColorRef c = colour_(rows_.Row(size_t(index.row())).type);
        // The lowest byte is red: 0x00FF8040 gives red 64, green 128, blue 255.
        return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
    }
    return {};
}

QVariant AlarmTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 4)
        return {};
    return Q(rows_.Texts().columns[size_t(section)]);
}

QTableView* MakeAlarmTableView(AlarmTableModel* model, QWidget* parent)
{
    auto* view = WithCtrlId(new QTableView(parent), alarm_ctrl::kTable);
    // The model has to be set before the widths, as the header has no columns to size until then.
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    view->setShowGrid(false);
    for (size_t i = 0; i < kColumnWidths.size(); ++i)
        view->setColumnWidth(int(i), kColumnWidths[i]);
    return view;
}

bool HandleAlarmMessage(AlarmTableModel* model, QTableView* view, const HubMessage& m, const AlarmList& list)
{
    if (!model->Handle(m, list))
        return false;
    // A removal leaves the view where the user has scrolled to.
    if (view && m.message != kUmAlarmRemove && model->rowCount() > 0)
        view->scrollToBottom();
    return true;
}

void ExportAlarmTable(const AlarmRowModel& rows, QWidget* owner) { ExportListWithSaveDialog(rows.Content(), owner); }

// ---- The panel ----

AlarmPanel::AlarmPanel(QtMessageHub* hub, const AlarmList* list, const ClientSettings* settings, QWidget* parent)
    : QWidget(parent), hub_(hub), list_(list)
{
    std::function<ColorRef(uint32_t)> colour;
    // Without settings the function stays empty and data() gives no colour. The lambda keeps the
    // bare pointer, so the settings must outlive the model.
    if (settings)
        colour = [settings](uint32_t type) { return settings->GetAlarmTypeColor(type); };
    model_ = new AlarmTableModel(AlarmTexts::FromLanguage(), std::move(colour), this);
    table_ = MakeAlarmTableView(model_, this);

    int x = 10;
    for (size_t i = 0; i < kTickIds.size(); ++i) {
        auto* tick = WithCtrlId(new ImageCheckBox("check.png", "uncheck.png", this), kTickIds[i]);
        tick->SetTextColor(Qt::black);
        tick->setText(Q(CtrlText(kTickIds[i])));
        // Ticked before toggled is connected, so building the panel posts no filter messages.
        tick->setChecked(true);
        // At least as wide as its text ("Human detection" is wider than 120).
        const int w = std::max(120, tick->sizeHint().width());
        tick->setGeometry(x, 8, w, 20);
        // With five ticks of the minimum width, x runs 10, 135, 260, 385, 510.
        x += w + 5;
        const uint32_t bit = kTickBits[i];
        connect(tick, &QAbstractButton::toggled, this, [this, bit](bool on) {
            if (hub_)
                hub_->Post(kMainWindow, kUmAlarmFilter, intptr_t(bit), on ? 1 : 0);
        });
        ticks_[i] = tick;
    }
    clear_ = WithCtrlId(new QPushButton(Q(CtrlText(alarm_ctrl::kClear)), this), alarm_ctrl::kClear);
    export_ = WithCtrlId(new QPushButton(Q(CtrlText(alarm_ctrl::kExport)), this), alarm_ctrl::kExport);
    connect(clear_, &QPushButton::clicked, this, [this] {
        if (hub_)
            hub_->Post(kMainWindow, kUmAlarmRemove, 0, 0);
    });
    connect(export_, &QPushButton::clicked, this, [this] { Export(); });

    // The first fill shows every type the main window has.
    if (list_)
        model_->Fill(*list_, AlarmList::kKnownTypes);
}

ImageCheckBox* AlarmPanel::TypeTick(int ctrl_id) const
{
    for (size_t i = 0; i < kTickIds.size(); ++i)
        if (kTickIds[i] == ctrl_id)
            return ticks_[i];
    return nullptr;
}

bool AlarmPanel::HandleMessage(const HubMessage& m)
{
    // Stands in for the list when the panel was made without one, as the model takes a reference.
    static const AlarmList kNoList;
    return HandleAlarmMessage(model_, table_, m, list_ ? *list_ : kNoList);
}

void AlarmPanel::Export() { ExportAlarmTable(model_->Rows(), this); }

void AlarmPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A panel lower than the strip gets a table of height 0, not a negative one. The buttons are
    // placed from the right edge, with 10 pixels between them.
    table_->setGeometry(0, kTableTop, width(), std::max(0, height() - kTableTop));
    export_->setGeometry(width() - 90, 6, 80, 24);
    clear_->setGeometry(width() - 180, 6, 80, 24);
}

void AlarmPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

PanelFactory MakeAlarmPanelFactory()
{
    // c.main is used unchecked and must be set; the panel keeps the address of its alarm list. The
    // hub and the settings may be null.
    return [](const PanelContext& c) {
        return MessagePanel(new AlarmPanel(c.hub, &c.main->Alarms(), c.settings, c.main));
    };
}

}  // namespace talvoro
