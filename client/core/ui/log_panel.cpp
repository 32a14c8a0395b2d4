/*
 * Lets the operator search the operation log, filter the result and export it. Search validates
 * the range, marks the model busy and starts a thread that works on copies; the finished rows come
 * back through gui_calls_, which stores them in the model and ends the busy state on the GUI
 * thread. ShowRows then copies the model's shown rows to the table model. generation_ is touched
 * only on the GUI thread and tells whether delivered rows are still wanted.
 */
#include "log_panel.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>

#include "app_messages.h"
#include "app_widgets.h"
#include "language.h"
#include "message_box.h"
#include "ui_texts.h"
#include "user_store.h"

namespace talvoro {

namespace {

constexpr int kKeywordChars = 50;
constexpr char kExportFilter[] = "HTM Files (*.htm)|*.htm|All Files (*.*)|*.*||";
// The result table starts here; the choices fill the column left of it.
constexpr int kListLeft = 260;
constexpr int kListTop = 35;
constexpr int kColumnWidth = 230;

void SetCtrlId(QWidget* w, int id) { w->setProperty(kCtrlIdProperty, id); }

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ---- LogTableModel ----

LogTableModel::LogTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void LogTableModel::SetRows(std::vector<LogDisplayRow> rows)
{
    // The rows may change only between these two calls, which tell attached views to discard their
    // old indexes.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

std::vector<std::string> LogTableModel::Titles() const
{
    std::vector<std::string> titles;
    for (const LogColumn& c : kLogColumns)
        titles.push_back(CtrlText(c.text_id));
    return titles;
}

// A valid parent is a cell, and cells of a table have no children, so the count under one is 0.
int LogTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int LogTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(std::size(kLogColumns));
}

QVariant LogTableModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.parent().isValid() || index.row() < 0 ||
        size_t(index.row()) >= rows_.size() || index.column() < 0 || index.column() >= columnCount())
        return {};
    const LogDisplayRow& r = rows_[size_t(index.row())];
    // These cases must follow the order of kLogColumns, which supplies the titles, widths and
    // column count.
    switch (index.column()) {
    case 0:
        // Numbers the rows as shown, so a filtered result starts at 1 again.
        return QString::number(index.row() + 1);
    case 1:
        return Q(r.time);
    case 2:
        return Q(r.operator_name);
    case 3:
        return Q(r.device);
    case 4:
        return Q(r.action);
    default:
        return Q(r.channel);
    }
}

QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return QAbstractTableModel::headerData(section, orientation, role);
    return Q(CtrlText(kLogColumns[section].text_id));
}

// ---- LogPanel ----

