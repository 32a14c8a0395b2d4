/*
 * Answers record and month queries for one device, either from the device library or from the
 * recording server joined with the client's own folders. Each executor casts the command's
 * payload, gathers the result and delivers it: a record list goes to the caller's addresses or
 * into a posted payload, the day bits into a playback event. The worker's table and the job queue
 * share both executors. The session's stop flag is polled along the way, so a search can end early
 * with part of its result.
 */
#include "record_executors.h"

#include "recording_server_seam.h"

#include <cstdio>
#include <ctime>
#include <iterator>

namespace talvoro {

namespace {

// A failed connect returns its code and leaves out untouched; after a good one the handle is
// disconnected however the loop ends.
int DeviceSearch(DeviceSession& session, const RecordQueryPayload& p, HistoryRecordList& out)
{
    RecordSearchRequest request{0, p.channel, static_cast<int32_t>(p.record_type), p.year, p.month, p.day};
    int handle = -1;
    IDeviceAccess& access = session.Access();
    const int rc = access.HistoryStreamQueryConnect(&handle, session.LoginHandle(), &request);
    if (rc != 0)
        return rc;
    out.clear();
    while (!session.IsStopped()) {
        HistoryRecord record;
        // A nonzero code only ends the list and is not passed on, so the search still returns 0.
        if (access.HistoryStreamQueryNext(handle, &record.head) != 0)
            break;
        out.push_back(std::move(record));
    }
    access.HistoryStreamQueryDisconnect(handle);
    return 0;
}

// The recording server records every device but KXP2P ones.
bool AskRecordingServer(DeviceSession& session)
{
    return session.Record().protocol != kProtocolKXP2P && !session.IsStopped() && RecordingServerRunning();
}

// The recording server's files first, then the client's own folder.
HistoryRecordList LocalSearch(DeviceSession& session, const RecordQueryPayload& p)
{
    // The flag has to go because the rest is matched as decimal digits of file names: 0x80000002
    // becomes 2.
    const int record_type = static_cast<int>(p.record_type & ~kLocalRecordSearch);
    const DeviceRecord device = session.Record();
    HistoryRecordList records;
    const RecordingServerSeam server = GetRecordingServerSeam();
    schedora::RecordSearchRequest request;
    // Calling an empty std::function throws, so the seam's entry is tested first. The last
    // condition fills request, which is usable only when it holds.
    if (server.list_record_files && AskRecordingServer(session) &&
        ServerDayRequest(p.year, p.month, p.day, p.channel, record_type, uint64_t(device.id), request)) {
        std::vector<schedora::RecordFileRow> rows;
        if (server.list_record_files(request, rows) == 0)
            records = ServerRecords(rows);
    }
    const AppSettings settings = session.Settings();
    const std::string folder =
        RecordDayFolder(settings.record_path, p.year, p.month, p.day, DeviceFolderName(device), p.channel);
    HistoryRecordList own =
        ListLocalRecords(folder, record_type, CinevokDurationProbe(), [&session] { return session.IsStopped(); });
    records.insert(records.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return records;
}

std::tm LocalNow()
{
    const time_t now = time(nullptr);
    std::tm t{};
    // localtime_r writes the caller's struct instead of localtime's shared buffer, which matters
    // because these searches run on several threads.
    localtime_r(&now, &t);
    return t;
}

}  // namespace

void ExecuteQueryRecords(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<RecordQueryPayload*>(command.payload.get());
    if (!p || session.IsStopped())
        return;
    const bool local = (p->record_type & kLocalRecordSearch) != 0;
    auto found = std::make_unique<RecordListPayload>();
    if (local)
        found->records = LocalSearch(session, *p);
    else
        found->result = DeviceSearch(session, *p, found->records);
    if (p->result) {
        *p->result = found->result;
        // result_list must point to a HistoryRecordList, as the cast is unchecked. The swap hands
        // the rows over without copying; the caller's old rows are freed with found.
        if (p->result_list)
            static_cast<HistoryRecordList*>(p->result_list)->swap(found->records);
        return;
    }
    if (session.IsStopped())
        return;
    // Counted ahead of the call: the order in which arguments are evaluated is unspecified, so
    // found could already be moved from.
    const int count = static_cast<int>(found->records.size());
    PostOwnedMessage(p->reply_window, kUmSessionEvent, SessionEventWord(kEventRecordsFound, count),
                     std::move(found));
}

void ExecuteQueryMonth(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<MonthQueryPayload*>(command.payload.get());
    if (!p || session.IsStopped())
        return;
    uint32_t days = 0;
    if (!p->local) {
        char month[16];
        std::snprintf(month, sizeof month, "%04d%02d", p->year, p->month);
        // A failed check still answers, with no days.
        if (session.Access().DataExistCheck(session.LoginHandle(), 0, 0, 0, month, &days) != 0)
            days = 0;
        PostPlaybackEvent(static_cast<intptr_t>(days), kPlaybackMonthMap);
        return;
    }
    const RecordingServerSeam server = GetRecordingServerSeam();
    if (server.month_map && AskRecordingServer(session)) {
        schedora::RecordMonthMap map;
        map.Year = p->year;
        map.Month = p->month;
        map.Channel = -1;
        map.DeviceId = uint64_t(session.Record().id);
        map.StrategyId = 1;
        if (server.month_map(map) == 0)
            days = map.DataMap;
    }
    const AppSettings settings = session.Settings();
    // Joined by OR, so a day known to one side only still shows: server bits 0x1 and local bits
    // 0x4 give 0x5, days 1 and 3.
    days |= LocalMonthMap(settings.record_path, DeviceFolderName(session.Record()),
                         static_cast<int>(session.Record().channel_count), p->year, p->month, LocalNow(),
                         CinevokDurationProbe(), [&session] { return session.IsStopped(); });
    // A stop cuts the folder walk short, and a partial map would look like a month with fewer
    // recordings, so it is not posted.
    if (!session.IsStopped())
        PostPlaybackEvent(static_cast<intptr_t>(days), kPlaybackMonthMap);
}

void RegisterRecordExecutors(SessionExecutorTable& table)
{
    table.Set(kCmdQueryRecords, ExecuteQueryRecords);
    table.Set(kCmdQueryMonth, ExecuteQueryMonth);
}

void RegisterRecordJobExecutors(BackgroundJobQueue& queue)
{
    queue.SetExecutor(kJobQueryRecords, [](SessionCommand& command) {
        // The queue passes only the command, so the session comes from it; if the cast fails, the
        // job ends without an answer.
        if (auto* session = dynamic_cast<DeviceSession*>(command.session))
            ExecuteQueryRecords(*session, command);
    });
    queue.SetExecutor(kJobQueryMonth, [](SessionCommand& command) {
        if (auto* session = dynamic_cast<DeviceSession*>(command.session))
            ExecuteQueryMonth(*session, command);
    });
}

}  // namespace talvoro
