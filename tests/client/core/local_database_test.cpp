// The client's local database: creation, upgrades of older files, bound
// values, sealed secrets, files that are not databases, shared use.
#include "local_database.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_settings.h"
#include "password_digest.h"
#include "system/secret_box.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace talvoro {
namespace {

std::string Read(const fs::path& p) { return testsupport::ReadFileText(p.string()); }

// Lists each table's columns in table order, because the tests read SELECT * rows by position. In
// devtable, alias is 6, port 14 and http_port 17. An upgraded file must end in the same order as a
// new one, so a new column belongs at the end of its list.
const std::vector<std::pair<std::string, std::vector<std::string>>> kCurrentSchema = {
    {"usertable", {"id", "name", "pwd", "privilege", "keeppwd", "clouduser", "inheritid", "auto_login", "last_login"}},
    {"areatable", {"id", "userid", "name"}},
    {"devtable",
     {"id", "areaid", "userid", "channel", "protocol", "devtype", "alias", "mac", "ip", "did", "account", "pwd",
      "boardtype", "serial", "port", "firmware", "login_url", "http_port"}},
    {"loopgroup", {"id", "userid", "name"}},
    {"loopdev", {"id", "loopid", "devid", "areaid", "userid", "lowpart", "highpart"}},
    {"applogtable",
     {"id", "optid", "devid", "areaid", "devalias", "optname", "areaname", "logtime", "appaction", "channel",
      "append"}},
    {"previewtable", {"id", "areaid", "userid", "devUniqueId", "channel", "preview_layout"}},
};


// Each test gets its own folder and key. SetUp leaves the database unopened, so a test can first
// plant an older file, garbage or a link at DbPath() and then watch what Open makes of it.
class LocalDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = temp_.path();
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_);
        box_ = platform::SecretBox::Open((dir_ / "talvoro.key").string());
        // Options() dereferences box_ unchecked, so a key that failed to open must stop the test
        // here.
        ASSERT_TRUE(box_);
    }

    fs::path DbPath() const { return dir_ / kLocalDatabaseFile; }
    // The secrets pointer borrows from box_, so a database made from these options must not
    // outlive the fixture. Databases declared in a test body meet this, as they are destroyed
    // before the fixture's members.
    LocalDatabaseOptions Options() const
    {
        LocalDatabaseOptions o;
        o.path = DbPath().string();
        o.secrets = &*box_;
        o.password_iterations = 1000;  // the default rows' digests; fast in tests
        return o;
    }
    // Writes through SQLiteCpp directly, so LocalDatabase has no chance to upgrade or seal
    // anything beforehand. Each string may hold several statements separated by semicolons, and
    // they run in order, so tables must come before the rows that fill them. The connection closes
    // on return, before the test opens the same file.
    void MakeFixture(const std::vector<std::string>& statements)
    {
        SQLite::Database db(DbPath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const std::string& sql : statements)
            db.exec(sql);
    }
    static std::vector<std::string> Columns(LocalDatabase& db, const std::string& table)
    {
        Recordset set;
        EXPECT_EQ(db.OpenRecordset("PRAGMA table_info(" + table + ")", {}, &set), 0);
        std::vector<std::string> names;
        for (const DbRow& row : set.rows)
            names.push_back(row[1].AsText());
        return names;
    }
    // Compares column names and their order only. Declared types and additional tables go
    // unnoticed.
    static void ExpectCurrentSchema(LocalDatabase& db)
    {
        for (const auto& [table, columns] : kCurrentSchema) {
            SCOPED_TRACE(table);
            EXPECT_EQ(Columns(db, table), columns);
        }
    }
    // The status is checked apart from the number, because QueryInt can hand back 0 when it fails,
    // and that would pass for an empty table.
    static int32_t Count(LocalDatabase& db, const std::string& table)
    {
        int32_t n = -1;
        EXPECT_EQ(db.QueryInt("SELECT count(*) FROM " + table, {}, &n), 0);
        return n;
    }

    // Members are destroyed in reverse order, so temp_ has to stay first to outlive the path and
    // the key that depend on its folder.
    testsupport::TempDir temp_{"client_db"};
    fs::path dir_;
    // Optional because the key file can only be opened once SetUp has made the folder.
    std::optional<platform::SecretBox> box_;
};

