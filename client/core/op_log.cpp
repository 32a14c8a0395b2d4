/*
 * Writes operator actions to applogtable, reads them back by time range and prepares them for the
 * log panel. An entry made by MakeOpLogEntry is stored by OpLog::Insert and returns through Query
 * or QueryOfUser. In LogPanelModel, BuildOperators first fixes who is looking, PrepareSearch turns
 * the selection into a request, RunSearch fetches and formats the rows, SetResult keeps them and
 * ApplyFilter narrows the view. The viewer's privilege travels with the request and decides which
 * rows the SQL lets through.
 */
#include "op_log.h"

#include <algorithm>
#include <ctime>

#include "local_database.h"
#include "system/text.h"
#include "text_ids.h"
#include "user_store.h"

namespace talvoro {

namespace {

std::string Cut(std::string_view text, size_t chars) { return std::string(platform::Utf8PrefixChars(text, chars)); }

// The fields in the order rows are read back by index.
constexpr char kSelect[] =
    "SELECT optid, devid, areaid, devalias, optname, areaname, logtime, appaction, channel, append "
    "FROM applogtable WHERE logtime >= ?1 AND logtime <= ?2";
// Kept apart from kSelect because the queries add conditions in between. The id orders rows logged
// in the same second.
constexpr char kOrder[] = " ORDER BY logtime DESC, id DESC";

// The indexes follow the column order of kSelect, so a change there has to be repeated here.
// logtime is bound as a double by Insert and becomes whole seconds again.
OpLogEntry EntryOfRow(const DbRow& row)
{
    OpLogEntry e;
    e.optid = uint32_t(row[0].AsInt());
    e.devid = uint32_t(row[1].AsInt());
    e.areaid = uint32_t(row[2].AsInt());
    e.devalias = Cut(row[3].AsText(), kOpLogDevAliasChars);
    e.optname = Cut(row[4].AsText(), kOpLogOptNameChars);
    e.areaname = Cut(row[5].AsText(), kOpLogAreaNameChars);
    e.logtime = int64_t(row[6].AsDouble());
    e.appaction = int32_t(row[7].AsInt());
    e.channel = int32_t(row[8].AsInt());
    e.append = row[9].AsText();
    return e;
}

// Clears out first, so old rows do not survive a failed query. Rows in the set are delivered
// whatever rc says; the caller judges by rc.
int Read(LocalDatabase& db, const std::string& sql, const DbParams& params, std::vector<OpLogEntry>* out)
{
    out->clear();
    Recordset set;
    const int rc = db.OpenRecordset(sql, params, &set);
    for (const DbRow& row : set.rows)
        out->push_back(EntryOfRow(row));
    return rc;
}

// Changes A to Z alone; other bytes, such as those of accented UTF-8 letters, compare exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(std::string_view text, std::string_view keyword)
{
    // For an empty text, std::search with an empty keyword returns end(), which would read as no
    // match.
    if (keyword.empty())
        return true;
    return std::search(text.begin(), text.end(), keyword.begin(), keyword.end(),
                       [](char a, char b) { return Lower(a) == Lower(b); }) != text.end();
}

}  // namespace

// Takes the operator at the moment of the call. PostOpLogAction depends on this, as the user may
// have switched by the time its message is handled.
OpLogEntry MakeOpLogEntry(int32_t action, int64_t now)
{
    const UserRecord user = CurrentUser();
    OpLogEntry e;
    e.appaction = action;
    // -1 stands for no channel; MakeLogDisplayRow leaves the column blank for it.
    e.channel = -1;
    e.optid = uint32_t(user.id);
    e.optname = Cut(user.name, kOpLogOptNameChars);
    e.logtime = now;
    return e;
}

LocalDatabase& OpLog::Db() const { return db_ ? *db_ : GetLocalDatabase(); }

void OpLog::Insert(const OpLogEntry& e) const
{
    // append is stored at full length, while the three names are cut to the limits that EntryOfRow
    // applies too.
    Db().Execute("INSERT INTO applogtable (optid, devid, areaid, devalias, optname, areaname, logtime, appaction, "
                 "channel, append) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                 {e.optid, e.devid, e.areaid, Cut(e.devalias, kOpLogDevAliasChars), Cut(e.optname, kOpLogOptNameChars),
                  Cut(e.areaname, kOpLogAreaNameChars), double(e.logtime), e.appaction, e.channel, e.append});
}

int OpLog::Query(int64_t from, int64_t to, int viewer_privilege, std::vector<OpLogEntry>* out) const
{
    // Both ends of the range count. Privilege 0 sees all operators; others do not get rows with
    // optid 0 or 1.
    std::string sql = kSelect;
    if (viewer_privilege != 0)
        sql += " AND optid > 1";
    return Read(Db(), sql + kOrder, {double(from), double(to)}, out);
}

