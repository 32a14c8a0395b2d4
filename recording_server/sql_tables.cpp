/*
 * Builds the SQL of the recording database as values and turns result rows back into records; it
 * runs nothing itself. Each statement pairs its text with the parameters for its numbered
 * placeholders. BindAll puts these on a prepared SQLite statement, and the Read functions pick a
 * row's columns by position, so a SELECT list and its reader must change together. Values travel
 * as parameters, while the names of file tables, which SQL cannot bind, are quoted into the text.
 * Builders that check for an empty table name or folder list answer with an empty statement.
 */
#include "sql_tables.h"

namespace cantorel {

namespace {

int64_t I(uint64_t v) { return int64_t(v); }  // INTEGER columns are signed 64-bit; ids keep their bits

// ReadRecordFileRow reads these by position, 0 to 10: a column added or moved here has to move
// there too, and the CREATE statement of the file tables has to hold it.
constexpr const char* kRecordColumns = "id, devId, channel, startTime, endTime, type, format, duration, size, path, strategy";
// Those of a search (ReadFoundFileRow): the ones an index holds first.
constexpr const char* kFoundColumns = "id, startTime, endTime, type, size, format, duration, path, strategy";

std::string IndexName(std::string_view table, const char* what)
{
    // '#' never appears in a file table name, so an index can never take
    // the name of another device's table.
    return QuoteIdentifier(std::string(table) + "#" + what);
}

}  // namespace

// A quote inside the name is doubled so that it cannot end the identifier: a"b becomes "a""b".
// File tables need this, as their names hold a device's serial number or MAC.
std::string QuoteIdentifier(std::string_view name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

const char* FixedTableName(SqlTableKind kind)
{
    switch (kind) {
    case SqlTableKind::Device:
        return "devList";
    case SqlTableKind::Disk:
        return "disk";
    case SqlTableKind::RecordTables:
        return "recordTables";
    case SqlTableKind::Channel:
        return "recordChannel";
    case SqlTableKind::Strategy:
        return "strategy";
    case SqlTableKind::Records:
        break;
    }
    return "";
}

// IF NOT EXISTS lets the statement be repeated, but it also leaves an existing table as it is: a
// column added here does not reach a database created earlier.
SqlStatement CreateTableStatement(SqlTableKind kind, std::string_view records_table)
{
    SqlStatement s;
    s.changes_schema = true;
    switch (kind) {
    case SqlTableKind::Device:
        // id is neither a key nor unique here: it is the device's own id, and a device can have a
        // row in more than one strategy. Updates and deletes therefore match id and strategy
        // together.
        s.sql = "CREATE TABLE IF NOT EXISTS devList (id INTEGER NOT NULL, strategy INTEGER NOT NULL, "
                "mac TEXT NOT NULL, serial TEXT NOT NULL, user TEXT NOT NULL, pwd TEXT NOT NULL, addr TEXT NOT NULL, "
                "mediaPort INTEGER NOT NULL, cmdPort INTEGER NOT NULL, httpPort INTEGER NOT NULL, "
                "protocol INTEGER NOT NULL)";
        break;
    case SqlTableKind::Disk:
        s.sql = "CREATE TABLE IF NOT EXISTS disk (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                "disk INTEGER NOT NULL, strategy INTEGER NOT NULL, storage INTEGER NOT NULL)";
        break;
    case SqlTableKind::RecordTables:
        s.sql = "CREATE TABLE IF NOT EXISTS recordTables (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                "devId INTEGER NOT NULL, name TEXT NOT NULL)";
        break;
    case SqlTableKind::Channel:
        s.sql = "CREATE TABLE IF NOT EXISTS recordChannel (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                "devId INTEGER NOT NULL, channel INTEGER NOT NULL, strategyId INTEGER NOT NULL, "
                "duration INTEGER NOT NULL, enable INTEGER NOT NULL, format INTEGER NOT NULL, "
                "timeSegment0 TEXT NOT NULL, timeSegment1 TEXT NOT NULL, timeSegment2 TEXT NOT NULL, "
                "timeSegment3 TEXT NOT NULL, timeSegment4 TEXT NOT NULL, timeSegment5 TEXT NOT NULL, "
                "timeSegment6 TEXT NOT NULL)";
        break;
    case SqlTableKind::Strategy:
        s.sql = "CREATE TABLE IF NOT EXISTS strategy (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                "mode INTEGER NOT NULL, name TEXT NOT NULL)";
        break;
    case SqlTableKind::Records:
        if (records_table.empty())
            return {};
        s.sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(records_table) +
                " (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, devId INTEGER NOT NULL, "
                "channel INTEGER NOT NULL, startTime INTEGER NOT NULL, endTime INTEGER NOT NULL, "
                "type INTEGER NOT NULL, format INTEGER NOT NULL, duration INTEGER NOT NULL, size INTEGER NOT NULL, "
                "path TEXT NOT NULL, strategy INTEGER NOT NULL)";
        break;
    }
    return s;
}

