#include "sql_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <tuple>

#include "server_log.h"

namespace cantorel {

void OpenFileSet::Add(const std::string& path)
{
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

void OpenFileSet::Remove(const std::string& path)
{
    std::lock_guard lock(mutex_);
    auto it = paths_.find(path);
    if (it != paths_.end())
        paths_.erase(it);
}

bool OpenFileSet::Contains(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return paths_.count(path) != 0;
}

CSQLWorker::CSQLWorker(std::string database_path, const OpenFileSet* open_files, SecretCodec secrets)
    : path_(std::move(database_path)), open_files_(open_files), secrets_(std::move(secrets))
{
}

CSQLWorker::~CSQLWorker() { Stop(); }

void CSQLWorker::Open()
{
    // Reads run on several threads at once, and SQLite's count of the
    // memory it holds takes one process-wide lock per allocation, which
    // they would queue on. Only possible before SQLite's first use in the
    // process; later it is refused and changes nothing.
    static std::once_flag untallied;
    std::call_once(untallied, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    // The database holds device logins: owner-only, also when it existed.
    const bool existed = access(path_.c_str(), F_OK) == 0;
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LogEvent("database %s cannot be opened: %s", path_.c_str(), std::strerror(errno));
        return;
    }
    fchmod(fd, 0600);
    if (!existed) {
        // A new file's name must outlast a power cut as its contents do.
        fsync(fd);
        const size_t slash = path_.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    close(fd);
    try {
        // One thread at a time uses the connection (the worker's, or a
        // caller running the queue): SQLite's own locking around every
        // call would only cost time.
        writer_.db =
            std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX, 60000);
        sqlite3_commit_hook(
            writer_.db->getHandle(),
            [](void* self) {
                static_cast<CSQLWorker*>(self)->committed_ = true;
                return 0;
            },
            this);
        // Read before anything is written: a file that is no database, or
        // one cut short or damaged in the plan's tables, fails here and
        // stays as it is. The plan's tables are small and read whole; the
        // file tables are read as they are used.
        for (SqlTableKind kind : kFixedTables) {
            const SqlStatement exists = TableExistsStatement(FixedTableName(kind));
            sqlite3_stmt* st = writer_.Prepare(exists.sql);
            writer_.Bind(st, exists);
            const bool found = writer_.Step(st) && sqlite3_column_int64(st, 0) > 0;
            sqlite3_reset(st);
            if (found)
                writer_.Run(writer_.PrepareOnce("SELECT COUNT(*) FROM " + QuoteIdentifier(FixedTableName(kind))).get());
        }
        // WAL: readers of the interface never wait for a recorder's insert.
        // FULL syncs the log at every commit: a change is on disk once its
        // statement has returned, as the media are once synced. (NORMAL
        // synced only at checkpoints: a power cut lost the last changes, at
        // a first start the tables themselves.)
        writer_.db->exec("PRAGMA journal_mode = WAL");
        writer_.db->exec("PRAGMA synchronous = FULL");
    } catch (const std::exception& e) {
        LogEvent("database %s cannot be opened: %s", path_.c_str(), e.what());
        writer_.db.reset();
    }
}

bool CSQLWorker::Start()
{
    if (thread_.joinable())
        return false;
    Open();
    for (SqlTableKind kind : kFixedTables)
        QueueChange(CreateTableStatement(kind));
    Enqueue(SqlWorkerOp::PruneRecordTables, [this] { Prune(); }, nullptr);
    thread_ = std::thread([this] { Loop(); });
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    return writer_.db != nullptr;
}

void CSQLWorker::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    released_.notify_all();
    if (thread_.joinable())
        thread_.join();
    writer_.statements.clear();
    std::lock_guard lock(readers_mutex_);
    readers_.clear();
}

size_t CSQLWorker::Pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

namespace {
// The command the thread is in.
thread_local CSQLWorker::CommandScope* t_command = nullptr;

void AppendNumber(std::string& key, int64_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); }

// What a search's or a count's answer depends on, besides the rows.
std::string MemoKey(const RecordFileQuery& q)
{
    std::string key;
    key.reserve(5 * sizeof(int64_t) + q.table.size());
    for (int64_t v : {int64_t(q.Channel), int64_t(q.RecordType), q.StartTime, q.EndTime, int64_t(q.DeviceId)})
        AppendNumber(key, v);
    return key + q.table;
}

std::string MemoKey(const RecordFileQuery& q, const std::vector<CSQLWorker::TimeRange>& ranges, uint64_t most)
{
    std::string key = MemoKey(q);
    AppendNumber(key, int64_t(most));
    AppendNumber(key, int64_t(ranges.size()));
    for (const auto& [start, end] : ranges) {
        AppendNumber(key, start);
        AppendNumber(key, end);
    }
    return key;
}
}  // namespace

CSQLWorker::CommandScope::CommandScope(CSQLWorker* worker) : worker_(worker), outer_(t_command)
{
    t_command = this;
}

CSQLWorker::CommandScope::~CommandScope()
{
    if (worker_ && holding_)
        worker_->EndCommand(*this, false);
    t_command = outer_;
}

