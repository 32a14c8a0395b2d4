/*
 * Connects the live cells to devices, layout and talk. Requests to open take an idle cell, mark it
 * opening and start the stream; requests to close go through CloseWhere, apart from CloseAll.
 * Layout changes ask GridLayout for an arrangement and hand it to Apply, which switches streams,
 * places or hides the cells and stores the rectangles that FrameRect reads. OnCellOpened and
 * OnCellClosed react to cell events by growing the layout or ending a talk. Shared state is the
 * cell order, where position and index agree, and talk_device_, the device of the last talk
 * started here.
 */
#include "grid_model.h"

#include <optional>
#include <set>
#include <utility>

#include "device_record.h"
#include "session_commands.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

constexpr int kSubKind = 3;
constexpr int kMainKind = 6;
// The area menu's main-stream entry opens at most this many main streams.
constexpr int kMostMainStreams = 16;

// A cell whose open is still under way is not idle, although IsOpen() may be false, so it cannot
// be handed out twice.
bool Idle(const LiveCell& cell) { return cell.FirstHandle() == kNoStream; }

SessionRef Pin(DeviceSession* s) { return PinSession(s); }

}  // namespace

// SessionRef takes over a reference that is already counted, hence the AddRef first; without it
// the release would drop a count owned by someone else. Null gives an empty reference.
SessionRef PinSession(DeviceSession* s)
{
    if (s)
        s->AddRef();
    return SessionRef(s);
}

bool SessionTalking(const DeviceSession& session)
{
    return session.LoginHandle() != -1 && session.talk_handle.load() != -1;
}

GridModel::GridModel(std::vector<LiveCell*> cells, GridModelEnv env, GridView* view)
    : cells_(std::move(cells)), env_(std::move(env)), view_(view)
{
    for (size_t i = 0; i < cells_.size(); ++i)
        cells_[i]->SetIndex(int(i));
}

void GridModel::Size(int* width, int* height) const
{
    *width = *height = 0;
    if (view_)
        view_->GridSize(width, height);
}

bool GridModel::AutoStream() const { return env_.settings && env_.settings().auto_stream != 0; }

CellStream GridModel::StreamOf(const LiveCell& cell) const
{
    DeviceSession* s = cell.Session();
    return CellStream{cell.IsOpen(), s && s->Protocol() == kProtocolKXP2P, cell.StreamType(), cell.AutoQuality()};
}

bool GridModel::SetLayout(int code)
{
    if (code == 0)
        return true;
    // GridLayout returns false both for a layout it arranged and for a code it refused, so the
    // range is checked here; otherwise a refused code would apply an empty arrangement and hide
    // every cell.
    if (code < 1 || code > 8)
        return false;
    int w = 0, h = 0;
    Size(&w, &h);
    Arrangement a;
    layout_.SetLayout(code, w, h, &a);
    Apply(a);
    return false;
}

void GridModel::Arrange(bool next_page, bool keep_page)
{
    int w = 0, h = 0;
    Size(&w, &h);
    Apply(layout_.Arrange(next_page, keep_page, w, h));
}

bool GridModel::ToggleMaximised()
{
    int w = 0, h = 0;
    Size(&w, &h);
    Arrangement a;
    if (!layout_.ToggleMaximised(w, h, &a))
        return false;
    Apply(a);
    return true;
}

void GridModel::Apply(const Arrangement& a)
{
    const bool automatic = AutoStream();
    const int code = layout_.layout();
    const bool maximised = layout_.maximised();
    // Turns the list of shown cells into a lookup by index, null meaning hidden. Placements beyond
    // the cells the model has are dropped.
    std::vector<const CellPlacement*> placement(cells_.size(), nullptr);
    for (const CellPlacement& p : a.shown)
        if (p.cell >= 0 && p.cell < int(cells_.size()))
            placement[size_t(p.cell)] = &p;
    for (size_t i = 0; i < cells_.size(); ++i) {
        LiveCell& cell = *cells_[i];
        const CellPlacement* p = placement[i];
        if (automatic) {
            const CellStream s = StreamOf(cell);
            bool toggle = false;
            // A shown cell follows its big flag, a hidden one in layout 1 is asked towards sub by
            // the same rule, and a hidden one in larger pages goes through HiddenCellToSub. Cells
            // hidden behind a maximised one keep their stream.
            if (p)
                toggle = AutoStreamToggles(s, p->big, maximised, code);
            else if (code == 1)
                toggle = AutoStreamToggles(s, false, maximised, code);
            else if (!maximised)
                toggle = HiddenCellToSub(s, maximised, code);
            if (toggle)
                cell.ToggleMainSub(true);
        }
        if (!view_)
            continue;
        if (p)
            view_->PlaceCell(cell, p->rect);
        else
            view_->HideCell(cell);
    }
    // Hidden cells get an empty rectangle, which FrameRect takes as no frame. This is done before
    // FrameChanged, so a view that asks for the frame at once gets the new one.
    rects_.assign(cells_.size(), Rect{});
    for (const CellPlacement& p : a.shown)
        if (p.cell >= 0 && p.cell < int(cells_.size()))
            rects_[size_t(p.cell)] = p.rect;
    if (view_)
        view_->FrameChanged();
}

