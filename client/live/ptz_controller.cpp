/*
 * Turns panel input into a command code with up to four integer parameters and hands it to the
 * stored sender within the same call; nothing is queued here and no result comes back. Held
 * buttons pass through PtzHeldCode and both preset actions through PresetFromText, where 0 means
 * there is nothing to send. Cruise editing depends on order, a begin before the points, so
 * CruiseEditing counts its points, while PtzController remembers the speed and whether a track is
 * being recorded.
 */
#include "ptz_controller.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "device_record.h"
#include "user_store.h"

namespace talvoro {

int PtzHeldCode(int control_id)
{
    switch (control_id) {
    case kPtzIdLeft: return kPtzLeft;
    case kPtzIdUp: return kPtzUp;
    case kPtzIdRight: return kPtzRight;
    case kPtzIdDown: return kPtzDown;
    case kPtzIdCentre: return kPtzCentre;
    case kPtzIdZoomIn: return kPtzZoomIn;
    case kPtzIdZoomOut: return kPtzZoomOut;
    case kPtzIdFocusNear: return kPtzFocusNear;
    case kPtzIdFocusFar: return kPtzFocusFar;
    case kPtzIdIrisOpen: return kPtzIrisOpen;
    case kPtzIdIrisClose: return kPtzIrisClose;
    case kPtzIdUpLeft: return kPtzUpLeft;
    case kPtzIdUpRight: return kPtzUpRight;
    case kPtzIdDownLeft: return kPtzDownLeft;
    case kPtzIdDownRight: return kPtzDownRight;
    default: return 0;
    }
}

int PresetFromText(const std::string& text)
{
    if (text.empty())
        return 0;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left from
    // earlier would turn a good number into 255.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "12a" stops at the a and gives 0.
    if (end == text.c_str() || *end != '\0')
        return 0;
    // A number too long for strtoll is simply larger than 255.
    if (errno == ERANGE || n < 0 || n > 255)
        return 255;
    return n == 0 ? 1 : static_cast<int>(n);
}

bool PtzAllowed(uint32_t user_rights, uint32_t device_capabilities)
{
    return (user_rights & rights::kPtzControl) != 0 && (device_capabilities & kCapPtz) != 0;
}

int CruiseDwellSeconds(int minutes, int seconds)
{
    // The sum is clamped, not its parts: 4 min 10 s gives 250, 4 min 20 s is 260 and gives 255.
    return std::clamp(minutes * 60 + seconds, 0, 255);
}

void PtzController::SetSpeed(int speed)
{
    if (speed >= 1 && speed <= 10)
        speed_ = speed;
}

void PtzController::ButtonDown(int control_id)
{
    if (const int code = PtzHeldCode(control_id))
        send_(code, 1, speed_, 0, 0);
}

void PtzController::ButtonUp(int control_id)
{
    // The release carries the speed of this moment, which differs from the press's if SetSpeed ran
    // in between.
    if (const int code = PtzHeldCode(control_id))
        send_(code, 0, speed_, 0, 0);
}

void PtzController::AuxSwitch(int index, bool on)
{
    // The codes skip 4, so the index cannot be sent as index + 1: index 3 sends 5.
    static constexpr int kCodes[] = {1, 2, 3, 5};
    if (index >= 0 && index < 4)
        send_(kCodes[index], on ? 1 : 0, 0, 0, 0);
}

void PtzController::Preset(int code, const std::string& text)
{
    // The box holds what the last edit selected; an empty or stray text
    // sends nothing rather than preset -1.
    const int n = PresetFromText(text);
    // "1" sends 0; "300" is held at 255 and sends 254.
    if (n > 0)
        send_(code, n - 1, 0, 0, 0);
}

void PtzController::SetPreset(const std::string& text) { Preset(kPtzSetPreset, text); }
void PtzController::GoToPreset(const std::string& text) { Preset(kPtzGoPreset, text); }
void PtzController::StartCruise(int index) { send_(kPtzCruiseStart, index, 0, 0, 0); }
void PtzController::StopCruise(int index) { send_(kPtzCruiseStop, index, 0, 0, 0); }

void PtzController::BeginCruiseEdit(int index)
{
    send_(kPtzCruiseStop, index, 0, 0, 0);
    send_(kPtzCruiseBegin, index, 0, 0, 0);
}

void PtzController::EndCruiseEdit(int index) { send_(kPtzCruiseEnd, index, 0, 0, 0); }

bool PtzController::ToggleTrackRecord(int index)
{
    // The code is picked from the state before the flip. The flag follows what was sent, not an
    // answer from the device.
    send_(track_recording_ ? kPtzTrackRecordStop : kPtzTrackRecord, index, 0, 0, 0);
    track_recording_ = !track_recording_;
    return track_recording_;
}

void PtzController::RunTrack(int index) { send_(kPtzTrackRun, index, 0, 0, 0); }
void PtzController::StopTrack(int index) { send_(kPtzTrackStop, index, 0, 0, 0); }

void CruiseEditing::AddPoint(int preset_index, int dwell_seconds, int speed)
{
    if (points_ == 0)
        send_(kPtzCruiseBegin, cruise_, 0, 0, 0);
    send_(kPtzCruisePoint, cruise_, preset_index, dwell_seconds, speed);
    ++points_;
}

void CruiseEditing::Clear()
{
    send_(kPtzCruiseBegin, cruise_, 0, 0, 0);
    send_(kPtzCruiseEnd, cruise_, 0, 0, 0);
    send_(kPtzCruiseClear, cruise_, 0, 0, 0);
    // The definition was ended above, so the count returns to 0 to make the next AddPoint send a
    // new begin.
    points_ = 0;
}

}  // namespace talvoro