bool CSQLWorker::CommandScope::Commit(int timeout_ms)
{
    if (ended_)
        return !failed_;
    ended_ = true;
    if (!worker_) {
        failed_ = true;
        return false;
    }
    bool committed = !failed_;
    if (committed && (holding_ || !changes_.empty())) {
        worker_->RunCommand(*this, timeout_ms);
        committed = worker_->EndCommand(*this, true);
    }
    changes_.clear();
    if (!committed) {
        failed_ = true;
        after_commit_.clear();
        return false;
    }
    // What may only follow a stored change (deleting recordings) is
    // queued now, as any other entry.
    std::vector<Entry> after = std::move(after_commit_);
    after_commit_.clear();
    for (Entry& e : after)
        worker_->Enqueue(e.op, std::move(e.run), e.done);  // ended: queued as any
    return true;
}

CSQLWorker::CommandScope* CSQLWorker::Command()
{
    return t_command && t_command->worker_ == this && !t_command->ended_ ? t_command : nullptr;
}

bool CSQLWorker::RunCommand(CommandScope& command, int timeout_ms)
{
    if (!command.holding_) {
        std::unique_lock lock(mutex_);
        if (!started_)
            return false;
        // The worker lets the connection go after its current entry.
        ++claimants_;
        const auto free = [this] { return !busy_; };
        bool got = true;
        if (timeout_ms < 0)
            released_.wait(lock, free);
        else
            got = released_.wait_for(lock, std::chrono::milliseconds(timeout_ms), free);
        --claimants_;
        if (!got)
            return false;
        busy_ = true;
        // What others queued before the command runs first, each on its
        // own (and what it may queue is theirs, not the command's).
        CommandScope* const scope = std::exchange(t_command, nullptr);
        RunQueuedHere(lock);
        t_command = scope;
        lock.unlock();
        command.holding_ = true;
        in_command_ = true;
        command_failures_ = writer_.failures;
        if (!writer_.db) {
            ++writer_.failures;
        } else {
            try {
                writer_.Run(writer_.Prepare("BEGIN IMMEDIATE"));
            } catch (const std::exception& e) {
                writer_.statements.erase("BEGIN IMMEDIATE");
                ++writer_.failures;
                LogEvent("database transaction cannot begin: %s", e.what());
            }
        }
    }
    std::vector<Entry> changes = std::move(command.changes_);
    command.changes_.clear();
    for (Entry& entry : changes) {
        if (!CommandIntact())
            break;
        RunEntry(entry);
    }
    if (!CommandIntact())
        command.failed_ = true;
    return !command.failed_;
}

bool CSQLWorker::EndCommand(CommandScope& command, bool commit)
{
    if (!command.holding_)
        return false;
    bool committed = false;
    if (commit && !command.failed_ && CommandIntact()) {
        try {
            writer_.Run(writer_.Prepare("COMMIT"));
            committed = true;
        } catch (const std::exception& e) {
            writer_.statements.erase("COMMIT");
            ++writer_.failures;
            LogEvent("database commit failed: %s", e.what());
        }
    }
    if (!committed) {
        command.failed_ = true;
        // SQLite may have rolled back already (a full disk, an I/O error).
        if (writer_.db && !sqlite3_get_autocommit(writer_.db->getHandle())) {
            try {
                writer_.Run(writer_.Prepare("ROLLBACK"));
            } catch (const std::exception& e) {
                writer_.statements.erase("ROLLBACK");
                LogEvent("database rollback failed: %s", e.what());
            }
        }
        // Tables made or dropped by the command are as they were: what
        // the connections knew of them is forgotten.
        writer_.statements.clear();
        writer_.existing_tables.clear();
        schema_changes_.fetch_add(1);
    }
    // Before the command's caller hears of the commit.
    CountCommit();
    in_command_ = false;
    command.holding_ = false;
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    wake_.notify_one();
    released_.notify_all();
    return committed;
}

bool CSQLWorker::Enqueue(SqlWorkerOp op, std::function<void()> run, platform::Event* done)
{
    if (CommandScope* command = Command()) {
        if (stopping_)
            return false;
        // A command's changes wait for its commit; the clean-up of
        // recordings for its success.
        if (op == SqlWorkerOp::Change && !done) {
            command->changes_.push_back({op, std::move(run), nullptr, 0});
            return true;
        }
        if (op == SqlWorkerOp::CleanRecordFiles && !done) {
            command->after_commit_.push_back({op, std::move(run), nullptr, 0});
            return true;
        }
        if (command->holding_) {
            // The worker waits for the command's connection: whatever
            // else the command asks for runs here, in its transaction.
            Entry entry{op, std::move(run), done, 0};
            RunEntry(entry);
            return true;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        queue_.push_back({op, std::move(run), done, ++queued_seq_});
    }
    wake_.notify_one();
    return true;
}

std::unique_ptr<CSQLWorker::Connection> CSQLWorker::TakeReader()
{
    {
        std::lock_guard lock(readers_mutex_);
        if (!readers_.empty()) {
            std::unique_ptr<Connection> reader = std::move(readers_.back());
            readers_.pop_back();
            return reader;
        }
    }
    auto reader = std::make_unique<Connection>();
    try {
        // Used by one thread at a time, as the worker's.
        reader->db =
            std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, 60000);
    } catch (const std::exception& e) {
        // Reads then take the worker's connection; said once, not per read.
        if (!reader_failed_.exchange(true))
            LogEvent("database %s cannot be opened for reading: %s", path_.c_str(), e.what());
        return nullptr;
    }
    return reader;
}

