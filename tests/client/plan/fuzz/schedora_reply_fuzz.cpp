// Feeds arbitrary bytes as a reply body to the client's reply reader, for
// every query Operate. Whatever the body holds, each text that comes out is
// valid UTF-8 within its field, and a list that was read is written back by
// the server's writer and reads again with the same number of entries.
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

void CheckTexts(const SchedoraList& list)
{
    if (const auto* rows = std::get_if<std::vector<StrategyRow>>(&list))
        for (const StrategyRow& s : *rows)
            CheckText(s.StrategyName, kStrategyNameWidth);
    if (const auto* rows = std::get_if<std::vector<ServerDeviceRow>>(&list))
        for (const ServerDeviceRow& d : *rows) {
            CheckText(d.Mac, kMacWidth);
            CheckText(d.UserName, kUserNameWidth);
            CheckText(d.Password, kPasswordWidth);
            CheckText(d.Address, kAddressWidth);
            CheckText(d.SerialNum, kSerialNumWidth);
        }
    if (const auto* rows = std::get_if<std::vector<RecordChannelRow>>(&list))
        for (const RecordChannelRow& c : *rows)
            for (const std::string& day : c.TimeSegment)
                CheckText(day, kTimeSegmentWidth);
    if (const auto* rows = std::get_if<std::vector<RecordFileRow>>(&list))
        for (const RecordFileRow& f : *rows)
            CheckText(f.FilePath, kFilePathWidth);
}

size_t Entries(const SchedoraList& list)
{
    return std::visit(
        [](const auto& v) -> size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, RecordMonthMap>)
                return 1;
            else
                return v.size();
        },
        list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const ParsedSchedoraReply reply = ReadSchedoraReply(body);
    for (int32_t op : {kOpListStrategies, kOpListDevices, kOpListChannels, kOpListDiskMaps, kOpSearchRecordFiles,
                       kOpMonthDataMap}) {
        SchedoraList list;
        if (ReadSchedoraList(reply, op, list) != ListRead::Read)
            continue;
        Check(reply.Operate == op);
        CheckTexts(list);
        SchedoraReply rewrite = BeginSchedoraReply(op);
        const std::string text = WriteSchedoraReply(rewrite, &list);
        SchedoraList again;
        Check(ReadSchedoraList(ReadSchedoraReply(text), op, again) == ListRead::Read);
        Check(Entries(again) == Entries(list));
    }
    return 0;
}
