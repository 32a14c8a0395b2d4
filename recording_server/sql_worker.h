// CSQLWorker: the one owner of Schedora.db. Components never run SQL; they
// queue operations, which one thread runs in queue order on the single
// connection. Changes are fire-and-forget; a caller that needs a result
// passes an event and waits on it. The searches of the interface (8, 11),
// whose callers wait at once, run on the caller's thread instead, over a
// read-only connection of their own, once everything queued before them
// has run: the same order, without two thread switches per request, and
// reads of several callers side by side (WAL lets readers run beside the
// one writer).
//
// Every entry accepted by a queueing function is run before the thread
// ends: Stop() closes the queue and then waits until it is empty, however
// long that takes, so that the closing updates of recorded files are never
// lost at shutdown. Queueing after Stop() has begun returns false.
//
// Database failures reach the callers of a command only (CommandScope):
// its changes are committed together or not at all, and Commit says which.
// Elsewhere a failed change has no effect, a failed read gives no rows, a
// failed count leaves the count as it was; each failure is logged
// (without values).
#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "read_memo.h"
#include "schedora_records.h"
#include "sql_tables.h"
#include "system/event.h"

namespace cantorel {

// The paths of the files that recorders have open for writing; the
// clean-up and recycling walks leave those out.
class OpenFileSet {
public:
    void Add(const std::string& path);
    void Remove(const std::string& path);
    bool Contains(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::multiset<std::string> paths_;
};

// Turns device passwords into their stored form and back (at-rest sealing).
struct SecretCodec {
    std::function<std::string(const std::string&)> seal;
    // False when a stored value cannot be opened.
    std::function<bool(const std::string& stored, std::string* plain)> open;
};

enum class SqlWorkerOp : int32_t {
    Change = 1,
    LoadDevices = 2,
    LoadDiskMaps = 3,
    CollectUnfinished = 4,
    CollectOldest = 5,
    LoadRecordTables = 6,
    CleanRecordFiles = 7,
    SearchFiles = 8,
    LoadChannels = 9,
    LoadStrategies = 10,
    CountFinished = 11,
    PruneRecordTables = 12,
    FindUnlisted = 13,
    Barrier = 100,  // internal: Flush
};

class CSQLWorker {
private:
    struct Entry {
        SqlWorkerOp op;
        std::function<void()> run;
        platform::Event* done;
        uint64_t seq = 0;  // place in the queue, from 1; 0: a command's own
    };

public:
    // Written when an insert has succeeded, on the thread that runs the
    // queue (the worker's, or a caller's in RunQueued).
    using IdSink = std::function<void(uint64_t id)>;
    // Row callbacks run on the thread that runs the queue; returning false
    // ends the walk.
    template <typename Row>
    using RowCallback = std::function<bool(Row&& row)>;

    // database_path: Schedora.db (made with mode 0600 when missing; an
    // existing file is set to 0600). open_files may be null.
    CSQLWorker(std::string database_path, const OpenFileSet* open_files, SecretCodec secrets = {});
    ~CSQLWorker();
    CSQLWorker(const CSQLWorker&) = delete;
    CSQLWorker& operator=(const CSQLWorker&) = delete;

    // Opens the database and reads its plan's tables, queues the creation
    // of missing tables and the pruning of recordTables, and starts the
    // thread. Call once. False when the file cannot be opened or read (the
    // failure is logged; nothing is written to it, and every statement
    // then fails).
    bool Start();
    // Closes the queue, lets the thread run every accepted entry, joins it.
    void Stop();
    bool Stopping() const { return stopping_.load(); }
    // Entries queued and not yet finished.
    size_t Pending() const;

    // Waits until every entry queued before it has run. False when the worker
    // is stopping or timeout_ms passed first.
    bool Flush(int timeout_ms);
    // As Flush, but when the connection is free the entries queued before
    // it run on the calling thread (in queue order, the thread waiting
    // meanwhile): no thread switch to the worker and back. The caller
    // must hold no lock that an entry's callbacks take.
    bool RunQueued(int timeout_ms);
    // One command of the plan. While it lives, the changes its thread
    // queues are kept for it rather than queued; Commit runs them as one
    // transaction on the calling thread, after the entries others queued
    // before (each on its own), and says whether they were committed. A
    // statement that fails (a full disk, EIO, a read-only file, a lock held
    // past the busy time-out) rolls the whole command back. A read, Flush
    // or RunQueued of the command's thread sees its own changes: they run
    // then, in the command's open transaction, and the command keeps the
    // connection until it ends (entries others queue meanwhile wait). The
    // clean-up of recordings (operation 7) it queues runs after the commit,
    // and not at all when the command is rolled back. One command per
    // thread at a time; its thread must hold no lock that an entry's
    // callbacks take when it commits or reads.
    class CommandScope {
    public:
        explicit CommandScope(CSQLWorker* worker);
        // Without a commit, its changes are dropped (rolled back).
        ~CommandScope();
        CommandScope(const CommandScope&) = delete;
        CommandScope& operator=(const CommandScope&) = delete;

