/*
 * Builds the settings page as a grid of rows and moves values between its controls and an
 * OptionsModel. Reload fills the controls from the model; Save collects them with Form, hands them
 * to the model and reports the outcome in message boxes. Controls carry a numeric id as a
 * property, and ApplyTexts and ShowDependents find them again through it, so these run only once
 * the whole grid exists. Folder choice, accounts and the configuration tool can be taken over by
 * hooks in env_, with built-in behaviour when a hook is not set.
 */
#include "options_panel.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <filesystem>
#include <unistd.h>

#include "account_dialogs.h"
#include "app_settings.h"
#include "app_widgets.h"
#include "common_helpers.h"
#include "language.h"
#include "limit_edit.h"
#include "limit_line_edit.h"
#include "login_dialog.h"
#include "message_box.h"
#include "skin_button.h"
#include "system/program_dir.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

// Label, information mark and tooltip text of each explained setting.
struct Tip {
    int label;
    int mark;
    int text;
};
// Searched by label when a row is built: label 1136, for example, gets mark 1401, and both show
// text 639. The check box rows add their mark without testing for null, so their labels need an
// entry here.
constexpr Tip kTips[] = {{1133, 1397, 635}, {1303, 1398, 636}, {1134, 1399, 637}, {1308, 1400, 638}, {1136, 1401, 639},
                         {1138, 1402, 640}, {1140, 1404, 641}, {1141, 1405, 642}, {1347, 1406, 643}};
// Controls whose text is the CTRLSTRINGTABLE text of their own id.
constexpr int kTextIds[] = {1133, 1303, 1134, 1135, 1136, 1137, 1138, 1139, 1140, 1141, 1168, 1143, 1144,
                            1130, 1142, 1346, 1347, 1146, 1145, 1292, 1298, 1308, 1310};
// Text id and months of each choice. The months become the item's data, which Form reads back; the
// order must agree with OptionsModel::ApplogIndex, since Reload selects by position.
constexpr int kApplogTexts[][2] = {{316, 1}, {325, 3}, {326, 6}};

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Minutes as typed: an optional sign and digits.
LimitLineEdit* NumberBox(QWidget* parent, int id)
{
    // Limits the characters and the length, not the value: six characters allow up to 999999, and
    // no range is checked here.
    auto* e = WithCtrlId(new LimitLineEdit(parent), id);
    EditLimits limits;
    limits.ranges = {{U'0', U'9'}, {U'-', U'-'}};
    e->SetLimits(limits);
    e->setMaxLength(6);
    e->setFixedWidth(60);
    return e;
}

int64_t Minutes(const QLineEdit* e) { return ParseSettingInt(e->text().toStdString()); }

}  // namespace