bool GridModel::FrameRect(Rect* rect) const
{
    if (!layout_.FrameWanted())
        return false;
    const size_t f = size_t(layout_.focused());
    if (f >= rects_.size() || rects_[f] == Rect{})
        return false;
    *rect = rects_[f];
    return true;
}

LiveCell* GridModel::Cell(int index) const
{
    return index >= 0 && index < int(cells_.size()) ? cells_[size_t(index)] : nullptr;
}

int GridModel::IndexOf(const LiveCell* cell) const
{
    for (size_t i = 0; i < cells_.size(); ++i)
        if (cells_[i] == cell)
            return int(i);
    return -1;
}

bool GridModel::SetFocusCell(int index)
{
    if (index == layout_.focused() || !layout_.SetFocused(index))
        return false;
    if (view_)
        view_->FrameChanged();
    return true;
}

void GridModel::BeginDrag(int index)
{
    if (LiveCell* c = Cell(index); c && !Idle(*c))
        drag_source_ = index;
}

bool GridModel::Drop(int index)
{
    // The source is cleared before any return, so a failed drop cannot leave a drag behind for the
    // next one.
    const int source = std::exchange(drag_source_, -1);
    if (!Cell(index))
        return false;
    SetFocusCell(index);
    if (source < 0 || source == index)
        return false;
    // The cell objects themselves trade places: after dragging 2 onto 5, the object from 2 has
    // index 5 and gets that place's rectangle.
    std::swap(cells_[size_t(source)], cells_[size_t(index)]);
    cells_[size_t(source)]->SetIndex(source);
    cells_[size_t(index)]->SetIndex(index);
    // The drag source now sits at index, which keeps the focus.
    Arrange(false, true);
    return true;
}

LiveCell* GridModel::FirstIdleCell() const
{
    for (LiveCell* c : cells_)
        if (Idle(*c))
            return c;
    return nullptr;
}

namespace {

// Whether a device is the one of the record: the same id, or the same
// identity text when there is one (a device with no identity yet is
// only itself).
bool SameDevice(const DeviceSession& s, int32_t id, const std::string& identity)
{
    if (s.Id() == id)
        return true;
    return !identity.empty() && platform::IEquals(GetDeviceIdentityText(s.Record()), identity);
}

}  // namespace

// Opening cells count as showing their channel, and so does a device under another id with the
// same identity text. The open methods rely on this to avoid a second stream of the same channel.
bool GridModel::ChannelShown(DeviceSession& session, int channel) const
{
    const int32_t id = session.Id();
    const std::string identity = GetDeviceIdentityText(session.Record());
    for (LiveCell* c : cells_) {
        if (Idle(*c) || c->Channel() != channel)
            continue;
        if (DeviceSession* s = c->Session(); s && SameDevice(*s, id, identity))
            return true;
    }
    return false;
}

bool GridModel::IsChannelOpen(int32_t device_id, int channel) const
{
    if (!env_.registry)
        return false;
    SessionRef s = env_.registry->FindDevice(device_id);
    return s && ChannelShown(*s, channel);
}

// Matches the device id alone, without the identity text that ChannelShown also accepts; channel
// -1 stands for the focused cell.
LiveCell* GridModel::FindCell(int32_t device_id, int channel) const
{
    if (channel == -1)
        return Focused();
    for (LiveCell* c : cells_)
        if (DeviceSession* s = c->Session(); s && !Idle(*c) && s->Id() == device_id && c->Channel() == channel)
            return c;
    return nullptr;
}

int GridModel::CountOpenCells() const
{
    int n = 0;
    for (LiveCell* c : cells_)
        n += c->IsOpen();
    return n;
}