void CSQLWorker::ReturnReader(std::unique_ptr<Connection> reader)
{
    // As many as reads ran at once; more than the web server's threads
    // never wait at once, a few more are closed.
    constexpr size_t kKeepReaders = 16;
    std::lock_guard lock(readers_mutex_);
    if (!stopping_ && readers_.size() < kKeepReaders)
        readers_.push_back(std::move(reader));
}

bool CSQLWorker::RunRead(SqlWorkerOp op, Read read, platform::Event* done)
{
    if (CommandScope* command = Command(); command && (command->holding_ || !command->changes_.empty())) {
        // A command reads what it has changed itself, not committed yet:
        // on the connection that holds its transaction.
        if (stopping_ || !RunCommand(*command, -1))
            return false;
        try {
            read(writer_);
        } catch (const std::exception& e) {
            ++writer_.failures;
            LogEvent("database operation %d failed: %s", int(op), e.what());
        }
        if (done)
            done->Set();
        return true;
    }
    bool started;
    {
        std::unique_lock lock(mutex_);
        if (stopping_)
            return false;
        started = started_;
        if (started) {
            // What was queued before this read runs first: a read after
            // a change sees it, answered or not.
            const uint64_t before = queued_seq_;
            if (ran_seq_ < before) {
                ++reads_waiting_;
                ran_.wait(lock, [&] { return ran_seq_ >= before; });
                --reads_waiting_;
            }
        }
    }
    // Before the start the tables may not exist yet: the worker makes them first.
    // A database that did not open has nothing for a reader either.
    std::unique_ptr<Connection> reader = started && writer_.db ? TakeReader() : nullptr;
    if (!reader)
        return Enqueue(op, [this, read = std::move(read)] { read(writer_); }, done);
    if (const uint64_t changes = schema_changes_.load(); reader->schema != changes) {
        reader->statements.clear();
        reader->existing_tables.clear();
        reader->schema = changes;
    }
    try {
        read(*reader);
    } catch (const std::exception& e) {
        LogEvent("database operation %d failed: %s", int(op), e.what());
    }
    ReturnReader(std::move(reader));
    if (done)
        done->Set();
    return true;
}

void CSQLWorker::CountCommit()
{
    if (!committed_)
        return;
    committed_ = false;
    commits_.fetch_add(1, std::memory_order_release);
}

void CSQLWorker::Ran(const Entry& entry)
{
    // A read that waited for this entry must not be answered from before it.
    CountCommit();
    ran_seq_ = entry.seq;
    if (reads_waiting_)
        ran_.notify_all();
}

void CSQLWorker::RunEntry(Entry& entry)
{
    try {
        entry.run();
    } catch (const std::exception& e) {
        ++writer_.failures;
        LogEvent("database operation %d failed: %s", int(entry.op), e.what());
    }
    if (entry.done)
        entry.done->Set();
}

void CSQLWorker::Loop()
{
    std::unique_lock lock(mutex_);
    // A command waiting for the connection gets it after the entry that runs.
    const auto may_run = [this] { return !queue_.empty() && !busy_ && claimants_ == 0; };
    for (;;) {
        while (may_run()) {
            Entry entry = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
            busy_ = true;
            lock.unlock();
            RunEntry(entry);
            lock.lock();
            busy_ = false;
            --running_;
            Ran(entry);
            if (claimants_)
                released_.notify_all();
        }
        // A caller running the queue keeps the connection until it ends.
        if (stopping_ && queue_.empty() && !busy_)
            break;
        // Woken by every Enqueue and the end of every run by a caller;
        // the time-out only bounds a lost wake-up.
        wake_.wait_for(lock, std::chrono::milliseconds(1000),
                       [&] { return may_run() || (stopping_ && queue_.empty() && !busy_); });
    }
}

void CSQLWorker::RunQueuedHere(std::unique_lock<std::mutex>& lock)
{
    for (size_t n = queue_.size(); n > 0 && !queue_.empty(); --n) {
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        RunEntry(entry);
        lock.lock();
        --running_;
        Ran(entry);
    }
}

bool CSQLWorker::RunQueued(int timeout_ms)
{
    if (CommandScope* command = Command())
        return RunCommand(*command, timeout_ms);
    {
        std::unique_lock lock(mutex_);
        if (stopping_)
            return false;
        if (started_ && !busy_) {
            // The connection is free: run what is queued before this call
            // here, in queue order, instead of waking the thread and waiting
            // for it to wake this one.
            busy_ = true;
            RunQueuedHere(lock);
            busy_ = false;
            const bool queued = !queue_.empty() || stopping_;
            lock.unlock();
            if (queued)
                wake_.notify_one();
            return true;
        }
    }
    return Flush(timeout_ms);
}

bool CSQLWorker::Flush(int timeout_ms)
{
    if (CommandScope* command = Command())
        return RunCommand(*command, timeout_ms);
    auto done = std::make_shared<platform::Event>(true);
    // The entry keeps the event alive when the wait gives up first.
    if (!Enqueue(SqlWorkerOp::Barrier, [done] { done->Set(); }, nullptr))
        return false;
    return done->Wait(timeout_ms);
}

CSQLWorker::Prepared CSQLWorker::Connection::PrepareOnce(const std::string& sql)
{
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(db->getHandle(), sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                      nullptr);
    Prepared prepared(st);
    if (rc != SQLITE_OK || !st)
        throw std::runtime_error(sqlite3_errmsg(db->getHandle()));
    return prepared;
}

