#include "record_executors.h"

#include <cstdio>
#include <ctime>

namespace talvoro {

namespace {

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
        if (access.HistoryStreamQueryNext(handle, &record.head) != 0)
            break;
        out.push_back(std::move(record));
    }
    access.HistoryStreamQueryDisconnect(handle);
    return 0;
}

HistoryRecordList LocalSearch(DeviceSession& session, const RecordQueryPayload& p)
{
    const AppSettings settings = session.Settings();
    const std::string folder = RecordDayFolder(settings.record_path, p.year, p.month, p.day,
                                               DeviceFolderName(session.Record()), p.channel);
    return ListLocalRecords(folder, static_cast<int>(p.record_type & ~kLocalRecordSearch), CinevokDurationProbe(),
                            [&session] { return session.IsStopped(); });
}

std::tm LocalNow()
{
    const time_t now = time(nullptr);
    std::tm t{};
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
        if (p->result_list)
            static_cast<HistoryRecordList*>(p->result_list)->swap(found->records);
        return;
    }
    if (session.IsStopped())
        return;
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
    const AppSettings settings = session.Settings();
    days = LocalMonthMap(settings.record_path, DeviceFolderName(session.Record()),
                         static_cast<int>(session.Record().channel_count), p->year, p->month, LocalNow(),
                         CinevokDurationProbe(), [&session] { return session.IsStopped(); });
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
        if (auto* session = dynamic_cast<DeviceSession*>(command.session))
            ExecuteQueryRecords(*session, command);
    });
    queue.SetExecutor(kJobQueryMonth, [](SessionCommand& command) {
        if (auto* session = dynamic_cast<DeviceSession*>(command.session))
            ExecuteQueryMonth(*session, command);
    });
}

}  // namespace talvoro
