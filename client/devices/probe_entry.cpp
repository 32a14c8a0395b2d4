/*
 * Turns raw LAN probe answers into entries and keeps the list of probed devices up to date.
 * MakeProbeEntry builds an entry from a record, ProbeAnswerQueue gathers the entries of one probe
 * window, and ProbeRows::Merge compares them with the rows by ProbeEntryKey and reports the
 * differences through its hooks. The queue locks itself because answers arrive on other threads;
 * ProbeRows has no lock, so its caller must guard it. AddressCandidates separately walks the
 * addresses an address job may try.
 */
#include "probe_entry.h"

#include "common_helpers.h"
#include "language.h"
#include "system/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include <cstdio>
#include <cstring>

namespace talvoro {

namespace {

// A fixed text field: up to its first NUL or its end, valid UTF-8.
template <size_t N>
std::string FieldText(const char (&field)[N], size_t max_chars)
{
    // strnlen stops at N, so a field filled to its last byte without a NUL is not read past its
    // end.
    return CleanLanguageText(std::string_view(field, strnlen(field, N)), max_chars);
}

bool IsOnvif(const ProbeEntry& e) { return e.record.device_type == kDeviceOnvifProbed; }

bool CameraOrOnvif(const ProbeEntry& e)
{
    return e.record.device_type == kDeviceCamera || e.record.device_type == kDeviceOnvifProbed;
}

}  // namespace

uint32_t HostOrderAddress(const std::string& text)
{
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

int ProbeFilterFromSetting(int32_t value)
{
    return value == kProbeFilterK2V || value == kProbeFilterOnvif ? value : kProbeFilterAll;
}

ProbeEntry MakeProbeEntry(const ProbeRecord& in, const BoardNameLookup& board_name)
{
    const bool onvif = in.kind == kProbeRecordOnvif;
    ProbeEntry e;
    DeviceRecord& r = e.record;
    if (!onvif) {
        // Six pairs of hex digits, five dashes and the NUL make 18 bytes. ONVIF answers get no MAC
        // here and are keyed by their serial instead.
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", in.mac[0], in.mac[1], in.mac[2], in.mac[3],
                      in.mac[4], in.mac[5]);
        r.mac = mac;
    }
    r.port = onvif ? in.http_port : in.command_port;
    r.http_port = in.http_port;
    e.probe_key = in.probe_kind;
    e.probe_http_port = in.media_port;
    r.channel_count = onvif ? 1 : in.channels;
    r.protocol = onvif ? kProtocolOnvif : kProtocolK2V;
    // A K2V answer with more than one channel counts as a recorder, which also takes it out of the
    // address rule in ProbeAnswerQueue::Add.
    r.device_type = onvif ? kDeviceOnvifProbed : in.channels > 1 ? kDeviceRecorder : kDeviceCamera;
    r.account = "admin";
    r.kept_login = -1;
    r.address = FieldText(in.ip, kAddressChars);
    r.cloud_id = FieldText(in.cloud_id, kCloudIdChars);
    r.serial = onvif ? FieldText(in.uuid, kSerialChars) : FieldText(in.serial, kSerialChars);
    r.firmware = FieldText(in.firmware, kFirmwareChars);
    r.probe_text = FieldText(in.further_text, kProbeTextChars);
    StripLineFeeds(r.serial);
    StripLineFeeds(r.mac);
    StripLineFeeds(r.cloud_id);
    // "AB12,x,1" becomes "AB12,x"; an id without a comma stays whole.
    if (const size_t comma = r.cloud_id.rfind(','); comma != std::string::npos)
        r.cloud_id.resize(comma);
    r.board_type = FieldText(in.board_type_text, kBoardTypeChars);
    // The device's own text wins; the code is looked up only when that text is empty, and an
    // unknown code leaves the field empty.
    if (r.board_type.empty() && board_name)
        r.board_type = FitDeviceText(board_name(in.board_type).value_or(""), kBoardTypeChars);
    e.netmask = HostOrderAddress(FieldText(in.netmask, 15));
    e.gateway = HostOrderAddress(FieldText(in.gateway, 15));
    return e;
}

bool ProbeAddressAccepted(std::string_view text, bool empty_ok)
{
    if (text.empty())
        return empty_ok;
    const size_t first_dot = text.find('.');
    const size_t last_dot = text.rfind('.');
    const std::string_view first = text.substr(0, first_dot);
    const std::string_view last = last_dot == std::string_view::npos ? text : text.substr(last_dot + 1);
    return first != "255" && last != "255";
}

bool ProbeAnswerAccepted(const ProbeRecord& record)
{
    const std::string_view ip(record.ip, strnlen(record.ip, sizeof record.ip));
    const std::string_view gateway(record.gateway, strnlen(record.gateway, sizeof record.gateway));
    return ProbeAddressAccepted(ip, false) && ProbeAddressAccepted(gateway, true);
}

// Returns a reference into the entry, so the entry must outlive its use.
const std::string& ProbeEntryKey(const ProbeEntry& entry)
{
    return IsOnvif(entry) ? entry.record.serial : entry.record.mac;
}

int ProbeEntryProtocol(const ProbeEntry& entry) { return IsOnvif(entry) ? kProtocolOnvif : kProtocolK2V; }

// ---- pending answers ----

ProbeAnswerQueue::Added ProbeAnswerQueue::Add(const ProbeEntry& entry, ProbeEntry* replaced)
{
    std::lock_guard lock(mutex_);
    // The key is checked first: a device that answers again in the same window is dropped, even if
    // it now gives another address.
    for (const ProbeEntry& p : answers_)
        if (platform::IEquals(ProbeEntryKey(p), ProbeEntryKey(entry)))
            return Added::kDropped;
    if (CameraOrOnvif(entry)) {
        for (ProbeEntry& p : answers_) {
            if (!CameraOrOnvif(p) || p.record.address != entry.record.address)
                continue;
            if (IsOnvif(p) && entry.record.device_type == kDeviceCamera) {
                // Overwriting in place keeps the arrival position and the size, so a full queue
                // can still replace. The caller gets a copy that it can use after the lock is
                // released.
                p = entry;
                if (replaced)
                    *replaced = p;
                return Added::kReplaced;
            }
            return Added::kDropped;
        }
    }
    if (answers_.size() >= kMaxAnswers)
        return Added::kDropped;
    answers_.push_back(entry);
    return Added::kAppended;
}

std::vector<ProbeEntry> ProbeAnswerQueue::Take()
{
    std::lock_guard lock(mutex_);
    // Taking and emptying happen under one lock, so an answer lands either in this batch or in the
    // next.
    return std::exchange(answers_, {});
}

size_t ProbeAnswerQueue::Size() const
{
    std::lock_guard lock(mutex_);
    return answers_.size();
}

// ---- the probe list ----

const ProbeEntry* ProbeRows::Find(uint64_t self) const
{
    for (const auto& r : rows_)
        if (r->self == self)
            return r.get();
    return nullptr;
}

void ProbeRows::Merge(const std::vector<ProbeEntry>& pending, int filter, const Hooks& hooks)
{
    auto closing = [&] { return hooks.closing && hooks.closing(); };
    // The entries checked for a conflict in this merge, and the addresses it
    // told anything; what the last merge checked and this one does not is
    // told gone at the end, whatever the filter did to its row.
    std::vector<ProbeEntry> checked;
    std::vector<std::string> told;
    auto conflict = [&](const ProbeEntry& e, int kind) {
        told.push_back(e.record.address);
        // Kind 1 is not remembered, otherwise the next merge would report the same address gone
        // again.
        if (kind != 1)
            checked.push_back(e);
        if (hooks.update_conflict)
            hooks.update_conflict(e, kind);
    };
    auto changed = [&](ProbeRowChange c, const ProbeEntry& e) {
        if (hooks.changed)
            hooks.changed(c, e);
    };
    auto same_key = [](const ProbeEntry& a, const ProbeEntry& b) {
        return platform::IEquals(ProbeEntryKey(a), ProbeEntryKey(b));
    };
    // Walking from the back lets erase shift only rows already visited.
    for (size_t i = rows_.size(); i-- > 0 && !closing();) {
        const ProbeEntry& row = *rows_[i];
        bool answered = false;
        for (const ProbeEntry& p : pending)
            answered = answered || same_key(p, row);
        if (answered)
            continue;
        conflict(row, 1);
        // The entry is moved out first so that it outlives the erase and can still be handed to
        // the hook.
        const std::unique_ptr<ProbeEntry> gone = std::move(rows_[i]);
        rows_.erase(rows_.begin() + ptrdiff_t(i));
        changed(ProbeRowChange::kRemoved, *gone);
    }
    for (const ProbeEntry& answer : pending) {
        if (closing())
            break;
        const bool passes = filter == kProbeFilterAll || filter == ProbeEntryProtocol(answer);
        auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return same_key(*r, answer); });
        if (it != rows_.end()) {
            ProbeEntry& row = **it;
            // Only these two fields follow the answer. The row keeps its self, so address-job
            // results still find it.
            row.record.address = answer.record.address;
            row.record.cloud_id = answer.record.cloud_id;
            changed(ProbeRowChange::kUpdated, row);
            conflict(row, 2);
            // The row goes after its kind 2 check. If the filter still blocks the device next
            // time, it has no row and no check then, and the last pass reports its address gone.
            if (!passes) {
                const std::unique_ptr<ProbeEntry> gone = std::move(*it);
                rows_.erase(it);
                changed(ProbeRowChange::kRemoved, *gone);
            }
            continue;
        }
        if (!passes)
            continue;
        auto row = std::make_unique<ProbeEntry>(answer);
        // Identities start at 1 and are not reused, which leaves 0 free for entries not listed.
        row->self = next_self_++;
        rows_.push_back(std::move(row));
        changed(ProbeRowChange::kAdded, *rows_.back());
        conflict(answer, 3);
    }
    // A merge cut short leaves checked_ as the last complete merge set it.
    if (closing())
        return;
    // A device that moved from .10 to .11 has told .11 only, so .10 is reported gone here.
    // Addresses already told in this merge are not repeated.
    for (const ProbeEntry& e : checked_)
        if (std::find(told.begin(), told.end(), e.record.address) == told.end())
            conflict(e, 1);
    checked_ = std::move(checked);
}