LogPanel::LogPanel(const UserList* users, OpLog log, QWidget* parent)
    : QWidget(parent), log_(log), model_(users, LoadActionNames().actions, CtrlText(kAllOperatorsTextId))
{
    source_label_ = new QLabel(this);
    SetCtrlId(source_label_, 1190);
    source_label_->setGeometry(10, 8, kColumnWidth, 22);
    source_ = new QRadioButton(this);
    SetCtrlId(source_, 1182);
    source_->setGeometry(10, 32, kColumnWidth, 22);
    source_->setChecked(true);

    auto* operator_label = new QLabel(this);
    SetCtrlId(operator_label, 1191);
    operator_label->setGeometry(10, 66, kColumnWidth, 22);
    operators_ = new QComboBox(this);
    SetCtrlId(operators_, 1184);
    operators_->setGeometry(10, 90, kColumnWidth, 26);

    auto* start_label = new QLabel(this);
    SetCtrlId(start_label, 1192);
    start_label->setGeometry(10, 124, kColumnWidth, 22);
    start_ = new QDateTimeEdit(this);
    SetCtrlId(start_, 1187);
    start_->setGeometry(10, 148, kColumnWidth, 26);
    auto* end_label = new QLabel(this);
    SetCtrlId(end_label, 1193);
    end_label->setGeometry(10, 182, kColumnWidth, 22);
    end_ = new QDateTimeEdit(this);
    SetCtrlId(end_, 1188);
    end_->setGeometry(10, 206, kColumnWidth, 26);
    // Read once, so both pickers get the same day even if midnight passes meanwhile. The default
    // range runs from 00:00:00 to 23:59:59 of that day.
    const QDate today = QDate::currentDate();
    for (QDateTimeEdit* picker : {start_, end_}) {
        picker->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        picker->setCalendarPopup(true);
    }
    start_->setDateTime(QDateTime(today, QTime(0, 0, 0)));
    end_->setDateTime(QDateTime(today, QTime(23, 59, 59)));

    search_ = new QPushButton(this);
    SetCtrlId(search_, 1189);
    search_->setGeometry(10, 248, kColumnWidth, 30);
    // The same colours in every state: normal, under the mouse, focused.
    search_->setStyleSheet(QStringLiteral("QPushButton, QPushButton:hover, QPushButton:focus, QPushButton:pressed "
                                          "{ background-color: rgb(25,191,253); color: white; border: none; }"));

    keyword_ = new QLineEdit(this);
    SetCtrlId(keyword_, 1198);
    keyword_->setMaxLength(kKeywordChars);
    filter_ = new QPushButton(this);
    SetCtrlId(filter_, 1199);
    export_ = new QPushButton(this);
    SetCtrlId(export_, 1195);

    table_model_ = new LogTableModel(this);
    table_ = new QTableView(this);
    SetCtrlId(table_, 1194);
    table_->setModel(table_model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    for (size_t i = 0; i < std::size(kLogColumns); ++i)
        table_->setColumnWidth(int(i), kLogColumns[i].width);

    connect(search_, &QPushButton::clicked, this, [this] { Search(); });
    connect(filter_, &QPushButton::clicked, this, [this] { Filter(); });
    connect(export_, &QPushButton::clicked, this, [this] { Export(); });
    // activated is emitted only for a choice by the user, so the setCurrentIndex in FillOperators
    // does not feed back into the model.
    connect(operators_, &QComboBox::activated, this, [this](int index) { model_.SelectOperator(index); });

    // Texts are assigned by control id, so this comes after the controls have been created and
    // given theirs.
    ApplyTexts();
    // The model's list must be built first, because FillOperators only copies it into the box.
    model_.BuildOperators(CurrentUser());
    FillOperators();
    // The keyword box, the filter and export buttons and the table have no geometry yet;
    // resizeEvent places them.
    resize(900, 500);
}

// The join has to happen here in the body: gui_calls_ is declared after worker_ and so destroyed
// before it, while the thread may still be posting to it. Destroying a joinable std::thread would
// also end the program.
LogPanel::~LogPanel() { JoinWorker(); }

void LogPanel::JoinWorker()
{
    if (worker_.joinable())
        worker_.join();
}

void LogPanel::ApplyTexts()
{
    for (int id : kLogPanelTextIds)
        SetCtrlText(this, id, CtrlTextKind::DialogItem);
}

void LogPanel::FillOperators()
{
    operators_->clear();
    for (const OperatorItem& item : model_.Operators())
        operators_->addItem(Q(item.name), item.id);
    // Refilling the box loses its current row, so the selection is restored from the model.
    operators_->setCurrentIndex(model_.SelectedOperator());
}

void LogPanel::ShowRows() { table_model_->SetRows(model_.Shown()); }

void LogPanel::Search()
{
    if (model_.Busy()) {
        ShowMessageBox(kMsgStringTable, this, kLogSearchBusyTextId, mb::kOk | mb::kIconError);
        return;
    }
    LogSearchRequest request;
    const int rc = model_.PrepareSearch(start_->dateTime().toSecsSinceEpoch(), end_->dateTime().toSecsSinceEpoch(),
                                        &request);
    if (rc != 0) {
        ShowErrorBox(rc, this);
        return;
    }
    // Busy is set only once the request is valid, so a refused range does not block the next
    // search.
    if (!model_.TryBeginBusy())
        return;
    JoinWorker();  // the previous search has delivered; its thread ends at once
    // The old rows are cleared before the thread starts, leaving the table empty while the search
    // runs.
    model_.SetResult({});
    ShowRows();
    // The thread carries this number by value. If it holds 5 and a user switch raises the member
    // to 6, the comparison on delivery fails and its rows are dropped.
    const uint64_t generation = ++generation_;
    worker_ = std::thread([this, generation, request, log = log_, actions = model_.Actions()] {
        std::vector<LogDisplayRow> rows = LogPanelModel::RunSearch(log, request, actions);
        // The panel outlives this thread (its destructor joins it); a call
        // still queued when it goes is dropped with it.
        gui_calls_.Post([this, generation, rows = std::move(rows)]() mutable {
            // A user switch during the search empties the panel; the rows
            // found for the previous user are dropped.
            if (generation == generation_) {
                model_.SetResult(std::move(rows));
                ShowRows();
            }
            // Runs for dropped rows too; otherwise the panel would stay busy and refuse later
            // searches.
            model_.EndBusy();
        });
    });
}

void LogPanel::WaitForSearch()
{
    // After the join the worker's call is certain to be queued, so RunPending can deliver it
    // without the event loop.
    JoinWorker();
    gui_calls_.RunPending();
}

void LogPanel::Filter()
{
    if (model_.Busy())
        return;
    // The filter works on the rows the model already holds and does not query the log again.
    model_.ApplyFilter(keyword_->text().toStdString());
    ShowRows();
}

void LogPanel::Export()
{
    std::string path;
    if (ShowSaveFileDialog("htm", kExportFilter, &path, this) != 0)
        return;
    // Exports the model's content under the same titles that the table shows.
    const int rc = ExportListToHtml(model_.ExportContent(table_model_->Titles()), path);
    if (rc == 0)
        ShowMessageBox(kMsgStringTable, this, kLogExportedTextId, mb::kOk | mb::kIconInformation);
    else
        ShowSystemErrorBox(rc, this);
}

bool LogPanel::HandleMessage(unsigned message, intptr_t wparam, intptr_t lparam)
{
    if (message == kUmUserSwitched) {
        OnUserSwitched();
        return true;
    }
    if (message != kUmUserListChanged)
        return false;
    std::vector<int32_t> ids;
    if (wparam == 2) {
        // Kind 2 passes an array ended by 0: {7, 9, 0} yields the ids 7 and 9, and a null pointer
        // yields none. The ids are copied, so the array is needed only during this call. For other
        // kinds lparam is the id itself.
        for (const int32_t* p = reinterpret_cast<const int32_t*>(lparam); p && *p; ++p)
            ids.push_back(*p);
    } else {
        ids.push_back(int32_t(lparam));
    }
    OnUserListChanged(int(wparam), ids);
    return true;
}

void LogPanel::OnUserListChanged(int kind, const std::vector<int32_t>& ids)
{
    model_.OnUserListChanged(kind, ids);
    FillOperators();
}

void LogPanel::OnUserSwitched()
{
    // Outdates a search still running. The busy state stays until that search delivers, so a new
    // one is refused until then.
    ++generation_;
    model_.OnUserSwitched(CurrentUser());
    FillOperators();
    ShowRows();
}

void LogPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Laid out from the right edge. At a width of 900, right is 890: export spans 800 to 890,
    // filter 700 to 790, and the keyword box gets 430 pixels from 260 to 690.
    const int right = width() - 10;
    export_->setGeometry(right - 90, 4, 90, 26);
    filter_->setGeometry(right - 190, 4, 90, 26);
    keyword_->setGeometry(kListLeft, 4, std::max(40, right - 200 - kListLeft), 26);
    // The lower bound of 0 avoids a negative size when the panel is smaller than the table's
    // offset.
    table_->setGeometry(kListLeft, kListTop, std::max(0, width() - kListLeft), std::max(0, height() - kListTop));
}

}  // namespace talvoro