std::vector<SqlStatement> CreateRecordIndexStatements(std::string_view table)
{
    const std::string t = QuoteIdentifier(table);
    std::vector<SqlStatement> out(3);
    // Fits SelectFilesStatement: one channel, a range of startTime, and the result in startTime
    // order without a sort.
    out[0].sql = "CREATE INDEX IF NOT EXISTS " + IndexName(table, "channel_start") + " ON " + t + " (channel, startTime)";
    out[1].sql = "CREATE INDEX IF NOT EXISTS " + IndexName(table, "start") + " ON " + t + " (startTime)";
    // Holds every column a month map's count reads: its walk over a
    // month of one channel never visits the table's rows.
    out[2].sql = "CREATE INDEX IF NOT EXISTS " + IndexName(table, "channel_spans") + " ON " + t +
                 " (channel, startTime, endTime, size, type, devId)";
    for (SqlStatement& s : out)
        s.changes_schema = true;
    return out;
}

SqlStatement DropRecordTableStatement(std::string_view table)
{
    SqlStatement s{"DROP TABLE IF EXISTS " + QuoteIdentifier(table), {}};
    s.changes_schema = true;
    return s;
}

// SQLite takes table names that differ only in ASCII case as one, but compares text exactly.
// NOCASE finds "_ab12" when asked for "_AB12".
SqlStatement TableExistsStatement(std::string_view table)
{
    return {"SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
            {std::string(table)}};
}

// Folds A to Z only, as SQLite does with table names, so equal keys mean the same table.
// Lowercasing other letters too would merge names that SQLite keeps apart.
std::string TableNameKey(std::string_view table)
{
    std::string key(table);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return key;
}

// The id is the row's own. The other inserts leave theirs out: the database assigns it, and
// AUTOINCREMENT does not reuse the id of a deleted row.
SqlStatement InsertStatement(const ServerDeviceRow& r)
{
    return {"INSERT INTO devList (id, strategy, mac, serial, user, pwd, addr, mediaPort, cmdPort, httpPort, protocol) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            {I(r.DeviceId), I(r.StrategyId), r.Mac, r.SerialNum, r.UserName, r.Password, r.Address,
             int64_t(r.MediaPort), int64_t(r.CmdPort), int64_t(r.HttpPort), int64_t(r.ProtocolType)}};
}

SqlStatement InsertStatement(const DiskMapRow& r)
{
    return {"INSERT INTO disk (disk, strategy, storage) VALUES (?1, ?2, ?3)",
            {int64_t(r.DiskMap), I(r.StrategyId), int64_t(r.StorageStrategy)}};
}

SqlStatement InsertStatement(const RecordTableRow& r)
{
    return {"INSERT INTO recordTables (devId, name) VALUES (?1, ?2)", {I(r.devId), r.name}};
}

SqlStatement InsertStatement(const RecordFileRow& r)
{
    if (r.TableName.empty())
        return {};
    return {"INSERT INTO " + QuoteIdentifier(r.TableName) +
                " (devId, channel, startTime, endTime, type, format, duration, size, path, strategy) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            {I(r.DeviceId), int64_t(r.Channel), r.StartTime, r.EndTime, int64_t(r.RecordType),
             int64_t(r.RecordFormat), int64_t(r.Duration), int64_t(r.FileSize), r.FilePath, I(r.StrategyId)}};
}