// Follows one file through its first start, a repeated Open on the same object and a second start
// with a new object. Cells are addressed by their position in kCurrentSchema: for usertable 2 is
// pwd, 3 privilege, 5 clouduser and 6 inheritid.
TEST_F(LocalDatabaseTest, FirstStartMakesEveryTableAndTheDefaultRows)
{
    LocalDatabase db(Options());
    ASSERT_TRUE(db.Open()) << db.OpenError();
    ExpectCurrentSchema(db);

    Recordset users;
    ASSERT_EQ(db.OpenRecordset("SELECT * FROM usertable ORDER BY id", {}, &users), 0);
    ASSERT_EQ(users.rows.size(), 2u);
    EXPECT_EQ(users.rows[0][0].AsInt(), 1);
    EXPECT_EQ(users.rows[0][1].AsText(), "root");
    // Digests are salted, so the stored text differs from run to run and can only be tested by
    // verifying a password against it.
    EXPECT_TRUE(VerifyPassword(users.rows[0][2].AsText(), "71836418"));
    EXPECT_EQ(users.rows[0][3].AsInt(), 0);
    EXPECT_EQ(users.rows[1][0].AsInt(), 2);
    EXPECT_EQ(users.rows[1][1].AsText(), "admin");
    EXPECT_TRUE(VerifyPassword(users.rows[1][2].AsText(), ""));
    // Shows that the digest of the empty password is a real check and does not let other input
    // pass.
    EXPECT_FALSE(VerifyPassword(users.rows[1][2].AsText(), "admin"));
    EXPECT_EQ(users.rows[1][3].AsInt(), 1);
    for (int col : {4, 7, 8})  // keeppwd, auto_login, last_login stay empty
        EXPECT_TRUE(users.rows[1][col].IsNull()) << col;
    EXPECT_EQ(users.rows[1][5].AsInt(), 0);
    EXPECT_EQ(users.rows[1][6].AsInt(), 0);

    Recordset areas;
    ASSERT_EQ(db.OpenRecordset("SELECT userid, name FROM areatable", {}, &areas), 0);
    ASSERT_EQ(areas.rows.size(), 1u);
    // The default area belongs to user 2, the admin row checked above, not to root.
    EXPECT_EQ(areas.rows[0][0].AsInt(), 2);
    EXPECT_EQ(areas.rows[0][1].AsText(), "default area");
    for (const char* empty : {"devtable", "loopgroup", "loopdev", "applogtable", "previewtable"})
        EXPECT_EQ(Count(db, empty), 0) << empty;

    struct stat st{};
    ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. 0600 leaves reading and writing to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(db.Open());  // runs once
    EXPECT_EQ(Count(db, "usertable"), 2);

    // Closing first means the second object has to find the rows in the file itself.
    db.Close();
    LocalDatabase again(Options());  // the next start adds no rows
    ASSERT_TRUE(again.Open());
    EXPECT_EQ(Count(again, "usertable"), 2);
    EXPECT_EQ(Count(again, "areatable"), 1);
}