int GridModel::OpenChannel(int32_t device_id, int channel)
{
    SessionRef s = env_.registry ? env_.registry->FindDevice(device_id) : SessionRef();
    if (!s)
        return kAppInvalidDevice;
    if (!s->IsOnline())
        return kAppDeviceOffline;
    if (s->Record().channel_count == 0)
        return kAppFetchingDeviceInfo;
    if (ChannelShown(*s, channel))
        return 0;
    LiveCell* c = FirstIdleCell();
    if (!c)
        return kAppLiveLimit;
    c->SetOpening();
    return c->OpenLive(kOpenByUser, s.get(), channel, kSubKind);
}

int GridModel::OpenDevice(int32_t device_id)
{
    SessionRef s = env_.registry ? env_.registry->FindDevice(device_id) : SessionRef();
    // An unknown device is no error here, so OpenArea goes on when a device has left the registry
    // since its list was made.
    if (!s)
        return 0;
    if (!s->IsOnline())
        return kAppDeviceOffline;
    if (s->Record().channel_count == 0)
        return kAppFetchingDeviceInfo;
    // A device that begins to stop ends the walk as if the cells ran out.
    return OpenUnshown(*s, kOpenQuiet, kSubKind, [&]() -> std::optional<int> {
        if (s->IsStopped())
            return kAppLiveLimit;
        return std::nullopt;
    });
}

// Gives each channel not yet shown the first idle cell. A refused open does not end the walk and
// is not reported; only *accepted tells how many succeeded. The walk ends early with stop's value,
// which may be 0, or with kAppLiveLimit when no idle cell is left.
int GridModel::OpenUnshown(DeviceSession& s, int mode, int kind, const std::function<std::optional<int>()>& stop,
                           int* accepted)
{
    const int channels = int(s.Record().channel_count);
    for (int ch = 0; ch < channels; ++ch) {
        if (stop)
            if (const std::optional<int> r = stop())
                return *r;
        if (ChannelShown(s, ch))
            continue;
        LiveCell* c = FirstIdleCell();
        if (!c)
            return kAppLiveLimit;
        c->SetOpening();
        if (c->OpenLive(mode, &s, ch, kind) == 0 && accepted)
            ++*accepted;
    }
    return 0;
}

std::vector<SessionRef> GridModel::AreaDevices(int32_t area_id) const
{
    std::vector<SessionRef> devices;
    if (!env_.registry)
        return devices;
    for (SessionRef s = env_.registry->NextDevice({}); s;) {
        if (s->AreaId() == area_id) {
            // NextDevice takes s over on the next step, so the list needs a counted reference of
            // its own.
            SessionRef keep = Pin(s.get());
            devices.push_back(std::move(keep));
        }
        s = env_.registry->NextDevice(std::move(s));
    }
    return devices;
}

int GridModel::OpenArea(int32_t area_id)
{
    if (area_id == 0)
        return 0;
    int result = 0;
    for (SessionRef& s : AreaDevices(area_id)) {
        // Later results replace earlier ones: an offline device followed by one that opens gives
        // 0. Only a lack of cells ends the loop, since the next device would meet it too.
        result = OpenDevice(s->Id());
        if (result == kAppLiveLimit)
            break;
    }
    return result;
}

// Works in two passes under one limit: first the cells in use, where main streams of any area
// count and this area's open cells are raised to main, then the channels not yet shown. With 10
// main streams running and 4 cells raised, count is 14 and at most two more channels are opened.
int GridModel::OpenAreaMain(int32_t area_id)
{
    int count = 0;
    for (LiveCell* c : cells_) {
        if (count >= kMostMainStreams)
            break;
        if (Idle(*c))
            continue;
        if (c->StreamType() == kMainKind) {
            ++count;
            continue;
        }
        DeviceSession* s = c->Session();
        if (c->IsOpen() && s && s->AreaId() == area_id && s->IsOnline()) {
            c->SetQuality(kMainKind);
            ++count;
        }
    }
    const auto enough = [&]() -> std::optional<int> {
        if (count >= kMostMainStreams)
            return 0;
        return std::nullopt;
    };
    for (SessionRef& s : AreaDevices(area_id)) {
        if (!s->IsOnline())
            continue;
        if (const int r = OpenUnshown(*s, kOpenWithKind, kMainKind, enough, &count); r != 0)
            return r;
        if (count >= kMostMainStreams)
            break;
    }
    return 0;
}