SqlStatement InsertStatement(const RecordChannelRow& r)
{
    SqlStatement s{"INSERT INTO recordChannel (devId, channel, strategyId, duration, enable, format, "
                   "timeSegment0, timeSegment1, timeSegment2, timeSegment3, timeSegment4, timeSegment5, "
                   "timeSegment6) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                   {I(r.DeviceId), int64_t(r.Channel), I(r.StrategyId), int64_t(r.Duration), int64_t(r.Enable),
                    int64_t(r.RecordFormat)}};
    // Fills ?7 to ?13 after the six values above, so TimeSegment has to give exactly seven texts.
    // One too many fails in BindAll as out of range; one too few leaves a NULL that the column
    // refuses.
    for (const std::string& seg : r.TimeSegment)
        s.params.emplace_back(seg);
    return s;
}

SqlStatement InsertStatement(const StrategyRow& r)
{
    return {"INSERT INTO strategy (mode, name) VALUES (?1, ?2)", {int64_t(r.StrategyMode), r.StrategyName}};
}

// Protocol is not among the columns written, and the strategy only helps to find the row, so a
// change to either in r does not reach the table.
SqlStatement UpdateStatement(const ServerDeviceRow& r)
{
    // KeyId is the id the row is stored under when the update changes it: KeyId 7 with DeviceId 9
    // turns row 7 into 9. With KeyId 0 the id stays and DeviceId finds the row.
    const uint64_t key = r.KeyId ? r.KeyId : r.DeviceId;
    return {"UPDATE devList SET id = ?1, mac = ?2, serial = ?3, user = ?4, pwd = ?5, addr = ?6, mediaPort = ?7, "
            "cmdPort = ?8, httpPort = ?9 WHERE id = ?10 AND strategy = ?11",
            {I(r.DeviceId), r.Mac, r.SerialNum, r.UserName, r.Password, r.Address, int64_t(r.MediaPort),
             int64_t(r.CmdPort), int64_t(r.HttpPort), I(key), I(r.StrategyId)}};
}

SqlStatement UpdateStatement(const DiskMapRow& r)
{
    return {"UPDATE disk SET disk = ?1, storage = ?2 WHERE id = ?3",
            {int64_t(r.DiskMap), int64_t(r.StorageStrategy), I(r.UniqueId)}};
}

SqlStatement UpdateStatement(const RecordTableRow& r)
{
    return {"UPDATE recordTables SET name = ?1 WHERE id = ?2", {r.name, I(r.id)}};
}

SqlStatement UpdateStatement(const RecordFileRow& r)
{
    if (r.TableName.empty())
        return {};
    return {"UPDATE " + QuoteIdentifier(r.TableName) + " SET endTime = ?1, duration = ?2, size = ?3 WHERE id = ?4",
            {r.EndTime, int64_t(r.Duration), int64_t(r.FileSize), I(r.UniqueId)}};
}

SqlStatement UpdateStatement(const RecordChannelRow& r)
{
    SqlStatement s{"UPDATE recordChannel SET duration = ?1, enable = ?2, format = ?3, timeSegment0 = ?4, "
                   "timeSegment1 = ?5, timeSegment2 = ?6, timeSegment3 = ?7, timeSegment4 = ?8, "
                   "timeSegment5 = ?9, timeSegment6 = ?10 WHERE id = ?11",
                   {int64_t(r.Duration), int64_t(r.Enable), int64_t(r.RecordFormat)}};
    for (const std::string& seg : r.TimeSegment)
        s.params.emplace_back(seg);
    // Has to be added last: three values and seven segments take ?1 to ?10, so the id lands on the
    // ?11 of the WHERE.
    s.params.emplace_back(I(r.UniqueId));
    return s;
}

SqlStatement UpdateStatement(const StrategyRow& r)
{
    return {"UPDATE strategy SET mode = ?1, name = ?2 WHERE id = ?3",
            {int64_t(r.StrategyMode), r.StrategyName, I(r.UniqueId)}};
}

SqlStatement DeleteStatement(const ServerDeviceRow& r)
{
    return {"DELETE FROM devList WHERE id = ?1 AND strategy = ?2", {I(r.DeviceId), I(r.StrategyId)}};
}

