// The album as a tab of the main window: its factory, and what the panel
// does with the registry's device list changes.
#pragma once

#include <functional>

#include "album.h"
#include "main_window.h"

namespace talvoro {

// Change types of UM_DEVICE_LIST_CHANGED that the album reads (lparam's
// low word; bit 16 of type 12 means the channels were made).
namespace album_change {
inline constexpr int kDeviceAdded = 1;
inline constexpr int kDevicesDeleted = 2;  // wparam: zero-terminated id list
inline constexpr int kDeviceModified = 3;  // wparam: the new DeviceRecord
inline constexpr int kAreaDeleted = 5;     // wparam: the area id
inline constexpr int kAreaAdded = 6;
inline constexpr int kAreaRenamed = 7;
inline constexpr int kDeviceState = 8;
inline constexpr int kChannelsRebuilt = 12;
inline constexpr int kCapabilitiesRead = 13;
}  // namespace album_change

// The main window's factory of the album panel; adjust may change the
// environment after the panel's registry and settings are filled in.
PanelFactory MakeAlbumPanelFactory(std::function<void(AlbumEnv&)> adjust = {});

}  // namespace talvoro
