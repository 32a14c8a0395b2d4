// PtzController: what the PTZ panel's controls send, GUI-free. Every
// command goes to a sender that the panel binds to the focused cell's
// session (PostPtz with the cell's channel); the controller holds the
// speed and the track-recording state and turns control ids, list indexes
// and the preset box's text into command codes and parameters.
// CruiseEditing is the cruise editor's part: the begin before the first
// point, the points, and the clear sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace talvoro {

// Command codes the panel and the editor send.
enum PtzCode : int {
    kPtzZoomIn = 11, kPtzZoomOut = 12, kPtzFocusFar = 13, kPtzFocusNear = 14,
    kPtzIrisOpen = 15, kPtzIrisClose = 16,
    kPtzUp = 21, kPtzDown = 22, kPtzLeft = 23, kPtzRight = 24,
    kPtzUpLeft = 25, kPtzUpRight = 26, kPtzDownLeft = 27, kPtzDownRight = 28, kPtzCentre = 29,
    kPtzSetPreset = 40, kPtzGoPreset = 42,
    kPtzCruiseBegin = 51, kPtzCruiseEnd = 52, kPtzCruisePoint = 53,
    kPtzCruiseStart = 54, kPtzCruiseStop = 55,
    kPtzTrackRecord = 61, kPtzTrackRecordStop = 62, kPtzTrackRun = 63, kPtzTrackStop = 64,
    kPtzCruiseClear = 65,
};

// Control ids of the pad and lens buttons (held: start on press, stop on
// release) and of the three label buttons between the lens pairs.
enum PtzControlId : int {
    kPtzIdLeft = 3000, kPtzIdUp = 3001, kPtzIdRight = 3002, kPtzIdDown = 3003, kPtzIdCentre = 3004,
    kPtzIdZoomOut = 3016, kPtzIdZoomIn = 3017, kPtzIdFocusNear = 3018, kPtzIdFocusFar = 3019,
    kPtzIdIrisClose = 3020, kPtzIdIrisOpen = 3021,
    kPtzIdUpLeft = 3033, kPtzIdUpRight = 3034, kPtzIdDownLeft = 3035, kPtzIdDownRight = 3036,
    kPtzIdZoomLabel = 3037, kPtzIdIrisLabel = 3038, kPtzIdFocusLabel = 3039,
};

using PtzSender = std::function<void(int code, int p1, int p2, int p3, int p4)>;

// The held command of a pad or lens control id; 0 for any other id.
int PtzHeldCode(int control_id);

// The preset box's text after an edit as the preset to select: 1..255 as
// typed, 0 gives 1, larger (or negative) gives 255; 0 for an empty or
// non-numeric text (nothing to select).
int PresetFromText(const std::string& text);

// Whether PTZ may be used: the user's right 0x1 and the device's
// capability bit 2 (0x4).
bool PtzAllowed(uint32_t user_rights, uint32_t device_capabilities);

class PtzController {
public:
    explicit PtzController(PtzSender send) : send_(std::move(send)) {}

    int speed() const { return speed_; }
    // 1..10; others are ignored.
    void SetSpeed(int speed);

    // Pad and lens buttons: start 1 on press, 0 on release, with the speed.
    void ButtonDown(int control_id);
    void ButtonUp(int control_id);
    // Auxiliary switch 0..3 (codes 1, 2, 3, 5).
    void AuxSwitch(int index, bool on);
    // The preset box's text as a number n: set / go to sends n - 1.
    void SetPreset(const std::string& text);
    void GoToPreset(const std::string& text);
    // Cruise and track list indexes (number - 1).
    void StartCruise(int index);
    void StopCruise(int index);
    // Before the editor: stop and begin the definition; after it: end it.
    void BeginCruiseEdit(int index);
    void EndCruiseEdit(int index);
    // Starts or stops recording the track; true while recording.
    bool ToggleTrackRecord(int index);
    bool track_recording() const { return track_recording_; }
    void RunTrack(int index);
    void StopTrack(int index);
    // The panel was enabled or disabled anew: the track button is not
    // recording any more.
    void ResetTrack() { track_recording_ = false; }

private:
    void Preset(int code, const std::string& text);

    PtzSender send_;
    int speed_ = 5;
    bool track_recording_ = false;
};

// One editing of a cruise: points are sent at once; the first of the
// editing (and the first after a clear) is preceded by a begin.
class CruiseEditing {
public:
    CruiseEditing(PtzSender send, int cruise_index) : send_(std::move(send)), cruise_(cruise_index) {}

    // preset_index 0-based (preset number - 1), dwell 0..255 seconds,
    // speed 1..10.
    void AddPoint(int preset_index, int dwell_seconds, int speed);
    void Clear();
    int points() const { return points_; }

private:
    PtzSender send_;
    int cruise_;
    int points_ = 0;
};

// The dwell picker's minutes and seconds as seconds, within 0..255.
int CruiseDwellSeconds(int minutes, int seconds);

}  // namespace talvoro