// Picks a device's file table from the recordTables rows: the one named after its serial or MAC,
// else the first listed for its id, else the name made from its serial or MAC. The second choice
// keeps existing files reachable when the device no longer matches its table's name.
std::string DeviceTableName(const ServerDeviceRow& device, const std::vector<RecordTableRow>& tables)
{
    const std::string own = "_" + SerialOrMac(device);
    const RecordTableRow* first = nullptr;
    for (const RecordTableRow& t : tables) {
        if (t.devId != device.DeviceId)
            continue;
        // Returns the stored spelling, not own: for serial AB12 and a listed "_ab12" the answer is
        // "_ab12". DeleteOneRecordTableStatement and RenameDeviceStatements compare the name
        // exactly and would miss the row otherwise.
        if (TableNameKey(t.name) == TableNameKey(own))
            return t.name;
        if (!first)
            first = &t;
    }
    return first ? first->name : own;
}

SqlStatement DeleteDeviceChannelsStatement(const ServerDeviceRow& r)
{
    return {"DELETE FROM recordChannel WHERE devId = ?1 AND strategyId = ?2", {I(r.DeviceId), I(r.StrategyId)}};
}

SqlStatement DeleteStatement(const DiskMapRow& r) { return {"DELETE FROM disk WHERE id = ?1", {I(r.UniqueId)}}; }

SqlStatement DeleteStatement(const RecordTableRow& r)
{
    return {"DELETE FROM recordTables WHERE id = ?1", {I(r.id)}};
}

// The table can list the same device and name more than once, and a plain DELETE by those two
// would take all of them. The subquery picks the lowest id, so one run removes one listing;
// CountTableReferencesStatement counts those left.
SqlStatement DeleteOneRecordTableStatement(uint64_t device_id, std::string_view table)
{
    return {"DELETE FROM recordTables WHERE id = (SELECT id FROM recordTables WHERE devId = ?1 AND name = ?2 "
            "ORDER BY id LIMIT 1)",
            {I(device_id), std::string(table)}};
}

// Moves what one strategy holds of a device to its new id: one listing in recordTables, its
// channels and its file rows. The devList row is not among them; the device's UpdateStatement
// changes that one through KeyId.
std::vector<SqlStatement> RenameDeviceStatements(uint64_t old_id, uint64_t new_id, uint64_t strategy_id,
                                                 std::string_view table)
{
    std::vector<SqlStatement> out;
    out.push_back({"UPDATE recordTables SET devId = ?1 WHERE id = (SELECT id FROM recordTables WHERE devId = ?2 AND "
                   "name = ?3 ORDER BY id LIMIT 1)",
                   {I(new_id), I(old_id), std::string(table)}});
    out.push_back({"UPDATE recordChannel SET devId = ?1 WHERE devId = ?2 AND strategyId = ?3",
                   {I(new_id), I(old_id), I(strategy_id)}});
    if (!table.empty())
        out.push_back({"UPDATE " + QuoteIdentifier(table) + " SET devId = ?1 WHERE devId = ?2 AND strategy = ?3",
                       {I(new_id), I(old_id), I(strategy_id)}});
    return out;
}

SqlStatement DeleteStatement(const RecordFileRow& r)
{
    if (r.TableName.empty())
        return {};
    return {"DELETE FROM " + QuoteIdentifier(r.TableName) + " WHERE id = ?1", {I(r.UniqueId)}};
}

SqlStatement DeleteStatement(const RecordChannelRow& r)
{
    return {"DELETE FROM recordChannel WHERE id = ?1", {I(r.UniqueId)}};
}

SqlStatement DeleteStatement(const StrategyRow& r) { return {"DELETE FROM strategy WHERE id = ?1", {I(r.UniqueId)}}; }

// The column lists follow the Read function of each kind, position by position. Rows come in id
// order, which is that of their insertion, except for devList, whose ids are given from outside.
SqlStatement SelectAllStatement(SqlTableKind kind, std::string_view records_table)
{
    switch (kind) {
    case SqlTableKind::Device:
        return {"SELECT id, strategy, mac, serial, user, pwd, addr, mediaPort, cmdPort, httpPort, protocol "
                "FROM devList",
                {}};
    case SqlTableKind::Disk:
        return {"SELECT id, disk, strategy, storage FROM disk ORDER BY id", {}};
    case SqlTableKind::RecordTables:
        return {"SELECT id, devId, name FROM recordTables ORDER BY id", {}};
    case SqlTableKind::Channel:
        return {"SELECT id, devId, channel, strategyId, duration, enable, format, timeSegment0, timeSegment1, "
                "timeSegment2, timeSegment3, timeSegment4, timeSegment5, timeSegment6 FROM recordChannel ORDER BY id",
                {}};
    case SqlTableKind::Strategy:
        return {"SELECT id, mode, name FROM strategy ORDER BY id", {}};
    case SqlTableKind::Records:
        if (records_table.empty())
            return {};
        return {std::string("SELECT ") + kRecordColumns + " FROM " + QuoteIdentifier(records_table) + " ORDER BY id",
                {}};
    }
    return {};
}

