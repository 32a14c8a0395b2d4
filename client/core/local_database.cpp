/*
 * Keeps the client's tables in one SQLite connection behind a mutex. Open prepares the file,
 * brings its schema up to kTables in one transaction and then seals passwords still stored plain.
 * Callers' statements then go through Run, which locks, prepares and binds, and hands the
 * statement to a lambda from Execute, OpenRecordset or QueryInt. SQLiteCpp reports failures as
 * exceptions; Run and the open code turn them into result codes or a stored error text. The secret
 * helpers read just the constant options and so take no lock.
 */
#include "local_database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "app_settings.h"
#include "password_digest.h"
#include "system/program_dir.h"
#include "system/secret_box.h"
#include "system/text.h"

namespace talvoro {

namespace {

// Both texts are pasted into SQL, because identifiers and types cannot be bound as parameters;
// keep them fixed literals.
struct Column {
    const char* name;
    const char* type;
};
// Add new columns at the end of a list. An older file gets them through ALTER TABLE, which
// appends, so a column put in the middle would have different indexes in new and upgraded files.
struct Table {
    const char* name;
    std::vector<Column> columns;  // after id
};

// In creation order. Jet's LONG and INTEGER are both INTEGER here, DOUBLE
// is REAL.
const Table kTables[] = {
    {"usertable",
     {{"name", "TEXT"}, {"pwd", "TEXT"}, {"privilege", "INTEGER"}, {"keeppwd", "INTEGER"}, {"clouduser", "INTEGER"},
      {"inheritid", "INTEGER"}, {"auto_login", "INTEGER"}, {"last_login", "TEXT"}}},
    {"areatable", {{"userid", "INTEGER"}, {"name", "TEXT"}}},
    {"devtable",
     {{"areaid", "INTEGER"}, {"userid", "INTEGER"}, {"channel", "INTEGER"}, {"protocol", "INTEGER"},
      {"devtype", "INTEGER"}, {"alias", "TEXT"}, {"mac", "TEXT"}, {"ip", "TEXT"}, {"did", "TEXT"},
      {"account", "TEXT"}, {"pwd", "TEXT"}, {"boardtype", "TEXT"}, {"serial", "TEXT"}, {"port", "INTEGER"},
      {"firmware", "TEXT"}, {"login_url", "TEXT"}, {"http_port", "INTEGER"}}},
    {"loopgroup", {{"userid", "INTEGER"}, {"name", "TEXT"}}},
    {"loopdev",
     {{"loopid", "INTEGER"}, {"devid", "INTEGER"}, {"areaid", "INTEGER"}, {"userid", "INTEGER"},
      {"lowpart", "INTEGER"}, {"highpart", "INTEGER"}}},
    {"applogtable",
     {{"optid", "INTEGER"}, {"devid", "INTEGER"}, {"areaid", "INTEGER"}, {"devalias", "TEXT"}, {"optname", "TEXT"},
      {"areaname", "TEXT"}, {"logtime", "REAL"}, {"appaction", "INTEGER"}, {"channel", "INTEGER"},
      {"append", "TEXT"}}},
    {"previewtable",
     {{"areaid", "INTEGER"}, {"userid", "INTEGER"}, {"devUniqueId", "INTEGER"}, {"channel", "INTEGER"},
      {"preview_layout", "INTEGER"}}},
};

// Makes sure a failure never looks like success: SQLITE_BUSY (5) becomes -5, while a code of 0 or
// below becomes -SQLITE_ERROR, which is -1.
int FailureCode(const SQLite::Exception& e)
{
    // SQLiteCpp's own refusals (such as rows from a statement run without
    // a result set) carry -1.
    const int code = e.getErrorCode();
    return code > 0 ? -code : -SQLITE_ERROR;
}

// Binds by position and relies on Run having compared the number of values with the number of
// parameters.
void Bind(SQLite::Statement& st, const DbParams& params)
{
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] goes to ?1.
        const int index = int(i + 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // A null has no value to pass on; the overload with just an index binds SQL NULL.
                if constexpr (std::is_same_v<T, std::monostate>)
                    st.bind(index);
                else
                    st.bind(index, v);
            },
            params[i].Variant());
    }
}