// The model is built from env_, not from the parameter, which has been moved from by then; env_
// therefore has to be initialized before model_. The settings pointer is dereferenced here and
// must not be null.
OptionsPanel::OptionsPanel(OptionsPanelEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), model_(*env_.settings, env_.folder_usable)
{
    setProperty(kCtrlIdProperty, 154);
    auto* grid = new QGridLayout(this);
    // Columns 0 to 3 hold the box, the label, the mark and the field; the empty fifth column takes
    // the spare width and keeps them to the left.
    grid->setColumnStretch(4, 1);
    int row = 0;
    auto label = [&](int id) {
        auto* l = WithCtrlId(new TooltipLabel(this), id);
        return l;
    };
    auto mark = [&](int id) {
        auto* m = WithCtrlId(new TooltipLabel(this), id);
        m->setPixmap(QPixmap::fromImage(LoadAppImage("info.png")));
        return m;
    };
    auto check = [&](int id) {
        auto* c = WithCtrlId(new ImageCheckBox("check.png", "uncheck.png", this), id);
        c->SetTextColor(Qt::black);
        c->setFixedWidth(20);
        return c;
    };
    // Does not advance row: the caller still adds the mark, and perhaps a field, and increments
    // row with the last item of the line.
    auto checked_row = [&](ImageCheckBox*& box, int id, int text) {
        box = check(id);
        grid->addWidget(box, row, 0);
        grid->addWidget(label(text), row, 1);
    };
    auto mark_for = [&](int text) {
        for (const Tip& t : kTips)
            if (t.label == text)
                return mark(t.mark);
        // The cast gives this return the same type as mark's result, which the lambda's deduced
        // return type requires.
        return static_cast<TooltipLabel*>(nullptr);
    };

    checked_row(auto_run_, options_ctrl::kAutoRun, 1133);
    grid->addWidget(mark_for(1133), row++, 2);
    checked_row(auto_stream_, options_ctrl::kAutoStream, 1303);
    grid->addWidget(mark_for(1303), row++, 2);
    checked_row(time_sync_on_, options_ctrl::kTimeSyncOn, 1134);
    grid->addWidget(mark_for(1134), row, 2);
    time_sync_ = NumberBox(this, options_ctrl::kTimeSync);
    auto* sync_range = WithCtrlId(new QLabel(this), options_ctrl::kTimeSyncRange);
    auto* sync_box = new QHBoxLayout;
    sync_box->addWidget(time_sync_);
    sync_box->addWidget(sync_range);
    sync_box->addStretch();
    grid->addLayout(sync_box, row++, 3);
    checked_row(auto_login_, options_ctrl::kAutoLogin, 1308);
    grid->addWidget(mark_for(1308), row, 2);
    auto* default_logins = WithCtrlId(new QPushButton(this), options_ctrl::kDefaultLogins);
    grid->addWidget(default_logins, row++, 3, Qt::AlignLeft);

    // Without a check box the label spans the first two columns. A row with no extra widget gets a
    // stretch instead, so that the field is not pulled across the column.
    auto value_row = [&](int text, QWidget* field, QWidget* extra) {
        grid->addWidget(label(text), row, 0, 1, 2);
        if (TooltipLabel* m = mark_for(text))
            grid->addWidget(m, row, 2);
        auto* box = new QHBoxLayout;
        box->addWidget(field);
        if (extra)
            box->addWidget(extra);
        else
            box->addStretch();
        grid->addLayout(box, row++, 3);
    };
    record_length_ = NumberBox(this, options_ctrl::kRecordLength);
    value_row(1136, record_length_, WithCtrlId(new QLabel(this), 1143));
    tour_ = NumberBox(this, options_ctrl::kTour);  // kept, not shown
    // Reload still fills the hidden field and Form still reads it, so a save passes the loaded
    // value on instead of losing it.
    tour_->hide();
    applog_ = WithCtrlId(new QComboBox(this), options_ctrl::kApplog);
    for (const auto& [text, months] : kApplogTexts)
        applog_->addItem(Q(CtrlText(text)), months);
    value_row(1138, applog_, nullptr);

    // The edit is taken by reference so that the member itself is set. The click handler outlives
    // this constructor's locals, so it captures just the panel and the button id, which
    // ChooseFolder maps back to the edit.
    auto path_row = [&](int text, QLineEdit*& edit, int edit_id, int browse_id) {
        edit = WithCtrlId(new QLineEdit(this), edit_id);
        edit->setMaxLength(int(kOptionsPathChars));
        edit->setMinimumWidth(360);
        auto* browse = WithCtrlId(new QPushButton(this), browse_id);
        connect(browse, &QPushButton::clicked, this, [this, browse_id] { ChooseFolder(browse_id); });
        value_row(text, edit, browse);
    };
    path_row(1140, snap_path_, options_ctrl::kSnapPath, options_ctrl::kSnapBrowse);
    path_row(1141, record_path_, options_ctrl::kRecordPath, options_ctrl::kRecordBrowse);
    path_row(1347, media_path_, options_ctrl::kMediaPath, options_ctrl::kMediaBrowse);

    auto* buttons = new QHBoxLayout;
    auto* accounts = WithCtrlId(new QPushButton(this), options_ctrl::kAccounts);
    auto* qrcode = WithCtrlId(new QPushButton(this), options_ctrl::kAppQrCode);
    auto* config = WithCtrlId(new QPushButton(this), options_ctrl::kConfigTool);
    auto* save = WithCtrlId(new QPushButton(this), options_ctrl::kSave);
    save->setDefault(true);
    for (QPushButton* b : {accounts, qrcode, config, save})
        buttons->addWidget(b);
    buttons->addStretch();
    grid->addLayout(buttons, row++, 0, 1, 5);
    // The unused row below the buttons takes the spare height, keeping the rows at the top.
    grid->setRowStretch(row, 1);

    connect(accounts, &QPushButton::clicked, this, [this] { OpenAccounts(); });
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    connect(config, &QPushButton::clicked, this, [this] { RunConfigTool(); });
    connect(qrcode, &QPushButton::clicked, this, [this] { env_.dialogs.app_qrcode(this); });
    connect(default_logins, &QPushButton::clicked, this, [this] { env_.dialogs.default_logins(this); });
    connect(time_sync_on_, &QCheckBox::toggled, this, [this] { ShowDependents(); });
    connect(auto_login_, &QCheckBox::toggled, this, [this] { ShowDependents(); });
    // A hook that is not set must not be called, so its button stays hidden; ShowDependents
    // applies the same rule to the default logins button.
    qrcode->setVisible(bool(env_.dialogs.app_qrcode));
    config->setVisible(!ConfigToolPath().empty());

    ApplyTexts();
    Reload();
}

