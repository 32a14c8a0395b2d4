// CInsertDeviceDlg: the modal dialog in which the operator enters or edits
// the login data of one device, over DeviceForm (device_form.h), which
// decides every box. Modes 1 (probed devices), 2 (modify) and 3 (add by
// hand: OK adds the device through the registry under the busy indicator
// and announces it).
//
// Results: 1 OK, 2 Cancel or the window's close box. Escape does nothing;
// Enter is OK (the default button).
#pragma once

#include <QDialog>
#include <memory>

#include "device_form.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace talvoro {

class DeviceRegistry;

// The registry's areas as the form lists them.
std::vector<DeviceFormArea> RegistryFormAreas(DeviceRegistry& registry);

class CInsertDeviceDlg : public QDialog {
public:
    // record: the device (mode 2) or the first probed row (mode 1, its
    // channel_count the number of selected rows).
    CInsertDeviceDlg(DeviceRegistry* registry, int mode, const DeviceRecord& record = {}, bool cloud_users = false,
                     QWidget* parent = nullptr);
    ~CInsertDeviceDlg() override;

    // OK as the button does it.
    void Ok();
    const DeviceForm& Form() const { return *form_; }
    // The record the caller reads after OK.
    const DeviceRecord& Record() const { return form_->Record(); }
    QWidget* Control(int ctrl_id) const;

    void reject() override;  // ends with 2

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Render();
    void ReadBoxes();

    DeviceRegistry* registry_;
    std::unique_ptr<DeviceForm> form_;
    bool rendering_ = false;
    QLineEdit* alias_ = nullptr;
    QComboBox* protocol_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QComboBox* area_ = nullptr;
    QLabel* address_label_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace talvoro
