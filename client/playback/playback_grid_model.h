// PlaybackGridModel: the playback grid's operations over its cells,
// GUI-free. The page makes one grid with one cell (layout 1); every
// operation addresses that cell. Sessions come from the registry, pinned
// around each use.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device_registry.h"
#include "playback_cell.h"

namespace talvoro {

// What PlayAt is asked: the source flags (bit 31 local, low bits the
// record type), the channel and the chosen date and time.
struct PlayAtRequest {
    uint32_t source = 1;
    int channel = 0;
    HistoryTime start{};
};

class PlaybackGridModel {
public:
    explicit PlaybackGridModel(DeviceRegistry* registry) : registry_(registry) {}

    // The cells, owned by their widgets; the first is the one used.
    void AddCell(PlaybackCell* cell) { cells_.push_back(cell); }
    const std::vector<PlaybackCell*>& cells() const { return cells_; }
    PlaybackCell* focused() const { return focused_; }
    void SetFocusCell(PlaybackCell* cell) { focused_ = cell; }

    // Channel -1: the focused cell with its session; else the first cell,
    // its session set to the device's.
    PlaybackCell* GetCell(int32_t device_id, int channel);
    // -11 no device, -16 device offline or failed login, -51 no channels,
    // -23 no cell; else the cell's stream closed (report) and the day queued.
    int Search(bool local, int year, int month, int day, int32_t device_id, int channel);
    // -65 no device, -23 no cell; else the cell's SearchNow.
    int SearchNow(bool local, int year, int month, int day, int32_t device_id, int channel);
    // -11, -16, -51 as Search; -18 the device plays already (resumed or back
    // at normal speed); -2 no idle cell; -19 nothing recorded there.
    int PlayAt(int32_t device_id, const PlayAtRequest& request);
    bool IsChannelOpen(const DeviceSession* session, int channel) const;
    // Final closes of the open cells; idle cells of those devices let go of
    // their session and records. The last close's result, -1 when no cell
    // was open.
    int CloseDevice(int32_t device_id);
    // Whether current_id is listed.
    bool CloseDevices(const std::vector<int32_t>& ids, int32_t current_id);
    void CloseArea(int32_t area_id);
    void CloseAll();
    // The device went away or came back: its cells' recordings follow.
    void OnDeviceStatus(int32_t device_id, bool online);

private:
    int CloseWhere(const std::function<bool(const DeviceSession&)>& pick);

    DeviceRegistry* registry_;
    std::vector<PlaybackCell*> cells_;
    PlaybackCell* focused_ = nullptr;
};

}  // namespace talvoro