// Searches all descendants and returns the first match, so ids must be unique within the page. A
// widget without the property reads as 0, so 0 is no usable id. Null when nothing matches.
QWidget* OptionsPanel::Control(int id) const
{
    for (QWidget* w : findChildren<QWidget*>())
        if (w->property(kCtrlIdProperty).toInt() == id)
            return w;
    return nullptr;
}

void OptionsPanel::ApplyTexts()
{
    for (int id : kTextIds)
        SetCtrlText(this, id, CtrlTextKind::DialogItem);
    for (const Tip& t : kTips) {
        const QString tip = Q(CtrlText(t.text));
        // The cast yields null for a missing control as well as for one of another type, and both
        // are skipped.
        for (int id : {t.label, t.mark})
            if (auto* l = dynamic_cast<TooltipLabel*>(Control(id)))
                l->SetTipText(tip);
    }
}

void OptionsPanel::Reload()
{
    const OptionsForm f = model_.Load();
    auto_run_->setChecked(f.auto_run);
    auto_stream_->setChecked(f.auto_stream);
    time_sync_on_->setChecked(f.time_sync_on);
    time_sync_->setText(QString::number(f.time_sync_minutes));
    auto_login_->setChecked(f.auto_login);
    record_length_->setText(QString::number(f.record_length_minutes));
    tour_->setText(QString::number(f.tour_minutes));
    applog_->setCurrentIndex(OptionsModel::ApplogIndex(f.applog_months));
    snap_path_->setText(Q(f.snap_path));
    record_path_->setText(Q(f.record_path));
    media_path_->setText(Q(f.media_path));
    // Needed besides the toggled connections: setChecked emits toggled only on a change, so a box
    // that is already unchecked and is loaded as unchecked would leave its dependent field
    // visible.
    ShowDependents();
}

void OptionsPanel::ShowDependents()
{
    // Hiding leaves the text in place and Form reads it regardless, so switching time sync off
    // does not discard the minutes.
    time_sync_->setVisible(time_sync_on_->isChecked());
    Control(options_ctrl::kTimeSyncRange)->setVisible(time_sync_on_->isChecked());
    Control(options_ctrl::kDefaultLogins)->setVisible(auto_login_->isChecked() && bool(env_.dialogs.default_logins));
}

OptionsForm OptionsPanel::Form() const
{
    OptionsForm f;
    f.auto_run = auto_run_->isChecked();
    f.auto_stream = auto_stream_->isChecked();
    f.time_sync_on = time_sync_on_->isChecked();
    f.time_sync_minutes = Minutes(time_sync_);
    f.auto_login = auto_login_->isChecked();
    f.record_length_minutes = Minutes(record_length_);
    f.tour_minutes = Minutes(tour_);
    // Takes the months stored with the item, not its position: choosing the second entry gives 3.
    // With nothing selected the data is invalid and the result is 0.
    f.applog_months = applog_->currentData().toInt();
    f.snap_path = snap_path_->text().toStdString();
    f.record_path = record_path_->text().toStdString();
    f.media_path = media_path_->text().toStdString();
    return f;
}

