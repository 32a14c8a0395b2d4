/*
 * Shows a DeviceForm in Qt boxes: the form holds the values and decides what is enabled, while the
 * dialog copies between the two. Render writes the form's view into the boxes and ReadBoxes brings
 * the typed text back, so the change handlers read first, then change the form, then render. Ok
 * has the form judge the input through Accept, lending it one callback for the login and one for
 * the busy indicator, and acts on the outcome: a message, staying open, or an announcement and
 * result 1.
 */
#include "insert_device_dlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "app_messages.h"
#include "busy_indicator.h"
#include "device_page_model.h"
#include "device_registry.h"
#include "language.h"
#include "message_box.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The walk starts from an empty reference and hands each area back to get the next, until an empty
// one ends it. Its order becomes the order of the area box.
std::vector<DeviceFormArea> RegistryFormAreas(DeviceRegistry& registry)
{
    std::vector<DeviceFormArea> areas;
    for (AreaRef a = registry.NextArea({}); a; a = registry.NextArea(std::move(a)))
        areas.push_back({a->Id(), a->Name(), a->Cloud() != 0});
    return areas;
}

CInsertDeviceDlg::CInsertDeviceDlg(DeviceRegistry* registry, int mode, const DeviceRecord& record, bool cloud_users,
                                   QWidget* parent)
    : QDialog(parent), registry_(registry)
{
    // Made before the boxes, which take their area entries from it. Without a registry the area
    // list is empty and a login attempt from Ok yields kAppParameterError.
    form_ = std::make_unique<DeviceForm>(mode, record, registry ? RegistryFormAreas(*registry)
                                                                : std::vector<DeviceFormArea>{},
                                         cloud_users);
    setWindowTitle(Q(CtrlText(form_->TitleTextId())));
    setModal(true);

    auto label = [this](int id) {
        auto* l = WithCtrlId(new QLabel(Q(CtrlText(id)), this), id);
        return l;
    };
    auto edit = [this](int id, int max_chars) {
        auto* e = WithCtrlId(new QLineEdit(this), id);
        e->setMaxLength(max_chars);
        return e;
    };
    alias_ = edit(insctl::kAlias, int(kAliasChars));
    protocol_ = WithCtrlId(new QComboBox(this), insctl::kProtocol);
    // The protocol number travels as item data, so Render and the change handler do not depend on
    // the order of kFormProtocols.
    for (const DeviceFormProtocol& p : kFormProtocols)
        protocol_->addItem(p.label, p.protocol);
    address_ = edit(insctl::kAddress, int(kAddressChars));
    port_ = edit(insctl::kPort, 5);
    port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), port_));
    account_ = edit(insctl::kAccount, int(kAccountChars));
    password_ = edit(insctl::kPassword, int(kPasswordChars));
    password_->setEchoMode(QLineEdit::Password);
    area_ = WithCtrlId(new QComboBox(this), insctl::kArea);
    // Same order as form_->Areas(), since ChangeArea and area_index work with the position, not
    // with the id.
    for (const DeviceFormArea& a : form_->Areas())
        area_->addItem(Q(a.name), a.id);
    address_label_ = label(insctl::kAddressLabel);

    auto* grid = new QGridLayout;
    grid->addWidget(label(insctl::kAliasLabel), 0, 0);
    grid->addWidget(alias_, 0, 1);
    grid->addWidget(label(insctl::kProtocolLabel), 0, 2);
    grid->addWidget(protocol_, 0, 3);
    grid->addWidget(address_label_, 1, 0);
    grid->addWidget(address_, 1, 1);
    grid->addWidget(label(insctl::kPortLabel), 1, 2);
    grid->addWidget(port_, 1, 3);
    grid->addWidget(label(insctl::kAccountLabel), 2, 0);
    grid->addWidget(account_, 2, 1);
    grid->addWidget(label(insctl::kPasswordLabel), 2, 2);
    grid->addWidget(password_, 2, 3);
    grid->addWidget(label(insctl::kAreaLabel), 3, 0);
    grid->addWidget(area_, 3, 1);

    ok_ = WithCtrlId(new QPushButton(Q(CtrlText(insctl::kOk)), this), insctl::kOk);
    ok_->setDefault(true);
    auto* cancel = WithCtrlId(new QPushButton(Q(CtrlText(insctl::kCancel)), this), insctl::kCancel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(grid);
    outer->addLayout(buttons);
    resize(510, 260);  // the template's 339 x 158 dialog units

    Render();
    if (QWidget* focus = Control(form_->View().focus))
        focus->setFocus();

    connect(ok_, &QPushButton::clicked, this, [this] { Ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    // activated comes only from the operator's choice, not from setCurrentIndex, so the Render
    // below cannot start this handler again.
    connect(protocol_, &QComboBox::activated, this, [this](int index) {
        // Render overwrites the text boxes; what was typed since the last one would be lost
        // without this.
        ReadBoxes();
        form_->ChangeProtocol(protocol_->itemData(index).toInt());
        Render();
    });
    connect(area_, &QComboBox::activated, this, [this](int index) {
        ReadBoxes();
        form_->ChangeArea(index);
        Render();
    });
}

CInsertDeviceDlg::~CInsertDeviceDlg() = default;

QWidget* CInsertDeviceDlg::Control(int ctrl_id) const
{
    // A widget without the property reads as 0, so only a nonzero id finds a particular control.
    for (QWidget* w : findChildren<QWidget*>())
        if (w->property(kCtrlIdProperty).toInt() == ctrl_id)
            return w;
    return nullptr;
}

// The form's view into the boxes.
void CInsertDeviceDlg::Render()
{
    rendering_ = true;
    const DeviceFormView& v = form_->View();
    alias_->setText(Q(v.alias));
    alias_->setEnabled(v.alias_enabled);
    // The limit goes first: setText cuts to the limit in force, so a long address would lose its
    // end under a shorter earlier limit.
    address_->setMaxLength(int(v.address_limit));
    address_->setText(Q(v.address));
    address_->setEnabled(v.address_enabled);
    address_label_->setText(Q(CtrlText(v.address_label)));
    port_->setText(Q(v.port));
    account_->setText(Q(v.account));
    password_->setText(Q(v.password));
    protocol_->setCurrentIndex(protocol_->findData(v.protocol));
    protocol_->setEnabled(v.protocol_enabled);
    if (v.area_index >= 0)
        area_->setCurrentIndex(v.area_index);
    area_->setEnabled(v.area_enabled);
    rendering_ = false;
}

// The operator's typing into the form.
void CInsertDeviceDlg::ReadBoxes()
{
    // Protocol and area are not read here because their handlers pass each choice to the form at
    // once.
    DeviceFormView& v = form_->Edit();
    v.alias = alias_->text().toStdString();
    v.address = address_->text().toStdString();
    v.port = port_->text().toStdString();
    v.account = account_->text().toStdString();
    v.password = password_->text().toStdString();
}

void CInsertDeviceDlg::Ok()
{
    ReadBoxes();
    const DeviceFormOutcome out = form_->Accept(
        [this](DeviceRecord& r) {
            // The test login may take seconds; the window keeps drawing and
            // taking the notifications that worker threads send meanwhile.
            int result = kAppParameterError;
            // result and r are captured by reference, so the work must have ended when
            // RunWhileBusy returns.
            if (registry_)
                RunWhileBusy([&] { result = registry_->AddDeviceWithLogin(r); });
            return result;
        },
        [this](bool on) {
            if (on)
                ShowBusyIndicator(this);
            else
                HideBusyIndicator();
        });
    // One box at most, the message before the error code. Without close the dialog stays open with
    // the typed values for another try.
    if (out.message_id != 0)
        ShowMessageBox(out.message_section, this, out.message_id, mb::kOk | mb::kIconError);
    else if (out.error != 0)
        ShowErrorBox(out.error, this);
    if (!out.close)
        return;
    if (out.added_id != 0)
        PostRelayMessage(0, kUmDeviceListChanged, out.added_id, kDeviceListAdded);
    done(1);
}

// QDialog's own reject would give 0. As 2 is nonzero too, callers must compare the result with 1
// instead of testing it for truth.
void CInsertDeviceDlg::reject() { done(2); }

void CInsertDeviceDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    // Swallowed, as QDialog would call reject() here.
    case Qt::Key_Escape: event->accept(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        Ok();
        return;
    default: QDialog::keyPressEvent(event);
    }
}

}  // namespace talvoro