        // True when every change of the command is committed (also when it
        // queued none). False, with nothing of it kept, when one failed,
        // the commit failed, the connection could not be had within
        // timeout_ms, or the worker is stopping.
        bool Commit(int timeout_ms);

    private:
        friend class CSQLWorker;
        CSQLWorker* worker_;
        CommandScope* outer_;
        std::vector<Entry> changes_;  // not run yet
        std::vector<Entry> after_commit_;
        bool holding_ = false;  // the worker's connection, with the transaction open
        bool failed_ = false;
        bool ended_ = false;
    };

    // Changes (operation 1). False once stopping.
    bool QueueDeviceInsert(const ServerDeviceRow& row, const std::string& table_name);
    bool QueueDeviceUpdate(const ServerDeviceRow& row);
    bool QueueDeviceDelete(const ServerDeviceRow& row);
    bool QueueDiskInsert(const DiskMapRow& row, IdSink on_id);
    bool QueueDiskUpdate(const DiskMapRow& row);
    bool QueueDiskDelete(const DiskMapRow& row);
    bool QueueRecordTableInsert(const RecordTableRow& row, IdSink on_id);
    // One row of the device that names the table.
    bool QueueRecordTableDelete(uint64_t device_id, const std::string& table_name);
    // A device that takes a new id: its recordTables row, its channels and
    // the rows of its files follow it.
    bool QueueDeviceRename(uint64_t old_id, uint64_t new_id, uint64_t strategy_id, const std::string& table_name);
    bool QueueRecordFileInsert(const RecordFileRow& row, IdSink on_id);
    bool QueueRecordFileUpdate(const RecordFileRow& row);
    bool QueueRecordFileDelete(const RecordFileRow& row);
    bool QueueRecordFileTableDrop(const std::string& table_name);

    // The row of a file being recorded: inserted at the opening, completed
    // (or forgotten) at the closing. The closing never waits for the id: it
    // is queued behind the insert and reads the id when it runs. A file
    // whose insert failed is inserted complete at its closing.
    using FileRowId = std::shared_ptr<std::atomic<uint64_t>>;
    bool QueueRecordFileOpen(const RecordFileRow& row, FileRowId id);
    bool QueueRecordFileFinish(const RecordFileRow& row, FileRowId id);
    bool QueueRecordFileForget(const RecordFileRow& row, FileRowId id);
    bool QueueChannelInsert(const RecordChannelRow& row, IdSink on_id);
    bool QueueChannelUpdate(const RecordChannelRow& row);
    bool QueueChannelDelete(const RecordChannelRow& row);
    bool QueueStrategyInsert(const StrategyRow& row, IdSink on_id);
    bool QueueStrategyUpdate(const StrategyRow& row);
    bool QueueStrategyDelete(const StrategyRow& row);
    // A change has failed since the start: the database may lack something
    // the server keeps in memory.
    bool ChangeFailed() const { return change_failed_; }

