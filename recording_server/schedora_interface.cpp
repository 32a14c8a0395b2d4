#include "schedora_interface.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "plan_change.h"
#include "schedora_documents.h"
#include "server_log.h"

namespace cantorel {

namespace {

constexpr size_t kKeptReplyBytes = size_t(1) << 20;
constexpr size_t kKeptFoundRows = 2048;

bool Running(CCantorelServer& server) { return !server.Closing() && server.Started(); }

template <typename Row>
Row* As(SchedoraRecord* record)
{
    return std::get_if<Row>(record);
}

// Any account may connect to a loopback port; only the server's own may
// steer it (or read the plan, device passwords included).
bool FromOwnAccount(const servolith::IRequest& request)
{
    // The server never changes its user: asked of the kernel once.
    static const uid_t own = geteuid();
    const std::optional<uid_t> owner = request.PeerOwner();
    if (owner && *owner == own)
        return true;
    if (owner)
        LogEvent("request of user %u refused: the interface serves its own user only", unsigned(*owner));
    else
        LogEvent("request refused: its sender's user cannot be found");
    return false;
}

// Recycling held for want of recyclable files may find some once removed
// devices are gone from the database (their newest files are kept while
// they are there): it looks again after the command's commit, not before,
// or it would find them still there and hold again.
void RecycleRemovedDevicesOnceStored(CDiskManager& disks)
{
    PlanChange::AfterCommit([&disks] { disks.DevicesRemoved(); });
}

}  // namespace

void RunWebServer(servolith::IWebem* instance)
{
    try {
        instance->Run();
    } catch (...) {
        LogEvent("web server loop ended by an error");
    }
}

SchedoraStatus DispatchSchedoraOperate(SchedoraRecord* record, CCantorelServer& server, int32_t operate)
{
    if (server.Closing())
        return SchedoraStatus::Closing;
    if (!server.Started())
        return SchedoraStatus::NotStarted;
    if (!record)
        return SchedoraStatus::BadRequest;
    if (operate < kOpListStrategies || operate > kOpMonthDataMap)
        return SchedoraStatus::NotSupported;

    CStrategyList& strategies = server.Strategies();
    CDeviceManager& devices = server.Devices();
    CDiskManager& disks = server.Disks();
    CChannelManager& channels = server.Channels();
    switch (operate) {
    case kOpAddStrategy:
        if (auto* r = As<StrategyRow>(record))
            return strategies.AddStrategy(*r);
        break;
    case kOpModifyStrategy:
        if (auto* r = As<StrategyRow>(record)) {
            // Undone last: the mode the strategy has again is applied.
            PlanChange::OnUndo([&, id = r->UniqueId] {
                StrategyRow row;
                row.UniqueId = id;
                channels.ApplyStrategyMode(row);
                devices.ApplyStrategyMode(id, strategies.GetStrategyMode(id));
            });
            SchedoraStatus s = strategies.ModifyStrategy(*r);
            if (s != SchedoraStatus::Ok)
                return s;
            // Recorders first: they release their streams before the
            // devices of a strategy that stops recording log out.
            s = channels.ApplyStrategyMode(*r);
            devices.ApplyStrategyMode(r->UniqueId, strategies.GetStrategyMode(r->UniqueId));
            return s;
        }
        break;
    case kOpDeleteStrategy:
        if (auto* r = As<StrategyRow>(record)) {
            if (!channels.Stopping() && r->UniqueId != 0)
                channels.DeleteStrategyChannels(*r);
            devices.RemoveStrategyDevices(*r);
            RecycleRemovedDevicesOnceStored(disks);
            disks.DeleteStrategyDiskMaps(*r);
            if (strategies.Stopping())
                return SchedoraStatus::Stopping;
            strategies.DeleteStrategy(*r);
            return SchedoraStatus::Ok;
        }
        break;
    case kOpAddDevice:
        if (auto* r = As<ServerDeviceRow>(record))
            return devices.AddDevice(*r);
        break;
    case kOpModifyDevice:
        if (auto* r = As<ServerDeviceRow>(record))
            return devices.ModifyDevice(*r);
        break;
    case kOpRemoveDevices:
        if (auto* r = As<DeviceRemoveRequest>(record)) {
            if (!r->entries.empty() && !channels.Stopping())
                channels.DeleteDeviceChannels(*r);
            const SchedoraStatus s = devices.RemoveDevices(*r);
            RecycleRemovedDevicesOnceStored(disks);
            return s;
        }
        break;
    case kOpAddChannel:
        if (auto* r = As<RecordChannelRow>(record))
            return channels.AddChannel(*r);
        break;
    case kOpModifyChannel:
        if (auto* r = As<RecordChannelRow>(record))
            return channels.ModifyChannel(*r);
        break;
    case kOpDeleteChannel:
        if (auto* r = As<RecordChannelRow>(record))
            return channels.DeleteChannel(*r);
        break;
    case kOpCopyChannel:
        if (auto* r = As<ChannelCopyRequest>(record)) {
            if (SchedoraStatus s = devices.AddCopyDestinations(*r); s != SchedoraStatus::Ok)
                return s;
            return channels.CopyChannel(*r);
        }
        break;
    case kOpAddDiskMap:
        if (auto* r = As<DiskMapRow>(record))
            return disks.AddDiskMap(*r);
        break;
    case kOpModifyDiskMap:
        if (auto* r = As<DiskMapRow>(record))
            return disks.ModifyDiskMap(*r);
        break;
    case kOpSearchRecordFiles:
        // A command carries no result list: the search refuses it.
        if (auto* r = As<RecordSearchRequest>(record))
            return channels.SearchRecordFiles(*r, nullptr);
        break;
    case kOpGlobalFlag:
        if (auto* r = As<GlobalFlagRequest>(record)) {
            if (r->GlobalFlag == 2)
                server.RequestClose();
            return SchedoraStatus::Ok;
        }
        break;
    case kOpMonthDataMap:
        if (auto* r = As<RecordMonthMap>(record))
            return devices.GetMonthMap(r);
        break;
    default:
        break;
    }
    // Lists (1, 5, 9, 14) have no command record.
    return SchedoraStatus::BadRequest;
}

SchedoraStatus HandlePutCommand(CCantorelServer& server, std::string_view body)
{
    ParsedSchedoraRequest request = ReadSchedoraRequest(body);
    std::optional<SchedoraRecord> record = ReadOperateRecord(request);
    if (!record)
        return SchedoraStatus::BadRequest;
    // One command at a time, from its dispatch until its changes are
    // committed or undone: commands reach memory and the database in one
    // order, and lists wait for the command's end.
    std::unique_lock plan(server.PlanMutex());
    PlanChange change;
    auto command = server.BeginCommand();
    const SchedoraStatus status = DispatchSchedoraOperate(&*record, server, request.Operate);
    // The answer comes once the change is committed (and so on disk): a
    // client told "done" must find the plan so after a power cut. A change
    // the database did not take is undone in memory too.
    if (command.Commit(CCantorelServer::kCommitWaitMs)) {
        change.Committed();
        return status;
    }
    change.Undo();
    if (server.Closing())
        return SchedoraStatus::Closing;
    LogEvent("command %d not stored: the database did not take its changes; the plan stays as stored",
             int(request.Operate));
    return SchedoraStatus::NotStored;
}

SchedoraStatus HandlePostQuery(std::string_view body, CCantorelServer& server, std::string* room, size_t* length)
{
    ParsedSchedoraRequest request = ReadSchedoraRequest(body);
    // Over the reading limits, or a text no field can hold: a bad request,
    // whatever the Operate.
    if (request.scan != schedora::XmlScan::Ok)
        return SchedoraStatus::BadRequest;
    // Before the plan is loaded an empty list would look like a real
    // answer: a client that took it for one would then see its commands
    // refused. Queries answer "not started" like the commands.
    if (!server.Started() && !server.Closing())
        return SchedoraStatus::NotStarted;
    const int32_t op = request.Operate;
    // A list shows the plan as committed, not a command's changes under way.
    std::shared_lock plan(server.PlanMutex(), std::defer_lock);
    if (op == kOpListStrategies || op == kOpListDevices || op == kOpListChannels || op == kOpListDiskMaps)
        plan.lock();
    SchedoraList list;
    switch (op) {
    case kOpListStrategies: {
        std::vector<StrategyRow> rows;
        if (Running(server))
            server.Strategies().ListStrategies(&rows);
        list = std::move(rows);
        break;
    }
    case kOpListDevices: {
        std::vector<ServerDeviceRow> rows;
        if (Running(server))
            server.Devices().ListDevices(&rows);
        list = std::move(rows);
        break;
    }
    case kOpListChannels: {
        std::vector<RecordChannelRow> rows;
        if (Running(server))
            server.Channels().ListChannels(&rows);
        list = std::move(rows);
        break;
    }
    case kOpListDiskMaps: {
        std::vector<DiskMapRow> rows;
        if (Running(server))
            server.Disks().ListDiskMaps(&rows);
        list = std::move(rows);
        break;
    }
    case kOpSearchRecordFiles: {
        std::optional<SchedoraRecord> record = ReadOperateRecord(request);
        if (!record)
            return SchedoraStatus::BadRequest;
        // The rows, and their paths' room, kept by the thread from search
        // to search: a search then allocates nothing per file.
        thread_local std::vector<RecordFileRow> found;
        if (Running(server))
            server.Channels().SearchRecordFiles(std::get<RecordSearchRequest>(*record), &found);
        else
            found.clear();
        list = std::move(found);
        *length = WriteSchedoraReplyOver(BeginSchedoraReply(op), &list, room);
        found = std::move(std::get<std::vector<RecordFileRow>>(list));
        // A rare huge search need not stay with the thread.
        if (found.capacity() > kKeptFoundRows)
            std::vector<RecordFileRow>().swap(found);
        return SchedoraStatus::Ok;
    }
    case kOpMonthDataMap: {
        std::optional<SchedoraRecord> record = ReadOperateRecord(request);
        if (!record)
            return SchedoraStatus::BadRequest;
        RecordMonthMap map = std::get<RecordMonthMap>(*record);
        if (Running(server))
            server.Devices().GetMonthMap(&map);
        list = map;
        break;
    }
    default:
        return SchedoraStatus::NotSupported;
    }
    *length = WriteSchedoraReplyOver(BeginSchedoraReply(op), &list, room);
    return SchedoraStatus::Ok;
}

int SchedoraRequestHandler(servolith::IRequest* request, void* context, const char* method, char** reply)
{
    if (!request && !method) {
        if (reply) {
            std::free(*reply);
            *reply = nullptr;
        }
        return 0;
    }
    if (!request || !method || !reply || !context)
        return 0;
    if (!FromOwnAccount(*request)) {
        request->SetStatus(403);
        return 0;
    }
    size_t length = 0;
    const char* body = request->GetBody(&length);
    if (!body || length == 0)
        return 0;
    try {
        CCantorelServer& server = *static_cast<WebServerContext*>(context)->server;
        const std::string_view text(body, length);
        // One room per server thread, each reply printed over the last:
        // its bytes are not zeroed again for every reply.
        thread_local std::string room;
        size_t answer = 0;  // the reply's length at the start of room
        SchedoraStatus status;
        if (strcasecmp(method, "put") == 0)
            status = HandlePutCommand(server, text);
        else if (strcasecmp(method, "post") == 0)
            status = HandlePostQuery(text, server, &room, &answer);
        else
            status = SchedoraStatus::NotSupported;
        if (status != SchedoraStatus::Ok)
            answer = WriteSchedoraReplyOver(BuildStatusReply(status, ReadSchedoraRequest(text).Operate), nullptr, &room);
        if (answer == 0)
            return 0;
        char* block = static_cast<char*>(std::malloc(answer + 1));
        if (!block)
            return 0;
        std::memcpy(block, room.data(), answer);
        block[answer] = '\0';
        *reply = block;
        // A rare huge search need not stay with the thread.
        if (room.capacity() > kKeptReplyBytes)
            std::string().swap(room);
    } catch (const std::exception& e) {
        LogEvent("request failed: %s", e.what());
    }
    return 0;
}

}  // namespace cantorel