sqlite3_stmt* CSQLWorker::Connection::Prepare(const std::string& sql)
{
    auto it = statements.find(sql);
    if (it == statements.end())
        it = statements.emplace(sql, PrepareOnce(sql)).first;
    sqlite3_stmt* st = it->second.get();
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return st;
}

void CSQLWorker::Connection::Bind(sqlite3_stmt* st, const SqlStatement& statement)
{
    if (BindAll(st, statement) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db->getHandle()));
}

bool CSQLWorker::Connection::Step(sqlite3_stmt* st)
{
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // The statement's own error (sqlite3_reset answers it).
    const int code = sqlite3_reset(st);
    throw std::runtime_error(std::string(sqlite3_errstr(code != SQLITE_OK ? code : rc)) + ": " +
                             sqlite3_errmsg(db->getHandle()));
}

void CSQLWorker::Connection::Run(sqlite3_stmt* st)
{
    while (Step(st)) {
    }
    sqlite3_reset(st);
}

bool CSQLWorker::Execute(const SqlStatement& statement)
{
    if (statement.empty())
        return false;
    // After a failure a command runs nothing more: SQLite may have rolled
    // its transaction back, and what came next would be committed alone.
    if (in_command_ && !CommandIntact())
        return false;
    if (!writer_.db) {
        change_failed_ = true;
        ++writer_.failures;
        return false;
    }
    try {
        if (statement.changes_schema) {
            // Cached statements, and tables known to exist, may name a
            // table this changes; the readers' too. Counted before and
            // after: a reader that looked while it ran looks again.
            writer_.statements.clear();
            writer_.existing_tables.clear();
            schema_changes_.fetch_add(1);
            Prepared st = writer_.PrepareOnce(statement.sql);
            writer_.Bind(st.get(), statement);
            writer_.Run(st.get());
            schema_changes_.fetch_add(1);
            return true;
        }
        sqlite3_stmt* st = writer_.Prepare(statement.sql);
        writer_.Bind(st, statement);
        writer_.Run(st);
        return true;
    } catch (const std::exception& e) {
        writer_.statements.erase(statement.sql);
        ++writer_.failures;
        change_failed_ = true;
        if (statement.changes_schema)
            schema_changes_.fetch_add(1);
        LogEvent("database statement failed: %s", e.what());
        return false;
    }
}

template <typename Visit>
bool CSQLWorker::Connection::Query(const SqlStatement& statement, Visit visit)
{
    if (statement.empty() || !db)
        return false;
    try {
        sqlite3_stmt* st = Prepare(statement.sql);
        Bind(st, statement);
        const SqlRow row(st);
        while (Step(st))
            if (!visit(row))
                break;
        sqlite3_reset(st);
        return true;
    } catch (const std::exception& e) {
        statements.erase(statement.sql);
        // A table dropped by another connection, say.
        existing_tables.clear();
        ++failures;
        LogEvent("database query failed: %s", e.what());
        return false;
    }
}

template <typename Visit>
bool CSQLWorker::Connection::QueryRanges(const SqlStatement& statement, const std::vector<TimeRange>& ranges,
                                         Visit visit)
{
    if (statement.empty() || !db)
        return false;
    try {
        sqlite3_stmt* st = Prepare(statement.sql);
        Bind(st, statement);
        const SqlRow row(st);
        for (size_t i = 0; i < ranges.size(); ++i) {
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, ranges[i].first);
            sqlite3_bind_int64(st, 2, ranges[i].second);
            while (Step(st))
                if (!visit(i, row))
                    break;
        }
        sqlite3_reset(st);
        return true;
    } catch (const std::exception& e) {
        statements.erase(statement.sql);
        existing_tables.clear();
        ++failures;
        LogEvent("database query failed: %s", e.what());
        return false;
    }
}

int64_t CSQLWorker::Connection::Count(const SqlStatement& statement)
{
    int64_t count = 0;
    Query(statement, [&](const SqlRow& st) {
        count = st.Int(0);
        return false;
    });
    return count;
}

bool CSQLWorker::Connection::TableExists(const std::string& table)
{
    // Only the worker's connection changes the schema, and every change
    // forgets what is known here (a reader's at its next read); a table
    // not found is asked for again.
    if (existing_tables.count(table))
        return true;
    if (Count(TableExistsStatement(table)) < 1)
        return false;
    existing_tables.insert(table);
    return true;
}

CSQLWorker::ReadTransaction::ReadTransaction(Connection& connection)
    // Inside a command's transaction the reads share it.
    : connection_(connection.db && sqlite3_get_autocommit(connection.db->getHandle()) ? &connection : nullptr)
{
    try {
        if (connection_)
            connection_->Run(connection_->Prepare("BEGIN"));
    } catch (const std::exception& e) {
        connection_->statements.erase("BEGIN");
        LogEvent("database read transaction cannot begin: %s", e.what());
        connection_ = nullptr;
    }
}

CSQLWorker::ReadTransaction::~ReadTransaction()
{
    try {
        if (connection_)
            connection_->Run(connection_->Prepare("COMMIT"));
    } catch (const std::exception& e) {
        connection_->statements.erase("COMMIT");
        LogEvent("database read transaction cannot end: %s", e.what());
    }
}

std::vector<RecordTableRow> CSQLWorker::ReadRecordTables()
{
    std::vector<RecordTableRow> rows;
    Query(SelectAllStatement(SqlTableKind::RecordTables), [&](const SqlRow& st) {
        rows.push_back(ReadRecordTableRow(st));
        return true;
    });
    return rows;
}