    // Reads. done (may be null) is set after the operation, rows or none;
    // out-lists must stay alive until then.
    bool QueueLoadDevices(RowCallback<ServerDeviceRow> callback, platform::Event* done = nullptr);  // 2
    bool QueueLoadDiskMaps(std::vector<DiskMapRow>* out, platform::Event* done);  // 3
    // 4: the unfinished files of every existing device table. 5: the
    // kOldestBatch oldest files over all device tables whose paths lie under
    // one of the folders (each ending in '/'), leaving out the rows in skip
    // (table, id) and the newest finished file of each channel of a device
    // that is there (a removed device's go like any other); with
    // recyclable_bytes, also the bytes of all such files (skip aside). Files
    // that a recorder has open are left out of both.
    bool QueueCollectUnfinished(std::vector<RecordFileRow>* out, platform::Event* done);
    using RowKeys = std::set<std::pair<std::string, uint64_t>>;
    bool QueueCollectOldest(std::vector<std::string> folders, RowKeys skip, std::vector<RecordFileRow>* out,
                            platform::Event* done, uint64_t* recyclable_bytes = nullptr);
    bool QueueLoadRecordTables(std::function<void(std::vector<RecordTableRow>&&)> callback,
                               platform::Event* done = nullptr);  // 6
    // Drops the file tables that hold no row and that neither a device nor
    // a recordTables row names any more (a removed device's, once its
    // recordings are gone). Also run by the start's pruning.
    bool QueueDropForgottenTables();
    // A file found on disk under a storage root, as its path names it.
    struct FoundRecording {
        std::string path;
        std::string table;  // "_" + the serial (or MAC) folder
        int32_t channel = 0;
        int32_t type = 0;
        int64_t start = 0;
    };
    // 13: of the files given, those that no row names and no recorder has
    // open, each as the unfinished row that would index it: in the table
    // of the device whose serial names the file's folder (the table it was
    // given when added, also after a new serial), with device and strategy
    // of a device of that table recording that channel (else of any device
    // of that table, else of the table's newest file). Files whose table
    // does not exist or whose owner cannot be told are left out and logged.
    bool QueueFindUnlisted(std::vector<FoundRecording> files, std::vector<RecordFileRow>* out, platform::Event* done);
    // 7: the files of one strategy in a file table (when it exists): each
    // row goes to delete_file, and its row is deleted when that answers
    // true (the file is gone). Then, with drop_when_unused, the table is
    // dropped when it is empty and no recordTables row names it any more.
    using FileDeleter = std::function<bool(const RecordFileRow& row)>;
    bool QueueRecordFileCleanup(const std::string& table_name, uint64_t strategy_id, FileDeleter delete_file,
                                bool drop_when_unused, platform::Event* done = nullptr);
    // 8: the rows of SelectFilesStatement, in place of what out held (its
    // rows are read over, their strings' room kept: a caller that keeps
    // out from search to search allocates nothing per row). The answers of
    // 8 and 11 are kept until the next commit: a client browsing
    // recordings asks for the same day and month again and again.
    bool QueueSearchFiles(const RecordFileQuery& query, std::vector<RecordFileRow>* out, platform::Event* done);
    bool QueueLoadChannels(RowCallback<RecordChannelRow> callback, platform::Event* done = nullptr);  // 9
    bool QueueLoadStrategies(std::vector<StrategyRow>* out, platform::Event* done);  // 10
    // 11: for each [start, end] range, the finished files (size above 0)
    // wholly inside it, of the query's table, channel (unless -1), type
    // (unless 0) and device (unless 0), counted up to `most`. counts (one
    // per range) are left as they were when the table does not exist or a
    // walk fails.
    using TimeRange = std::pair<int64_t, int64_t>;
    bool QueueCountFinished(const RecordFileQuery& query, std::vector<TimeRange> ranges, std::vector<uint64_t>* counts,
                            platform::Event* done, uint64_t most = UINT64_MAX);

private:
    // One connection to the database with its prepared statements (one per
    // statement text) and the tables found to exist on it, as asked for
    // (SQLite compares names without case: a spelling not asked yet is
    // looked up once).
    // Statements are SQLite's own, prepared once and reset for each use:
    // the rows of a search are read without an object per column.
    struct Finalize {
        void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
    };
    using Prepared = std::unique_ptr<sqlite3_stmt, Finalize>;
    struct Connection {
        std::unique_ptr<SQLite::Database> db;
        std::map<std::string, Prepared, std::less<>> statements;  // finalized before db closes
        std::set<std::string> existing_tables;
        uint64_t schema = 0;  // the schema changes known to a reader
        uint64_t failures = 0;  // statements and queries that failed
        // Reset, bindings cleared. Throws when it cannot be prepared.
        sqlite3_stmt* Prepare(const std::string& sql);
        // A new statement of its own, for one use. Throws as Prepare.
        Prepared PrepareOnce(const std::string& sql);
        // Binds the statement's parameters; throws on a failure.
        void Bind(sqlite3_stmt* st, const SqlStatement& statement);
        // True on a row, false when done; throws on a failure.
        bool Step(sqlite3_stmt* st);
        // Steps until done; throws on a failure.
        void Run(sqlite3_stmt* st);
        // False when the statement could not run (the failure is logged).
        template <typename Visit>
        bool Query(const SqlStatement& statement, Visit visit);
        // The statement run once per range, its ?1 and ?2 bound to the
        // range's bounds; visit(range index, row). False as Query.
        template <typename Visit>
        bool QueryRanges(const SqlStatement& statement, const std::vector<TimeRange>& ranges, Visit visit);
        int64_t Count(const SqlStatement& statement);
        bool TableExists(const std::string& table);
    };

    // Statements that only read, under one lock of the database instead of
    // one each (a lock costs system calls).
    class ReadTransaction {
    public:
        explicit ReadTransaction(Connection& connection);
        ~ReadTransaction();
        ReadTransaction(const ReadTransaction&) = delete;
        ReadTransaction& operator=(const ReadTransaction&) = delete;

    private:
        Connection* connection_;
    };

