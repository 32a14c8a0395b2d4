// Feeds arbitrary bytes as a request body to the recording server's request
// reader. Whatever the body holds: a body over the reading limits is never
// parsed, a record comes only from a document within them, each text of a
// record is valid UTF-8 within its field and holds no NUL, and a list holds
// at most kMaxTotalCount entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "schedora/schedora_documents.h"
#include "schedora_fuzz_checks.h"

namespace {

using namespace schedora;

using schedora_fuzz::Check;
using schedora_fuzz::CheckText;

void CheckDevice(const std::string& mac, const std::string& user, const std::string& password,
                 const std::string& serial, const std::string& address)
{
    CheckText(mac, kMacWidth);
    CheckText(user, kUserNameWidth);
    CheckText(password, kPasswordWidth);
    CheckText(serial, kSerialNumWidth);
    CheckText(address, kAddressWidth);
}

void CheckRecord(const SchedoraRecord& record)
{
    if (const auto* s = std::get_if<StrategyRow>(&record))
        CheckText(s->StrategyName, kStrategyNameWidth);
    if (const auto* d = std::get_if<ServerDeviceRow>(&record))
        CheckDevice(d->Mac, d->UserName, d->Password, d->SerialNum, d->Address);
    if (const auto* c = std::get_if<RecordChannelRow>(&record))
        for (const std::string& day : c->TimeSegment)
            CheckText(day, kTimeSegmentWidth);
    if (const auto* r = std::get_if<DeviceRemoveRequest>(&record))
        Check(!r->entries.empty() && r->entries.size() <= size_t(kMaxTotalCount));
    if (const auto* c = std::get_if<ChannelCopyRequest>(&record)) {
        Check(!c->destinations.empty() && c->destinations.size() <= size_t(kMaxTotalCount));
        for (const CopyDestination& d : c->destinations)
            CheckDevice(d.Mac, d.UserName, d.Password, d.SerialNum, d.Address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const ParsedSchedoraRequest request = ReadSchedoraRequest(body);
    Check(request.scan == ScanXml(body, kRequestXmlLimits));
    if (request.scan == XmlScan::OverLimits) {
        Check(!request.document && !request.root && request.Operate == 0);
        return 0;
    }
    const std::optional<SchedoraRecord> record = ReadOperateRecord(request);
    if (!record)
        return 0;
    Check(request.scan == XmlScan::Ok && request.root);
    CheckRecord(*record);
    return 0;
}