// ---- address candidates ----

AddressCandidates::AddressCandidates(uint32_t first, uint32_t netmask, uint32_t gateway)
    : next_(first), netmask_(netmask), gateway_(gateway)
{
}

// From .1 the walk is .1, .0, then .2 to .254 and back to .2. That is 1 + 1 + 253 = 255 different
// addresses, which kMaxTries just covers.
uint32_t AddressCandidates::Step(uint32_t address)
{
    const uint32_t last = address & 0xFF;
    const uint32_t high = address & ~0xFFu;
    if (last == 0 || last >= 254)
        return high | 2;
    if (last == 1)
        return high;
    return address + 1;
}

bool AddressCandidates::Skipped(uint32_t address) const
{
    if (address == gateway_)
        return true;
    const uint32_t host = address & ~netmask_;
    return netmask_ != 0 && netmask_ != 0xFFFFFFFF && netmask_ != 0xFFFFFFFE && (host == 0 || host == ~netmask_);
}

std::optional<uint32_t> AddressCandidates::Next()
{
    while (tries_ < kMaxTries) {
        ++tries_;
        const uint32_t candidate = next_;
        // Advancing before the return means the next device starts after this candidate, since
        // ResetTries leaves next_ alone.
        next_ = Step(candidate);
        if (!Skipped(candidate))
            return candidate;
    }
    return std::nullopt;
}

int LanScanResultTextId(int result)
{
    switch (result) {
    case 0:
        return 488;
    case 9:
        return 432;
    case 14:
    case 15:
    case 16:
        return 463;
    case 21:
    case 22:
        return 459;
    default:
        return 411;
    }
}

}  // namespace talvoro