int OpLog::QueryOfUser(uint32_t optid, int64_t from, int64_t to, int viewer_privilege,
                       std::vector<OpLogEntry>* out) const
{
    // If such a viewer asks for optid 1, the two conditions exclude each other and the result is
    // empty.
    std::string sql = std::string(kSelect) + " AND optid = ?3";
    // Root's rows stay hidden whichever operator is asked for.
    if (viewer_privilege != 0)
        sql += " AND optid > 1";
    return Read(Db(), sql + kOrder, {double(from), double(to), optid}, out);
}

int OpLog::Purge(int months, int64_t now) const
{
    // A row exactly at the limit stays, as does one dated after now. With months 0 the limit is 0,
    // so whatever is older than now goes.
    return Db().Execute("DELETE FROM applogtable WHERE ?1 - logtime > ?2",
                        {double(now), double(int64_t(months) * kOpLogMonthSeconds)});
}

void InsertOpLog(const OpLogEntry& entry) { OpLog().Insert(entry); }

int QueryOpLog(int64_t from, int64_t to, std::vector<OpLogEntry>* out)
{
    return OpLog().Query(from, to, CurrentUser().privilege, out);
}

int QueryOpLogOfUser(uint32_t optid, int64_t from, int64_t to, std::vector<OpLogEntry>* out)
{
    return OpLog().QueryOfUser(optid, from, to, CurrentUser().privilege, out);
}

int PurgeOpLog(int months) { return OpLog().Purge(months, int64_t(std::time(nullptr))); }

