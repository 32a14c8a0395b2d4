// Arbitrary 1192-byte probe records (shorter inputs are zero-filled, longer
// ones cut): building the entry never reads past a field, its texts are
// valid UTF-8 within their limits and free of line feeds where removed, and
// the answer filter and key never fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "probe_entry.h"

namespace {

using namespace talvoro;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool ValidUtf8(const std::string& s, size_t max_chars)
{
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        i += len;
    }
    return chars <= max_chars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ProbeRecord record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    (void)ProbeAnswerAccepted(record);
    const ProbeEntry e = MakeProbeEntry(record, [](uint32_t code) -> std::optional<std::string> {
        if (code & 1)
            return std::string(100, 'b');
        return std::nullopt;
    });
    const DeviceRecord& r = e.record;
    Check(ValidUtf8(r.address, 16) && ValidUtf8(r.cloud_id, kCloudIdChars) && ValidUtf8(r.serial, kSerialChars) &&
          ValidUtf8(r.firmware, kFirmwareChars) && ValidUtf8(r.board_type, kBoardTypeChars) &&
          ValidUtf8(r.probe_text, kProbeTextChars));
    for (const std::string* t : {&r.serial, &r.mac, &r.cloud_id})
        Check(t->find('\n') == std::string::npos);
    Check(r.protocol == kProtocolK2V || r.protocol == kProtocolOnvif);
    Check(r.mac.empty() || r.mac.size() == 17);
    (void)ProbeEntryKey(e);
    ProbeAnswerQueue q;
    q.Add(e);
    q.Add(e);
    Check(q.Size() == 1);
    return 0;
}
