// CDevmgrDlg: the main window's device panel over DevicePageModel. The
// area tree (1034), the device list (1040) and the probe list (1047) with
// check boxes that follow the selection, the twelve command buttons, the
// area filter (1355) and the probe protocol filter (1356), the two context
// menus, offline device rows in red, a white background. The controls are
// placed by DevicePageLayout on every resize.
//
// Messages (HandleMessage; the main window's relays and the probe's posts
// to the page's own hub window): UM_DEVICE_LIST_CHANGED (types 1, 2, 3, 5,
// 6, 7, 9, 11, 12; 13 forwarded unchanged to the registered notify window;
// 4 only closes cells and is not the page's), UM_DEVICE_STATUS,
// UM_DEVICE_CHANNELS_LOADED, UM_REGISTER_NOTIFY_WINDOW and the probe's rows,
// cycles, merges and address results.
//
// The dialogs and workers the commands open belong to other parts of the
// client; each comes in as a hook of DevicePageCommands, and a button
// whose hook is not given stays disabled.
//
// A user without the device-management right gets an empty page: no
// controls, no probe.
#pragma once

#include <QIcon>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_messages.h"
#include "device_page_model.h"
#include "main_window.h"
#include "message_hub.h"
#include "probe_engine.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace talvoro {

class DeviceRegistry;
class SkinButton;

// Control ids.
namespace devctl {
inline constexpr int kTree = 1034;
inline constexpr int kDeviceList = 1040;
inline constexpr int kProbeList = 1047;
inline constexpr int kDeviceGroup = 1035;
inline constexpr int kProbeGroup = 1046;
inline constexpr int kAdd = 1036;
inline constexpr int kModify = 1037;
inline constexpr int kDelete = 1038;
inline constexpr int kUpgrade = 1235;
inline constexpr int kImport = 1236;
inline constexpr int kExport = 1237;
inline constexpr int kWakeAll = 1244;
inline constexpr int kAddProbed = 1041;
inline constexpr int kChangeAddress = 1042;
inline constexpr int kRefresh = 1044;
inline constexpr int kAddArea = 1257;
inline constexpr int kCloudAccount = 1348;
inline constexpr int kAreaLabel = 1354;
inline constexpr int kAreaFilter = 1355;
inline constexpr int kProtocolFilter = 1356;
inline constexpr int kProtocolLabel = 1357;
}  // namespace devctl

// A list's columns within its width (a vertical scroll bar's room kept),
// none narrower than its title, each as wide as its widest cell (check box
// and icon included) while there is room, the rest shared
// (ContentColumnWidths).
void FitListColumns(QTableWidget* list);

// The page's probe: ProbeEngine in the program, a counting fake in tests.
class IPageProbe {
public:
    virtual ~IPageProbe() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;  // returns once the probe thread has ended
    virtual bool Refresh() = 0;
    virtual void SetFilter(int filter) = 0;
    virtual void SetShown(bool shown) = 0;
    // Hands over an address job (the address dialog's values); false when
    // none was taken.
    virtual bool StartAddressJob(const AddressJobRequest&, const std::vector<ProbeEntry>&) { return false; }
};
// A ProbeEngine with these options (options.page is set by the page).
std::function<std::unique_ptr<IPageProbe>(WindowId page)> EngineProbeFactory(ProbeEngineOptions options);

// Whether the cloud web pages (login, password change) can be shown; until
// they can, 1348 opens the native login and cloud areas have no password
// change entry. Set by the program once the browser can run.
bool CloudWebPagesAvailable();
void SetCloudWebPagesAvailable(bool available);

// The commands' dialogs and workers, given as their parts of the client
// land. page is the owner of whatever they show.
struct DevicePageCommands {
    // The add-device dialog in its add mode; true when it closed with OK.
    std::function<bool(QWidget* page, bool cloud_users)> add_device;
    // The add-device dialog in its modify mode, then the modify worker.
    std::function<void(QWidget* page, const DeviceRecord& device)> modify_device;
    // The delete worker.
    std::function<void(QWidget* page, const std::vector<int32_t>& ids)> delete_devices;
    // Adding the selected probed devices; their address change.
    std::function<void(QWidget* page, const std::vector<ProbeEntry>& rows)> add_probed;
    std::function<void(QWidget* page, const std::vector<ProbeEntry>& rows)> change_addresses;
    // The area dialog: mode 1 add, 2 new name; the name entered, none when cancelled.
    std::function<std::optional<std::string>(QWidget* page, int mode, const std::string& current)> area_name;
    // The firmware upgrade dialog (modal; it registers itself as the notify window).
    std::function<void(QWidget* page, const std::vector<int32_t>& ids)> upgrade;
    // The configuration dialog: mode 1 import, 0 export.
    std::function<void(QWidget* page, int mode, const std::vector<int32_t>& ids)> configure;
    std::function<void(QWidget* page, const std::string& text)> show_qr_code;
    std::function<void(QWidget* page, int32_t device_id)> remote_config;
    // The cloud account's login (and then its worker); its information.
    std::function<void(QWidget* page)> cloud_login;
    std::function<void(QWidget* page, const std::string& account)> cloud_info;
    // The account change page for the account; true when the account was
    // changed (the page then drops its area).
    std::function<bool(QWidget* page, const std::string& account)> cloud_change;
    // The settings window (remote_config above opens it, for the menu after
    // the page's right and selection checks and for UM_OPEN_DEVICE_SETTINGS
    // without them): every status update of a device, online or not.
    std::function<void(int32_t device_id, bool online)> settings_status;
};

