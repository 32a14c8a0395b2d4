// The operation log: what operators did (logins, account and area changes,
// device and live-view actions), one row of applogtable per action, and
// the GUI-free side of the log panel (operator choice, display rows,
// keyword filter, export content).
//
// Components describe an action in an OpLogEntry and post it to the main
// window (UM_OPLOG_WRITE), whose handler calls InsertOpLog on the
// user-interface thread. Old rows are purged once at start (PurgeOpLog with
// the setting applog_alive); log searches run on worker threads. Every
// statement takes its values as bound parameters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_messages.h"
#include "common_helpers.h"
#include "language.h"

namespace talvoro {

class LocalDatabase;
class UserList;
struct UserRecord;

inline constexpr size_t kOpLogDevAliasChars = 63;
inline constexpr size_t kOpLogAreaNameChars = 99;
inline constexpr size_t kOpLogOptNameChars = 199;
// A log month: purges count 30 days a month.
inline constexpr int64_t kOpLogMonthSeconds = 2592000;

// Action codes written by the client core; other components define theirs.
namespace oplog {
inline constexpr int32_t kUserLogin = 0;
inline constexpr int32_t kUserLogout = 1;
inline constexpr int32_t kUserQuit = 2;
inline constexpr int32_t kUserAdded = 8;  // detail: the user's name in append
inline constexpr int32_t kPasswordChanged = 9;
inline constexpr int32_t kUserDeleted = 10;
inline constexpr int32_t kAreaAdded = 11;  // detail: areaname
inline constexpr int32_t kAreaChanged = 12;
inline constexpr int32_t kAreaDeleted = 13;
}  // namespace oplog

struct OpLogEntry {
    int32_t appaction = 0;
    int32_t channel = -1;  // 0-based; -1 when the action has none
    uint32_t optid = 0;  // the operator's user id
    uint32_t devid = 0;  // 0: none
    uint32_t areaid = 0;  // 0: none
    int64_t logtime = 0;  // seconds since 1970
    std::string devalias;  // at most 63 characters
    std::string areaname;  // at most 99
    std::string optname;  // at most 199: the operator's name at the time
    std::string append;  // detail text, any length

    bool operator==(const OpLogEntry&) const = default;
};

// An entry of the current user: action, channel -1, optid and optname of
// CurrentUser, logtime now.
OpLogEntry MakeOpLogEntry(int32_t action, int64_t now);

// The log over one database (tests pass their own; null: GetLocalDatabase()).
class OpLog {
public:
    explicit OpLog(LocalDatabase* db = nullptr) : db_(db) {}

    // Inserts one row; texts longer than their fields are cut. A failed
    // insert is lost without a word: the action itself stands.
    void Insert(const OpLogEntry& entry) const;
    // Rows with from <= logtime <= to, newest first. Viewers other than
    // root (privilege 0) never see root's rows (optid 1). 0 or the
    // database's failure code; out is replaced.
    int Query(int64_t from, int64_t to, int viewer_privilege, std::vector<OpLogEntry>* out) const;
    // The same, restricted to one operator.
    int QueryOfUser(uint32_t optid, int64_t from, int64_t to, int viewer_privilege,
                    std::vector<OpLogEntry>* out) const;
    // Deletes rows older than months x 30 days at now; a row exactly that
    // old stays. The statement's result.
    int Purge(int months, int64_t now) const;

private:
    LocalDatabase& Db() const;
    LocalDatabase* db_;
};

// The process's log (GetLocalDatabase(), CurrentUser's privilege, the
// system clock). PurgeOpLog takes the setting applog_alive (months); the
// start-up runs it once on a thread of its own.
void InsertOpLog(const OpLogEntry& entry);
int QueryOpLog(int64_t from, int64_t to, std::vector<OpLogEntry>* out);
int QueryOpLogOfUser(uint32_t optid, int64_t from, int64_t to, std::vector<OpLogEntry>* out);
int PurgeOpLog(int months);

// ---- The log panel's display ----

inline constexpr size_t kLogRowOperatorChars = 199;
inline constexpr size_t kLogRowTimeChars = 19;
inline constexpr size_t kLogRowDeviceChars = 63;
inline constexpr size_t kLogRowActionChars = 259;
inline constexpr size_t kLogRowChannelChars = 9;

// One found entry as the panel shows it.
struct LogDisplayRow {
    std::string operator_name;
    std::string time;  // local "%Y-%m-%d %H:%M:%S"
    std::string device;
    std::string action;  // action text, with its detail for 8-10 and 11-13
    std::string channel;  // channel + 1, empty for none