LogDisplayRow MakeLogDisplayRow(const OpLogEntry& e, const std::vector<ActionName>& actions)
{
    LogDisplayRow row;
    row.operator_name = Cut(e.optname, kLogRowOperatorChars);
    const time_t t = time_t(e.logtime);
    tm local{};
    // Stays empty if localtime_r fails, which leaves the time column blank.
    char text[64] = "";
    if (localtime_r(&t, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    row.time = Cut(text, kLogRowTimeChars);
    row.device = Cut(e.devalias, kLogRowDeviceChars);
    std::string action;
    for (const ActionName& a : actions)
        if (a.code == e.appaction) {
            action = a.name;
            break;
        }
    // Whatever code lies between the two ends gets the name added, so an unrelated new action must
    // not take a number inside these ranges.
    if (e.appaction >= oplog::kUserAdded && e.appaction <= oplog::kUserDeleted)
        action += ": " + e.append;
    else if (e.appaction >= oplog::kAreaAdded && e.appaction <= oplog::kAreaDeleted)
        action += ": " + e.areaname;
    row.action = Cut(action, kLogRowActionChars);
    // Channels are stored from 0 and shown from 1: 0 becomes "1". Widening first keeps the +1 from
    // overflowing at the largest int32_t.
    if (e.channel >= 0)
        row.channel = std::to_string(int64_t(e.channel) + 1);
    return row;
}

// Tests the columns one by one as displayed, so a keyword cannot match across two columns or in a
// part that was cut off.
bool LogRowMatches(const LogDisplayRow& row, std::string_view keyword)
{
    for (const std::string* text : {&row.operator_name, &row.time, &row.device, &row.action, &row.channel})
        if (ContainsIgnoringCase(*text, keyword))
            return true;
    return false;
}

// ---- LogPanelModel ----

LogPanelModel::LogPanelModel(const UserList* users, std::vector<ActionName> actions, std::string all_operators)
    : users_(users), actions_(std::move(actions)), all_operators_(std::move(all_operators))
{
}

void LogPanelModel::BuildOperators(const UserRecord& current)
{
    current_privilege_ = current.privilege;
    current_id_ = current.id;
    operators_.clear();
    selected_ = 0;
    // Both items carry the user's own id, so "all" also means just the own rows here.
    if (current.privilege == 2 || current.privilege == 3) {
        operators_.push_back({all_operators_, current.id});
        operators_.push_back({current.name, current.id});
        return;
    }
    operators_.push_back({all_operators_, 0});
    if (users_)
        for (const UserRecord& u : users_->Entries())
            if (!u.clouduser)
                operators_.push_back({u.name, u.id});
}

void LogPanelModel::SelectOperator(int index)
{
    if (index >= 0 && size_t(index) < operators_.size())
        selected_ = index;
}

int LogPanelModel::PrepareSearch(int64_t from, int64_t to, LogSearchRequest* request) const
{
    // Equal times pass and cover one second. On an error *request is left as it was.
    if (to < from)
        return kAppEndBeforeStart;
    LogSearchRequest r;
    r.from = from;
    r.to = to;
    r.viewer_privilege = current_privilege_;
    const bool own_only = current_privilege_ == 2 || current_privilege_ == 3;
    // Item 0 means everyone for the other privileges, so its id 0 is not used as a filter.
    if (own_only || selected_ > 0) {
        r.of_user = true;
        // Privileges 2 and 3 look at their own rows, whatever is selected.
        r.optid = uint32_t(own_only ? current_id_ : operators_[size_t(selected_)].id);
    }
    *request = r;
    return kAppOk;
}

// Uses no member of the model: a later change of selection or user does not affect a request
// already made.
std::vector<LogDisplayRow> LogPanelModel::RunSearch(const OpLog& log, const LogSearchRequest& request,
                                                    const std::vector<ActionName>& actions)
{
    std::vector<OpLogEntry> entries;
    if (request.of_user)
        log.QueryOfUser(request.optid, request.from, request.to, request.viewer_privilege, &entries);
    else
        log.Query(request.from, request.to, request.viewer_privilege, &entries);
    std::vector<LogDisplayRow> rows;
    rows.reserve(entries.size());
    for (const OpLogEntry& e : entries)
        rows.push_back(MakeLogDisplayRow(e, actions));
    return rows;
}

void LogPanelModel::SetResult(std::vector<LogDisplayRow> rows)
{
    // kept_ holds the full result and shown_ the visible part, which lets a filter be undone
    // without a new query.
    kept_ = std::move(rows);
    shown_ = kept_;
}

void LogPanelModel::ApplyFilter(std::string_view keyword)
{
    if (keyword.empty()) {
        shown_ = kept_;
        return;
    }
    if (kept_.empty())
        return;
    shown_.clear();
    // Starts from kept_ each time, so shortening the keyword brings rows back.
    for (const LogDisplayRow& row : kept_)
        if (LogRowMatches(row, keyword))
            shown_.push_back(row);
}

// Exports the filtered rows, numbered from 1 within that view. titles must follow the order
// number, time, operator, device, action, channel.
ListContent LogPanelModel::ExportContent(const std::vector<std::string>& titles) const
{
    ListContent list;
    list.columns = titles;
    for (size_t i = 0; i < shown_.size(); ++i) {
        const LogDisplayRow& r = shown_[i];
        list.rows.push_back({std::to_string(i + 1), r.time, r.operator_name, r.device, r.action, r.channel});
    }
    return list;
}

// Keeps the operator list in step with the user list without a rebuild, so the selection survives.
// Kind 1 adds and kind 3 renames the user of ids[0]; kind 2 removes the users of the whole list.
void LogPanelModel::OnUserListChanged(int kind, const std::vector<int32_t>& ids)
{
    // Privileges 2 and 3 choose only themselves; other users never join.
    const bool own_only = current_privilege_ == 2 || current_privilege_ == 3;
    switch (kind) {
    case 1:
        if (own_only || !users_ || ids.empty())
            return;
        if (auto u = users_->Find(ids[0]); u && !u->clouduser)
            operators_.push_back({u->name, u->id});
        return;
    case 2: {
        bool selected_gone = false;
        for (int32_t id : ids) {
            // The first item stands for everyone (or oneself) and stays.
            for (size_t i = 1; i < operators_.size();) {
                if (operators_[i].id == id) {
                    selected_gone = selected_gone || int(i) == selected_;
                    // With item 3 selected, erasing item 1 moves the selection to 2, which is
                    // still the same operator.
                    if (int(i) < selected_)
                        --selected_;
                    // i stays put, since the next item has moved into this place.
                    operators_.erase(operators_.begin() + std::ptrdiff_t(i));
                } else {
                    ++i;
                }
            }
        }
        if (selected_gone)
            selected_ = 0;
        return;
    }
    case 3:
        if (!users_ || ids.empty())
            return;
        if (auto u = users_->Find(ids[0]))
            for (size_t i = 1; i < operators_.size(); ++i)
                if (operators_[i].id == ids[0])
                    operators_[i].name = u->name;
        return;
    default:
        return;
    }
}

void LogPanelModel::OnUserSwitched(const UserRecord& current)
{
    BuildOperators(current);
    // Rows found under the previous user's privilege must not remain visible to the next one.
    kept_.clear();
    shown_.clear();
}

bool PostOpLogEntry(OpLogEntry entry)
{
    auto payload = std::make_unique<OpLogPayload>();
    payload->entry = std::move(entry);
    // The message takes over the payload. The result tells about the posting, not about a write to
    // the table.
    return PostOwnedMessage(kMainWindow, kUmOpLogWrite, 0, std::move(payload));
}

bool PostOpLogAction(int32_t action) { return PostOpLogEntry(MakeOpLogEntry(action, std::time(nullptr))); }

}  // namespace talvoro