// Each condition first adds its parameter and then takes the new count as its number, so the
// numbers stay right whichever conditions are left out. With a device and a time range but no
// type, the device is ?2, the start ?3 and the end ?4.
SqlStatement SelectFilesStatement(const RecordFileQuery& q)
{
    // The channel, and the device when one is asked for, are the query's:
    // not read again for each row.
    SqlStatement s{std::string("SELECT ") + kFoundColumns + (q.DeviceId != 0 ? "" : ", devId") + " FROM " +
                       QuoteIdentifier(q.table) + " WHERE channel = ?1",
                   {int64_t(q.Channel)}};
    if (q.RecordType != 0) {
        s.params.emplace_back(int64_t(q.RecordType));
        s.sql += " AND type = ?" + std::to_string(s.params.size());
    }
    if (q.DeviceId != 0) {
        s.params.emplace_back(I(q.DeviceId));
        s.sql += " AND devId = ?" + std::to_string(s.params.size());
    }
    // Both ends must be set; one alone is ignored. A file has to lie whole in the range: for 100
    // to 200, a file from 100 to 200 is found and one from 150 to 210 is not. Unfinished files,
    // whose endTime is 0, drop out by endTime > startTime.
    if (q.StartTime != 0 && q.EndTime != 0) {
        s.params.emplace_back(q.StartTime);
        s.sql += " AND startTime >= ?" + std::to_string(s.params.size());
        s.params.emplace_back(q.EndTime);
        const std::string end = "?" + std::to_string(s.params.size());
        // startTime < end follows from the other two; it bounds the index range.
        s.sql += " AND endTime <= " + end + " AND endTime > startTime AND startTime < " + end;
    }
    s.sql += " ORDER BY startTime";
    return s;
}

namespace {

// The files of a table whose path lies under one of the folders, but for the
// newest finished file of each channel when keep_newest: recycling never
// takes the last recording of a device's channel while the device is there.
// A prefix compare, not LIKE: '%' and '_' in a folder name are plain
// characters.
SqlStatement RecyclableFiles(std::string_view table, const std::vector<std::string>& folders, bool keep_newest,
                             const char* what)
{
    const std::string t = QuoteIdentifier(table);
    SqlStatement s{std::string("SELECT ") + what + " FROM " + t + " AS f WHERE (", {}};
    // The folders take ?1 upwards, each number used twice in its compare: for "/r1/" the first
    // four characters of path must equal it. An empty list would leave "()", which is not valid
    // SQL, so both callers return before that.
    for (size_t i = 0; i < folders.size(); ++i) {
        s.params.emplace_back(folders[i]);
        const std::string p = "?" + std::to_string(s.params.size());
        s.sql += (i ? " OR " : "") + std::string("substr(path, 1, length(") + p + ")) = " + p;
    }
    s.sql += ")";
    // IS NOT, because a channel without a finished file makes the subquery NULL: id <> NULL would
    // drop its rows, while id IS NOT NULL is true. The newest is sought in the whole table, not
    // only under the folders. With finished files starting at 100 and 200, the one at 200 is left
    // out.
    if (keep_newest)
        s.sql += " AND f.id IS NOT (SELECT n.id FROM " + t +
                 " AS n WHERE n.channel = f.channel AND n.endTime <> 0 ORDER BY n.startTime DESC, n.id DESC LIMIT 1)";
    return s;
}

}  // namespace

SqlStatement SelectOldestStatement(std::string_view table, const std::vector<std::string>& folders, bool keep_newest,
                                   int64_t limit)
{
    if (folders.empty())
        return {};
    SqlStatement s = RecyclableFiles(table, folders, keep_newest, kRecordColumns);
    // Added after the folders: with two of them the limit is ?3.
    s.params.emplace_back(limit);
    s.sql += " ORDER BY startTime, id LIMIT ?" + std::to_string(s.params.size());
    return s;
}