void CSQLWorker::Prune()
{
    for (const RecordTableRow& row : ReadRecordTables()) {
        if (!TableExists(row.name)) {
            Execute(DeleteStatement(row));
            continue;
        }
        // Tables made before the indexes existed get them here.
        for (const SqlStatement& s : CreateRecordIndexStatements(row.name))
            Execute(s);
    }
    DropForgottenTables();
}

std::vector<std::string> CSQLWorker::FileTables()
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    Query(SelectFileTablesStatement(), [&](const SqlRow& st) {
        std::string name = st.Text(0);
        if (seen.insert(TableNameKey(name)).second)
            names.push_back(std::move(name));
        return true;
    });
    return names;
}

std::set<std::string> CSQLWorker::NamedTables()
{
    std::set<std::string> named;
    for (const RecordTableRow& row : ReadRecordTables())
        named.insert(TableNameKey(row.name));
    Query(SelectAllStatement(SqlTableKind::Device), [&](const SqlRow& st) {
        named.insert(TableNameKey("_" + SerialOrMac(ReadDeviceRow(st))));
        return true;
    });
    return named;
}

void CSQLWorker::DropForgottenTables()
{
    // Tables that a device still names stay, empty or not: its next file
    // goes there.
    const std::set<std::string> named = NamedTables();
    size_t dropped = 0;
    for (const std::string& table : FileTables()) {
        if (named.count(TableNameKey(table)) || Count(HasRowsStatement(table)) != 0)
            continue;
        dropped += Execute(DropRecordTableStatement(table)) ? 1 : 0;
    }
    if (dropped)
        LogEvent("%zu file table(s) of removed devices dropped: no recording left in them", dropped);
}

bool CSQLWorker::QueueDropForgottenTables()
{
    return Enqueue(SqlWorkerOp::Change, [this] { DropForgottenTables(); }, nullptr);
}

void CSQLWorker::FindUnlisted(const std::vector<FoundRecording>& found, std::vector<RecordFileRow>* out)
{
    if (found.empty())
        return;
    std::vector<ServerDeviceRow> devices;
    Query(SelectAllStatement(SqlTableKind::Device), [&](const SqlRow& st) {
        devices.push_back(ReadDeviceRow(st));
        return true;
    });
    // A file's folder names the serial its device had when it opened; the
    // device's rows go to the table it was given when added, which a
    // later serial does not rename. Each device's own table, and the table
    // of each serial folder a device has now.
    const std::vector<RecordTableRow> tables = ReadRecordTables();
    std::vector<std::string> device_tables;  // TableNameKey, by device
    std::map<std::string, std::string> folder_tables;  // TableNameKey("_" + serial) -> table
    for (const ServerDeviceRow& d : devices) {
        const std::string table = DeviceTableName(d, tables);
        device_tables.push_back(TableNameKey(table));
        folder_tables.emplace(TableNameKey("_" + SerialOrMac(d)), table);
    }
    std::vector<FoundRecording> files = found;
    for (FoundRecording& f : files)
        if (const auto it = folder_tables.find(TableNameKey(f.table)); it != folder_tables.end())
            f.table = it->second;
    std::set<std::tuple<uint64_t, uint64_t, int32_t>> channels;  // device, strategy, channel
    Query(SelectAllStatement(SqlTableKind::Channel), [&](const SqlRow& st) {
        const RecordChannelRow c = ReadChannelRow(st);
        channels.insert({c.DeviceId, c.StrategyId, c.Channel});
        return true;
    });
    // The listed paths of each table's channel over the span of its files
    // found: one walk of the (channel, startTime) index each.
    struct Span {
        int64_t first = INT64_MAX, last = INT64_MIN;
    };
    std::map<std::pair<std::string, int32_t>, Span> spans;
    for (const FoundRecording& f : files) {
        Span& s = spans[{TableNameKey(f.table), f.channel}];
        s.first = std::min(s.first, f.start);
        s.last = std::max(s.last, f.start);
    }
    std::set<std::string> existing, listed;
    for (const auto& [key, span] : spans) {
        if (!TableExists(key.first))
            continue;
        existing.insert(key.first);
        Query(SelectChannelPathsStatement(key.first, key.second, span.first, span.last), [&](const SqlRow& st) {
            listed.insert(st.Text(0));
            return true;
        });
    }
    for (const FoundRecording& f : files) {
        // A file a recorder has open is its own, row or not.
        if (listed.count(f.path) || (open_files_ && open_files_->Contains(f.path)))
            continue;
        if (!existing.count(TableNameKey(f.table))) {
            LogEvent("recording %s has no row and no file table %s; left as it is", f.path.c_str(), f.table.c_str());
            continue;
        }
        RecordFileRow row;
        row.TableName = f.table;
        row.Channel = f.channel;
        row.RecordType = f.type;
        row.RecordFormat = 1;
        row.StartTime = f.start;
        row.FilePath = f.path;
        bool owned = false;
        const std::string key = TableNameKey(f.table);
        for (int pass = 0; pass < 2 && !owned; ++pass)
            for (size_t i = 0; i < devices.size(); ++i) {
                const ServerDeviceRow& d = devices[i];
                if (device_tables[i] != key || (pass == 0 && !channels.count({d.DeviceId, d.StrategyId, f.channel})))
                    continue;
                row.DeviceId = d.DeviceId;
                row.StrategyId = d.StrategyId;
                owned = true;
                break;
            }
        if (!owned)
            Query(SelectNewestOwnerStatement(f.table), [&](const SqlRow& st) {
                row.DeviceId = uint64_t(st.Int(0));
                row.StrategyId = uint64_t(st.Int(1));
                owned = true;
                return false;
            });
        if (!owned) {
            LogEvent("recording %s has no row and no device of its serial; left as it is", f.path.c_str());
            continue;
        }
        out->push_back(std::move(row));
    }
}

