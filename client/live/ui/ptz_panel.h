// PtzPanel: the pan-tilt-zoom tab of the live page. It steers the camera of
// the focused live cell: the nine-button pad and the zoom, focus and iris
// pairs (ActionButtons: start on press, stop on release, with the speed),
// the speed, four auxiliary switches, presets, cruises (edited in the
// CruiseEditor) and tracks. What each control sends is PtzController's;
// the panel binds its sender to the focused cell, read from the page's
// focus slot at every command, and queues each command with the cell's
// channel through DeviceSession::PostPtz, the session pinned meanwhile.
#pragma once

#include <QComboBox>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "live_cell.h"
#include "ptz_controller.h"
#include "skin_button.h"

namespace talvoro {

class CruiseEditor;

// Control ids of the panel's other controls.
enum PtzPanelControlId : int {
    kPtzIdSpeed = 3005, kPtzIdAux = 3040, kPtzIdAuxOn = 3022, kPtzIdAuxOff = 3023,
    kPtzIdPreset = 1217, kPtzIdSetPreset = 3024, kPtzIdGoPreset = 3025,
    kPtzIdCruise = 3041, kPtzIdEditCruise = 3027, kPtzIdStartCruise = 3028, kPtzIdStopCruise = 3029,
    kPtzIdTrack = 3042, kPtzIdRecordTrack = 3030, kPtzIdRunTrack = 3031, kPtzIdStopTrack = 3032,
};

struct PtzPanelEnv {
    // The page's slot of the focused cell (written with an atomic store).
    const std::atomic<LiveCell*>* focus = nullptr;
    // The logged-in user's rights; null: CurrentUserRights().
    std::function<uint32_t()> user_rights;
    // Runs the cruise editor; null: exec() (tests drive it instead).
    std::function<void(CruiseEditor&)> run_editor;
};

class PtzPanel : public QWidget {
public:
    explicit PtzPanel(PtzPanelEnv env, QWidget* parent = nullptr);

    // Enables the panel when the focused cell shows a channel the user may
    // steer (right 0x1, capability bit 2); resets the lists and the track
    // button either way.
    void EnablePanel();
    // The speed from the focused cell or the device's PTZ configuration.
    void SetSpeed(int speed);
    int Speed() const { return controller_.speed(); }
    // The focused cell's device id; 0 without a session.
    int32_t TargetDeviceId() const;
    bool IsPtzAllowed() const;

    // The control with that id (null for none), and the 30 working ones.
    QWidget* Control(int id) const;
    const std::vector<QWidget*>& WorkingControls() const { return working_; }
    QComboBox& presetBox() { return *preset_; }
    PtzController& controller() { return controller_; }

private:
    LiveCell* FocusedCell() const;
    void Send(int code, int p1, int p2, int p3, int p4);
    SkinButton* AddButton(int id, const QRect& r, const SkinImageList& images, int first, int tip, bool action);
    QComboBox* AddList(int id, const QRect& r, const QStringList& items);
    void AddLabel(int text, const QRect& r);
    void OnPresetEdited(const QString& text);
    void OnClick(int id);
    void ShowTrackImages(bool recording);

    PtzPanelEnv env_;
    PtzController controller_;
    std::map<int, QWidget*> controls_;
    std::vector<QWidget*> working_;
    QComboBox* speed_ = nullptr;
    QComboBox* aux_ = nullptr;
    QComboBox* preset_ = nullptr;
    QComboBox* cruise_ = nullptr;
    QComboBox* track_ = nullptr;
    SkinImageList pad_, lens_, small_;
};

}  // namespace talvoro
