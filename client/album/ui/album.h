// The album panel: device tree, the search fields (start, end, pictures or
// videos) and the local album, the files this client saved for one device
// channel on one day as 256 x 144 thumbnails, opened, deleted to the
// desktop's trash, shown in their folder or handed to the converter. Built
// only for a user with the album right (0x10); otherwise it stays empty.
//
// The scan runs on a worker thread and hands its rows and thumbnails to
// the panel through its GUI call queue.
#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "album_files.h"
#include "album_remote.h"
#include "app_settings.h"
#include "converter_queue.h"
#include "main_window.h"

class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QListWidget;
class QTableWidget;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace talvoro {

class ConverterDialog;
class DeviceRegistry;
class GuiCallQueue;
class IDeviceAccess;

// A file's thumbnail: the picture (or a video's ".cover") stretched over
// 256 x 144, "VideoIcon.png" when it does not load, and for videos
// "play_max.png" centred over it.
QImage MakeAlbumThumbnail(const LocalAlbumFile& file);

struct AlbumEnv {
    DeviceRegistry* registry = nullptr;
    std::function<AppSettings()> settings;
    // Opens a raw recording (null: the local file player, modal).
    std::function<void(const std::string&)> open_player;
    // Moves a file to the desktop's trash (null: QFile::moveToTrash).
    std::function<bool(const std::string&)> move_to_trash;
    // The device-settings library's album calls (null: the library's).
    IAlbumLibrary* library = nullptr;
    // Injected into the downloads (tests); null: the monotonic clock.
    std::function<int64_t()> now_ms;
    // KXP2P devices' downloads (null: the registry's device access).
    IDeviceAccess* access = nullptr;
};

class Album : public QWidget {
public:
    Album(AlbumEnv env, QWidget* parent = nullptr);
    ~Album() override;

    bool Initialised() const { return initialised_; }
    // The search button: the local album of the current channel and day.
    void Search();
    bool Busy() const { return busy_.load(); }
    // The current channel: device id and channel (-1 none).
    int32_t CurrentDevice() const { return current_device_; }
    int CurrentChannel() const { return current_channel_; }
    void ChooseChannel(int32_t device_id, int channel);

    // The main window's messages to the panel (device list changes, device
    // states, channel names); false for others.
    bool HandleMessage(const HubMessage& m);
    // Builds the tree again from the registry, leaving out the devices
    // and the area that are on their way out; the current channel stays
    // when it is still there, else the first one becomes current.
    void RefreshTree(const std::vector<int32_t>& leaving_devices = {}, int32_t leaving_area = 0);

    // Context menu commands on the local list.
    void DeleteSelected();
    void GoToSelected();
    // Convert (the local list's menu, the remote tab's button): the raw
    // recordings selected on the shown tab go to the converter; on the
    // remote tab those not yet here are downloaded first, one by one.
    void ConvertSelected();
    // Opens the file of a listed row (double-click).
    void OpenRow(int row);
    // A listed file opened (OpenAlbumFile); a box when nothing can open it.
    void OpenFile(const std::string& path);

    QTreeWidget* Tree() const { return tree_; }
    QDateTimeEdit* StartPicker() const { return start_; }
    QDateTimeEdit* EndPicker() const { return end_; }
    QComboBox* KindBox() const { return kind_; }
    QTabWidget* Tabs() const { return tabs_; }
    QListWidget* LocalList() const { return local_; }
    ConverterDialog* Converter() const { return converter_; }
    GuiCallQueue& Calls() { return *calls_; }
    // The files shown, in list order.
    const std::vector<LocalAlbumFile>& Shown() const { return shown_; }
    // Whether the remote tab is there (the device can list its storage).
    bool HasRemoteTab() const;

    // The remote album (tab 1): its rows, the page box, page moves,
    // downloads of the selected rows (one at a time) and of a double-clicked
    // row (opened when done).
    QTableWidget* RemoteList() const { return remote_list_; }
    QLineEdit* PageBox() const { return page_box_; }
    const std::vector<RemoteAlbumFile>& RemoteRows() const { return remote_rows_; }
    void ShowRemoteTab();
    void GoToPage(int page);
    void NextPage() { GoToPage(page_ + 1); }
    void PreviousPage() { GoToPage(page_ - 1); }
    void DownloadSelected();
    void RemoteDoubleClick(int row);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void Build();
    void BuildTree(const std::vector<int32_t>& leaving_devices = {}, int32_t leaving_area = 0);
    void MarkCurrent(int32_t device_id, int channel);
    QTreeWidgetItem* DeviceItem(int32_t device_id) const;
    void SetDeviceIcons(int32_t device_id);
    void UpdateDeviceTab();
    void Layout();
    void ShowLocal(std::vector<LocalAlbumFile> files, std::vector<QImage> thumbnails);
    void JoinWorker();
    void RemoteSearch(const DeviceRecord& device, int login, bool pictures, AlbumPlaces places, DateTime start,
                      DateTime end);
    void ShowRemotePage(int total, int pages, int page, std::vector<RemoteAlbumFile> rows, bool pictures);
    void SetRowStatus(size_t row, const std::string& text);
    // False when nothing started (no rows, the device gone or offline).
    bool DownloadRows(std::vector<size_t> rows, bool open_after);
    // Where a remote row's local copy is (or goes).
    std::string LocalCopyOf(const RemoteAlbumFile& row) const;
    void ConvertRemoteSelected();
    static ConvertJob ConvertJobOf(const RemoteAlbumFile& row, const std::string& local_path);
    // Lists the jobs in the converter window (made on first use) and shows
    // it; message 561 when there is nothing to convert and no window yet.
    void HandToConverter(std::vector<ConvertJob> jobs);
    AlbumPlaces Places(bool pictures) const;
    QString RowText(int id) const;

    AlbumEnv env_;
    bool initialised_ = false;
    GuiCallQueue* calls_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QDateTimeEdit* start_ = nullptr;
    QDateTimeEdit* end_ = nullptr;
    QComboBox* kind_ = nullptr;
    QPushButton* search_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QListWidget* local_ = nullptr;
    QWidget* remote_ = nullptr;
    std::vector<QWidget*> labels_;
    QTableWidget* remote_list_ = nullptr;
    QLineEdit* page_box_ = nullptr;
    std::vector<QPushButton*> page_buttons_;
    QPushButton* download_ = nullptr;
    QPushButton* convert_ = nullptr;
    std::vector<RemoteAlbumFile> remote_rows_;
    bool remote_pictures_ = false;
    int page_ = 0;
    int pages_ = 0;
    AlbumPlaces remote_places_;
    std::atomic<bool> downloading_{false};
    // The device of the running downloads; set, the KXP2P ones end (it went).
    int32_t download_device_ = 0;
    std::atomic<bool> cancel_download_{false};
    ConverterDialog* converter_ = nullptr;
    int32_t current_device_ = 0;
    int current_channel_ = -1;
    std::vector<LocalAlbumFile> shown_;
    std::atomic<bool> busy_{false};
    std::thread worker_;
};

}  // namespace talvoro