// No limit on the number of streams applies here, and cells still opening are switched as well,
// since only idle ones are left out.
int GridModel::OpenAreaSub(int32_t area_id)
{
    for (LiveCell* c : cells_) {
        DeviceSession* s = c->Session();
        if (!Idle(*c) && c->StreamType() != kSubKind && s && s->AreaId() == area_id && s->IsOnline())
            c->SetQuality(kSubKind);
    }
    for (SessionRef& s : AreaDevices(area_id)) {
        if (!s->IsOnline())
            continue;
        if (const int r = OpenUnshown(*s, kOpenWithKind, kSubKind, nullptr); r != 0)
            return r;
    }
    return 0;
}

bool GridModel::FindSavedCell(int32_t device_id, int channel, int* index, bool* recording) const
{
    if (!env_.registry)
        return false;
    for (const PreviewRow& row : env_.registry->Previews()) {
        // The low 16 bits hold the channel and bit 16 the recording flag: 65539 is channel 3,
        // recording.
        if (row.device_id != device_id || (row.channel & 0xFFFF) != channel)
            continue;
        // A damaged row names no cell.
        if (row.layout < 0 || row.layout >= int(cells_.size()))
            continue;
        *index = row.layout;
        *recording = ((row.channel >> 16) & 1) != 0;
        return true;
    }
    return false;
}

// Puts channels back into the cells saved for them. A channel without a saved row, one already
// shown and one whose cell is taken are passed over, and so is a refused open; the result is still
// 0.
int GridModel::RestoreDevice(int32_t device_id)
{
    SessionRef s = env_.registry ? env_.registry->FindDevice(device_id) : SessionRef();
    if (!s)
        return kAppInvalidDevice;
    if (!s->IsOnline())
        return kAppDeviceOffline;
    const int channels = int(s->Record().channel_count);
    for (int ch = 0; ch < channels; ++ch) {
        int index = -1;
        bool recording = false;
        if (!FindSavedCell(device_id, ch, &index, &recording) || ChannelShown(*s, ch))
            continue;
        LiveCell& c = *cells_[size_t(index)];
        if (!Idle(c))
            continue;
        c.SetOpening();
        // The mark is set before the open so that it is in place however soon the stream comes up.
        c.SetRestoreRecording(recording);
        // A refused open leaves no mark for a later, unrelated open.
        if (c.OpenLive(kOpenQuiet, s.get(), ch, kSubKind) != 0)
            c.SetRestoreRecording(false);
    }
    return 0;
}

void GridModel::CloseWhere(const std::function<bool(DeviceSession&)>& pick)
{
    // A device may fill several cells, and Talking can stay true until the queued stop has run, so
    // each session is noted and told once.
    std::set<const DeviceSession*> stopped;
    for (LiveCell* c : cells_) {
        // A lost stream waiting for its reopen is closed as well.
        if (DeviceSession* r = c->ResumeSession(); r && pick(*r))
            c->CancelResume();
        // Opening cells too: they close once their open comes back.
        if (Idle(*c))
            continue;
        SessionRef s = Pin(c->Session());
        if (!s || !pick(*s))
            continue;
        if (Talking(*s) && stopped.insert(s.get()).second)
            s->PostCommand(kCmdTalkStop);
        c->CloseLive();
    }
}

void GridModel::CloseDevice(int32_t device_id)
{
    CloseWhere([&](DeviceSession& s) { return s.Id() == device_id; });
}

void GridModel::CloseDevices(const std::vector<int32_t>& device_ids)
{
    const std::set<int32_t> ids(device_ids.begin(), device_ids.end());
    CloseWhere([&](DeviceSession& s) { return ids.count(s.Id()) != 0; });
}

void GridModel::CloseArea(int32_t area_id)
{
    CloseWhere([&](DeviceSession& s) { return s.AreaId() == area_id; });
}

void GridModel::CloseAll()
{
    // Opening cells too: their stream would start after the close.
    for (LiveCell* c : cells_)
        if (c->Session())
            c->CloseLive();
    StopAllTalk();
}

int GridModel::RecordFocused()
{
    LiveCell* c = Focused();
    if (!c)
        return kAppLiveLimit;
    if (!c->IsOpen())
        return kAppLiveNotOpen;
    if (c->IsRecording())
        return 0;
    return c->StartRecording();
}

int GridModel::RecordAll()
{
    int started = 0;
    for (LiveCell* c : cells_)
        if (c->IsOpen() && !c->IsRecording() && c->StartRecording() == 0)
            ++started;
    return started;
}

int GridModel::StopAllRecordings()
{
    int stopped = 0;
    for (LiveCell* c : cells_)
        if (c->IsRecording()) {
            c->StopRecording();
            ++stopped;
        }
    return stopped;
}

