/*
 * Keeps the client's device sessions and areas in memory and their database rows in step. Loading
 * and adding put raw session pointers into sessions_ under device_mutex_, and lookups hand them
 * out as counted references; areas follow the same pattern under area_mutex_. Removal has two
 * halves: a session is stopped or an area marked deleted, which hides it from lookups, and
 * ReapOnce destroys it once no reference is left. Database calls here run with neither list lock
 * held. The destructor stops all sessions and gives their holders a limited time before the last
 * reaping.
 */
#include "device_registry.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include <arpa/inet.h>

#include "common_helpers.h"
#include "device_list_change.h"
#include "local_database.h"
#include "recording_server_seam.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

void Log(const char* text, int32_t id)
{
    std::fprintf(stderr, "[DeviceRegistry] %s (device %d)\n", text, int(id));
}

// An IPv4 text in host byte order, or none.
std::optional<uint32_t> Ipv4(const std::string& text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    // Host order puts the first octet in the top byte, which the shifts in the functions below
    // rely on. Host names and empty texts have already left as "none".
    return ntohl(a.s_addr);
}

// The range 169.254.x.x: 169 is 0xA9 and 254 is 0xFE.
bool LinkLocal(uint32_t address) { return (address >> 16) == 0xA9FE; }

// A probed address a device can be reached at: a device without a lease
// answers 0.0.0.0, and a second interface's link-local address is no way to
// a device reached on another network.
bool ProbedAddressUsable(const std::string& probed, const std::string& current)
{
    const std::optional<uint32_t> a = Ipv4(probed);
    // Refuses text that is not IPv4, a first octet of 0 or 255, a last octet of 255, and
    // multicast. Multicast runs from 224 to 239 in the first octet, which is 0xE0 to 0xEF, so the
    // top four bits are 0xE.
    if (!a || (*a >> 24) == 0 || (*a >> 24) == 255 || (*a & 0xFF) == 255 || (*a >> 28) == 0xE)
        return false;
    if (LinkLocal(*a)) {
        const std::optional<uint32_t> c = Ipv4(current);
        // A device now listed at a routable IPv4 address keeps it; one already at a link-local
        // address may move to another.
        return !c || LinkLocal(*c);
    }
    return true;
}

// The probe answer comes from another device than r: it names a MAC, not
// r's, and is not r's own answer by serial. An ONVIF answer names no MAC: a
// recorder serving both protocols answers both probes at one address.
bool AnotherDeviceAnswers(const DeviceRecord& r, const DeviceRecord& probed)
{
    if (probed.mac.empty() || platform::IEquals(r.mac, probed.mac))
        return false;
    // An answer without a serial is judged by its differing MAC alone.
    return probed.serial.empty() || !platform::IEquals(r.serial, probed.serial);
}

}  // namespace

// Wakes the destructor whenever a session's count drops to 0. Shared with
// the sessions' context, so a late release never touches a registry that
// is gone.
struct DeviceRegistry::ReleaseSignal {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t generation = 0;

    void Notify()
    {
        {
            // The destructor compares generation under this same mutex, so a release cannot slip
            // in between its check and its sleep. The lock is dropped before the notify, so the
            // woken thread can take it at once.
            std::lock_guard lock(mutex);
            ++generation;
        }
        cond.notify_all();
    }
};

// ---- areas ----

std::string Area::Name() const
{
    // Returns a copy made under the lock, because SetName may replace the text while other threads
    // hold a reference to the area.
    std::lock_guard lock(name_mutex_);
    return name_;
}

void Area::SetName(const std::string& name)
{
    std::lock_guard lock(name_mutex_);
    name_ = FitDeviceText(name, kAreaNameChars);
}

AreaRecord Area::Record() const { return AreaRecord{cloud_, id_, owner_, Name()}; }

AreaRef& AreaRef::operator=(AreaRef&& other) noexcept
{
    // Without this test a move onto itself would release the reference and leave the object empty.
    if (this != &other) {
        reset();
        registry_ = other.registry_;
        area_ = other.area_;
        // The reference changes hands without touching the count; the source, now null, releases
        // nothing when it is destroyed.
        other.area_ = nullptr;
    }
    return *this;
}

void AreaRef::reset()
{
    // A null registry_ marks a reference that FindArea gave out unpinned. It was not counted, so
    // there is nothing to release.
    if (area_ && registry_)
        registry_->ReleaseArea(area_);
    area_ = nullptr;
}

// ---- construction ----

DeviceRegistry::DeviceRegistry(DeviceRegistryOptions options)
    : options_(std::move(options)), released_(std::make_shared<ReleaseSignal>())
{
    // A copy of the given context, so that replacing on_released leaves the caller's own object as
    // it was. The caller's hook is copied out before the member is replaced, and runs ahead of the
    // signal on each release.
    auto context = std::make_shared<DeviceContext>(options_.context ? *options_.context : DeviceContext{});
    std::function<void()> chained = context->on_released;
    std::weak_ptr<ReleaseSignal> signal = released_;
    context->on_released = [signal, chained] {
        if (chained)
            chained();
        if (auto s = signal.lock())
            s->Notify();
    };
    context_ = std::move(context);
}

DeviceRegistry::~DeviceRegistry()
{
    // The reaper goes first, so the ReapOnce call further down has no rival thread working on the
    // same lists.
    reaper_stop_.Set();
    if (reaper_.joinable())
        reaper_.join();
    StopAll();
    // One deadline for the whole loop: a series of releases wakes the wait several times but
    // cannot stretch it beyond release_wait_ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.release_wait_ms);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(released_->mutex);
            // Read before the counts are looked at. A release that comes after the scan then makes
            // generation differ from seen, and the wait below returns at once; read after the
            // scan, that release would be missed and the thread could sleep until the deadline.
            seen = released_->generation;
        }
        bool held = false;
        {
            std::lock_guard lock(device_mutex_);
            for (DeviceSession* s : sessions_)
                held = held || s->RefCount() > 0;
        }
        if (!held)
            break;
        std::unique_lock lock(released_->mutex);
        // False means that the deadline passed without a new release.
        if (!released_->cond.wait_until(lock, deadline, [&] { return released_->generation != seen; }))
            break;
    }
    ReapOnce();
    std::lock_guard lock(device_mutex_);
    // What is left is still referenced by someone, so deleting it would leave that holder with a
    // dangling pointer.
    for (DeviceSession* s : sessions_)
        Log("session still held at the end; left alive", s->Id());
}