    using Read = std::function<void(Connection&)>;

    bool Enqueue(SqlWorkerOp op, std::function<void()> run, platform::Event* done);
    // The command of this worker that the calling thread is in, if any.
    CommandScope* Command();
    // Takes the worker's connection for a command (running what was queued
    // before it first) and opens its transaction; then runs the changes the
    // command has kept so far. False when the connection could not be had
    // (the command has failed then) or the worker is stopping.
    bool RunCommand(CommandScope& command, int timeout_ms);
    // Ends the command's transaction: commits when nothing failed, else
    // rolls back; gives the connection back. True when committed.
    bool EndCommand(CommandScope& command, bool commit);
    // Whether the statements of the open command have all run well.
    bool CommandIntact() const { return writer_.failures == command_failures_; }
    // A read whose caller waits for it at once: run on the caller's thread
    // over a read-only connection of its own, once every entry queued
    // before it has run (a read sees what was queued before it, as if it
    // were queued too). Reads run side by side, and beside the changes
    // queued after them (WAL). Queued on the worker's connection when no
    // read-only connection can be had.
    bool RunRead(SqlWorkerOp op, Read read, platform::Event* done);
    std::unique_ptr<Connection> TakeReader();
    void ReturnReader(std::unique_ptr<Connection> reader);
    bool QueueChange(SqlStatement statement, IdSink on_id = {});
    // Counts a commit of the worker's connection, if one was made since the
    // last call, before anyone is told that what committed it has run.
    void CountCommit();
    void Loop();
    void RunEntry(Entry& entry);
    // After each entry, under mutex_.
    void Ran(const Entry& entry);
    // Runs the entries queued so far on the calling thread, which holds
    // the connection (busy_); lock is mutex_, held on entry and exit.
    void RunQueuedHere(std::unique_lock<std::mutex>& lock);
    void Open();

    // On the worker's connection (the worker thread, or a caller that holds
    // busy_).
    bool Execute(const SqlStatement& statement);
    template <typename Visit>
    bool Query(const SqlStatement& statement, Visit visit)
    {
        return writer_.Query(statement, visit);
    }
    bool TableExists(const std::string& table) { return writer_.TableExists(table); }
    int64_t Count(const SqlStatement& statement) { return writer_.Count(statement); }
    std::vector<RecordTableRow> ReadRecordTables();
    // Every file table, each name once (as SQLite compares names).
    std::vector<std::string> FileTables();
    // The file tables a device or a recordTables row names (TableNameKey).
    std::set<std::string> NamedTables();
    void DropForgottenTables();
    void FindUnlisted(const std::vector<FoundRecording>& files, std::vector<RecordFileRow>* out);
    bool IsOpenForWriting(const RecordFileRow& row) const;
    void CollectUnfinished(std::vector<RecordFileRow>* out);
    void CollectOldest(const std::vector<std::string>& folders, const RowKeys& skip, std::vector<RecordFileRow>* out,
                       uint64_t* recyclable_bytes);
    void Prune();

    const std::string path_;
    const OpenFileSet* open_files_;
    const SecretCodec secrets_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    size_t running_ = 0;  // entries taken from the queue and not yet finished
    uint64_t queued_seq_ = 0;  // the last entry queued
    uint64_t ran_seq_ = 0;  // the last entry run (they run in queue order)
    size_t reads_waiting_ = 0;  // reads waiting for ran_seq_ to move
    std::condition_variable ran_;
    // The worker's connection is in use, by the thread or by a caller
    // running the queue itself; whoever sets it is the connection's one
    // user until it clears.
    bool busy_ = false;
    size_t claimants_ = 0;  // commands waiting for the connection: the worker lets it go
    std::condition_variable released_;
    // A command's transaction is open on the worker's connection; the
    // failures counted when it began (a failure since ends what it may run).
    bool in_command_ = false;
    uint64_t command_failures_ = 0;
    bool started_ = false;  // the thread runs (then the tables exist)
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    Connection writer_;
    // Schema changes made by the worker: a reader that knew fewer forgets
    // its statements and tables.
    std::atomic<uint64_t> schema_changes_{0};
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Connection>> readers_;  // idle read-only connections
    std::atomic<bool> reader_failed_{false};
    std::atomic<bool> change_failed_{false};

    // Set by SQLite when the worker's connection commits (on the thread
    // that holds the connection); CountCommit moves it into commits_.
    bool committed_ = false;
    std::atomic<uint64_t> commits_{0};
    ReadMemo<std::vector<RecordFileRow>> searches_{16, 4096};
    ReadMemo<std::vector<uint64_t>> counts_{32, 32 * 62};
};

}  // namespace cantorel
