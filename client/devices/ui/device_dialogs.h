// The small device dialogs over device_dialog_forms.h:
//   CModifyIpDlg       new address, mask, gateway and login for probed devices
//   CModifyDevName     a channel's new on-screen name
//   CAreaHandleDlg     an area's name (add or rename)
//   CDefaultUserDlg    the default device logins and auto_openvideo
//   CAddDefaultUserDlg one new default login
// Control ids as property "ctrl_id", captions CTRLSTRINGTABLE, boxes
// MSGSTRINGTABLE with the error icon. Each ends with the result the caller
// reads from exec(): 1 for OK (1098 and 1053 for the rename's buttons), 2
// for Cancel and the close button.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_dialog_forms.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace talvoro {

class DeviceSession;

namespace dlgctl {
inline constexpr int kOk = 1098;
inline constexpr int kCancel = 1053;
// The address dialog.
inline constexpr int kAutomatic = 1263;
inline constexpr int kAdapters = 1255;
inline constexpr int kAddress = 1094;
inline constexpr int kMask = 1095;
inline constexpr int kGateway = 1096;
inline constexpr int kAccount = 1103;
inline constexpr int kPassword = 1104;
// The rename dialog.
inline constexpr int kOldName = 1486;
inline constexpr int kNewName = 1487;
inline constexpr int kOldNameLabel = 1497;
inline constexpr int kNewNameLabel = 1496;
// The area dialog.
inline constexpr int kAreaName = 1107;
inline constexpr int kAreaLabel = 1110;
// The default-login dialogs.
inline constexpr int kLoginList = 564;
inline constexpr int kAddLogin = 562;
inline constexpr int kDeleteLogin = 563;
inline constexpr int kModifyLogin = 561;
inline constexpr int kAutoOpen = 1396;
inline constexpr int kLoginAccount = 1159;
inline constexpr int kLoginPassword = 1160;
inline constexpr int kSave = 1156;
}  // namespace dlgctl

// Results of the dialogs beyond QDialog's own.
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;

// Runs a sub-dialog modally; tests answer it instead.
using DialogRunner = std::function<int(QDialog&)>;
int RunDialog(const DialogRunner& runner, QDialog& dialog);

// The dialogs' keys and close button: Enter and Escape call OnEnter and
// OnEscape (which do nothing unless overridden), the close button ends the
// dialog with 2.
class KeyedDialog : public QDialog {
public:
    explicit KeyedDialog(QWidget* parent);

protected:
    virtual void OnEnter() {}
    virtual void OnEscape() {}
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

// An IPv4 address box: dotted decimal parts, each cut to 255; an empty
// box (or empty parts) reads as 0.
class IpAddressEdit : public QLineEdit {
public:
    explicit IpAddressEdit(QWidget* parent = nullptr);
    uint32_t Value() const;  // host byte order
    void SetValue(uint32_t address);  // 0 empties the box
};

class CModifyIpDlg : public KeyedDialog {
public:
    CModifyIpDlg(const ProbeEntry& row, INetworkInfo& network, QWidget* parent = nullptr);

    // OK: the checks; a failure shows its box and keeps the dialog.
    void Ok();
    // After result 1: the values and the login.
    AddressValues Values() const { return form_.Values(); }
    std::string Account() const { return form_.account; }
    std::string Password() const { return form_.password; }

    const ModifyIpForm& Form() const { return form_; }
    QCheckBox* AutomaticBox() const { return automatic_; }
    QComboBox* AdapterList() const { return adapters_; }
    IpAddressEdit* AddressBox(int id) const;  // kAddress, kMask, kGateway
    QLineEdit* AccountBox() const { return account_; }
    QLineEdit* PasswordBox() const { return password_; }
    QWidget* Control(int id) const;

protected:
    void OnEnter() override { Ok(); }

private:
    void OnAutomatic(bool on);
    void ShowValues();
    void ReadValues();

    ModifyIpForm form_;
    QCheckBox* automatic_ = nullptr;
    QComboBox* adapters_ = nullptr;
    IpAddressEdit* address_ = nullptr;
    IpAddressEdit* mask_ = nullptr;
    IpAddressEdit* gateway_ = nullptr;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    std::vector<QWidget*> address_rows_;  // the three boxes and their labels
    // The saved layout of the unchecked box: account row, password row,
    // buttons (their tops) and the window's height.
    int account_top_ = 0, password_top_ = 0, buttons_top_ = 0, height_ = 0;
    std::vector<QWidget*> account_row_, password_row_, buttons_;
};

class CModifyDevName : public KeyedDialog {
public:
    // The caller holds a reference to session for the dialog's life.
    CModifyDevName(const std::string& current_name, int channel, DeviceSession& session, QWidget* parent = nullptr);

    void Ok();
    QLineEdit* OldNameBox() const { return old_name_; }
    QLineEdit* NewNameBox() const { return new_name_; }
    QWidget* Control(int id) const;

protected:
    // Neither button is the default: Enter ends with 1 and renames nothing.
    void OnEnter() override { done(kDialogOk); }
    void OnEscape() override { done(kDialogCancel); }

private:
    int channel_;
    DeviceSession& session_;
    QLineEdit* old_name_ = nullptr;
    QLineEdit* new_name_ = nullptr;
};

class CAreaHandleDlg : public KeyedDialog {
public:
    enum Mode { kAdd = 1, kRename = 2 };
    // name_exists: DeviceRegistry::AreaNameExists.
    CAreaHandleDlg(std::function<bool(std::string_view)> name_exists, int mode, QWidget* parent = nullptr);

    void Ok();
    std::string Name() const { return name_; }  // after result 1
    QLineEdit* NameBox() const { return edit_; }

protected:
    void OnEnter() override { Ok(); }

private:
    std::function<bool(std::string_view)> name_exists_;
    std::string name_;
    QLineEdit* edit_ = nullptr;
};

class CAddDefaultUserDlg : public KeyedDialog {
public:
    explicit CAddDefaultUserDlg(QWidget* parent = nullptr);

    void Save();
    const DefaultDeviceLogin& Record() const { return record_; }  // after result 1
    QLineEdit* AccountBox() const { return account_; }
    QLineEdit* PasswordBox() const { return password_; }

protected:
    void OnEnter() override { Save(); }

private:
    DefaultDeviceLogin record_;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
};

class CDefaultUserDlg : public KeyedDialog {
public:
    CDefaultUserDlg(ClientSettings& settings, QWidget* parent = nullptr);
    // Runs the add dialog; tests answer it.
    void SetRunner(DialogRunner runner) { runner_ = std::move(runner); }

    void Add();
    void Delete();
    // The list positions of the selected rows.
    std::vector<size_t> SelectedRows() const;
    QTreeWidget* List() const { return list_; }
    QCheckBox* AutoOpenBox() const { return auto_open_; }
    QWidget* Control(int id) const;

protected:
    void OnEnter() override { done(kDialogOk); }
    void OnEscape() override { done(kDialogCancel); }

private:
    void Fill();
    void AddRow(const DefaultDeviceLogin& login);

    DefaultLoginEditor editor_;
    DialogRunner runner_;
    bool syncing_ = false;
    QTreeWidget* list_ = nullptr;
    QCheckBox* auto_open_ = nullptr;
};

}  // namespace talvoro