// Shares its condition with SelectOldestStatement, so the sum covers just the files that one could
// return without its limit. SUM over no rows is NULL; COALESCE makes it 0.
SqlStatement SumRecyclableStatement(std::string_view table, const std::vector<std::string>& folders, bool keep_newest)
{
    if (folders.empty())
        return {};
    return RecyclableFiles(table, folders, keep_newest, "COALESCE(SUM(size), 0)");
}

SqlStatement SelectStrategyFilesStatement(std::string_view table, uint64_t strategy_id)
{
    return {std::string("SELECT ") + kRecordColumns + " FROM " + QuoteIdentifier(table) +
                " WHERE strategy = ?1 ORDER BY id",
            {I(strategy_id)}};
}

SqlStatement CountRowsStatement(std::string_view table)
{
    return {"SELECT COUNT(*) FROM " + QuoteIdentifier(table), {}};
}

SqlStatement HasRowsStatement(std::string_view table)
{
    return {"SELECT EXISTS (SELECT 1 FROM " + QuoteIdentifier(table) + ")", {}};
}

SqlStatement CountTableReferencesStatement(std::string_view table)
{
    return {"SELECT COUNT(*) FROM recordTables WHERE name = ?1 COLLATE NOCASE", {std::string(table)}};
}

// Asks the schema and not recordTables, so it also finds file tables that no listing names. It
// uses substr because '_' in a LIKE pattern stands for any character.
SqlStatement SelectFileTablesStatement()
{
    return {"SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 1) = '_' ORDER BY name", {}};
}

SqlStatement SelectChannelPathsStatement(std::string_view table, int32_t channel, int64_t first, int64_t last)
{
    return {"SELECT path FROM " + QuoteIdentifier(table) + " WHERE channel = ?1 AND startTime BETWEEN ?2 AND ?3",
            {int64_t(channel), first, last}};
}

SqlStatement SelectNewestOwnerStatement(std::string_view table)
{
    return {"SELECT devId, strategy FROM " + QuoteIdentifier(table) + " ORDER BY startTime DESC, id DESC LIMIT 1", {}};
}

// CompleteRow sets both end and size when a recording is finished, so a 0 in either marks a row
// still to be completed.
SqlStatement SelectUnfinishedStatement(std::string_view table)
{
    return {std::string("SELECT ") + kRecordColumns + " FROM " + QuoteIdentifier(table) +
                " WHERE endTime = 0 OR size = 0 ORDER BY id",
            {}};
}

// A file belongs to the range its start lies in: for 100 to 200 a start at 100 counts, while one
// at 200 falls to the next range, so adjoining ranges do not count a file twice. The span returned
// may run past the range's end.
SqlStatement SelectFinishedSpansStatement(const RecordFileQuery& q)
{
    SqlStatement s{"SELECT startTime, endTime FROM " + QuoteIdentifier(q.table) +
                       " WHERE startTime >= ?1 AND startTime < ?2 AND endTime > startTime AND size > 0",
                   {q.StartTime, q.EndTime}};
    // Here -1 stands for all channels; for type and device below it is 0.
    if (q.Channel != -1) {
        s.params.emplace_back(int64_t(q.Channel));
        s.sql += " AND channel = ?" + std::to_string(s.params.size());
    }
    if (q.RecordType != 0) {
        s.params.emplace_back(int64_t(q.RecordType));
        s.sql += " AND type = ?" + std::to_string(s.params.size());
    }
    if (q.DeviceId != 0) {
        s.params.emplace_back(I(q.DeviceId));
        s.sql += " AND devId = ?" + std::to_string(s.params.size());
    }
    return s;
}

// The casts to uint64_t undo I() and restore the same 64 bits, even for an id stored as a negative
// number.
ServerDeviceRow ReadDeviceRow(const SqlRow& st)
{
    ServerDeviceRow r;
    r.DeviceId = uint64_t(st.Int(0));
    r.StrategyId = uint64_t(st.Int(1));
    r.Mac = st.Text(2);
    r.SerialNum = st.Text(3);
    r.UserName = st.Text(4);
    r.Password = st.Text(5);
    r.Address = st.Text(6);
    r.MediaPort = int32_t(st.Int(7));
    r.CmdPort = int32_t(st.Int(8));
    r.HttpPort = int32_t(st.Int(9));
    r.ProtocolType = int32_t(st.Int(10));
    return r;
}

