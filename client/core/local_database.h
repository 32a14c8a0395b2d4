// LocalDatabase: the client's one connection to its local SQLite file
// "db.sqlite" in the program folder (TALVORO_HOME overrides it): users,
// areas, devices, the open live cells of each user and the operation log.
//
// Tables (every one starts with id INTEGER PRIMARY KEY AUTOINCREMENT; the
// column order is part of the format, since readers take fields by index):
//   usertable    name, pwd, privilege, keeppwd, clouduser, inheritid,
//                auto_login, last_login
//   areatable    userid, name
//   devtable     areaid, userid, channel, protocol, devtype, alias, mac, ip,
//                did, account, pwd, boardtype, serial, port, firmware,
//                login_url, http_port
//   loopgroup    userid, name                 (made, never used)
//   loopdev      loopid, devid, areaid, userid, lowpart, highpart (same)
//   applogtable  optid, devid, areaid, devalias, optname, areaname,
//                logtime (REAL, seconds since 1970), appaction,
//                channel, append
//   previewtable areaid, userid, devUniqueId, channel, preview_layout
//
// Secrets at rest: devtable.pwd and the usertable.pwd of cloud users
// (clouduser 1) hold values sealed with the key file (SealSecret); a plain
// value left by an older file is sealed at the next open. usertable.pwd of
// local users holds a password digest (password_digest.h).
//
// Open: a missing file is made (mode 0600) with every table and the rows
// root (id 1), admin (id 2, empty password) and "default area" of admin, in
// one transaction, so an interrupted creation leaves an empty file that the
// next start completes. An existing file gets its missing tables and
// columns (appended in the order above), its existing rows kept, and mode
// 0600. A file that is not an SQLite database is left as it is: the
// connection stays closed and every operation fails; nothing is deleted.
//
// Every operation holds one lock for its whole run (one statement, or one
// query read to its end), so threads may share the object. Values always
// go as bound parameters (?1, ?2, ... or ?); statements are fixed texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}

namespace platform {
class SecretBox;
}

namespace talvoro {

inline constexpr char kLocalDatabaseFile[] = "db.sqlite";

// Failure results are negative: the SQLite result code negated, or this
// when the database is not open.
inline constexpr int kDbNotOpen = -14;  // SQLITE_CANTOPEN

// One bound parameter or one field of a result row.
class DbValue {
public:
    DbValue() = default;
    DbValue(std::nullptr_t) {}
    DbValue(int v) : v_(int64_t(v)) {}
    DbValue(unsigned v) : v_(int64_t(v)) {}
    DbValue(int64_t v) : v_(v) {}
    DbValue(double v) : v_(v) {}
    DbValue(std::string v) : v_(std::move(v)) {}
    DbValue(const char* v) : v_(std::string(v)) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    // Null reads as 0 or ""; a number read as text is its decimal form,
    // text read as a number is parsed as far as it is a number.
    int64_t AsInt() const;
    double AsDouble() const;
    std::string AsText() const;

    const std::variant<std::monostate, int64_t, double, std::string>& Variant() const { return v_; }

private:
    std::variant<std::monostate, int64_t, double, std::string> v_;
};

using DbParams = std::vector<DbValue>;
using DbRow = std::vector<DbValue>;

// A query's whole result, read at once (a static snapshot: later changes
// do not show in it, and walking it holds no lock).
struct Recordset {
    std::vector<std::string> columns;
    std::vector<DbRow> rows;
};

struct LocalDatabaseOptions {
    std::string path;  // the database file
    const platform::SecretBox* secrets = nullptr;  // seals device and cloud passwords
    // The database password setting; root's digest is made over it.
    std::string root_password = "71836418";
    int password_iterations = 600000;  // of the digests of the default rows
    int busy_timeout_ms = 5000;
};

class LocalDatabase {
public:
    explicit LocalDatabase(LocalDatabaseOptions options);
    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    // Opens, makes or upgrades the file as described above. Runs once; a
    // later call does nothing. False when the connection stays closed.
    bool Open();
    void Close();
    bool IsOpen() const;
    // Why the open failed ("" when it did not).
    std::string OpenError() const;

    // One statement without a result set. 0 or a negative code; with
    // last_id, the row id of the last insert on this connection.
    int Execute(const std::string& sql, const DbParams& params = {}, int64_t* last_id = nullptr);
    // The rows of a query. 0 and the set, or a negative code and no rows.
    int OpenRecordset(const std::string& sql, const DbParams& params, Recordset* out);
    // The first row's first field as a 32-bit integer, 0 without rows.
    int QueryInt(const std::string& sql, const DbParams& params, int32_t* value);

    // Stored form of a device or cloud password; "" when it cannot be
    // sealed (no key), which the callers store as no password.
    std::string SealSecret(const std::string& plain) const;
    // The password of a stored value; a plain value (older file) as it is.
    // False when a sealed value does not open (another key, damaged).
    bool OpenSecret(const std::string& stored, std::string* plain) const;

    const std::string& Path() const { return options_.path; }

private:
    // Under the lock: prepares the statement, binds the values, runs work
    // on it; 0 or the negative code of the failure.
    template <typename Work>
    int Run(const std::string& sql, const DbParams& params, Work work);
    bool OpenLocked();
    void CreateSchema(bool with_default_rows);
    void SealPlainSecrets();

    const LocalDatabaseOptions options_;
    mutable std::mutex mutex_;
    bool open_attempted_ = false;
    std::string open_error_;
    std::unique_ptr<SQLite::Database> db_;
};

// The process-wide database of the client: the first call opens db.sqlite
// in the program folder with the key file config/talvoro.key and the
// database password setting of config.ini, and closes it at process exit;
// later calls return the same object without further work.
LocalDatabase& GetLocalDatabase();

}  // namespace talvoro