    bool operator==(const LogDisplayRow&) const = default;
};

// actions: the action names of LoadActionNames(); a code without a name
// shows an empty text, followed by its detail where it has one.
LogDisplayRow MakeLogDisplayRow(const OpLogEntry& entry, const std::vector<ActionName>& actions);
// The keyword occurs, ignoring the case of ASCII letters, in one of the
// row's texts.
bool LogRowMatches(const LogDisplayRow& row, std::string_view keyword);

// CTRLSTRINGTABLE ids of the result columns, left to right (the row
// number first), and their widths in pixels.
struct LogColumn {
    int text_id;
    int width;
};
inline constexpr LogColumn kLogColumns[] = {{143, 70}, {145, 200}, {163, 200}, {188, 150}, {219, 200}, {218, 70}};
inline constexpr int kAllOperatorsTextId = 220;
// Controls of the log panel whose texts are CTRLSTRINGTABLE texts of the
// same id; MSGSTRINGTABLE texts of its boxes.
inline constexpr int kLogPanelTextIds[] = {1190, 1182, 1191, 1193, 1192, 1189, 1199, 1195};
inline constexpr int kLogSearchBusyTextId = 315;
inline constexpr int kLogExportedTextId = 398;

// One item of the operator choice.
struct OperatorItem {
    std::string name;
    int32_t id = 0;

    bool operator==(const OperatorItem&) const = default;
};

// What one log search asks for; made on the GUI thread, run on a worker.
struct LogSearchRequest {
    int64_t from = 0;
    int64_t to = 0;
    bool of_user = false;  // only the rows of optid
    uint32_t optid = 0;
    int viewer_privilege = 0;
};

// The log panel without widgets: the operator choice, the kept rows of the
// last search, the rows shown after the keyword filter and the busy flag.
// Everything but RunSearch and the busy flag belongs to the GUI thread.
class LogPanelModel {
public:
    // users: the main window's list (may be null); actions: the names of
    // the action codes; all_operators: the first item's text (220).
    LogPanelModel(const UserList* users, std::vector<ActionName> actions, std::string all_operators);

    // The operator choice for this user: privileges 2 and 3 see only
    // themselves, others every local user; the first item is selected.
    void BuildOperators(const UserRecord& current);
    const std::vector<OperatorItem>& Operators() const { return operators_; }
    int SelectedOperator() const { return selected_; }
    void SelectOperator(int index);

    // -27 when to is before from (equal times pass), else 0 and the request.
    int PrepareSearch(int64_t from, int64_t to, LogSearchRequest* request) const;
    // Runs on a worker: the query and the display rows, in query order
    // (newest first). Rows read before a failure are kept.
    static std::vector<LogDisplayRow> RunSearch(const OpLog& log, const LogSearchRequest& request,
                                                const std::vector<ActionName>& actions);
    const std::vector<ActionName>& Actions() const { return actions_; }

    // The finished search: kept and shown.
    void SetResult(std::vector<LogDisplayRow> rows);
    // Empty keyword: every kept row; otherwise the kept rows that match
    // (nothing changes while no rows are kept).
    void ApplyFilter(std::string_view keyword);
    const std::vector<LogDisplayRow>& Shown() const { return shown_; }
    const std::vector<LogDisplayRow>& Kept() const { return kept_; }
    // The shown list with its column titles, numbered from 1.
    ListContent ExportContent(const std::vector<std::string>& titles) const;

    // UM_USER_LIST_CHANGED: 1 added (ids[0]), 2 deleted, 3 changed.
    void OnUserListChanged(int kind, const std::vector<int32_t>& ids);
    // UM_USER_SWITCHED: the choice anew, no rows kept or shown.
    void OnUserSwitched(const UserRecord& current);

    // Set from the start to the end of a search; a second search is refused
    // and the filter does nothing while it is set.
    bool TryBeginBusy() { return !busy_.exchange(true); }
    void EndBusy() { busy_.store(false); }
    bool Busy() const { return busy_.load(); }

private:
    const UserList* users_;
    std::vector<ActionName> actions_;
    std::string all_operators_;
    int current_privilege_ = 0;
    int32_t current_id_ = 0;
    std::vector<OperatorItem> operators_;
    int selected_ = 0;
    std::vector<LogDisplayRow> kept_;
    std::vector<LogDisplayRow> shown_;
    std::atomic<bool> busy_{false};
};

// ---- Posting an entry to the main window ----

// The payload of UM_OPLOG_WRITE.
struct OpLogPayload : MessagePayload {
    OpLogEntry entry;
};
// Posts the entry to the main window, whose handler writes it (InsertOpLog);
// false when nothing was posted (no window, closing).
bool PostOpLogEntry(OpLogEntry entry);
// An entry of the current user with the action, now, posted.
bool PostOpLogAction(int32_t action);

}  // namespace talvoro
