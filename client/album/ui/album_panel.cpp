/*
 * Turns the main window's messages into updates of the device tree, and makes the panel for it.
 * Added, renamed or leaving devices and areas rebuild the tree through RefreshTree, while aliases,
 * icons and channel names are written into the items already there. Sessions are looked up in the
 * registry by device id when needed, and a missing registry or session skips that update. A
 * running download is only flagged here through cancel_download_.
 */
#include "album_panel.h"

#include <QTreeWidget>
#include <algorithm>

#include "app_settings.h"
#include "device_record.h"
#include "device_registry.h"
#include "device_info_executors.h"
#include "device_list_change.h"
#include "device_session.h"

namespace talvoro {

bool Album::HandleMessage(const HubMessage& m)
{
    // Without a tree the panel has nothing to update, so no message counts as handled.
    if (!tree_)
        return false;
    switch (m.message) {
    case kUmDeviceListChanged: {
        // The high word carries flags: an lparam of 0x1000C is type 12 with bit 16 set, which
        // kChannelsRebuilt tests below.
        const int type = int(m.lparam & 0xFFFF);
        switch (type) {
        case album_change::kDeviceAdded:
        case album_change::kAreaAdded:
        case album_change::kAreaRenamed:
            RefreshTree();
            break;
        // Sent before the devices or the area leave the registry. A
        // download from a device that goes ends with it.
        case album_change::kDevicesDeleted: {
            // The ids go to RefreshTree because the registry still holds these devices and a plain
            // rebuild would list them again.
            const std::vector<int32_t> ids = DeviceListChangeView(m.wparam, m.lparam).DeletedIds();
            if (downloading_.load() && std::find(ids.begin(), ids.end(), download_device_) != ids.end())
                cancel_download_.store(true);
            RefreshTree(ids);
            break;
        }
        case album_change::kAreaDeleted:
            // The area is found through the session, which works only while the downloading device
            // is still registered.
            if (downloading_.load())
                if (SessionRef s = env_.registry ? env_.registry->FindDevice(download_device_) : SessionRef{})
                    if (s->AreaId() == int32_t(m.wparam))
                        cancel_download_.store(true);
            RefreshTree({}, int32_t(m.wparam));
            break;
        // Sent before the session takes the new record: the alias comes from it.
        case album_change::kDeviceModified:
            if (const DeviceRecord* r = DeviceListChangeView(m.wparam, m.lparam).Device())
                if (QTreeWidgetItem* item = DeviceItem(r->id))
                    item->setText(0, QString::fromStdString(r->alias));
            break;
        case album_change::kChannelsRebuilt:
            if ((m.lparam >> 16) & 1) {
                QTreeWidgetItem* item = DeviceItem(int32_t(m.wparam));
                // An item without children needs a whole rebuild to get its channel rows; one that
                // has them only needs its icons set.
                if (item && item->childCount() == 0)
                    RefreshTree();
                SetDeviceIcons(int32_t(m.wparam));
            }
            break;
        case album_change::kDeviceState:
        case album_change::kCapabilitiesRead:
            // The remote tab follows the current device's storage.
            if (!current_device_ || int32_t(m.wparam) == current_device_) {
                bool storage = false;
                if (SessionRef s = env_.registry ? env_.registry->FindDevice(current_device_) : SessionRef{}) {
                    // The lock covers just the read of the capability block and is released before
                    // UpdateDeviceTab runs.
                    std::lock_guard lock(s->buffers_mutex);
                    storage = AlbumHasStorage(s->capability_block);
                }
                // The tab is redone only when its presence no longer matches the storage, and not
                // under a running download.
                if (storage != HasRemoteTab() && !downloading_.load())
                    UpdateDeviceTab();
            }
            break;
        default: break;
        }
        // Change types the inner switch ignores are reported as handled too.
        return true;
    }
    case kUmDeviceStatus:
        SetDeviceIcons(int32_t(m.wparam));
        return true;
    case kUmDeviceChannelsLoaded:
        // A child's position is its channel number, so child 2 takes the name of channel 2.
        if (QTreeWidgetItem* device = DeviceItem(int32_t(m.wparam)))
            if (SessionRef s = env_.registry ? env_.registry->FindDevice(int32_t(m.wparam)) : SessionRef{})
                if (!s->IsStopped())
                    for (int c = 0; c < device->childCount(); ++c)
                        device->child(c)->setText(0, QString::fromStdString(GetChannelDisplayName(*s, c)));
        return true;
    default: return false;
    }
}

PanelFactory MakeAlbumPanelFactory(std::function<void(AlbumEnv&)> adjust)
{
    return [adjust](const PanelContext& c) {
        AlbumEnv env;
        env.registry = c.registry;
        // The lambda keeps the pointer, so each call reads the settings of that moment; the
        // ClientSettings object must outlive the panel.
        if (ClientSettings* settings = c.settings)
            env.settings = [settings] { return settings->Settings(); };
        if (adjust)
            adjust(env);
        return MessagePanel(new Album(std::move(env), c.main));
    };
}

}  // namespace talvoro
