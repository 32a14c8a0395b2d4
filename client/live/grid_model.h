// GridModel: the live grid's operations, GUI-free. It owns no cells: the
// grid widget hands it its 36 LiveCells in cell-index order and a
// GridView that places, hides and frames them. The model keeps the page
// arithmetic (GridLayout), the focused cell, the drag source, opens and
// closes channels in bulk through the device registry, runs the automatic
// main/sub stream rule and auto-grow, and saves the open cells of the
// current user into previewtable.
//
// GUI thread only. Sessions found through the registry are pinned
// (SessionRef) for the time they are used; an open cell holds its own
// reference.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app_settings.h"
#include "device_registry.h"
#include "grid_layout.h"
#include "live_cell.h"
#include "local_database.h"

namespace talvoro {

// What the grid widget does for the model.
class GridView {
public:
    virtual ~GridView() = default;
    // The grid's size in pixels.
    virtual void GridSize(int* width, int* height) = 0;
    // Shows the cell at rect (grid coordinates) or hides it.
    virtual void PlaceCell(LiveCell& cell, const Rect& rect) = 0;
    virtual void HideCell(LiveCell& cell) = 0;
    // The focus frame moved, appeared or went (repaint it).
    virtual void FrameChanged() = 0;
};

struct GridModelEnv {
    DeviceRegistry* registry = nullptr;  // device and area lookups
    LocalDatabase* database = nullptr;  // SavePreviewRows; null: GetLocalDatabase()
    std::function<AppSettings()> settings;  // null: defaults
    std::function<int32_t()> current_user_id;  // null: 0
};

class GridModel {
public:
    // cells: kGridCells cells; cells[i] gets index i.
    GridModel(std::vector<LiveCell*> cells, GridModelEnv env, GridView* view);

    // ---- Layout ----
    // Code 0: true (the caller toggles full screen); 1..8: a layout or the
    // current layout's next page.
    bool SetLayout(int code);
    // Places the page again (a resize keeps the page).
    void Arrange(bool next_page, bool keep_page);
    // The double click: flips the maximised view (not in layout 1).
    bool ToggleMaximised();
    const GridLayout& Layout() const { return layout_; }
    // Whether the focus frame is drawn and around which rectangle.
    bool FrameRect(Rect* rect) const;

    // ---- Cells and focus ----
    LiveCell* Cell(int index) const;
    LiveCell* Focused() const { return Cell(layout_.focused()); }
    int IndexOf(const LiveCell* cell) const;
    // true when the focus moved.
    bool SetFocusCell(int index);
    // A press in a cell that is not idle makes it the drag source; a
    // release over a cell focuses it and, when it is another cell than the
    // source, swaps the two (places, indexes, rectangles); true on a swap.
    void BeginDrag(int index);
    bool Drop(int index);

    // ---- Opening and closing (AppErrorCode results) ----
    int OpenChannel(int32_t device_id, int channel);
    int OpenDevice(int32_t device_id);
    int OpenArea(int32_t area_id);
    int OpenAreaMain(int32_t area_id);
    int OpenAreaSub(int32_t area_id);
    int RestoreDevice(int32_t device_id);
    void CloseDevice(int32_t device_id);
    void CloseDevices(const std::vector<int32_t>& device_ids);
    void CloseArea(int32_t area_id);
    void CloseAll();

    // The first cell (open or opening) of the device with that channel; the
    // focused cell for channel -1; null when none.
    LiveCell* FindCell(int32_t device_id, int channel) const;
    // A cell that is not idle shows this channel of a device with the same
    // identity text (without case).
    bool IsChannelOpen(int32_t device_id, int channel) const;
    int CountOpenCells() const;

    // ---- Recording, snapshots, sound and talk ----
    int RecordFocused();
    int RecordAll();
    int StopAllRecordings();
    void SnapshotAll();
    void MuteAll();
    // mode 0 talks to the device, 1 to the cell's channel.
    int StartTalk(int mode);
    int StopTalk();
    void StopAllTalk();

    // ---- Saving ----
    int SavePreviewRows();

    // ---- Cell messages ----
    void OnCellOpened(LiveCell* cell);
    void OnCellClosed(int32_t device_id);
    // The device went away or came back: its cells' streams follow.
    void OnDeviceStatus(int32_t device_id, bool online);

private:
    void Apply(const Arrangement& a);
    bool AutoStream() const;
    CellStream StreamOf(const LiveCell& cell) const;
    LiveCell* FirstIdleCell() const;
    bool ChannelShown(DeviceSession& session, int channel) const;
    // Opens the device's channels not shown yet, each in the first idle
    // cell, until stop gives a result; -2 when the idle cells run out.
    // accepted counts the opens the session took.
    int OpenUnshown(DeviceSession& s, int mode, int kind, const std::function<std::optional<int>()>& stop,
                    int* accepted = nullptr);
    void AutoGrow();
    // Closes the cells of the devices the test picks, stopping their talks.
    void CloseWhere(const std::function<bool(DeviceSession&)>& pick);
    std::vector<SessionRef> AreaDevices(int32_t area_id) const;
    // The channel, cell index and recording flag saved for a device.
    bool FindSavedCell(int32_t device_id, int channel, int* index, bool* recording) const;
    void Size(int* width, int* height) const;
    // Talking, or the device of the grid's last talk start.
    bool Talking(const DeviceSession& s) const;
    void StopTalkOf(DeviceSession& s);

    std::vector<LiveCell*> cells_;
    GridModelEnv env_;
    GridView* view_;
    GridLayout layout_;
    std::vector<Rect> rects_;  // where each shown cell was placed
    int drag_source_ = -1;
    int32_t talk_device_ = 0;  // the device of the last accepted StartTalk
};

// Talking: logged in with a talk running.
bool SessionTalking(const DeviceSession& session);
// A pinned reference of a cell's session (the cell's own may go while a
// grid uses it); none for null.
SessionRef PinSession(DeviceSession* session);

}  // namespace talvoro
