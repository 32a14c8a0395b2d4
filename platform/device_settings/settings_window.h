// The settings window of the device-settings library (private to it):
// pages over the device's configuration blocks (Network, Ports, Account,
// PTZ, Streams, Image, Alarms, Storage, Time), each read with a
// CCommonComandSender when the window opens and written by its Apply
// button; a written block is then reported through
// the login parameters' callback (events 2, 4, 5, 6 and 7). The online state
// the caller tells is shown at the top. On a login whose protocol
// carries no blocks every page is shown disabled with a line saying so; on
// an ONVIF login the pages and fields its operations cannot serve are.
#pragma once

#include <QDialog>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "device_settings.h"
#include "login_param.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QComboBox;
class QTabWidget;
class QTableWidget;

namespace device_settings {

class MotionAreaGrid;

class SettingsWindow : public QDialog {
public:
    SettingsWindow(const CuiLoginParam& login, std::vector<uint8_t> capability, QWidget* parent = nullptr);
    ~SettingsWindow() override;
    void SetOnline(bool online);

private:
    int Get(int command, const char* path, std::vector<uint8_t>& block);
    int Set(int command, const char* path, std::vector<uint8_t>& block);
    int Transfer(bool set, int command, const char* path, std::vector<uint8_t>& block);
    void Report(int32_t type, const std::vector<uint8_t>& block, int32_t value = 0);
    void ShowResult(int code);
    void ReadAll();
    void ApplyNetwork();
    void ApplyPorts();
    void ApplyAccount();
    void ApplyPtz();
    void ReadPtz();
    int ReadOsd();
    std::string OsdPath() const;
    void ApplyOsd();
    std::string StreamPath(int* command) const;
    int ReadStream();
    void ApplyStream();
    int ReadPicture();
    void ApplyPicture();
    void ReadMotion();
    void ReadAlarmIo();
    void ShowAlarmEntries();
    void KeepAlarmEntries();
    void ApplyAlarmIo();
    void ApplyMotion();
    void ShowMotionArea();
    void SetMotionArea(uint8_t watched);
    void TakeMotionGrid();
    void ShowUnserved();
    bool Onvif() const { return login_.protocol == kCuiProtocolOnvif; }
    void ReadOnvif();
    // A page (by its tab) or some of its fields shown disabled, with why.
    void DisablePage(int tab, const QString& why);
    void DisableFields(int tab, std::initializer_list<QWidget*> fields, const QString& why);
    void SetDeviceTime();
    void ReadNtp();
    void ApplyNtp();
    void ReadDisks();
    void FormatDisk();

    CuiLoginParam login_;
    std::vector<uint8_t> capability_;
    _CUI_LOGIN_PARAM sender_login_{};
    std::vector<uint8_t> network_, ports_, ptz_, osd_, stream_, picture_, motion_;
    QLabel* state_ = nullptr;
    QLabel* result_ = nullptr;
    QString result_text_;  // the last Apply's result, shown on its page only
    int result_tab_ = -1;
    QLineEdit* address_ = nullptr;
    QSpinBox* http_ = nullptr;
    QSpinBox* command_ = nullptr;
    QSpinBox* media_ = nullptr;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QComboBox* ptz_channel_ = nullptr;
    QSpinBox* ptz_speed_ = nullptr;
    QComboBox* osd_channel_ = nullptr;
    QLineEdit* osd_name_ = nullptr;
    QLabel* time_zone_ = nullptr;
    std::vector<uint8_t> ntp_;
    QCheckBox* ntp_enabled_ = nullptr;
    QLineEdit* ntp_server_ = nullptr;
    QSpinBox* ntp_interval_ = nullptr;
    QTableWidget* disks_ = nullptr;
    QComboBox* stream_channel_ = nullptr;
    QComboBox* stream_kind_ = nullptr;
    QComboBox* resolution_ = nullptr;
    QSpinBox* frame_rate_ = nullptr;
    QSpinBox* bit_rate_ = nullptr;
    QComboBox* bit_rate_mode_ = nullptr;
    QSpinBox* key_interval_ = nullptr;
    QSpinBox* brightness_ = nullptr;
    QSpinBox* contrast_ = nullptr;
    QSpinBox* saturation_ = nullptr;
    QSpinBox* sharpness_ = nullptr;
    QCheckBox* flip_ = nullptr;
    QCheckBox* mirror_ = nullptr;
    QCheckBox* show_time_ = nullptr;
    QComboBox* motion_channel_ = nullptr;
    QCheckBox* motion_enabled_ = nullptr;
    QSpinBox* motion_sensitivity_ = nullptr;
    QLabel* motion_area_ = nullptr;
    MotionAreaGrid* motion_grid_ = nullptr;
    std::vector<uint8_t> alarm_io_;
    QComboBox* alarm_input_ = nullptr;
    QCheckBox* input_enabled_ = nullptr;
    QCheckBox* input_closed_ = nullptr;
    QComboBox* alarm_output_ = nullptr;
    QCheckBox* output_enabled_ = nullptr;
    QSpinBox* output_hold_ = nullptr;
};

}  // namespace device_settings
