// The tables of Schedora.db and the statements over them. Every value is a
// bound parameter; table names (the per-device file tables) enter as
// quoted identifiers. Statements are built on the caller's thread and run
// by the database worker.
//
// Fixed tables: devList, disk, recordTables, recordChannel, strategy.
// One file table per device, named "_" + serial (or MAC), one row per
// recorded file, with two indexes: (channel, startTime) for the searches
// and month maps of one channel, (startTime) for month maps over all
// channels and for recycling the oldest files.
//
// SQLite compares table names without regard to ASCII letter case, so
// devices whose serials differ only in case (in different strategies) share
// one table, as devices of one serial do: every check of a table's name
// compares the same way, and searches and month maps take the rows of
// their own device (devId) only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "schedora_records.h"

namespace cantorel {

enum class SqlTableKind { Device = 1, Disk = 2, RecordTables = 3, Records = 4, Channel = 5, Strategy = 6 };

using SqlValue = std::variant<int64_t, std::string>;

struct SqlStatement {
    std::string sql;
    std::vector<SqlValue> params;  // bound to ?1, ?2, ... in order

    bool empty() const { return sql.empty(); }
    // Schema changes end the worker's cached statements.
    bool changes_schema = false;
};

// Filters over one device's file table.
struct RecordFileQuery {
    std::string table;
    int32_t Channel = -1;  // -1: any channel (counts only)
    int32_t RecordType = 0;  // 0: any type
    int64_t StartTime = 0;  // both non-zero to filter by time
    int64_t EndTime = 0;
    uint64_t DeviceId = 0;  // 0: any device
};

// "name" with inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// The five fixed tables, in creation order.
inline constexpr SqlTableKind kFixedTables[] = {SqlTableKind::Device, SqlTableKind::Disk, SqlTableKind::RecordTables,
                                                SqlTableKind::Channel, SqlTableKind::Strategy};
const char* FixedTableName(SqlTableKind kind);

// Create (IF NOT EXISTS); for Records the table name is given.
SqlStatement CreateTableStatement(SqlTableKind kind, std::string_view records_table = {});
// The indexes of a file table (IF NOT EXISTS).
std::vector<SqlStatement> CreateRecordIndexStatements(std::string_view table);
SqlStatement DropRecordTableStatement(std::string_view table);
// Whether the table exists, its name compared as SQLite compares it.
SqlStatement TableExistsStatement(std::string_view table);
// The key under which SQLite knows a table name (ASCII letters in lower case).
std::string TableNameKey(std::string_view table);
// The file table of a stored device: named once, when the device was added
// ("_" + its serial or MAC then), and kept in recordTables (by its id)
// whatever serial it has since. Of several rows of its id, the one named
// after its serial; else the first. Without a row: "_" + its serial.
std::string DeviceTableName(const ServerDeviceRow& device, const std::vector<RecordTableRow>& tables);

SqlStatement InsertStatement(const ServerDeviceRow& row);
SqlStatement InsertStatement(const DiskMapRow& row);
SqlStatement InsertStatement(const RecordTableRow& row);
SqlStatement InsertStatement(const RecordFileRow& row);  // into row.TableName
SqlStatement InsertStatement(const RecordChannelRow& row);
SqlStatement InsertStatement(const StrategyRow& row);

// devList: the row of the strategy stored under KeyId (or DeviceId when 0)
// gets the new id, addresses, ports and login; strategy and protocol stay.
SqlStatement UpdateStatement(const ServerDeviceRow& row);
SqlStatement UpdateStatement(const DiskMapRow& row);  // disk and storage
SqlStatement UpdateStatement(const RecordTableRow& row);  // name
SqlStatement UpdateStatement(const RecordFileRow& row);  // endTime, duration, size
SqlStatement UpdateStatement(const RecordChannelRow& row);  // duration, enable, format, schedule
SqlStatement UpdateStatement(const StrategyRow& row);  // mode, name

SqlStatement DeleteStatement(const ServerDeviceRow& row);  // by id and strategy
// The recordChannel rows of a device (its id and strategy).
SqlStatement DeleteDeviceChannelsStatement(const ServerDeviceRow& row);
SqlStatement DeleteStatement(const DiskMapRow& row);
SqlStatement DeleteStatement(const RecordTableRow& row);
// One recordTables row of the device naming the table (rows of one device
// and name are alike; ids may not be known yet when this is queued).
SqlStatement DeleteOneRecordTableStatement(uint64_t device_id, std::string_view table);
SqlStatement DeleteStatement(const RecordFileRow& row);
SqlStatement DeleteStatement(const RecordChannelRow& row);
SqlStatement DeleteStatement(const StrategyRow& row);

// A device that takes a new id: its recordTables row (one with the old id
// and its table), its channels and its files (by strategy) follow.
std::vector<SqlStatement> RenameDeviceStatements(uint64_t old_id, uint64_t new_id, uint64_t strategy_id,
                                                 std::string_view table);

SqlStatement SelectAllStatement(SqlTableKind kind, std::string_view records_table = {});
// The files of one strategy in a file table.
SqlStatement SelectStrategyFilesStatement(std::string_view table, uint64_t strategy_id);
SqlStatement CountRowsStatement(std::string_view table);
// 1 when the table holds a row, else 0 (without counting them all).
SqlStatement HasRowsStatement(std::string_view table);
// recordTables rows naming a table (in any letter case).
SqlStatement CountTableReferencesStatement(std::string_view table);
// Files of one channel (and type, and device), wholly inside [StartTime,
// EndTime] when both are set, in start order; read with ReadFoundFileRow.
SqlStatement SelectFilesStatement(const RecordFileQuery& query);
// The files with the smallest start time (at most limit) whose path lies
// under one of the folders (each given with its trailing '/'), leaving out
// the newest finished file of each channel when keep_newest (the table of
// a device that is there); none when no folder is given.
SqlStatement SelectOldestStatement(std::string_view table, const std::vector<std::string>& folders, bool keep_newest,
                                   int64_t limit);
// The bytes of all the files SelectOldestStatement would walk through.
SqlStatement SumRecyclableStatement(std::string_view table, const std::vector<std::string>& folders, bool keep_newest);
// Files whose end time or size is still 0.
SqlStatement SelectUnfinishedStatement(std::string_view table);
// Every file table in the database (names beginning with "_"), also those
// no recordTables row names any more (of removed devices).
SqlStatement SelectFileTablesStatement();
// The paths of a channel's files opened from first to last (inclusive).
SqlStatement SelectChannelPathsStatement(std::string_view table, int32_t channel, int64_t first, int64_t last);
// Device and strategy of the newest file of a file table.
SqlStatement SelectNewestOwnerStatement(std::string_view table);
// Start and end of the finished files (size above 0) that start inside
// [StartTime, EndTime), by channel unless -1, by type unless 0 and by
// device unless 0.
SqlStatement SelectFinishedSpansStatement(const RecordFileQuery& query);

inline constexpr int kOldestBatch = 50;

// The current row of a stepped statement, read with SQLite's own calls.
class SqlRow {
public:
    explicit SqlRow(sqlite3_stmt* statement) : st_(statement) {}
    // NULL reads 0 and "".
    int64_t Int(int column) const { return sqlite3_column_int64(st_, column); }
    std::string Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
        return text ? std::string(text, size_t(sqlite3_column_bytes(st_, column))) : std::string();
    }
    // Into out, keeping its room: rows read into reused rows allocate nothing.
    void Text(int column, std::string* out) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
        if (text)
            out->assign(text, size_t(sqlite3_column_bytes(st_, column)));
        else
            out->clear();
    }

private:
    sqlite3_stmt* st_;
};

// Row readers over the current row of a statement from the matching select.
ServerDeviceRow ReadDeviceRow(const SqlRow& st);
DiskMapRow ReadDiskRow(const SqlRow& st);
RecordTableRow ReadRecordTableRow(const SqlRow& st);
RecordFileRow ReadRecordFileRow(const SqlRow& st, std::string_view table);
// A row of SelectFilesStatement(query), over every field of row (its
// strings' room kept).
void ReadFoundFileRow(const SqlRow& st, const RecordFileQuery& query, RecordFileRow* row);
RecordChannelRow ReadChannelRow(const SqlRow& st);
StrategyRow ReadStrategyRow(const SqlRow& st);

// Binds the parameters of a statement to a prepared SQLite statement; the
// first code that is not SQLITE_OK, else SQLITE_OK.
int BindAll(sqlite3_stmt* st, const SqlStatement& statement);

}  // namespace cantorel