// The device list's workers (add, modify, delete, automatic add), which
// live as long as the page's probe.
class IPageWorkers {
public:
    virtual ~IPageWorkers() = default;
    // GUI thread, once the probe runs; wake_probe starts its next cycle.
    virtual void Start(QWidget* page, std::function<void()> wake_probe) = 0;
    // Returns once every worker thread has ended.
    virtual void Stop() = 0;
};

struct DevicePageEnv {
    DeviceRegistry* registry = nullptr;  // required
    QtMessageHub* hub = nullptr;  // required: the page's own window for the probe's posts
    std::function<AppSettings()> settings;  // null: the defaults
    std::function<void(int filter)> save_probe_filter;  // detect_protocol, then saved
    std::function<int()> cloud_users;  // CountCloudUsers; null: 0
    std::function<std::unique_ptr<IPageProbe>(WindowId page)> make_probe;  // null: no probe
    std::function<int64_t()> now;  // null: the system clock
    DevicePageCommands commands;
    std::shared_ptr<IPageWorkers> workers;  // null: none
};

class CDevmgrDlg : public QWidget {
public:
    CDevmgrDlg(DevicePageEnv env, QWidget* parent = nullptr);
    ~CDevmgrDlg() override;

    void HandleMessage(const HubMessage& message);
    // A button or menu command (its control or command id).
    void RunCommand(int id);
    // The menus as they would open now: the device list's for the selected
    // rows (null when none is selected), the tree's for an area.
    std::unique_ptr<QMenu> DeviceMenu();
    std::unique_ptr<QMenu> AreaMenuFor(int32_t area_id);

    bool Empty() const { return tree_ == nullptr; }  // no right: nothing built
    WindowId OwnWindow() const { return own_window_; }
    WindowId NotifyWindow() const { return notify_window_; }
    const DevicePageModel& Model() const { return model_; }
    QTreeWidget* Tree() const { return tree_; }
    QTableWidget* DeviceList() const { return devices_; }
    QTableWidget* ProbeList() const { return probes_; }
    QComboBox* AreaFilterBox() const { return area_filter_; }
    QComboBox* ProtocolBox() const { return protocol_filter_; }
    QWidget* Control(int ctrl_id) const;
    // The tree item of an area, a device or a device's channel.
    QTreeWidgetItem* AreaItem(int32_t area_id) const;
    QTreeWidgetItem* DeviceItem(int32_t device_id) const;
    // The device list's row of a device, -1 when not shown.
    int DeviceRow(int32_t device_id) const;
    std::vector<int32_t> SelectedDevices() const;
    // Shows a device's row anew from its session's record.
    void RefreshDeviceRow(int32_t device_id);
    const QIcon& Icon(DeviceIcon icon) const { return icons_[size_t(icon)]; }
    // The address change's job, handed to the page's probe; false without one.
    bool StartAddressJob(const AddressJobRequest& request, const std::vector<ProbeEntry>& rows);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct ProbeRow {
        ProbeEntry entry;
        std::string status = "-";
    };
    void Build();
    void Layout();
    // The columns fitted to the rows' texts once the current changes are done.
    void ScheduleColumnFit();
    void FillTree();
    void FillAreaFilter();
    // keep: the device ids to show selected (none: the selection now).
    void SyncDeviceRows(std::optional<std::vector<int32_t>> keep = std::nullopt);
    void RenderDeviceRow(int row, int32_t device_id);
    void RenderProbeRows();
    void RefreshDeviceIcons(int32_t device_id);
    void OnDeviceListChanged(const HubMessage& m);
    void OnStatus(int32_t device_id, int code);
    void OnProbeRow(const ProbeRowMessage& m);
    void SortDevices(int column);
    void SortProbes(int column);
    void OnCheckChanged(QTableWidget* list, int row);
    void OnSelectionChanged(QTableWidget* list);
    std::vector<ProbeEntry> SelectedProbes() const;
    int32_t SelectedArea() const;
    // Commands.
    void AddDevice();
    void ModifyDevice(bool double_click);
    void DeleteDevices();
    void DeviceCommand(int id);
    void AddArea();
    void RenameArea();
    void DeleteArea();
    void RemoveAreaEverywhere(int32_t area_id, bool cloud);
    void CloudLogin();
    void ChangeCloudAccount();
    void ShowQrCode();
    void WriteLog(int32_t action, const DeviceRecord* device, int32_t area_id, const std::string& area_name,
                  bool cloud);
    bool CommandAvailable(int id) const;
    AppSettings Settings() const;
    int CloudUsers() const;
    void Teardown();

    DevicePageEnv env_;
    DevicePageModel model_;
    std::unique_ptr<IPageProbe> probe_;
    WindowId own_window_ = kNoWindow;
    WindowId notify_window_ = kNoWindow;
    bool cloud_account_ = true;
    bool closed_ = false;
    bool syncing_ = false;
    bool fit_pending_ = false;

    QTreeWidget* tree_ = nullptr;
    QTableWidget* devices_ = nullptr;
    QTableWidget* probes_ = nullptr;
    QGroupBox* device_group_ = nullptr;
    QGroupBox* probe_group_ = nullptr;
    QComboBox* area_filter_ = nullptr;
    QComboBox* protocol_filter_ = nullptr;
    QLabel* area_label_ = nullptr;
    QLabel* protocol_label_ = nullptr;
    std::map<int, SkinButton*> buttons_;
    std::array<QIcon, 6> icons_;

    std::vector<int32_t> shown_rows_;  // device ids in the device list's order
    std::map<int32_t, int> status_;  // device id -> last status code
    std::vector<ProbeRow> probe_rows_;
    ListSort device_sort_;
    ListSort probe_sort_;
};

// The main window's factory for the device tab: env completed with the
// context's registry and hub.
PanelFactory DevicePanelFactory(DevicePageEnv env);

}  // namespace talvoro