void GridModel::SnapshotAll()
{
    for (LiveCell* c : cells_)
        if (c->IsOpen())
            c->Snapshot();
}

void GridModel::MuteAll()
{
    for (LiveCell* c : cells_) {
        DeviceSession* s = c->Session();
        if (c->Volume() != -2 && c->IsOpen() && s && (s->Record().capabilities & kCapAudio) != 0)
            c->SetVolume(-2);
    }
}

int GridModel::StartTalk(int mode)
{
    LiveCell* c = Focused();
    SessionRef s = Pin(c ? c->Session() : nullptr);
    if (!s || s->LoginHandle() == -1)
        return kAppNotLoggedIn;
    if (s->Protocol() == kProtocolOnvif)
        return kAppNotSupported;
    // Running talks end and the cells are muted before the new talk is posted. StopAllTalk also
    // clears talk_device_, so a refused start leaves no device noted.
    StopAllTalk();
    MuteAll();
    // Mode sits above the channel in one number: mode 1 and channel 5 give 65541.
    const int rc = s->PostTalkStart((mode << 16) | c->Channel());
    if (rc == 0)
        talk_device_ = s->Id();
    return rc;
}

bool GridModel::Talking(const DeviceSession& s) const
{
    // The talk the grid started last may still be on its way to the
    // device (its handle not stored yet): a stop queued behind it ends it.
    return SessionTalking(s) || (s.Id() == talk_device_ && s.LoginHandle() != -1);
}

int GridModel::StopTalk()
{
    LiveCell* c = Focused();
    SessionRef s = Pin(c ? c->Session() : nullptr);
    if (!s || s->LoginHandle() == -1)
        return kAppNotLoggedIn;
    StopTalkOf(*s);
    return 0;
}

void GridModel::StopAllTalk()
{
    if (!env_.registry)
        return;
    for (SessionRef s = env_.registry->NextDevice({}); s; s = env_.registry->NextDevice(std::move(s)))
        if (Talking(*s))
            s->PostCommand(kCmdTalkStop);
    // Cleared only after the loop, because Talking reads it for a talk whose handle is not stored
    // yet.
    talk_device_ = 0;
}

int GridModel::SavePreviewRows()
{
    const int32_t user = env_.current_user_id ? env_.current_user_id() : 0;
    std::vector<PreviewRow> rows;
    for (size_t i = 0; i < cells_.size(); ++i) {
        LiveCell& c = *cells_[i];
        DeviceSession* s = c.Session();
        if (!c.IsOpen() || !s)
            continue;
        // Packed the way FindSavedCell unpacks it; the cell's position is saved as the row's
        // layout.
        const int channel = (int(c.IsRecording()) << 16) | c.Channel();
        rows.push_back({s->AreaId(), user, s->Id(), channel, int(i)});
    }
    return WritePreviewRows(env_.database ? *env_.database : GetLocalDatabase(), rows);
}

void GridModel::OnCellOpened(LiveCell* cell)
{
    if (IndexOf(cell) < 0)
        return;
    if (AutoStream() && OpenedCellToMain(StreamOf(*cell), layout_.maximised(), layout_.layout()))
        cell->ToggleMainSub(true);
    AutoGrow();
}

void GridModel::AutoGrow()
{
    // Only ever grows: a fifth open cell in layout 2 passes its capacity of 4 and leads to layout
    // 3.
    const int open = CountOpenCells();
    if (LayoutCapacity(layout_.layout()) < open)
        SetLayout(LayoutForOpenCount(open));
}

void GridModel::OnCellClosed(int32_t device_id)
{
    // One cell still open on the device is enough to let its talk go on.
    for (LiveCell* c : cells_)
        if (DeviceSession* s = c->Session(); s && c->IsOpen() && s->Id() == device_id)
            return;
    // A device without open cells stops talking; other devices' talks go on.
    if (SessionRef s = env_.registry ? env_.registry->FindDevice(device_id) : SessionRef())
        StopTalkOf(*s);
}

void GridModel::OnDeviceStatus(int32_t device_id, bool online)
{
    for (LiveCell* c : cells_) {
        // A cell waiting to reopen may have no session, so its resume session is asked instead.
        DeviceSession* s = c->Session() ? c->Session() : c->ResumeSession();
        if (s && s->Id() == device_id)
            c->OnDeviceOnline(online);
    }
}

void GridModel::StopTalkOf(DeviceSession& s)
{
    if (!Talking(s))
        return;
    s.PostCommand(kCmdTalkStop);
    if (s.Id() == talk_device_)
        talk_device_ = 0;
}

}  // namespace talvoro