DiskMapRow ReadDiskRow(const SqlRow& st)
{
    DiskMapRow r;
    r.UniqueId = uint64_t(st.Int(0));
    r.DiskMap = uint32_t(st.Int(1));
    r.StrategyId = uint64_t(st.Int(2));
    r.StorageStrategy = int32_t(st.Int(3));
    return r;
}

RecordTableRow ReadRecordTableRow(const SqlRow& st)
{
    return {uint64_t(st.Int(0)), uint64_t(st.Int(1)), st.Text(2)};
}

RecordFileRow ReadRecordFileRow(const SqlRow& st, std::string_view table)
{
    RecordFileRow r;
    r.UniqueId = uint64_t(st.Int(0));
    r.DeviceId = uint64_t(st.Int(1));
    r.Channel = int32_t(st.Int(2));
    r.StartTime = st.Int(3);
    r.EndTime = st.Int(4);
    r.RecordType = int32_t(st.Int(5));
    r.RecordFormat = int32_t(st.Int(6));
    r.Duration = uint32_t(st.Int(7));
    r.FileSize = uint32_t(st.Int(8));
    r.FilePath = st.Text(9);
    r.StrategyId = uint64_t(st.Int(10));
    r.TableName = table;
    return r;
}

// Writes into the caller's row so that its path can reuse the memory it has. It sets each field
// ReadRecordFileRow sets, so nothing of a former result stays behind in a reused row.
void ReadFoundFileRow(const SqlRow& st, const RecordFileQuery& query, RecordFileRow* row)
{
    RecordFileRow& r = *row;
    r.UniqueId = uint64_t(st.Int(0));
    r.StartTime = st.Int(1);
    r.EndTime = st.Int(2);
    r.RecordType = int32_t(st.Int(3));
    r.FileSize = uint32_t(st.Int(4));
    r.RecordFormat = int32_t(st.Int(5));
    r.Duration = uint32_t(st.Int(6));
    st.Text(7, &r.FilePath);
    r.StrategyId = uint64_t(st.Int(8));
    r.Channel = query.Channel;
    // SelectFilesStatement adds column 9 only when the query names no device; reading it otherwise
    // would go past the last column.
    r.DeviceId = query.DeviceId != 0 ? query.DeviceId : uint64_t(st.Int(9));
    r.TableName = query.table;
}

RecordChannelRow ReadChannelRow(const SqlRow& st)
{
    RecordChannelRow r;
    r.UniqueId = uint64_t(st.Int(0));
    r.DeviceId = uint64_t(st.Int(1));
    r.Channel = int32_t(st.Int(2));
    r.StrategyId = uint64_t(st.Int(3));
    r.Duration = int32_t(st.Int(4));
    r.Enable = int32_t(st.Int(5));
    r.RecordFormat = int32_t(st.Int(6));
    for (int day = 0; day < 7; ++day)
        r.TimeSegment[size_t(day)] = st.Text(7 + day);
    return r;
}

StrategyRow ReadStrategyRow(const SqlRow& st)
{
    StrategyRow r;
    r.UniqueId = uint64_t(st.Int(0));
    r.StrategyMode = int32_t(st.Int(1));
    r.StrategyName = st.Text(2);
    return r;
}

// SQLite counts parameters from 1, so params[0] becomes ?1. The first error ends the loop and its
// code is returned; the parameters before it stay bound.
int BindAll(sqlite3_stmt* st, const SqlStatement& statement)
{
    int index = 1;
    for (const SqlValue& v : statement.params) {
        int rc;
        if (const auto* i = std::get_if<int64_t>(&v)) {
            rc = sqlite3_bind_int64(st, index, *i);
        } else {
            const std::string& text = std::get<std::string>(v);
            // SQLITE_TRANSIENT makes SQLite copy the text, so the SqlStatement may be gone before
            // the query runs. An empty string is bound as empty text and not as NULL, which the
            // NOT NULL columns would refuse.
            rc = sqlite3_bind_text(st, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            return rc;
        ++index;
    }
    return SQLITE_OK;
}

}  // namespace cantorel
