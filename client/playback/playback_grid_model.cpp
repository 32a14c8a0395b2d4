/*
 * Turns requests about a device into calls on the playback cells and returns either an app code or
 * the cell's own result. Searches go to the first cell, while playing, closing and status changes
 * walk the whole cell list. A search has to come before PlayAt, which refuses an idle cell that
 * has no records loaded. The close operations differ only in the test they hand to CloseWhere.
 */
#include "playback_grid_model.h"

#include <set>

#include "grid_model.h"
#include "text_ids.h"

namespace talvoro {

namespace {

// A non-zero code from the last login counts as offline even while IsOffline() is false.
bool DeviceOffline(const DeviceSession& s) { return s.IsOffline() || s.LastLoginCode() != 0; }

HistoryTime EndOfDay(const HistoryTime& t) { return {t.year, t.month, t.day, 23, 59, 59}; }

}  // namespace

PlaybackCell* PlaybackGridModel::GetCell(int32_t device_id, int channel)
{
    // The device id is ignored on this path, and the result is null until SetFocusCell has been
    // given a cell.
    if (channel == -1)
        return focused_;
    if (cells_.empty())
        return nullptr;
    PlaybackCell* cell = cells_.front();
    // With no registry or an unknown device the cell's session is set to null, so it does not keep
    // the previous device's.
    SessionRef s = registry_ ? registry_->FindDevice(device_id) : SessionRef();
    cell->SetSession(s.get());
    return cell;
}

int PlaybackGridModel::Search(bool local, int year, int month, int day, int32_t device_id, int channel)
{
    SessionRef s = registry_ ? registry_->FindDevice(device_id) : SessionRef();
    if (!s)
        return kAppInvalidDevice;
    // Local searches skip the offline test, but they still need a known device with at least one
    // channel.
    if (!local && DeviceOffline(*s))
        return kAppDeviceOffline;
    if (s->Record().channel_count == 0)
        return kAppFetchingDeviceInfo;
    if (cells_.empty())
        return kAppParameterError;
    PlaybackCell* cell = cells_.front();
    // The stream is closed only after every check has passed, so a refused search leaves the
    // current playback running.
    cell->CloseStream(false, true);
    return cell->QueueSearch(local, year, month, day, channel, s.get());
}

// Unlike Search, this tests neither offline state nor channel count, and closes no stream before
// calling the cell.
int PlaybackGridModel::SearchNow(bool local, int year, int month, int day, int32_t device_id, int channel)
{
    SessionRef s = registry_ ? registry_->FindDevice(device_id) : SessionRef();
    if (!s)
        return kAppTooLate;
    if (cells_.empty())
        return kAppParameterError;
    return cells_.front()->SearchNow(local, year, month, day, channel, s.get());
}

int PlaybackGridModel::PlayAt(int32_t device_id, const PlayAtRequest& request)
{
    SessionRef s = registry_ ? registry_->FindDevice(device_id) : SessionRef();
    if (!s)
        return kAppInvalidDevice;
    const bool local = (request.source & kPlaybackLocalFile) != 0;
    if (!local && DeviceOffline(*s))
        return kAppDeviceOffline;
    if (s->Record().channel_count == 0)
        return kAppFetchingDeviceInfo;
    // The match is by device id alone, so a request for another channel or time of a device
    // already playing also ends in kAppAlreadyPlaying. A paused cell is only resumed; its speed is
    // left as it was.
    for (PlaybackCell* cell : cells_) {
        DeviceSession* shown = cell->Session();
        if (!cell->IsOpen() || !shown || shown->Id() != s->Id())
            continue;
        if (cell->Paused())
            cell->TogglePause();
        else if (cell->GetSpeedExponent() != 0)
            cell->RestoreNormalSpeed();
        return kAppAlreadyPlaying;
    }
    PlaybackCell* idle = nullptr;
    // Idle means no stream handle, not merely not open: a cell that has a handle but is not open
    // yet is passed over by both loops.
    for (PlaybackCell* cell : cells_)
        if (cell->Handle() == kNoStream) {
            idle = cell;
            break;
        }
    if (!idle)
        return kAppLiveLimit;
    if (idle->Records().empty())
        return kAppNothingToPlay;
    HistoryTime end = EndOfDay(request.start);
    std::optional<HistoryRecord> record;
    if (local) {
        record = idle->FindRecord(request.start, false);
        if (!record)
            return kAppNothingToPlay;
        end = record->head.start;
    }
    // The record pointer refers to a local of this call, so it is valid only until OpenRecord
    // returns.
    return idle->OpenRecord(request.start, end, s.get(), record ? &*record : nullptr, 0, 1, request.source,
                            request.channel);
}

bool PlaybackGridModel::IsChannelOpen(const DeviceSession* session, int channel) const
{
    // A null session matches nothing, not even a cell that has no session itself.
    for (const PlaybackCell* cell : cells_)
        if (cell->IsOpen() && session && cell->Session() == session && cell->Channel() == channel)
            return true;
    return false;
}

int PlaybackGridModel::CloseDevice(int32_t device_id)
{
    return CloseWhere([&](const DeviceSession& s) { return s.Id() == device_id; });
}

bool PlaybackGridModel::CloseDevices(const std::vector<int32_t>& ids, int32_t current_id)
{
    const std::set<int32_t> gone(ids.begin(), ids.end());
    CloseWhere([&](const DeviceSession& s) { return gone.count(s.Id()) != 0; });
    // The answer depends on the list alone, whether or not a cell was closed.
    return gone.count(current_id) != 0;
}

void PlaybackGridModel::CloseArea(int32_t area_id)
{
    CloseWhere([&](const DeviceSession& s) { return s.AreaId() == area_id; });
}

void PlaybackGridModel::CloseAll()
{
    CloseWhere([](const DeviceSession&) { return true; });
}

int PlaybackGridModel::CloseWhere(const std::function<bool(const DeviceSession&)>& pick)
{
    int rc = -1;
    for (PlaybackCell* cell : cells_) {
        // A lost recording waiting for its reopen is closed as well.
        if (DeviceSession* r = cell->ResumeSession(); r && pick(*r))
            cell->CancelResume();
        // The session is pinned before pick reads it and stays pinned until Forget or CloseStream
        // has returned.
        SessionRef s = PinSession(cell->Session());
        if (!s || !pick(*s))
            continue;
        // An idle cell still holds the session of its last search.
        if (cell->Handle() == kNoStream)
            cell->Forget();
        else if (cell->IsOpen())
            rc = cell->CloseStream(true, true);
    }
    return rc;
}

void PlaybackGridModel::OnDeviceStatus(int32_t device_id, bool online)
{
    for (PlaybackCell* cell : cells_) {
        // A cell without a current session is matched by the one it waits to resume, so a lost
        // recording also hears that its device is back.
        DeviceSession* s = cell->Session() ? cell->Session() : cell->ResumeSession();
        if (s && s->Id() == device_id)
            cell->OnDeviceOnline(online);
    }
}

}  // namespace talvoro