bool CSQLWorker::QueueFindUnlisted(std::vector<FoundRecording> files, std::vector<RecordFileRow>* out,
                                   platform::Event* done)
{
    return Enqueue(
        SqlWorkerOp::FindUnlisted, [this, files = std::move(files), out] { FindUnlisted(files, out); }, done);
}

bool CSQLWorker::IsOpenForWriting(const RecordFileRow& row) const
{
    // A file still being written belongs to its recorder.
    return row.EndTime == 0 && open_files_ && open_files_->Contains(row.FilePath);
}

void CSQLWorker::CollectUnfinished(std::vector<RecordFileRow>* out)
{
    // Every file table: a removed device's files were interrupted too.
    for (const std::string& table : FileTables()) {
        Query(SelectUnfinishedStatement(table), [&](const SqlRow& st) {
            RecordFileRow row = ReadRecordFileRow(st, table);
            if (!IsOpenForWriting(row))
                out->push_back(std::move(row));
            return true;
        });
    }
}

void CSQLWorker::CollectOldest(const std::vector<std::string>& folders, const RowKeys& skip,
                               std::vector<RecordFileRow>* out, uint64_t* recyclable_bytes)
{
    // Each table gives its oldest rows; the batch is the oldest of all of them.
    // Every file table, also those of removed devices: their files fill
    // the roots as much as any, their last ones too, since no channel of
    // theirs records any more.
    std::vector<RecordFileRow> rows;
    const int64_t limit = kOldestBatch + int64_t(skip.size());
    if (recyclable_bytes)
        *recyclable_bytes = 0;
    const std::set<std::string> named = NamedTables();
    for (const std::string& table : FileTables()) {
        const bool keep_newest = named.count(TableNameKey(table)) != 0;
        if (recyclable_bytes)
            *recyclable_bytes +=
                uint64_t(std::max<int64_t>(Count(SumRecyclableStatement(table, folders, keep_newest)), 0));
        Query(SelectOldestStatement(table, folders, keep_newest, limit), [&](const SqlRow& st) {
            RecordFileRow row = ReadRecordFileRow(st, table);
            if (!IsOpenForWriting(row) && !skip.count({row.TableName, row.UniqueId}))
                rows.push_back(std::move(row));
            return true;
        });
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RecordFileRow& a, const RecordFileRow& b) { return a.StartTime < b.StartTime; });
    if (rows.size() > size_t(kOldestBatch))
        rows.resize(size_t(kOldestBatch));
    for (RecordFileRow& r : rows)
        out->push_back(std::move(r));
}

bool CSQLWorker::QueueChange(SqlStatement statement, IdSink on_id)
{
    if (statement.empty())
        return false;
    return Enqueue(
        SqlWorkerOp::Change,
        [this, statement = std::move(statement), on_id = std::move(on_id)] {
            if (Execute(statement) && on_id && writer_.db)
                on_id(uint64_t(writer_.db->getLastInsertRowid()));
        },
        nullptr);
}

bool CSQLWorker::QueueDeviceInsert(const ServerDeviceRow& row, const std::string& table_name)
{
    ServerDeviceRow stored = row;
    if (secrets_.seal)
        stored.Password = secrets_.seal(row.Password);
    auto create = CreateTableStatement(SqlTableKind::Records, table_name);
    auto indexes = CreateRecordIndexStatements(table_name);
    return Enqueue(
        SqlWorkerOp::Change,
        [this, insert = InsertStatement(stored), create = std::move(create), indexes = std::move(indexes)] {
            Execute(insert);
            Execute(create);
            for (const SqlStatement& s : indexes)
                Execute(s);
        },
        nullptr);
}

bool CSQLWorker::QueueDeviceUpdate(const ServerDeviceRow& row)
{
    ServerDeviceRow stored = row;
    if (secrets_.seal)
        stored.Password = secrets_.seal(row.Password);
    return QueueChange(UpdateStatement(stored));
}

bool CSQLWorker::QueueDeviceDelete(const ServerDeviceRow& row)
{
    // Its channels go with it, in the same transaction: none is left to be
    // given to a device added later under its id.
    return Enqueue(
        SqlWorkerOp::Change,
        [this, device = DeleteStatement(row), channels = DeleteDeviceChannelsStatement(row)] {
            if (Execute(channels))
                Execute(device);
        },
        nullptr);
}
bool CSQLWorker::QueueDiskInsert(const DiskMapRow& row, IdSink on_id)
{
    return QueueChange(InsertStatement(row), std::move(on_id));
}
bool CSQLWorker::QueueDiskUpdate(const DiskMapRow& row) { return QueueChange(UpdateStatement(row)); }
bool CSQLWorker::QueueDiskDelete(const DiskMapRow& row) { return QueueChange(DeleteStatement(row)); }
bool CSQLWorker::QueueRecordTableInsert(const RecordTableRow& row, IdSink on_id)
{
    return QueueChange(InsertStatement(row), std::move(on_id));
}
bool CSQLWorker::QueueRecordTableDelete(uint64_t device_id, const std::string& table_name)
{
    return QueueChange(DeleteOneRecordTableStatement(device_id, table_name));
}