LocalDatabase& DeviceRegistry::Db() const { return options_.database ? *options_.database : GetLocalDatabase(); }

int32_t DeviceRegistry::CurrentUserId() const { return options_.current_user_id ? options_.current_user_id() : 0; }

// ---- loading ----

int DeviceRegistry::LoadPreviews()
{
    // The query runs before the lock is taken, so callers of Previews() wait for the copying at
    // most and not for the database.
    Recordset set;
    if (Db().OpenRecordset("SELECT areaid, userid, devUniqueId, channel, preview_layout FROM previewtable ORDER BY id",
                           {}, &set) != 0)
        return kAppDatabaseError;
    std::lock_guard lock(preview_mutex_);
    for (const DbRow& row : set.rows)
        previews_.push_back(PreviewRow{int32_t(row[0].AsInt()), int32_t(row[1].AsInt()), int32_t(row[2].AsInt()),
                                       int32_t(row[3].AsInt()), int32_t(row[4].AsInt())});
    return 0;
}

std::vector<PreviewRow> DeviceRegistry::Previews() const
{
    std::lock_guard lock(preview_mutex_);
    return previews_;
}

// Replaces the whole table, so rows must hold every preview that is to remain; an empty vector
// leaves the table empty. When the delete fails, nothing is inserted.
int WritePreviewRows(LocalDatabase& db, const std::vector<PreviewRow>& rows)
{
    if (db.Execute("DELETE FROM previewtable") != 0)
        return kAppDatabaseError;
    for (const PreviewRow& r : rows)
        db.Execute("INSERT INTO previewtable (areaid, userid, devUniqueId, channel, preview_layout) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   {r.area_id, r.user_id, r.device_id, r.channel, r.layout});
    return 0;
}

int DeviceRegistry::LoadAreas()
{
    Recordset set;
    if (Db().OpenRecordset("SELECT id, userid, name FROM areatable ORDER BY id", {}, &set) != 0)
        return kAppDatabaseError;
    std::lock_guard lock(area_mutex_);
    for (const DbRow& row : set.rows) {
        AreaRecord a;
        a.id = int32_t(row[0].AsInt());
        a.owner = int32_t(row[1].AsInt());
        a.name = FitDeviceText(row[2].AsText(), kAreaNameChars);
        areas_.push_back(std::make_unique<Area>(a));
    }
    return 0;
}

// Builds, lists and starts one session per row, in id order. An allocation failure ends the
// loading there, with the earlier sessions listed and running.
int DeviceRegistry::LoadDevices()
{
    Recordset set;
    if (Db().OpenRecordset("SELECT id, areaid, userid, channel, protocol, devtype, alias, mac, ip, did, account, pwd, "
                           "boardtype, serial, port, firmware, http_port FROM devtable ORDER BY id",
                           {}, &set) != 0)
        return kAppDatabaseError;
    for (const DbRow& row : set.rows) {
        DeviceRecord r;
        r.id = int32_t(row[0].AsInt());
        r.area_id = int32_t(row[1].AsInt());
        r.user_id = int32_t(row[2].AsInt());
        r.channel_count = uint32_t(row[3].AsInt());
        r.protocol = int32_t(row[4].AsInt());
        r.device_type = int32_t(row[5].AsInt());
        r.alias = row[6].AsText();
        r.mac = row[7].AsText();
        r.address = row[8].AsText();
        r.cloud_id = row[9].AsText();
        r.account = row[10].AsText();
        if (!Db().OpenSecret(row[11].AsText(), &r.password)) {
            // Another key or a damaged value: the device stays listed and
            // its login reports the wrong password.
            r.password.clear();
            Log("stored password does not open; loaded as empty", r.id);
        }
        r.board_type = row[12].AsText();
        r.serial = row[13].AsText();
        StripLineFeeds(r.serial);
        r.port = uint16_t(row[14].AsInt());
        r.firmware = row[15].AsText();
        const int64_t http = row[16].AsInt();
        // A stored 0 means that no web port is known, and becomes 80.
        r.http_port = http == 0 ? 80 : uint16_t(http);
        r.kept_login = -1;
        // Cut to the limits before the session takes its copy, so that later comparisons with a
        // new record, which AddDevice cuts too, see texts of the same form.
        FitDeviceRecord(r);
        auto* session = new (std::nothrow) DeviceSession(r, context_);
        if (!session)
            return kAppMemoryLimit;
        // Set before the worker runs, so its first login sees it.
        session->SetRestore(true);
        {
            // Listed before the worker starts, so a lookup by id made while the worker runs finds
            // the session.
            std::lock_guard lock(device_mutex_);
            sessions_.push_back(session);
        }
        session->StartWorker();
    }
    return 0;
}

// ---- reaper ----

void DeviceRegistry::StartReaper()
{
    // A second call while the thread exists does nothing; assigning to a joinable std::thread
    // would end the program.
    if (reaper_.joinable())
        return;
    reaper_ = std::thread([this] {
        for (;;) {
            ReapOnce();
            // A true result ends the thread. The destructor sets reaper_stop_ and then joins, so
            // it waits for a pass in progress to finish.
            if (reaper_stop_.Wait(options_.reaper_interval_ms))
                return;
        }
    });
}

void DeviceRegistry::ReapOnce()
{
    std::vector<DeviceSession*> dead;
    {
        std::lock_guard lock(device_mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // Both conditions are needed. Lookups skip stopped sessions and add their reference
            // under this same lock, so a stopped session seen here with a count of 0 cannot gain a
            // new holder from them, and it can be destroyed after the lock is dropped.
            if ((*it)->IsStopped() && (*it)->RefCount() == 0) {
                dead.push_back(*it);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroying joins the worker and logs out: outside the lock.
    for (DeviceSession* s : dead)
        delete s;

    // Deleted areas that some session still names. Without this list the search below would pick
    // the same area again and the loop would not end.
    std::vector<int32_t> passed_over;
    for (;;) {
        const Area* candidate = nullptr;
        int32_t id = 0;
        {
            std::lock_guard lock(area_mutex_);
            for (const auto& a : areas_) {
                if (!a->Deleted() || a->RefCount() != 0)
                    continue;
                if (std::find(passed_over.begin(), passed_over.end(), a->Id()) != passed_over.end())
                    continue;
                candidate = a.get();
                id = a->Id();
                break;
            }
        }
        if (!candidate)
            return;
        // Stopped sessions that are still listed count as well, so an area outlives the last
        // session that refers to it. The area lock and the device lock are taken one after the
        // other here, not nested, which rules out a deadlock over their order.
        bool used = false;
        {
            std::lock_guard lock(device_mutex_);
            for (const DeviceSession* s : sessions_)
                used = used || s->AreaId() == id;
        }
        if (used) {
            passed_over.push_back(id);  // a later pass looks again
            continue;
        }
        std::lock_guard lock(area_mutex_);
        for (auto it = areas_.begin(); it != areas_.end(); ++it) {
            // The area lock was free in between, so everything is checked again. The pointers are
            // compared first and candidate is read only on a match, that is, while the list still
            // owns it. An area pinned in the meantime is skipped by the next search through its
            // count.
            if (it->get() == candidate && candidate->Deleted() && candidate->RefCount() == 0) {
                areas_.erase(it);
                break;
            }
        }
    }
}

// ---- lookups ----

SessionRef DeviceRegistry::NextDevice(SessionRef previous)
{
    // An empty reference starts the walk and the last result continues it. The next session is
    // referenced before previous is let go. A previous session that has been stopped or is no
    // longer listed ends the walk; Sessions() takes its whole list under one lock instead and does
    // not depend on a position.
    std::lock_guard lock(device_mutex_);
    auto it = sessions_.begin();
    if (previous) {
        if (previous->IsStopped())
            return {};
        it = std::find(sessions_.begin(), sessions_.end(), previous.get());
        if (it == sessions_.end())
            return {};
        ++it;
    }
    for (; it != sessions_.end(); ++it) {
        if (!(*it)->IsStopped()) {
            (*it)->AddRef();
            return SessionRef(*it);
        }
    }
    return {};
}

AreaRef DeviceRegistry::NextArea(AreaRef previous)
{
    // Works like NextDevice. The previous reference is a parameter and so is destroyed after this
    // guard; that matters because its release goes through ReleaseArea, which takes area_mutex_
    // itself.
    std::lock_guard lock(area_mutex_);
    auto it = areas_.begin();
    if (previous) {
        if (previous->Deleted())
            return {};
        it = std::find_if(areas_.begin(), areas_.end(), [&](const auto& a) { return a.get() == previous.get(); });
        if (it == areas_.end())
            return {};
        ++it;
    }
    for (; it != areas_.end(); ++it) {
        if (!(*it)->Deleted()) {
            (*it)->ref_count_.fetch_add(1);
            return AreaRef(this, it->get());
        }
    }
    return {};
}

// The caller holds device_mutex_. The reference is added before that lock is dropped, so ReapOnce
// cannot remove the session between the match and the count.
SessionRef DeviceRegistry::FindLocked(int32_t id) const
{
    for (DeviceSession* s : sessions_) {
        if (!s->IsStopped() && s->Id() == id) {
            s->AddRef();
            return SessionRef(s);
        }
    }
    return {};
}

SessionRef DeviceRegistry::FindDevice(int32_t id)
{
    std::lock_guard lock(device_mutex_);
    return FindLocked(id);
}

// The filter runs with device_mutex_ held, so it must not call a registry function that takes that
// lock. The result is a snapshot of counted references: callers can stop, edit or wake the
// sessions without the lock, even if the list changes meanwhile.
std::vector<SessionRef> DeviceRegistry::Sessions(const std::function<bool(const DeviceSession&)>& pick) const
{
    std::vector<SessionRef> out;
    std::lock_guard lock(device_mutex_);
    for (DeviceSession* s : sessions_) {
        if (!s->IsStopped() && pick(*s)) {
            s->AddRef();
            out.emplace_back(s);
        }
    }
    return out;
}

AreaRef DeviceRegistry::FindArea(int32_t id, bool no_pin)
{
    std::lock_guard lock(area_mutex_);
    for (const auto& a : areas_) {
        if (!a->Deleted() && a->Id() == id) {
            // Unpinned: the null registry keeps the reference from being released, and nothing
            // stops the reaper from erasing the area later. It is good for asking whether the area
            // exists, as AddDevice does.
            if (no_pin)
                return AreaRef(nullptr, a.get());
            a->ref_count_.fetch_add(1);
            return AreaRef(this, a.get());
        }
    }
    return {};
}

void DeviceRegistry::ReleaseArea(Area* area)
{
    // Counts down and destroys nothing; ReapOnce reads the count under this same lock and erases
    // the area on a later pass.
    std::lock_guard lock(area_mutex_);
    area->ref_count_.fetch_sub(1);
}

std::string DeviceRegistry::GetAreaName(int32_t id) const
{
    std::lock_guard lock(area_mutex_);
    for (const auto& a : areas_)
        if (!a->Deleted() && a->Id() == id)
            return a->Name();
    return {};
}

bool DeviceRegistry::IsCloudArea(int32_t id) const
{
    std::lock_guard lock(area_mutex_);
    for (const auto& a : areas_)
        if (!a->Deleted() && a->Id() == id)
            return a->Cloud() != 0;
    // An unknown id counts as local. AddDevice then goes on to its own area check, and RenameArea
    // and DeleteArea go on to the database.
    return false;
}

bool DeviceRegistry::AreaNameExists(std::string_view name) const
{
    std::lock_guard lock(area_mutex_);
    for (const auto& a : areas_)
        if (!a->Deleted() && platform::IEquals(a->Name(), name))
            return true;
    return false;
}

namespace {

// A record with port 0 and one with port 80 thus reach the same login port, and SameAddress sees
// them as equal.
uint16_t OnvifPort(const DeviceRecord& r) { return r.http_port == 0 ? 80 : r.http_port; }

// The port a device's login goes to.
uint16_t LoginPort(const DeviceRecord& r) { return r.protocol == kProtocolOnvif ? OnvifPort(r) : r.port; }

// One rule for every protocol: a device at another's address is that device
// only on the same port too (port forwarding puts recorders and cameras
// behind one public address), and a KXP2P device only with the same id.
bool SameAddress(const DeviceRecord& a, const DeviceRecord& b)
{
    if (!platform::IEquals(a.address, b.address) || LoginPort(a) != LoginPort(b))
        return false;
    // One KXP2P side is enough to ask for equal ids: a record with a cloud id and one without are
    // different devices even at the same address and port.
    if (a.protocol == kProtocolKXP2P || b.protocol == kProtocolKXP2P)
        return platform::IEquals(a.cloud_id, b.cloud_id);
    return true;
}

}  // namespace

bool DeviceRegistry::AddressInUse(const DeviceRecord& record) const
{
    std::lock_guard lock(device_mutex_);
    for (const DeviceSession* s : sessions_)
        if (!s->IsStopped() && SameAddress(s->Record(), record))
            return true;
    return false;
}

namespace {

bool SameDevice(const DeviceRecord& a, const DeviceRecord& b)
{
    // ONVIF records are compared by address and login port alone, even if just one side is ONVIF,
    // so an identical MAC or serial does not count here.
    if (a.protocol == kProtocolOnvif || b.protocol == kProtocolOnvif)
        return SameAddress(a, b);
    // The first identifier that both records carry decides alone. With two different MACs the
    // answer is no even if the serials match; the serial is compared when one MAC is missing, and
    // the cloud id when a serial is missing too. Records with no identifier in common count as
    // different devices.
    if (!a.mac.empty() && !b.mac.empty())
        return platform::IEquals(a.mac, b.mac);
    if (!a.serial.empty() && !b.serial.empty())
        return platform::IEquals(a.serial, b.serial);
    if (!a.cloud_id.empty() && !b.cloud_id.empty())
        return platform::IEquals(a.cloud_id, b.cloud_id);
    return false;
}

}  // namespace

bool DeviceRegistry::DeviceExists(const DeviceRecord& record) const
{
    std::lock_guard lock(device_mutex_);
    for (const DeviceSession* s : sessions_)
        if (!s->IsStopped() && SameDevice(s->Record(), record))
            return true;
    return false;
}

int DeviceRegistry::CheckLimits(uint32_t channels) const
{
    std::lock_guard lock(device_mutex_);
    return LimitsLocked(channels);
}

// The caller holds device_mutex_. Stopped sessions take no room, although they stay listed until
// they are reaped. The channel limit is tested first, so it is the one reported when both are
// exceeded.
int DeviceRegistry::LimitsLocked(uint32_t channels) const
{
    // Summed in 64 bits, since 32-bit channel counts could wrap around and slip under the limit.
    uint64_t total = channels;
    int devices = 0;
    for (const DeviceSession* s : sessions_) {
        if (s->IsStopped())
            continue;
        total += s->Record().channel_count;
        ++devices;
    }
    if (total > kMaxChannels)
        return kAppChannelLimit;
    // The new device is not in the list yet, hence the + 1: with kMaxDevices - 1 running sessions
    // one more fits, with kMaxDevices it does not.
    if (devices + 1 > kMaxDevices)
        return kAppDeviceLimit;
    return 0;
}

int DeviceRegistry::CountDevices(int* count) const
{
    int devices = 0;
    {
        std::lock_guard lock(device_mutex_);
        for (const DeviceSession* s : sessions_)
            devices += s->IsStopped() ? 0 : 1;
    }
    if (count)
        *count = devices;
    // The return value is the excess over the limit and not the count: kMaxDevices + 3 sessions
    // give 3, and any number within the limit gives 0.
    return devices > kMaxDevices ? devices - kMaxDevices : 0;
}

int DeviceRegistry::HeldSessions() const
{
    std::lock_guard lock(device_mutex_);
    int held = 0;
    for (const DeviceSession* s : sessions_)
        held += s->OtherHolders() > 0 ? 1 : 0;
    return held;
}

size_t DeviceRegistry::ListedSessions() const
{
    std::lock_guard lock(device_mutex_);
    return sessions_.size();
}

size_t DeviceRegistry::ListedAreas() const
{
    std::lock_guard lock(area_mutex_);
    return areas_.size();
}

// ---- devices ----

void DeviceRegistry::DeriveAlias(DeviceRecord& r)
{
    // A name that was given is kept, so calling this again on the same record changes nothing.
    if (!r.alias.empty())
        return;
    std::string alias;
    if (r.protocol == kProtocolK2V || r.protocol == kProtocolOnvif) {
        alias = r.address;
    } else if (r.protocol == kProtocolKXP2P && !r.cloud_id.empty()) {
        // The middle part of "PREFIX-NUMBER-CHECK".
        const size_t first = r.cloud_id.find('-');
        // For "ABCDEF-123456-GHIJK" first is 6 and second is 13, and the alias becomes the six
        // characters from index 7, "123456". With fewer than two dashes, or nothing between them,
        // the whole id is used.
        const size_t second = first == std::string::npos ? std::string::npos : r.cloud_id.find('-', first + 1);
        if (second != std::string::npos && second > first + 1)
            alias = r.cloud_id.substr(first + 1, second - first - 1);
        else
            alias = r.cloud_id;
    } else {
        alias = r.board_type.empty() ? "Unknown" : r.board_type;
    }
    r.alias = FitDeviceText(alias, kAliasChars);
}

bool DeviceRegistry::IsValidCloudId(std::string_view text)
{
    if (text.size() != 19)  // any character outside ASCII makes more bytes than characters
        return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    if (text[6] != '-' && text[13] != '-')
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '-' && i != 6 && i != 13)
            return false;
    return true;
}

int DeviceRegistry::SealPassword(const std::string& plain, std::string* stored) const
{
    stored->clear();
    // An empty password is stored as empty text and counts as success, so an empty result from
    // SealSecret further down can be read as failure.
    if (plain.empty())
        return 0;
    *stored = Db().SealSecret(plain);
    // No key: the password is neither stored in the clear nor silently lost.
    return stored->empty() ? kAppDatabaseError : 0;
}

int DeviceRegistry::InsertDevice(DeviceRecord& r)
{
    std::string pwd;
    // Sealed before the insert, so a password that cannot be sealed leaves no row behind.
    if (SealPassword(r.password, &pwd) != 0)
        return kAppDatabaseError;
    int64_t id = 0;
    const int rc = Db().Execute(
        "INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, did, account, pwd, "
        "boardtype, serial, port, firmware, http_port) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13, ?14, ?15, ?16)",
        {r.area_id, r.user_id, int64_t(r.channel_count), r.protocol, r.device_type, r.alias, r.mac, r.address,
         r.cloud_id, r.account, pwd, r.board_type, r.serial, int(r.port), r.firmware, int(r.http_port)},
        &id);
    if (rc != 0)
        return kAppDatabaseError;
    // The insert's own row id: a read-back by serial or MAC could find
    // another row, or none when both are empty.
    r.id = int32_t(id);
    return 0;
}

int DeviceRegistry::AddDevice(DeviceRecord& record, bool test_login, bool address_check)
{
    // A cloud area has its own way of adding. For a local one, the checks that need no device come
    // first, then the optional test login, then the insert, and listing comes last, so that a
    // refused device has no row in the table.
    if (IsCloudArea(record.area_id))
        return AddCloudDevice(record);
    // A login kept by an earlier step is logged out on every failure below.
    const auto fail = [&](int code) {
        LogoutKeptLogin(record);
        return code;
    };
    if (record.protocol == kProtocolKXP2P && record.cloud_id.empty())
        return fail(kAppInvalidDeviceId);
    if (const int limits = CheckLimits(record.channel_count))
        return fail(limits);
    // Asks for an unpinned reference, because the answer is needed just for this test.
    if (!FindArea(record.area_id, true))
        return fail(kAppNoSuchArea);
    if (address_check && AddressInUse(record))
        return fail(kAppSameAddressAdded);
    StripLineFeeds(record.serial);
    // Cut before DeviceExists compares: listed records were cut to the same limits, and a longer
    // serial left whole would not match its own stored copy.
    FitDeviceRecord(record);
    if (DeviceExists(record))
        return fail(kAppDeviceAlreadyAdded);
    if (test_login) {
        DeviceSession probe(record, context_);
        const int tested = probe.TestLogin();
        // Taken over even when the test failed, so that fail() finds a login the probe may have
        // kept and logs it out.
        record.kept_login = probe.Record().kept_login;
        if (tested != 0)
            return fail(kLoginWrongPassword);
    }
    DeriveAlias(record);
    record.user_id = CurrentUserId();
    if (const int stored = InsertDevice(record))
        return fail(stored);
    // A login kept by the test travels in the record and is handed to the new session there.
    return ListNewDevice(record);
}

int DeviceRegistry::ListNewDevice(DeviceRecord& record)
{
    auto* session = new (std::nothrow) DeviceSession(record, context_);
    if (!session) {
        LogoutKeptLogin(record);
        return kAppMemoryLimit;
    }
    // Checked again and taken under one lock: two devices added at once
    // both pass the first check, and only one may be listed.
    int limits = 0;
    {
        std::lock_guard lock(device_mutex_);
        // The check and the push_back share one lock. With room for one more device and two
        // callers, the second one to get the lock counts the first one's session and is refused.
        limits = LimitsLocked(record.channel_count);
        if (limits == 0)
            sessions_.push_back(session);
    }
    if (limits != 0) {
        // The session was not listed, so no lookup can have handed it out and it may be deleted
        // directly. After that, what the earlier steps stored is taken back: the cloud account's
        // entry or the database row.
        delete session;
        LogoutKeptLogin(record);
        if (record.origin == 1)
            RemoveCloudDevice(record);
        else
            DeleteDeviceRow(record.id);
        return limits;
    }
    record.kept_login = -1;  // the session has it now
    // The limits were checked above under the lock, so the worker may start.
    StartListed(session, false, true);
    return 0;
}

void DeviceRegistry::LogoutKeptLogin(DeviceRecord& record) const
{
    // Negative values other than -1 carry a kept login: handle 5 is kept as 0x80000005, and
    // clearing bit 31 gives 5 again. The record then returns to -1, so a second call on it logs
    // nothing out.
    if (record.kept_login < 0 && record.kept_login != -1)
        context_->access->UserLogout(int(uint32_t(record.kept_login) & ~kKeptLoginBit));
    record.kept_login = -1;
}

AppSettings DeviceRegistry::Settings() const
{
    // Without a settings provider in the context, the defaults of AppSettings apply.
    return context_->app_settings ? context_->app_settings() : AppSettings{};
}

bool DeviceRegistry::AppendSession(DeviceSession* session, bool restore)
{
    // Unlike ListNewDevice, this lists the session in any case and lets the limits decide just
    // whether it starts. The new session is part of both sums, so the tests are <= with no + 1.
    int listed = 0;
    uint64_t channels = 0;
    {
        std::lock_guard lock(device_mutex_);
        sessions_.push_back(session);
        for (const DeviceSession* s : sessions_) {
            if (!s->IsStopped()) {
                ++listed;
                channels += s->Record().channel_count;
            }
        }
    }
    // Started while the list, this device included, keeps to the limits.
    return StartListed(session, restore, listed <= kMaxDevices && channels <= kMaxChannels);
}

bool DeviceRegistry::StartListed(DeviceSession* session, bool restore, bool within_limits)
{
    // Both settings are made before StartWorker, so the worker sees them from its first step.
    // Beyond the limits the session stays listed without a worker and false is returned;
    // StartWorkers can start it once removals have made room.
    session->SetRestore(restore);
    if (!within_limits)
        return false;
    session->SetAutoOpen(Settings().auto_openvideo != 0);
    session->StartWorker();
    return true;
}

int DeviceRegistry::AddDeviceWithLogin(DeviceRecord& record)
{
    if (IsCloudArea(record.area_id))
        return AddCloudDevice(record);
    if (AddressInUse(record))
        return kAppSameAddressAdded;
    if (record.protocol == kProtocolKXP2P && !IsValidCloudId(record.cloud_id))
        return kAppInvalidDeviceId;
    DeviceInfo info{};
    {
        DeviceSession probe(record, context_);
        // The probe logs in and reads the device's identity. Its kept login is copied out before
        // the probe is destroyed at the end of this block, and each failure from here on logs it
        // out.
        const int read = probe.ReadDeviceIdentity(&info);
        record.kept_login = probe.Record().kept_login;
        if (read != 0) {
            LogoutKeptLogin(record);
            return read;
        }
        // At least one of the two is required, because DeviceExists tells devices apart by MAC and
        // serial first.
        if (info.serial_number[0] == '\0' && info.mac_address[0] == '\0') {
            LogoutKeptLogin(record);
            return kAppReadDeviceInfoFailed;
        }
    }
    // strnlen stops at the end of the array, so a field filled to its last byte with no
    // terminating zero is still read within its bounds.
    const auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
    record.serial = text(info.serial_number, sizeof info.serial_number);
    record.board_type = text(info.board_type, sizeof info.board_type);
    record.firmware = text(info.firmware_version, sizeof info.firmware_version);
    record.mac = text(info.mac_address, sizeof info.mac_address);
    // The record's form joins the MAC numbers with "-". MACs are compared as text, so "AA:BB" and
    // "AA-BB" would otherwise pass for two devices.
    for (char& c : record.mac)
        if (c == ':')
            c = '-';
    DeriveAlias(record);
    // A negative count from the device becomes 0 instead of a huge unsigned number.
    record.channel_count = uint32_t(info.channel_count > 0 ? info.channel_count : 0);
    record.device_type = record.channel_count == 1 ? kDeviceCamera : kDeviceRecorder;
    // The login has already shown that the account works and the address was checked above, so
    // both steps are switched off. The kept login goes along in the record.
    return AddDevice(record, false, false);
}

int DeviceRegistry::StorePassword(const DeviceRecord& r)
{
    std::string pwd;
    if (SealPassword(r.password, &pwd) != 0)
        return kAppDatabaseError;
    return Db().Execute("UPDATE devtable SET pwd = ?1 WHERE id = ?2", {pwd, r.id}) == 0 ? 0 : kAppDatabaseError;
}

int DeviceRegistry::SaveDevice(DeviceRecord& record, bool database)
{
    StripLineFeeds(record.serial);
    // The database flag forces the devtable update even for a record of cloud origin. The update
    // covers the columns listed below and leaves the live session alone; a caller that wants both
    // edits the session's record itself, as MergeProbedDevice does.
    if (record.origin == 1 && !database)
        return ModifyCloudDevice(record);
    std::string pwd;
    if (SealPassword(record.password, &pwd) != 0)
        return kAppDatabaseError;
    const int rc = Db().Execute(
        "UPDATE devtable SET alias = ?1, account = ?2, pwd = ?3, ip = ?4, did = ?5, port = ?6, protocol = ?7, "
        "firmware = ?8 WHERE id = ?9",
        {record.alias, record.account, pwd, record.address, record.cloud_id, int(record.port), record.protocol,
         record.firmware, record.id});
    return rc == 0 ? 0 : kAppDatabaseError;
}

int DeviceRegistry::SaveFirmware(int32_t id)
{
    SessionRef s = FindDevice(id);
    if (!s)
        return kAppInvalidDevice;
    const DeviceRecord r = s->Record();
    // A cloud device has no devtable row of its own, so there is nothing to store and that counts
    // as success.
    if (r.origin != 0)
        return 0;
    return Db().Execute("UPDATE devtable SET firmware = ?1, boardtype = ?2 WHERE id = ?3",
                        {r.firmware, r.board_type, id}) == 0
               ? 0
               : kAppDatabaseError;
}

int DeviceRegistry::SavePorts(const DevicePorts& ports, int32_t id)
{
    SessionRef s = FindDevice(id);
    if (!s)
        return kAppInvalidDevice;
    // A cloud device's ports go straight into the live record. A database device's are taken over
    // after the update has succeeded, so that the session does not run ahead of its row.
    bool take = s->Origin() != 0;
    if (!take)
        take = Db().Execute("UPDATE devtable SET port = ?1, http_port = ?2 WHERE id = ?3",
                            {int(ports.command), int(ports.http), id}) == 0;
    if (take) {
        s->EditRecord([&](DeviceRecord& r) {
            r.http_port = ports.http;
            r.port = ports.command;
            r.media_port = ports.media;
        });
    }
    return 0;
}

void DeviceRegistry::TellRecordingServer(const DeviceSession& session) const
{
    // Sends the session's record as it is now, so callers edit the record first. Devices of the
    // KXP2P protocol are not reported to the recording server, here or on removal.
    const DeviceRecord r = session.Record();
    if (r.protocol == kProtocolKXP2P)
        return;
    const RecordingServerSeam seam = GetRecordingServerSeam();
    if (!seam.modify_device || !RecordingServerRunning())
        return;
    seam.modify_device(r);
}

int DeviceRegistry::SaveIp(const std::string& address, int32_t id)
{
    SessionRef s = FindDevice(id);
    if (!s)
        return kAppInvalidDevice;
    int result = 0;
    if (s->Origin() == 0)
        result = Db().Execute("UPDATE devtable SET ip = ?1 WHERE id = ?2", {address, id}) == 0 ? 0 : kAppDatabaseError;
    // The live address follows once the row is written; for a cloud device, which skips the
    // update, it follows directly.
    if (result == 0)
        s->EditRecord([&](DeviceRecord& r) { r.address = FitDeviceText(address, kAddressChars); });
    TellRecordingServer(*s);
    return result;
}

int DeviceRegistry::SavePassword(const std::string& user, const std::string& password, int32_t id)
{
    SessionRef s = FindDevice(id);
    if (!s)
        return kAppInvalidDevice;
    DeviceRecord r = s->Record();
    // The password of some other account on the device does not concern the login this client
    // uses, so nothing is stored and the device stays logged in.
    if (!platform::IEquals(user, r.account))
        return 0;
    // Changed in the copy first. The session's own record gets the new password after it has been
    // stored, and the text is cut to the limit that every record keeps.
    r.password = FitDeviceText(password, kPasswordChars);
    int result;
    if (r.origin == 1)
        result = ModifyCloudDevice(r);
    else
        result = StorePassword(r);
    if (result == 0)
        s->EditRecord([&](DeviceRecord& live) { live.password = r.password; });
    TellRecordingServer(*s);
    // The cells close their streams before the device is logged in again.
    PostRelayMessage(1, kUmCloseDeviceStreams, 0, id);
    s->PostCommand(kCmdLogout);
    return result;
}

int DeviceRegistry::DeleteDeviceRow(int32_t id)
{
    return Db().Execute("DELETE FROM devtable WHERE id = ?1", {id}) == 0 ? 0 : kAppDatabaseError;
}

void DeviceRegistry::StopSession(DeviceSession& session) { session.Stop(); }

void DeviceRegistry::RemoveDevices(const std::vector<int32_t>& ids)
{
    for (const int32_t id : ids) {
        SessionRef s = FindDevice(id);
        if (!s) {
            // No running session has this id, but its row may still be there, so it is deleted by
            // the id alone.
            DeleteDeviceRow(id);
            continue;
        }
        // Copied while the session is still running; the origin then decides between the cloud
        // account's entry and the database row.
        const DeviceRecord r = s->Record();
        StopSession(*s);
        if (r.origin == 1) {
            RemoveCloudDevice(r);
        } else {
            DeleteDeviceRow(id);
        }
    }
    // The removals may have moved sessions that were beyond the limit up among the first
    // kMaxDevices, and those now get their worker.
    StartWorkers();
}

int DeviceRegistry::MergeProbedDevice(DeviceRecord& probed)
{
    std::vector<SessionRef> found =
        Sessions([&](const DeviceSession& s) { return platform::IEquals(s.Record().mac, probed.mac); });
    if (found.empty())
        return 0;
    DeviceSession& s = *found.front();
    DeviceRecord r = s.Record();
    int changed = 0;
    bool address_changed = false, firmware_changed = false;
    if (!platform::IEquals(r.address, probed.address) && ProbedAddressUsable(probed.address, r.address)) {
        r.address = probed.address;
        address_changed = true;
        // The result is a set of bits: 1 for a new address, 2 for new firmware, 3 for both. The
        // bit for the address is left out for KXP2P devices, although their new address is still
        // stored.
        if (r.protocol != kProtocolKXP2P)
            changed |= 1;
    }
    if (!platform::IEquals(r.firmware, probed.firmware)) {
        r.firmware = probed.firmware;
        firmware_changed = true;
        changed |= 2;
    }
    // The port is taken from the answer together with a new address or firmware; an answer that
    // differs in the port alone ends here.
    if (!address_changed && !firmware_changed)
        return 0;
    r.port = probed.port;
    // Three fields are copied and not the whole record, so that what other threads changed in the
    // remaining fields since Record() was read is kept.
    s.EditRecord([&](DeviceRecord& live) {
        live.address = r.address;
        live.firmware = r.firmware;
        live.port = r.port;
        // With the firmware, under the record lock (ReadUpgradeView).
        if (firmware_changed && s.upload_handle.load() != -1) {
            int stage = 0;
            // Moves the stage from 0 to 2 and from no other value: if it has already moved on, the
            // exchange fails and the stage stays as it is.
            s.upgrade_stage.compare_exchange_strong(stage, 2);
        }
    });
    SaveDevice(r, true);
    // Tells the caller which listed device the answer belongs to, as the probe itself knows no
    // database id.
    probed.id = r.id;
    if (address_changed && r.protocol != kProtocolKXP2P) {
        s.LogoutAfterStreamsClose();  // the worker logs in again at the new address
        TellRecordingServer(s);
    }
    return changed;
}

void DeviceRegistry::UpdateIpConflict(const DeviceRecord& probed, bool resolved)
{
    for (SessionRef& s : Sessions([&](const DeviceSession& d) {
             return platform::IEquals(d.Record().address, probed.address);
         })) {
        const DeviceRecord r = s->Record();
        if (resolved) {
            // Clears the mark on every session listed at this address, whichever device answered.
            s->SetOffline(false);
        } else if (AnotherDeviceAnswers(r, probed) && r.protocol != kProtocolKXP2P) {
            s->SetOffline(true);
        }
    }
}

int DeviceRegistry::SyncTime(const std::vector<int32_t>& ids)
{
    int result = 0;
    for (const int32_t id : ids) {
        SessionRef s = FindDevice(id);
        if (!s)
            continue;
        if (s->IsOnline()) {
            s->PostCommand(kCmdSyncTime);
            result = 0;
        } else {
            result = kAppDeviceOffline;
        }
    }
    // The result speaks for a single id. With several ids it is 0 whatever happened to each, and
    // an id that is not listed gives 0 too.
    return ids.size() == 1 ? result : 0;
}

int DeviceRegistry::ClearAlarmOut(const std::vector<int32_t>& ids)
{
    int result = 0;
    for (const int32_t id : ids) {
        SessionRef s = FindDevice(id);
        if (!s)
            continue;
        // Tested before the login result, so a device in an address conflict is reported as that
        // and not merely as offline.
        if (s->IsOffline()) {
            result = kAppAddressConflict;
        } else if (s->LastLoginCode() != 0) {
            result = kAppDeviceOffline;
        } else {
            auto p = std::unique_ptr<ClearAlarmOutPayload>(new (std::nothrow) ClearAlarmOutPayload());
            if (!p) {
                result = kAppMemoryLimit;
                continue;
            }
            p->value = 1;
            // Ownership of the payload moves into the session's command queue, so each session
            // needs a payload of its own.
            s->PostCommand(kCmdClearAlarmOut, std::move(p));
            result = 0;
        }
    }
    return ids.size() == 1 ? result : 0;
}

void DeviceRegistry::StopAll()
{
    // Sessions() has returned, and with it the lock is gone, before the first Stop. The references
    // live until the loop ends, so no session is reaped while it is being stopped.
    for (SessionRef& s : Sessions([](const DeviceSession&) { return true; }))
        StopSession(*s);
}

void DeviceRegistry::WakeAll()
{
    for (SessionRef& s : Sessions([](const DeviceSession&) { return true; }))
        s->Wake();
}

void DeviceRegistry::StartWorkers()
{
    std::vector<SessionRef> first;
    {
        std::lock_guard lock(device_mutex_);
        for (DeviceSession* s : sessions_) {
            if (s->IsStopped())
                continue;
            // Counts running sessions in list order, so the earliest listed ones have precedence.
            // Sessions whose worker already runs are among them and get the call as well.
            if (int(first.size()) == kMaxDevices)
                break;
            s->AddRef();
            first.emplace_back(s);
        }
    }
    for (SessionRef& s : first) {
        // Checked before each start, so that closing the program does not have to wait for a long
        // list of new workers.
        if (IsAppClosing())
            return;
        s->StartWorker();
    }
}

// ---- areas ----

int DeviceRegistry::AddArea(AreaRecord& area, const std::optional<std::string>& name)
{
    // A cloud area is listed in memory without a row of its own; its id and owner are taken from
    // the caller as given.
    if (!area.cloud) {
        area.owner = CurrentUserId();
        int64_t id = 0;
        const std::string stored = FitDeviceText(area.name, kAreaNameChars);
        // An id other than 0 is kept, which lets EnsureDefaultArea create its area as 1; with 0
        // the database assigns one.
        const int rc = area.id != 0
                           ? Db().Execute("INSERT INTO areatable (id, userid, name) VALUES (?1, ?2, ?3)",
                                          {area.id, area.owner, stored}, &id)
                           : Db().Execute("INSERT INTO areatable (userid, name) VALUES (?1, ?2)", {area.owner, stored},
                                          &id);
        if (rc != 0 || id <= 0)
            return kAppDatabaseError;
        // The insert's own id: a read-back by name finds the first of two
        // areas of one name.
        area.id = int32_t(id);
    }
    // The shown name may differ from the stored one: the row keeps area.name, while the list and
    // the caller's record get this text.
    if (name)
        area.name = *name;
    area.name = FitDeviceText(area.name, kAreaNameChars);
    std::lock_guard lock(area_mutex_);
    areas_.push_back(std::make_unique<Area>(area));
    return 0;
}

int32_t DeviceRegistry::EnsureDefaultArea(const AreaRecord& display)
{
    {
        std::lock_guard lock(area_mutex_);
        // Whichever area is listed first serves as the default, whatever its id, so one is created
        // when the list is empty or starts with id 0.
        if (!areas_.empty() && areas_.front()->Id() != 0)
            return areas_.front()->Id();
    }
    AreaRecord area;
    area.id = 1;
    area.name = kDefaultAreaName;
    // The row gets the fixed kDefaultAreaName while the list shows the caller's text, so the table
    // does not depend on the name shown. A failure returns 0, which is no area's id here.
    if (AddArea(area, display.name) != 0)
        return 0;
    return 1;
}

void DeviceRegistry::RenameDefaultArea(const std::string& name)
{
    // Changes the shown name and not the row. The area must still carry kDefaultAreaName, so a
    // name that someone gave it is kept.
    std::lock_guard lock(area_mutex_);
    for (const auto& a : areas_)
        if (a->Id() == 1 && platform::IEquals(a->Name(), kDefaultAreaName))
            a->SetName(name);
}

int DeviceRegistry::RenameArea(const AreaRecord& area)
{
    // Either the caller's record or the listed area can mark it as a cloud area, and cloud areas
    // are not renamed here.
    if (area.cloud || IsCloudArea(area.id))
        return kAppNotSupported;
    const std::string name = FitDeviceText(area.name, kAreaNameChars);
    // The row goes first; if it cannot be changed, the shown name stays as it was.
    if (Db().Execute("UPDATE areatable SET name = ?1 WHERE id = ?2", {name, area.id}) != 0)
        return kAppDatabaseError;
    std::lock_guard lock(area_mutex_);
    for (const auto& a : areas_)
        if (!a->Deleted() && a->Id() == area.id)
            a->SetName(name);
    return 0;
}

int DeviceRegistry::DeleteArea(int32_t id)
{
    if (IsCloudArea(id))
        return RemoveCloudArea(id);
    // The devices' rows go before the area's, so a failure in between leaves an area without
    // devices and not devices without their area. Just the tables change here; the sessions are
    // stopped by RemoveAreaDevices and the listed area is hidden by MarkAreaDeleted.
    if (Db().Execute("DELETE FROM devtable WHERE areaid = ?1", {id}) != 0)
        return kAppDatabaseError;
    return Db().Execute("DELETE FROM areatable WHERE id = ?1", {id}) == 0 ? 0 : kAppDatabaseError;
}

void DeviceRegistry::MarkAreaDeleted(int32_t id)
{
    std::lock_guard lock(area_mutex_);
    for (const auto& a : areas_) {
        // The exchange lets a single call win. A second one finds the mark set and does not count
        // down again, which would take away the reference of someone still holding the area.
        if (a->Id() == id && !a->deleted_.exchange(1)) {
            a->ref_count_.fetch_sub(1);  // the list's own reference
            return;
        }
    }
}

void DeviceRegistry::RemoveAreaDevices(int32_t id)
{
    std::vector<DeviceRecord> stopped;
    for (SessionRef& s : Sessions([&](const DeviceSession& d) { return d.AreaId() == id; })) {
        // The records are copied while the sessions are at hand, because the recording server is
        // told about them after the stop.
        stopped.push_back(s->Record());
        StopSession(*s);
    }
    StartWorkers();
    TellRecordingServerRemoved(stopped);
}

void DeviceRegistry::TellRecordingServerRemoved(const std::vector<DeviceRecord>& removed) const
{
    schedora::DeviceRemoveRequest request;
    const int clean = (context_->app_settings ? context_->app_settings() : AppSettings{}).clean_records;
    // The id passes through uint32_t so that a negative cloud id is not sign-extended: -5 is sent
    // as 4294967291 and not as a number that fills all 64 bits.
    for (const DeviceRecord& r : removed)
        if (r.protocol != kProtocolKXP2P)
            request.entries.push_back({clean, uint64_t(uint32_t(r.id)), kRegistryStrategyId});
    const RecordingServerSeam seam = GetRecordingServerSeam();
    if (request.entries.empty() || !seam.remove_devices || !RecordingServerRunning())
        return;
    // One request holds at most 64 entries.
    for (size_t i = 0; i < request.entries.size(); i += kMaxRemoveEntries) {
        schedora::DeviceRemoveRequest part;
        // With parts of 64, a list of 150 entries goes out as 64, 64 and 22; the min keeps the
        // last part within the list.
        const size_t end = std::min(request.entries.size(), i + kMaxRemoveEntries);
        part.entries.assign(request.entries.begin() + i, request.entries.begin() + end);
        seam.remove_devices(part);
    }
}

void DeviceRegistry::DropUsersData(const std::vector<int32_t>& user_ids)
{
    // Matches devices by the user id in their record and areas by their owner. The database is not
    // touched here, so the rows are the caller's to remove.
    const auto owned = [&](int32_t owner) { return std::find(user_ids.begin(), user_ids.end(), owner) != user_ids.end(); };
    std::vector<DeviceRecord> stopped;
    for (SessionRef& s : Sessions([&](const DeviceSession& d) { return owned(d.Record().user_id); })) {
        const DeviceRecord r = s->Record();
        // The cells close their streams before the session goes.
        PostRelayMessage(1, kUmCloseDeviceStreams, 0, r.id);
        StopSession(*s);
        stopped.push_back(r);
        RelayDevicesDeleted({r.id});
    }
    // The ids are collected under the lock and handled after it, because MarkAreaDeleted takes
    // area_mutex_ itself. Cloud areas and the default area stay, whoever owns them.
    std::vector<int32_t> areas;
    {
        std::lock_guard lock(area_mutex_);
        for (const auto& a : areas_)
            if (!a->Deleted() && !a->Cloud() && a->Id() != kDefaultAreaId && owned(a->Owner()))
                areas.push_back(a->Id());
    }
    for (const int32_t id : areas) {
        MarkAreaDeleted(id);
        PostRelayMessage(0, kUmDeviceListChanged, id, kDeviceListAreaRemoved);
        PostRelayMessage(0, kUmDeviceListChanged, id, kDeviceListAreaDeleted);
    }
    // Runs after all the stops, so the freed places go to the sessions that remain.
    StartWorkers();
    TellRecordingServerRemoved(stopped);
}


}  // namespace talvoro