// Goes by the type of the stored value, not the declared type of the column, since SQLite lets
// each row hold a different type in the same column.
DbValue ReadField(SQLite::Statement& st, int i)
{
    const SQLite::Column c = st.getColumn(i);
    switch (c.getType()) {
    case SQLITE_INTEGER:
        return DbValue(int64_t(c.getInt64()));
    case SQLITE_FLOAT:
        return DbValue(c.getDouble());
    case SQLITE_NULL:
        return DbValue();
    default:
        // Text and blobs both end up here as a string.
        return DbValue(c.getString());
    }
}

// Ignores case as SQLite does for table names; otherwise a table stored as "DevTable" would seem
// absent and the CREATE TABLE that follows would fail.
bool TableExists(SQLite::Database& db, const char* table)
{
    SQLite::Statement st(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
    st.bind(1, table);
    return st.executeStep() && st.getColumn(0).getInt() > 0;
}

// For areatable this gives "CREATE TABLE areatable (id INTEGER PRIMARY KEY AUTOINCREMENT, userid
// INTEGER, name TEXT)". AUTOINCREMENT keeps the ids of deleted rows from being handed out again.
std::string CreateTableSql(const Table& t)
{
    std::string sql = std::string("CREATE TABLE ") + t.name + " (id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const Column& c : t.columns)
        sql += std::string(", ") + c.name + " " + c.type;
    return sql + ")";
}

}  // namespace

// A double loses its fraction towards zero (2.9 gives 2) and has to fit 64 bits. Text is read up
// to the first character that is no digit: "12ab" gives 12, "abc" gives 0.
int64_t DbValue::AsInt() const
{
    if (auto i = std::get_if<int64_t>(&v_))
        return *i;
    if (auto d = std::get_if<double>(&v_))
        return int64_t(*d);
    if (auto s = std::get_if<std::string>(&v_))
        return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}

// Integers beyond 2^53 may lose their lowest bits here.
double DbValue::AsDouble() const
{
    if (auto i = std::get_if<int64_t>(&v_))
        return double(*i);
    if (auto d = std::get_if<double>(&v_))
        return *d;
    if (auto s = std::get_if<std::string>(&v_))
        return std::strtod(s->c_str(), nullptr);
    return 0;
}