void OptionsPanel::Save()
{
    const OptionsSaveResult r = model_.Save(Form());
    // An error ends the save with its own box, and none of the other results is reported.
    if (r.error) {
        ShowErrorBox(r.error, this);
        return;
    }
    // Comes before the refusal test, so the user gets the path warning even when the save is then
    // refused.
    if (r.paths_changed)
        ShowMessageBox(kMsgStringTable, this, options_text::kPathsChanged, mb::kOk | mb::kIconWarning);
    if (r.refusal) {
        ShowMessageBox(kMsgStringTable, this, r.refusal, mb::kOk | mb::kIconError);
        return;
    }
    // Does not end the method: an autorun failure is reported on its own, and the box for the
    // stored settings follows.
    if (r.autorun_error)
        ShowSystemErrorBox(r.autorun_error, this);
    if (r.saved)
        ShowMessageBox(kMsgStringTable, this, options_text::kSaved, mb::kOk | mb::kIconInformation);
    else
        ShowErrorBox(kAppWriteFileFailed, this);
}

void OptionsPanel::ChooseFolder(int browse_button)
{
    QLineEdit* edit = nullptr;
    const char* name = nullptr;
    // Picks the edit to fill and the folder name that FolderRule applies to the choice. Any other
    // id returns, so edit is never null below.
    switch (browse_button) {
    case options_ctrl::kSnapBrowse: edit = snap_path_, name = kSnapshotFolderName; break;
    case options_ctrl::kRecordBrowse: edit = record_path_, name = kRecordFolderName; break;
    case options_ctrl::kMediaBrowse: edit = media_path_, name = kMediaFolderName; break;
    default: return;
    }
    const std::string start = edit->text().toStdString();
    std::optional<std::string> chosen;
    if (env_.choose_folder) {
        chosen = env_.choose_folder(this, start);
    } else {
        // A cancelled dialog returns an empty string, which leaves chosen unset; the test below
        // treats that like an empty path from the hook, and the edit keeps its text.
        const QString dir = QFileDialog::getExistingDirectory(this, QString(), Q(start), QFileDialog::ShowDirsOnly);
        if (!dir.isEmpty())
            chosen = dir.toStdString();
    }
    if (!chosen || chosen->empty())
        return;
    // Shown only; nothing is stored before Save.
    edit->setText(Q(OptionsModel::FolderRule(*chosen, name)));
}

void OptionsPanel::OpenAccounts()
{
    if (!env_.users)
        return;
    // The dialog lives on this stack frame, so a run_accounts hook has to be finished with it when
    // it returns.
    AccountManagerDialog dialog(*env_.users, env_.user_store, env_.registry, this);
    if (env_.run_accounts)
        env_.run_accounts(dialog);
    else
        dialog.exec();
}

std::string OptionsPanel::ConfigToolPath() const
{
    // A directory given in env_ takes precedence over the platform's lookup.
    const std::string dir = env_.program_dir.empty() ? platform::ProgramDir("TALVORO_HOME") : env_.program_dir;
    const std::string path = dir + "/" + kConfigToolName;
    std::error_code ec;
    // With the error code a missing or unreadable path gives false instead of an exception. The
    // empty result means there is no tool to run; the constructor uses it to hide the button.
    if (!std::filesystem::is_regular_file(path, ec) || access(path.c_str(), X_OK) != 0)
        return {};
    return path;
}

void OptionsPanel::RunConfigTool()
{
    // Looked up again because the file may have gone since the constructor decided to show the
    // button.
    const std::string path = ConfigToolPath();
    if (path.empty())
        return;
    // No is the default button, and any answer but Yes leaves without starting the tool.
    if (ShowMessageBox(kMsgStringTable, this, options_text::kConfigToolQuestion,
                       mb::kYesNo | mb::kIconWarning | mb::kDefButton2) != kIdYes)
        return;
    const std::optional<LanguageRecord> language = ClientLanguage().Current();
    // The tool gets exactly one argument in every case; without a current language it is an empty
    // string.
    const std::vector<std::string> args = {language ? language->path : std::string()};
    // A failed start is not reported: the tool is optional.
    if (env_.run_program)
        env_.run_program(path, args);
    else
        RunProgram(path, args);
}

void OptionsPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

}  // namespace talvoro