bool CSQLWorker::QueueDeviceRename(uint64_t old_id, uint64_t new_id, uint64_t strategy_id,
                                   const std::string& table_name)
{
    return Enqueue(
        SqlWorkerOp::Change,
        [this, statements = RenameDeviceStatements(old_id, new_id, strategy_id, table_name), table_name] {
            // The file table's statement comes last; the table may be gone.
            for (size_t i = 0; i < statements.size(); ++i)
                if (i < 2 || TableExists(table_name))
                    Execute(statements[i]);
        },
        nullptr);
}
bool CSQLWorker::QueueRecordFileInsert(const RecordFileRow& row, IdSink on_id)
{
    return QueueChange(InsertStatement(row), std::move(on_id));
}
bool CSQLWorker::QueueRecordFileUpdate(const RecordFileRow& row) { return QueueChange(UpdateStatement(row)); }
bool CSQLWorker::QueueRecordFileDelete(const RecordFileRow& row) { return QueueChange(DeleteStatement(row)); }

bool CSQLWorker::QueueRecordFileOpen(const RecordFileRow& row, FileRowId id)
{
    return QueueChange(InsertStatement(row), [id = std::move(id)](uint64_t new_id) { id->store(new_id); });
}

bool CSQLWorker::QueueRecordFileFinish(const RecordFileRow& row, FileRowId id)
{
    return Enqueue(
        SqlWorkerOp::Change,
        [this, row, id = std::move(id)] {
            // The device went with its recordings while the file was open:
            // its row went with the table.
            if (!TableExists(row.TableName))
                return;
            RecordFileRow r = row;
            r.UniqueId = id->load();
            if (r.UniqueId != 0) {
                Execute(UpdateStatement(r));
                return;
            }
            // The opening insert failed (or never ran): index the finished file now.
            LogEvent("recording %s had no row; adding it complete", r.FilePath.c_str());
            if (Execute(InsertStatement(r)) && writer_.db)
                id->store(uint64_t(writer_.db->getLastInsertRowid()));
        },
        nullptr);
}

bool CSQLWorker::QueueRecordFileForget(const RecordFileRow& row, FileRowId id)
{
    return Enqueue(
        SqlWorkerOp::Change,
        [this, row, id = std::move(id)] {
            RecordFileRow r = row;
            r.UniqueId = id->load();
            if (r.UniqueId != 0 && TableExists(r.TableName))
                Execute(DeleteStatement(r));
        },
        nullptr);
}
bool CSQLWorker::QueueRecordFileTableDrop(const std::string& table_name)
{
    return QueueChange(DropRecordTableStatement(table_name));
}
bool CSQLWorker::QueueChannelInsert(const RecordChannelRow& row, IdSink on_id)
{
    return QueueChange(InsertStatement(row), std::move(on_id));
}
bool CSQLWorker::QueueChannelUpdate(const RecordChannelRow& row) { return QueueChange(UpdateStatement(row)); }
bool CSQLWorker::QueueChannelDelete(const RecordChannelRow& row) { return QueueChange(DeleteStatement(row)); }
bool CSQLWorker::QueueStrategyInsert(const StrategyRow& row, IdSink on_id)
{
    return QueueChange(InsertStatement(row), std::move(on_id));
}
bool CSQLWorker::QueueStrategyUpdate(const StrategyRow& row) { return QueueChange(UpdateStatement(row)); }
bool CSQLWorker::QueueStrategyDelete(const StrategyRow& row) { return QueueChange(DeleteStatement(row)); }

bool CSQLWorker::QueueLoadDevices(RowCallback<ServerDeviceRow> callback, platform::Event* done)
{
    return Enqueue(
        SqlWorkerOp::LoadDevices,
        [this, callback = std::move(callback)] {
            Query(SelectAllStatement(SqlTableKind::Device), [&](const SqlRow& st) {
                ServerDeviceRow row = ReadDeviceRow(st);
                if (secrets_.open && !secrets_.open(row.Password, &row.Password)) {
                    LogEvent("device %llu: stored password cannot be read; the device logs in without one",
                             (unsigned long long)row.DeviceId);
                    row.Password.clear();
                }
                return callback(std::move(row));
            });
        },
        done);
}

bool CSQLWorker::QueueLoadDiskMaps(std::vector<DiskMapRow>* out, platform::Event* done)
{
    return Enqueue(
        SqlWorkerOp::LoadDiskMaps,
        [this, out] {
            Query(SelectAllStatement(SqlTableKind::Disk), [&](const SqlRow& st) {
                out->push_back(ReadDiskRow(st));
                return true;
            });
        },
        done);
}

bool CSQLWorker::QueueCollectUnfinished(std::vector<RecordFileRow>* out, platform::Event* done)
{
    return Enqueue(SqlWorkerOp::CollectUnfinished, [this, out] { CollectUnfinished(out); }, done);
}

bool CSQLWorker::QueueCollectOldest(std::vector<std::string> folders, RowKeys skip, std::vector<RecordFileRow>* out,
                                    platform::Event* done, uint64_t* recyclable_bytes)
{
    return Enqueue(
        SqlWorkerOp::CollectOldest,
        [this, folders = std::move(folders), skip = std::move(skip), out, recyclable_bytes] {
            CollectOldest(folders, skip, out, recyclable_bytes);
        },
        done);
}