// Builds the known older table forms by hand and expects Open to add what is missing in place.
// Each case leaves out one piece, and the last leaves out all of them, so the upgrade steps are
// tested alone and together.
TEST_F(LocalDatabaseTest, OlderFilesAreBroughtUpToTheCurrentTables)
{
    const std::string area = "CREATE TABLE areatable (id INTEGER PRIMARY KEY AUTOINCREMENT, userid INTEGER, name TEXT)";
    const std::string dev_old =
        "CREATE TABLE devtable (id INTEGER PRIMARY KEY AUTOINCREMENT, areaid INTEGER, userid INTEGER, channel "
        "INTEGER, protocol INTEGER, devtype INTEGER, alias TEXT, mac TEXT, ip TEXT, did TEXT, account TEXT, pwd TEXT, "
        "boardtype TEXT, serial TEXT, port INTEGER, firmware TEXT, login_url TEXT)";
    // Cuts off the closing parenthesis and continues the column list, so "login_url TEXT)" becomes
    // "login_url TEXT, http_port INTEGER)". This works only while the parenthesis is the last
    // character of dev_old.
    const std::string dev = dev_old.substr(0, dev_old.size() - 1) + ", http_port INTEGER)";
    const std::string user_old =
        "CREATE TABLE usertable (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, pwd TEXT, privilege INTEGER, "
        "keeppwd INTEGER)";
    // The same extension, applied twice: user_old has 5 columns, user_cloud 7 and user 9. Editing
    // user_old changes all three forms.
    const std::string user_cloud = user_old.substr(0, user_old.size() - 1) + ", clouduser INTEGER, inheritid INTEGER)";
    const std::string user = user_cloud.substr(0, user_cloud.size() - 1) + ", auto_login INTEGER, last_login TEXT)";
    // Holds the tables that are the same in all cases, as one string with three statements.
    const std::string rest =
        "CREATE TABLE loopgroup (id INTEGER PRIMARY KEY AUTOINCREMENT, userid INTEGER, name TEXT);"
        "CREATE TABLE loopdev (id INTEGER PRIMARY KEY AUTOINCREMENT, loopid INTEGER, devid INTEGER, areaid INTEGER, "
        "userid INTEGER, lowpart INTEGER, highpart INTEGER);"
        "CREATE TABLE applogtable (id INTEGER PRIMARY KEY AUTOINCREMENT, optid INTEGER, devid INTEGER, areaid INTEGER, "
        "devalias TEXT, optname TEXT, areaname TEXT, logtime REAL, appaction INTEGER, channel INTEGER, append TEXT)";
    const std::string preview =
        "CREATE TABLE previewtable (id INTEGER PRIMARY KEY AUTOINCREMENT, areaid INTEGER, userid INTEGER, "
        "devUniqueId INTEGER, channel INTEGER, preview_layout INTEGER)";
    // The inserts name only columns that the oldest tables have, so the same rows fit every case.
    // The ids 2 and 5 are set by hand and there is no id 1, so a default root row added by mistake
    // would raise the count from 2 to 3.
    const std::string rows =
        "INSERT INTO usertable (id, name, pwd, privilege, keeppwd) VALUES (2, 'admin', "
        "'F0E3CBC9D43B6F06872030BEF4719FCE', 1, 1);"
        "INSERT INTO usertable (id, name, pwd, privilege, keeppwd) VALUES (5, 'op', 'x', 3, 0);"
        "INSERT INTO areatable (userid, name) VALUES (2, 'hall');"
        "INSERT INTO devtable (areaid, userid, channel, alias, ip, port) VALUES (1, 2, 4, 'gate', '10.0.0.9', 6060)";
    struct Case {
        const char* name;
        std::vector<std::string> fixture;
    };
    const Case cases[] = {
        {"devtable without http_port", {user, area, dev_old, rest, preview, rows}},
        {"no previewtable", {user, area, dev, rest, rows}},
        {"usertable without the cloud and login columns", {user_old, area, dev, rest, preview, rows}},
        {"usertable with clouduser and inheritid only", {user_cloud, area, dev, rest, preview, rows}},
        {"the oldest form: all three at once", {user_old, area, dev_old, rest, rows}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous case, since CREATE TABLE would fail on tables that
        // already exist. In the first round there is nothing to remove, which is not an error.
        fs::remove(DbPath());
        MakeFixture(c.fixture);
        // Loosens the mode on purpose, whatever the umask gave. The 0600 found at the end of the
        // round must then come from Open.
        chmod(DbPath().c_str(), 0644);
        LocalDatabase db(Options());
        ASSERT_TRUE(db.Open()) << db.OpenError();
        ExpectCurrentSchema(db);
        // Rows kept, no default rows added, new columns empty.
        EXPECT_EQ(Count(db, "usertable"), 2);
        EXPECT_EQ(Count(db, "areatable"), 1);
        Recordset set;
        // The parameter is the number 5, the id of the 'op' row. Its name and privilege must
        // survive, while 7 and 8, auto_login and last_login, must be NULL whether the columns were
        // just added or were there without a value.
        ASSERT_EQ(db.OpenRecordset("SELECT * FROM usertable WHERE id = ?1", {5}, &set), 0);
        ASSERT_EQ(set.rows.size(), 1u);
        EXPECT_EQ(set.rows[0][1].AsText(), "op");
        EXPECT_EQ(set.rows[0][3].AsInt(), 3);
        EXPECT_TRUE(set.rows[0][7].IsNull());
        EXPECT_TRUE(set.rows[0][8].IsNull());
        ASSERT_EQ(db.OpenRecordset("SELECT * FROM devtable", {}, &set), 0);
        ASSERT_EQ(set.rows.size(), 1u);
        EXPECT_EQ(set.rows[0][6].AsText(), "gate");
        EXPECT_EQ(set.rows[0][14].AsInt(), 6060);
        // Index 17 is http_port, which the inserted row never sets.
        EXPECT_TRUE(set.rows[0][17].IsNull());
        int32_t id = -1;
        EXPECT_EQ(db.QueryInt("SELECT id FROM usertable WHERE name = ?1", {"admin"}, &id), 0);
        EXPECT_EQ(id, 2);
        struct stat st{};
        ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// The file holds one digest of a local user, the plain password of a cloud user and three kinds of
// device password. Open must seal the plain ones, leave the rest as they are, and keep no readable
// copy in the file.
TEST_F(LocalDatabaseTest, PlainPasswordsOfAnOlderFileAreSealedAtOpen)
{
    // The devtable here is cut down to four columns. Its three rows hold a password, an empty text
    // and NULL, which are separate cases for the sealing.
    MakeFixture({
        "CREATE TABLE usertable (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, pwd TEXT, privilege INTEGER, "
        "keeppwd INTEGER, clouduser INTEGER, inheritid INTEGER, auto_login INTEGER, last_login TEXT)",
        "CREATE TABLE devtable (id INTEGER PRIMARY KEY AUTOINCREMENT, areaid INTEGER, userid INTEGER, pwd TEXT)",
        "INSERT INTO usertable (name, pwd, privilege, clouduser) VALUES ('local', '19E5E680A32E3DEF604C2C0A839F799F', "
        "1, 0)",
        "INSERT INTO usertable (name, pwd, privilege, clouduser) VALUES ('cloud@example.org', 'cloud-pass-4711', 1, 1)",
        "INSERT INTO devtable (pwd) VALUES ('device-pass-0815')",
        "INSERT INTO devtable (pwd) VALUES ('')",
        "INSERT INTO devtable (pwd) VALUES (NULL)",
    });
    {
        // The inner block ends this object's life before the file is read as raw bytes below.
        LocalDatabase db(Options());
        ASSERT_TRUE(db.Open()) << db.OpenError();
        Recordset set;
        ASSERT_EQ(db.OpenRecordset("SELECT pwd FROM usertable ORDER BY id", {}, &set), 0);
        EXPECT_EQ(set.rows[0][0].AsText(), "19E5E680A32E3DEF604C2C0A839F799F");  // a digest, not a secret
        std::string plain;
        // Checked before opening the secret, so that the test proves the stored text has the
        // sealed form and not merely that the right password comes out.
        ASSERT_TRUE(platform::SecretBox::IsSealed(set.rows[1][0].AsText()));
        ASSERT_TRUE(db.OpenSecret(set.rows[1][0].AsText(), &plain));
        EXPECT_EQ(plain, "cloud-pass-4711");
        ASSERT_EQ(db.OpenRecordset("SELECT pwd FROM devtable ORDER BY id", {}, &set), 0);
        ASSERT_TRUE(db.OpenSecret(set.rows[0][0].AsText(), &plain));
        EXPECT_EQ(plain, "device-pass-0815");
        // Empty text and NULL have nothing to seal. They must also stay distinct from each other.
        EXPECT_EQ(set.rows[1][0].AsText(), "");
        EXPECT_TRUE(set.rows[2][0].IsNull());

        // New values the owners write go sealed, and read back.
        const std::string sealed = db.SealSecret("n3w'pass\"");
        // The id goes in as a number and the sealed text as a bound value, so row 2, empty until
        // now, takes the new secret without any quoting.
        ASSERT_EQ(db.Execute("UPDATE devtable SET pwd = ?1 WHERE id = ?2", {sealed, 2}), 0);
        ASSERT_EQ(db.OpenRecordset("SELECT pwd FROM devtable WHERE id = 2", {}, &set), 0);
        ASSERT_TRUE(db.OpenSecret(set.rows[0][0].AsText(), &plain));
        EXPECT_EQ(plain, "n3w'pass\"");
    }
    // Searches the whole file, not just the live rows. SQLite may leave old content in freed space
    // after an UPDATE, so a sealed column alone would not prove that the plain text is gone.
    const std::string file = Read(DbPath());
    EXPECT_EQ(file.find("device-pass-0815"), std::string::npos);
    EXPECT_EQ(file.find("cloud-pass-4711"), std::string::npos);

    // Under another key the sealed values do not open; nothing is lost.
    auto other = platform::SecretBox::Open((dir_ / "other.key").string());
    LocalDatabaseOptions o = Options();
    o.secrets = &*other;
    LocalDatabase db(o);
    // Open succeeds even though the key does not match the sealed values. The mismatch shows only
    // when a secret is opened.
    ASSERT_TRUE(db.Open());
    Recordset set;
    ASSERT_EQ(db.OpenRecordset("SELECT pwd FROM devtable WHERE id = 1", {}, &set), 0);
    // Starts non-empty so that the last check proves OpenSecret clears its output on failure.
    std::string plain = "x";
    EXPECT_FALSE(db.OpenSecret(set.rows[0][0].AsText(), &plain));
    EXPECT_EQ(plain, "");
}

// Writes each text, reads it back by id and then finds it again by value, so binding is tested
// both for storing and for comparing.
TEST_F(LocalDatabaseTest, TextsWithQuotesStayValues)
{
    LocalDatabase db(Options());
    ASSERT_TRUE(db.Open());
    // The samples cover quotes, a statement break, text that looks like parameters, a zero byte
    // and non-ASCII letters. The zero byte needs the explicit length of 10 (3 + 1 + 6), as the
    // string would otherwise end after "nul". The texts must differ from each other, or the search
    // by name could return another row's id.
    const std::string names[] = {
        "it's",
        "x'); DROP TABLE devtable; --",
        "a\"b\" OR 1=1",
        "?1 ?2 :name @x $y",
        std::string("nul\0inside", 10),
        "Überwachung 監視",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int64_t id = 0;
        // The last argument receives the id of the new row, which the next query uses to read
        // exactly that row.
        ASSERT_EQ(db.Execute("INSERT INTO areatable (userid, name) VALUES (?1, ?2)", {7, name}, &id), 0);
        Recordset set;
        ASSERT_EQ(db.OpenRecordset("SELECT name FROM areatable WHERE id = ?1", {id}, &set), 0);
        ASSERT_EQ(set.rows.size(), 1u);
        EXPECT_EQ(set.rows[0][0].AsText(), name);
        int32_t found = 0;
        ASSERT_EQ(db.QueryInt("SELECT id FROM areatable WHERE name = ?1", {name}, &found), 0);
        EXPECT_EQ(found, id);
    }
    EXPECT_EQ(Count(db, "devtable"), 0);  // still there
    // One default area plus the six names makes 7. The DROP TABLE text was stored as a row like
    // the others.
    EXPECT_EQ(Count(db, "areatable"), 1 + int32_t(std::size(names)));

    // A parameter list that does not fit the statement runs nothing.
    EXPECT_EQ(db.Execute("DELETE FROM areatable WHERE userid = ?1", {}), -SQLITE_RANGE);
    // Both a missing and a surplus parameter are refused with the negated SQLite code. If the
    // surplus 8 were ignored, the statement would run with 7 and delete the six rows added above,
    // which the count below would show.
    EXPECT_EQ(db.Execute("DELETE FROM areatable WHERE userid = ?1", {7, 8}), -SQLITE_RANGE);
    EXPECT_EQ(Count(db, "areatable"), 1 + int32_t(std::size(names)));
}

// Separates three outcomes: a query without a match, which succeeds, a statement that fails, and a
// call on a closed database.
TEST_F(LocalDatabaseTest, ResultsOfQueriesAndFailures)
{
    LocalDatabase db(Options());
    ASSERT_TRUE(db.Open());
    // Starts at 99 so that the 0 below must have been written by QueryInt. No matching row counts
    // as success with the value 0, so a caller cannot tell it from a stored 0.
    int32_t value = 99;
    EXPECT_EQ(db.QueryInt("SELECT id FROM devtable WHERE alias = ?1", {"none"}, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_LT(db.QueryInt("SELECT nothing FROM nowhere", {}, &value), 0);
    EXPECT_LT(db.Execute("SELECT * FROM usertable"), 0);  // rows where none were expected
    EXPECT_LT(db.Execute("INSERT INTO nowhere VALUES (1)"), 0);
    Recordset set;
    // Leaves three stale rows in the set to prove that a failed OpenRecordset empties it, so a
    // caller never reads an earlier result by mistake.
    set.rows.resize(3);
    EXPECT_LT(db.OpenRecordset("SELEC", {}, &set), 0);
    EXPECT_TRUE(set.rows.empty());

    const double logtime = 1765700000.0;  // seconds since 1970
    // 1 << 40 does not fit in 32 bits, so it comes back intact only if the whole path is 64 bits
    // wide. The nullptr is bound as NULL.
    ASSERT_EQ(db.Execute("INSERT INTO applogtable (optid, logtime, devalias) VALUES (?1, ?2, ?3)",
                         {int64_t(1) << 40, logtime, nullptr}),
              0);
    ASSERT_EQ(db.OpenRecordset("SELECT optid, logtime, devalias FROM applogtable", {}, &set), 0);
    EXPECT_EQ(set.columns, (std::vector<std::string>{"optid", "logtime", "devalias"}));
    EXPECT_EQ(set.rows[0][0].AsInt(), int64_t(1) << 40);
    EXPECT_DOUBLE_EQ(set.rows[0][1].AsDouble(), logtime);
    EXPECT_TRUE(set.rows[0][2].IsNull());

    db.Close();
    // After Close the calls report kDbNotOpen and do not open the file again by themselves.
    EXPECT_EQ(db.Execute("DELETE FROM usertable"), kDbNotOpen);
    EXPECT_EQ(db.QueryInt("SELECT 1", {}, &value), kDbNotOpen);
    EXPECT_EQ(value, 0);
}

// A file that cannot be read as a database may still matter to somebody, so Open has to refuse it
// without changing a byte. The refusal holds for the life of the object.
TEST_F(LocalDatabaseTest, FilesThatAreNotDatabasesAreLeftAlone)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The 16 bytes are the SQLite signature with its closing zero byte, so the length must be
    // given. With 4080 filler bytes the file is 4096 long. It passes a look at the signature and
    // fails only when the content is read.
    std::string header_only = std::string("SQLite format 3\0", 16) + std::string(4080, '\x5A');
    const Case cases[] = {
        {"a text file", "user=admin\npassword=secret\n"},
        {"an Access file", std::string("\0\1\0\0Standard Jet DB\0", 20) + std::string(2000, '\1')},
        {"an SQLite header over garbage", header_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is destroyed at the end of the statement, so the bytes are on file
        // before Open looks. Truncation removes what the previous case wrote.
        std::ofstream(DbPath(), std::ios::binary | std::ios::trunc) << c.bytes;
        LocalDatabase db(Options());
        EXPECT_FALSE(db.Open());
        EXPECT_FALSE(db.IsOpen());
        EXPECT_NE(db.OpenError(), "");
        int32_t value = 5;
        // Later calls must fail too, and neither the query nor the insert may create tables in the
        // foreign file.
        EXPECT_EQ(db.QueryInt("SELECT count(*) FROM usertable", {}, &value), kDbNotOpen);
        EXPECT_EQ(db.Execute("INSERT INTO areatable (userid, name) VALUES (1, 'x')"), kDbNotOpen);
        EXPECT_FALSE(db.Open());  // no second attempt
        // Compared last, after both Open attempts and the two calls, so it covers all of them.
        EXPECT_EQ(Read(DbPath()), c.bytes);
    }

    // An empty file (a creation that never began) is made like a new one.
    std::ofstream(DbPath(), std::ios::trunc).close();
    // SQLite treats a file of zero length as an empty database, so this one gets the tables and
    // default rows. A new object is needed because each object tries to open only once.
    LocalDatabase db(Options());
    ASSERT_TRUE(db.Open());
    EXPECT_EQ(Count(db, "usertable"), 2);
}

// The link sits exactly at DbPath(), and its target exists beforehand, so it is not a dangling
// link. Open must fail and the target must keep its text.
TEST_F(LocalDatabaseTest, ALinkInPlaceOfTheFileIsNotFollowed)
{
    std::ofstream(dir_ / "elsewhere") << "keep";
    fs::create_symlink(dir_ / "elsewhere", DbPath());
    LocalDatabase db(Options());
    EXPECT_FALSE(db.Open());
    EXPECT_EQ(Read(dir_ / "elsewhere"), "keep");
}

// Four threads use one object at the same time, without any locking of their own.
TEST_F(LocalDatabaseTest, ThreadsShareTheConnection)
{
    LocalDatabase db(Options());
    ASSERT_TRUE(db.Open());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it, db by reference because
        // sharing it is the point. That reference is valid only because all threads are joined
        // before db is destroyed.
        threads.emplace_back([&db, t] {
            for (int i = 0; i < 25; ++i) {
                EXPECT_EQ(db.Execute("INSERT INTO applogtable (optid, appaction) VALUES (?1, ?2)", {t, i}), 0);
                int32_t n = 0;
                EXPECT_EQ(db.QueryInt("SELECT count(*) FROM applogtable WHERE optid = ?1", {t}, &n), 0);
                // Each thread counts only rows with its own optid, so after insert i it must see i
                // + 1, however the others are interleaved.
                EXPECT_EQ(n, i + 1);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    // 4 threads with 25 inserts each.
    EXPECT_EQ(Count(db, "applogtable"), 100);
}

// Uses no fixture, because it tests the single object of the whole process with its own choice of
// path and key.
TEST(LocalDatabaseProcess, OneObjectInTheProgramFolder)
{
    testsupport::TempDir temp("client_db_home");
    const fs::path home = temp.path();
    // Must come before the first GetLocalDatabase() call, since that call hands back a database
    // that is already open at its final path.
    setenv("TALVORO_HOME", home.c_str(), 1);
    LocalDatabase& db = GetLocalDatabase();
    EXPECT_EQ(&GetLocalDatabase(), &db);
    EXPECT_TRUE(db.IsOpen()) << db.OpenError();
    EXPECT_EQ(db.Path(), (home / "db.sqlite").string());
    struct stat st{};
    // The key lies in the config folder, apart from the database, and is readable by its owner
    // only.
    ASSERT_EQ(stat((home / "config" / kClientKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(db.SealSecret("pw"), "");
    Recordset set;
    ASSERT_EQ(db.OpenRecordset("SELECT pwd FROM usertable WHERE id = 1", {}, &set), 0);
    EXPECT_TRUE(VerifyPassword(set.rows[0][0].AsText(), kDefaultDatabasePassword));
    // The shared object outlives this test, but temp does not. Closing here lets go of the file
    // before its folder goes away.
    db.Close();
}

// Covers the salted form written now and the older hex digests that must still verify, along with
// stored texts that are damaged and must simply fail.
TEST(PasswordDigest, CurrentAndOlderForms)
{
    // Older digests from Python's hashlib over the UTF-16LE bytes.
    EXPECT_EQ(LegacyPasswordDigest("admin"), "19E5E680A32E3DEF604C2C0A839F799F");
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8. The last lies outside the 16-bit
    // range and becomes two UTF-16 units, so the conversion has to handle surrogate pairs.
    EXPECT_EQ(LegacyPasswordDigest("pä€𝄞"), "7CCAA0BDE4937056C698CEBFB123BAC5");
    EXPECT_EQ(LegacyPasswordDigest(""), "F0E3CBC9D43B6F06872030BEF4719FCE");  // 128 zero bytes
    // sizeof counts the terminator: 8 digits and one zero unit, 9 times 2, give 18 bytes. A digest
    // without those last two bytes would differ.
    const char16_t root[] = u"71836418";
    EXPECT_EQ(LegacyDigestText(root, sizeof root), "9E9A81511A0DD76F32A6074D4013D22E");  // with the terminator

    const std::string current = HashPassword("pä€𝄞", 1000);
    EXPECT_NE(current, HashPassword("pä€𝄞", 1000));  // salted
    struct Case {
        const char* name;
        std::string stored;
        std::string password;
        bool ok;
    };
    // Malformed texts must give false, not an exception or a match. An empty stored text fails
    // even for the empty password, so a blank column never lets anyone in. The last case swaps the
    // final four characters for ones outside the base64 alphabet and keeps the length, so only the
    // alphabet is wrong.
    const Case cases[] = {
        {"current form", current, "pä€𝄞", true},
        {"current form, wrong password", current, "pä€", false},
        {"older digest", "19E5E680A32E3DEF604C2C0A839F799F", "admin", true},
        {"older digest, wrong password", "19E5E680A32E3DEF604C2C0A839F799F", "Admin", false},
        {"empty password over 128 zero bytes", "F0E3CBC9D43B6F06872030BEF4719FCE", "", true},
        {"empty password over 32 zero bytes", "70EA3355F17BD77ADB89DD81227FBEA7", "", true},
        {"32 zero bytes need the empty password", "70EA3355F17BD77ADB89DD81227FBEA7", "x", false},
        {"empty stored text", "", "", false},
        {"iteration count out of bounds", "pbkdf2-sha256$999999999$AAAAAAAAAAAAAAAAAAAAAA==$AAAA", "", false},
        {"iteration count not a number", "pbkdf2-sha256$1e3$AAAA$AAAA", "", false},
        {"key of the wrong size", "pbkdf2-sha256$1000$AAAA$AAAA", "", false},
        {"missing fields", "pbkdf2-sha256$1000", "", false},
        {"foreign base64", current.substr(0, current.size() - 4) + "!!!!", "pä€𝄞", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyPassword(c.stored, c.password), c.ok);
    }
    // The current form counts as up to date even with just 1000 iterations, while an older digest
    // is due for replacement.
    EXPECT_FALSE(NeedsRehash(current));
    EXPECT_TRUE(NeedsRehash("19E5E680A32E3DEF604C2C0A839F799F"));
}

}  // namespace
}  // namespace talvoro