std::string DbValue::AsText() const
{
    if (auto i = std::get_if<int64_t>(&v_))
        return std::to_string(*i);
    // Fifteen significant digits print 0.1 as "0.1" and 5.0 as "5", without binary rounding noise.
    // The longest such text, with sign and a three-digit exponent, is 22 characters and fits the
    // buffer.
    if (auto d = std::get_if<double>(&v_)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    if (auto s = std::get_if<std::string>(&v_))
        return *s;
    return {};
}

LocalDatabase::LocalDatabase(LocalDatabaseOptions options) : options_(std::move(options)) {}

LocalDatabase::~LocalDatabase() { Close(); }

// The attempt counts even when it fails: a later call reports the same state without trying again,
// and after Close it returns false instead of reopening.
bool LocalDatabase::Open()
{
    std::lock_guard lock(mutex_);
    if (open_attempted_)
        return db_ != nullptr;
    open_attempted_ = true;
    if (!OpenLocked()) {
        // The failure may come after db_ was set, for example in the schema step; dropping it
        // makes Run answer kDbNotOpen.
        db_.reset();
        return false;
    }
    return true;
}

// Needs mutex_ held by the caller. Preparing the file and the schema can fail the open; sealing
// old passwords cannot.
bool LocalDatabase::OpenLocked()
{
    // The file holds device logins: owner-only, also when it existed. A
    // symbolic link is refused rather than followed.
    int fd = open(options_.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        open_error_ = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // The mode given to open applies just to a file it creates; this call covers one that was
    // there before.
    fchmod(fd, 0600);
    close(fd);
    try {
        // Opened without the create flag: the file exists by now, with the mode set above, and
        // SQLite takes an empty file as an empty database.
        db_ = std::make_unique<SQLite::Database>(options_.path, SQLite::OPEN_READWRITE, options_.busy_timeout_ms);
        // Deleted passwords and rows are overwritten, not left in free pages.
        db_->exec("PRAGMA secure_delete = ON");
        // Reads the header: a file that is not a database fails here.
        SQLite::Statement count(*db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
        count.executeStep();
        // Has to be read before CreateSchema, which makes tables and so would hide that the file
        // was empty.
        const bool fresh = count.getColumn(0).getInt() == 0;
        count.reset();
        // If CreateSchema throws, the destructor rolls back and the file keeps its former schema
        // and rows.
        SQLite::Transaction tx(*db_);
        CreateSchema(fresh);
        tx.commit();
    } catch (const std::exception& e) {
        // Not a database, damaged or locked: left untouched for the user
        // to recover; the client reports the database error.
        open_error_ = e.what();
        return false;
    }
    // Runs after the commit in its own transaction, so a failed sealing undoes no schema work.
    try {
        SealPlainSecrets();
    } catch (const std::exception&) {
        // The plain values stay readable; the next open tries again.
    }
    return true;
}

// Expects an open transaction from the caller, since it may run many statements that must take
// effect together.
void LocalDatabase::CreateSchema(bool with_default_rows)
{
    for (const Table& t : kTables) {
        if (!TableExists(*db_, t.name)) {
            db_->exec(CreateTableSql(t));
            continue;
        }
        // Older files lack columns added later; they are appended in the
        // order of the current table, and existing rows read them as empty.
        std::vector<std::string> have;
        // Field 1 of each table_info row is the column's name.
        SQLite::Statement info(*db_, std::string("PRAGMA table_info(") + t.name + ")");
        while (info.executeStep())
            have.push_back(info.getColumn(1).getString());
        // Names are compared without case, as SQLite does; adding "Alias" beside "alias" would
        // fail as a duplicate and abort the open.
        for (const Column& c : t.columns) {
            bool found = false;
            for (const std::string& h : have)
                found = found || platform::IEquals(h, c.name);
            if (!found)
                db_->exec(std::string("ALTER TABLE ") + t.name + " ADD COLUMN " + c.name + " " + c.type);
        }
    }
    // The log purge and the log searches select by time.
    db_->exec("CREATE INDEX IF NOT EXISTS applogtable_logtime ON applogtable (logtime)");
    // Default rows carry the fixed ids 1 and 2, which could collide with rows already in an older
    // file.
    if (!with_default_rows)
        return;
    SQLite::Statement user(*db_,
                           "INSERT INTO usertable (id, name, pwd, privilege, clouduser, inheritid) "
                           "VALUES (?1, ?2, ?3, ?4, 0, 0)");
    const struct {
        int id;
        const char* name;
        std::string password;
        int privilege;
    } users[] = {{1, "root", options_.root_password, 0}, {2, "admin", "", 1}};
    for (const auto& u : users) {
        const std::string digest = HashPassword(u.password, options_.password_iterations);
        // Rolls back the whole creation, so the file still has no tables and the next start treats
        // it as fresh.
        if (digest.empty())
            throw std::runtime_error("no random salt for the default accounts");
        // A statement that has run must be reset before it takes new values.
        user.reset();
        user.bind(1, u.id);
        user.bind(2, u.name);
        user.bind(3, digest);
        user.bind(4, u.privilege);
        user.exec();
    }
    // The 2 is the id given to admin above; the two must change together.
    db_->exec("INSERT INTO areatable (userid, name) VALUES (2, 'default area')");
}

// Works on device passwords and those of cloud users. Local users are left out because their
// column holds a digest, which is checked and never opened. Values already sealed are skipped, so
// running it at each open seals nothing twice.
void LocalDatabase::SealPlainSecrets()
{
    if (!options_.secrets)
        return;
    struct Target {
        const char* select;
        const char* update;
    };
    const Target targets[] = {
        {"SELECT id, pwd FROM devtable WHERE pwd IS NOT NULL AND pwd <> ''", "UPDATE devtable SET pwd = ?1 WHERE id = ?2"},
        {"SELECT id, pwd FROM usertable WHERE clouduser = 1 AND pwd IS NOT NULL AND pwd <> ''",
         "UPDATE usertable SET pwd = ?1 WHERE id = ?2"},
    };
    SQLite::Transaction tx(*db_);
    for (const Target& t : targets) {
        // Rows are collected first and updated afterwards, so the select does not walk a table
        // while it changes.
        std::vector<std::pair<int64_t, std::string>> plain;
        SQLite::Statement select(*db_, t.select);
        while (select.executeStep()) {
            std::string pwd = select.getColumn(1).getString();
            if (!platform::SecretBox::IsSealed(pwd))
                plain.emplace_back(select.getColumn(0).getInt64(), std::move(pwd));
        }
        SQLite::Statement update(*db_, t.update);
        for (const auto& [id, pwd] : plain) {
            const std::string sealed = options_.secrets->Seal(pwd);
            if (sealed.empty())
                return;  // the transaction rolls back
            update.reset();
            update.bind(1, sealed);
            update.bind(2, id);
            update.exec();
        }
    }
    tx.commit();
}

// Waits for a running operation to end; later ones get kDbNotOpen.
void LocalDatabase::Close()
{
    std::lock_guard lock(mutex_);
    db_.reset();
}

bool LocalDatabase::IsOpen() const
{
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

std::string LocalDatabase::OpenError() const
{
    std::lock_guard lock(mutex_);
    return open_error_;
}

// Work runs with the lock held and the mutex is not recursive, so it must not call back into a
// locking method of this object.
template <typename Work>
int LocalDatabase::Run(const std::string& sql, const DbParams& params, Work work)
{
    std::lock_guard lock(mutex_);
    if (!db_)
        return kDbNotOpen;
    try {
        SQLite::Statement st(*db_, sql);
        // SQLite would quietly treat an unbound parameter as NULL, so a mismatch is refused before
        // anything runs. The count is the highest parameter number: ?1 used twice needs one value.
        if (st.getBindParameterCount() != int(params.size()))
            return -SQLITE_RANGE;
        Bind(st, params);
        work(st);
        return 0;
    } catch (const SQLite::Exception& e) {
        // Must stand before the std::exception handler, its base class, or the SQLite code would
        // be lost.
        return FailureCode(e);
    } catch (const std::exception&) {
        return -SQLITE_ERROR;
    }
}

int LocalDatabase::Execute(const std::string& sql, const DbParams& params, int64_t* last_id)
{
    return Run(sql, params, [&](SQLite::Statement& st) {
        st.exec();
        // Read while the lock is still held, so another thread's insert cannot slip in between.
        // After a statement that inserts nothing, it is the id of an earlier insert.
        if (last_id)
            *last_id = db_->getLastInsertRowid();
    });
}

// Rows gather in a local set that is moved out at the end, so an error halfway leaves *out empty.
// Column names are filled in even when no row matches.
int LocalDatabase::OpenRecordset(const std::string& sql, const DbParams& params, Recordset* out)
{
    *out = Recordset{};
    return Run(sql, params, [&](SQLite::Statement& st) {
        Recordset set;
        const int n = st.getColumnCount();
        for (int i = 0; i < n; ++i)
            set.columns.emplace_back(st.getColumnName(i));
        while (st.executeStep()) {
            DbRow row;
            row.reserve(size_t(n));
            for (int i = 0; i < n; ++i)
                row.push_back(ReadField(st, i));
            set.rows.push_back(std::move(row));
        }
        *out = std::move(set);
    });
}

// No row, a NULL field and a stored 0 all give value 0 with result 0; the value must fit 32 bits.
int LocalDatabase::QueryInt(const std::string& sql, const DbParams& params, int32_t* value)
{
    *value = 0;
    return Run(sql, params, [&](SQLite::Statement& st) {
        if (st.executeStep() && st.getColumnCount() > 0)
            *value = int32_t(ReadField(st, 0).AsInt());
    });
}

// An empty result means either an empty password or a failed sealing; the caller cannot tell
// which.
std::string LocalDatabase::SealSecret(const std::string& plain) const
{
    if (plain.empty())
        return {};
    return options_.secrets ? options_.secrets->Seal(plain) : std::string();
}

bool LocalDatabase::OpenSecret(const std::string& stored, std::string* plain) const
{
    if (!platform::SecretBox::IsSealed(stored)) {
        *plain = stored;
        return true;
    }
    // Cleared first, so without a key the caller is not left with an old value.
    plain->clear();
    return options_.secrets && options_.secrets->Unseal(stored, plain);
}

LocalDatabase& GetLocalDatabase()
{
    // Never destroyed: threads still running at exit find it closed, not gone.
    static LocalDatabase* const db = [] {
        LocalDatabaseOptions options;
        options.path = platform::ProgramDir("TALVORO_HOME") + "/" + kLocalDatabaseFile;
        options.secrets = ClientSecretBox();
        options.root_password = ClientSettings(SettingsEnvironment::ForProgram()).DatabasePassword();
        auto* d = new LocalDatabase(std::move(options));
        d->Open();
        // The handler takes no captures, so it fetches the object through this function; by exit
        // the static is set and the same object comes back.
        std::atexit([] { GetLocalDatabase().Close(); });
        return d;
    }();
    return *db;
}

}  // namespace talvoro