bool CSQLWorker::QueueLoadRecordTables(std::function<void(std::vector<RecordTableRow>&&)> callback,
                                       platform::Event* done)
{
    return Enqueue(
        SqlWorkerOp::LoadRecordTables, [this, callback = std::move(callback)] { callback(ReadRecordTables()); },
        done);
}

bool CSQLWorker::QueueRecordFileCleanup(const std::string& table_name, uint64_t strategy_id, FileDeleter delete_file,
                                        bool drop_when_unused, platform::Event* done)
{
    return Enqueue(
        SqlWorkerOp::CleanRecordFiles,
        [this, table_name, strategy_id, delete_file = std::move(delete_file), drop_when_unused] {
            if (!TableExists(table_name))
                return;
            std::vector<RecordFileRow> rows;
            Query(SelectStrategyFilesStatement(table_name, strategy_id), [&](const SqlRow& st) {
                rows.push_back(ReadRecordFileRow(st, table_name));
                return true;
            });
            for (const RecordFileRow& row : rows)
                if (delete_file(row))
                    Execute(DeleteStatement(row));
            // Another strategy's device with the same serial shares the
            // table, and a file that could not be deleted keeps its row.
            if (drop_when_unused && Count(CountTableReferencesStatement(table_name)) == 0 &&
                Count(CountRowsStatement(table_name)) == 0)
                Execute(DropRecordTableStatement(table_name));
        },
        done);
}

bool CSQLWorker::QueueSearchFiles(const RecordFileQuery& query, std::vector<RecordFileRow>* out,
                                  platform::Event* done)
{
    return RunRead(
        SqlWorkerOp::SearchFiles,
        [this, query, out](Connection& c) {
            // A command's own reads see its changes before they are
            // committed: neither kept nor answered from what is.
            const bool memo = &c != &writer_;
            const uint64_t commits = commits_.load(std::memory_order_acquire);
            const uint64_t failures = c.failures;
            std::string key;
            if (memo) {
                key = MemoKey(query);
                if (const auto kept = searches_.Find(key, commits)) {
                    out->assign(kept->begin(), kept->end());
                    return;
                }
            }
            size_t n = 0;
            {
                ReadTransaction reading(c);
                if (c.TableExists(query.table))
                    c.Query(SelectFilesStatement(query), [&](const SqlRow& st) {
                        if (n == out->size())
                            out->emplace_back();
                        ReadFoundFileRow(st, query, &(*out)[n++]);
                        return true;
                    });
            }
            out->resize(n);
            if (memo && c.failures == failures)
                searches_.Keep(std::move(key), commits, *out);
        },
        done);
}

bool CSQLWorker::QueueLoadChannels(RowCallback<RecordChannelRow> callback, platform::Event* done)
{
    return Enqueue(
        SqlWorkerOp::LoadChannels,
        [this, callback = std::move(callback)] {
            Query(SelectAllStatement(SqlTableKind::Channel),
                  [&](const SqlRow& st) { return callback(ReadChannelRow(st)); });
        },
        done);
}

bool CSQLWorker::QueueLoadStrategies(std::vector<StrategyRow>* out, platform::Event* done)
{
    return Enqueue(
        SqlWorkerOp::LoadStrategies,
        [this, out] {
            Query(SelectAllStatement(SqlTableKind::Strategy), [&](const SqlRow& st) {
                out->push_back(ReadStrategyRow(st));
                return true;
            });
        },
        done);
}

bool CSQLWorker::QueueCountFinished(const RecordFileQuery& query, std::vector<TimeRange> ranges,
                                    std::vector<uint64_t>* counts, platform::Event* done, uint64_t most)
{
    counts->resize(ranges.size());
    return RunRead(
        SqlWorkerOp::CountFinished,
        [this, query, ranges = std::move(ranges), counts, most](Connection& c) {
            const bool memo = &c != &writer_;  // as a search's
            const uint64_t commits = commits_.load(std::memory_order_acquire);
            std::string key;
            if (memo) {
                key = MemoKey(query, ranges, most);
                if (const auto kept = counts_.Find(key, commits)) {
                    *counts = *kept;
                    return;
                }
            }
            ReadTransaction reading(c);
            if (ranges.empty() || !c.TableExists(query.table))
                return;
            // One walk of the index per range, each ending at its range's
            // end or at `most` files: a month map asks one file a day, and
            // so reads about as many rows as it has days.
            RecordFileQuery q = query;
            q.StartTime = ranges[0].first;
            q.EndTime = ranges[0].second;
            // One statement for every range, prepared and bound once: only
            // the bounds (?1, ?2) change.
            SqlStatement spans = SelectFinishedSpansStatement(q);
            std::vector<uint64_t> n(ranges.size(), 0);
            if (most != 0 && !c.QueryRanges(spans, ranges, [&](size_t i, const SqlRow& st) {
                    // Wholly inside the range: it starts before its end and
                    // ends by then.
                    n[i] += st.Int(1) <= ranges[i].second;
                    return n[i] < most;
                }))
                return;
            if (memo)
                counts_.Keep(std::move(key), commits, n);
            *counts = std::move(n);
        },
        done);
}

}  // namespace cantorel
