// The LAN probe's GUI-free model: one probe answer as a ProbeEntry, the
// answer filter, the pending answers of one probe window, the probe list's
// rows and their merge at the end of a cycle, and the candidate addresses of
// an address job. The probe engine (probe_engine.h) drives them; the device
// page shows the rows.
#pragma once

#include "device_record.h"

#include <drsa_types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

// A device found by the LAN probe: its DeviceRecord, then what an address
// change through the probe needs.
struct ProbeEntry {
    DeviceRecord record;
    uint16_t probe_key = 0;        // handed back to the probe configuration
    uint16_t probe_http_port = 0;  // the answer's second port (an ONVIF answer's RTSP port)
    uint64_t self = 0;             // the row's identity in address-job results; 0 until listed
    uint32_t netmask = 0;          // host byte order
    uint32_t gateway = 0;

    bool operator==(const ProbeEntry&) const = default;
};

// A dotted IPv4 text in host byte order; 0 when it is not one.
uint32_t HostOrderAddress(const std::string& text);

// Probe protocol filter values (the setting detect_protocol).
inline constexpr int kProbeFilterAll = -1;
inline constexpr int kProbeFilterK2V = kProtocolK2V;
inline constexpr int kProbeFilterOnvif = kProtocolOnvif;
// A stored detect_protocol as a filter: 0 K2V, 2 ONVIF, anything else all.
int ProbeFilterFromSetting(int32_t value);

// The ProbeRecord's kind of an ONVIF discovery answer.
inline constexpr uint8_t kProbeRecordOnvif = 3;

// Model text of a board type code; none when unknown.
using BoardNameLookup = std::function<std::optional<std::string>(uint32_t)>;

// The entry of one answer. Texts are read up to their field's end even
// without a terminator, made valid UTF-8, line feeds removed; the device id
// is cut at its last ",".
ProbeEntry MakeProbeEntry(const ProbeRecord& record, const BoardNameLookup& board_name);

// An address text the probe takes: not one whose first or last octet is
// 255 (a broadcast answer). empty_ok: an empty text is taken (gateways).
bool ProbeAddressAccepted(std::string_view text, bool empty_ok);
// Both the answer's address and gateway are taken.
bool ProbeAnswerAccepted(const ProbeRecord& record);

// The key that tells probed devices apart: the serial of an ONVIF answer,
// else the MAC text.
const std::string& ProbeEntryKey(const ProbeEntry& entry);
// The protocol value the filter compares: 2 ONVIF, else 0.
int ProbeEntryProtocol(const ProbeEntry& entry);

// The answers of one probe window, filled from the probe threads.
class ProbeAnswerQueue {
public:
    static constexpr size_t kMaxAnswers = 256;
    enum class Added { kAppended, kDropped, kReplaced };
    // Drops an answer whose key is pending; an answer of a camera or ONVIF
    // kind at an address a camera or ONVIF answer holds is not added, except
    // that a K2V answer replaces an ONVIF one there (kReplaced, *replaced
    // the new pending entry); beyond kMaxAnswers the rest are dropped.
    Added Add(const ProbeEntry& entry, ProbeEntry* replaced = nullptr);
    // Empties the queue: the answers in arrival order.
    std::vector<ProbeEntry> Take();
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::vector<ProbeEntry> answers_;
};

// What happened to one probe row in a merge.
enum class ProbeRowChange { kAdded = 1, kUpdated = 2, kRemoved = 3 };

// The probe list: rows in display order, each owning its entry. Only the
// probe thread changes it; the page gets each change as a message.
class ProbeRows {
public:
    const std::vector<std::unique_ptr<ProbeEntry>>& Rows() const { return rows_; }
    // The row with this identity, or null.
    const ProbeEntry* Find(uint64_t self) const;

    struct Hooks {
        // The registry's conflict check: kind 1 gone, 2 still there, 3 new.
        std::function<void(const ProbeEntry&, int kind)> update_conflict;
        // A row changed (its entry after the change).
        std::function<void(ProbeRowChange, const ProbeEntry&)> changed;
        // Stops the walks (the client is closing).
        std::function<bool()> closing;
    };
    // One cycle's merge of the pending answers under the filter: rows whose
    // key did not answer go (kind 1), answering rows take the answer's
    // address and device id (kind 2) and go when the filter no longer
    // passes them, new answers the filter passes become rows (kind 3). An
    // address checked (kinds 2, 3) in the last merge and not in this one
    // is then told gone (kind 1), also when the filter took its row away.
    void Merge(const std::vector<ProbeEntry>& pending, int filter, const Hooks& hooks);

private:
    std::vector<std::unique_ptr<ProbeEntry>> rows_;
    std::vector<ProbeEntry> checked_;  // the last merge's kinds 2 and 3
    uint64_t next_self_ = 1;
};

// The candidate addresses of an address job, from its first address: the
// last octet steps 2..253 by one, 254 and 255 go to 2, 0 to 2 and 1 to 0;
// the higher octets never change. The network and broadcast addresses of
// the mask and the gateway are passed over (they still count as tries).
class AddressCandidates {
public:
    static constexpr int kMaxTries = 255;
    AddressCandidates(uint32_t first, uint32_t netmask, uint32_t gateway);
    // The next candidate to try, or none when this search's tries are used
    // up. The walk goes on where it stopped for the next device.
    std::optional<uint32_t> Next();
    // A new search (the next device): its own kMaxTries.
    void ResetTries() { tries_ = 0; }

private:
    static uint32_t Step(uint32_t address);
    bool Skipped(uint32_t address) const;
    uint32_t next_;
    uint32_t netmask_, gateway_;
    int tries_ = 0;
};

// Text id of an address change's result in the row's status column.
int LanScanResultTextId(int result);

}  // namespace talvoro
