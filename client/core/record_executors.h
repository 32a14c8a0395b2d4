// The executors of the record searches (QueryRecords) and the month maps
// (QueryMonth). Device searches run on the session's worker; local ones
// (the client's capture folders) on the background job thread, or at once
// on the caller's thread when it gives a result address (the export).
//
// Hand-over: an asynchronous search fills a list of its own and posts it as
// the owned payload of SessionEvent 13 to the reply window, so the list a
// cell reads on the GUI thread is never one a worker is still filling; a
// dropped message frees it. A synchronous search writes the caller's list
// (a HistoryRecordList) and result and posts nothing.
#pragma once

#include "app_messages.h"
#include "background_jobs.h"
#include "device_session.h"
#include "record_search.h"

namespace talvoro {

inline constexpr int kEventRecordsFound = 13;   // SessionEvent: high word the count
inline constexpr int kPlaybackMonthMap = 14;    // UM_PLAYBACK_EVENT wparam, lparam the day bits

struct RecordListPayload : MessagePayload {
    int result = 0;  // the device search's connect code; 0 for local searches
    HistoryRecordList records;
};

// Both routes of kind QueryRecords (bit 31 of the record type: local).
void ExecuteQueryRecords(DeviceSession& session, SessionCommand& command);
// Both routes of kind QueryMonth.
void ExecuteQueryMonth(DeviceSession& session, SessionCommand& command);

// The worker's (and the synchronous) executors.
void RegisterRecordExecutors(SessionExecutorTable& table);
// The job-route executors; before the queue starts.
void RegisterRecordJobExecutors(BackgroundJobQueue& queue);

}  // namespace talvoro
