// The operation log on a real database file: who sees which rows, the
// purge boundary, the time range, display rows, the keyword filter, the
// operator choice and its upkeep, and the export of what is shown.
#include "op_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client_test_support.h"
#include "local_database.h"
#include "test_support.h"
#include "text_ids.h"
#include "user_store.h"

namespace talvoro {
namespace {

// Display times are local; the tests read them in UTC.
class UtcZone : public ::testing::Environment {
public:
    // gtest runs this once, before the first test of the program, so the zone is fixed by the time
    // a row's time is turned into text.
    void SetUp() override
    {
        // The last argument, 1, overwrites a TZ already set in the environment; with 0 a
        // developer's own zone would win and the expected texts would shift.
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again; without it a zone loaded earlier could stay in use.
        tzset();
    }
};
::testing::Environment* const g_utc = ::testing::AddGlobalTestEnvironment(new UtcZone);

using testing_support::MakeUser;

constexpr int64_t kNoon = 1700049600;  // 2023-11-15 12:00:00 UTC

// Codes 10 and 99 are left out on purpose of the table's users: the display test relies on both
// having no name here. Adding either code changes what that test expects.
const std::vector<ActionName> kActions = {{0, "User log-in"}, {8, "Add local account"}, {11, "Add area"},
                                          {6, "Open live view"}};

class OpLogTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each one opens its database through its
    // own temp_ and sees no rows of another test.
    void SetUp() override { db_ = testing_support::OpenTestDatabase(temp_.file(kLocalDatabaseFile)); }

    // The defaults give a plain row: action 6 has a name in kActions, and channel -1 stands for no
    // channel. Fields not set here keep the defaults of OpLogEntry.
    OpLogEntry Entry(uint32_t optid, const std::string& name, int64_t time, int32_t action = 6, int32_t channel = -1)
    {
        OpLogEntry e;
        e.appaction = action;
        e.channel = channel;
        e.optid = optid;
        e.optname = name;
        e.logtime = time;
        return e;
    }

    // Keeps the order of the rows, so one comparison checks both which rows a query returned and
    // that the newest came first.
    std::vector<uint32_t> Operators(const std::vector<OpLogEntry>& entries)
    {
        std::vector<uint32_t> ids;
        for (const OpLogEntry& e : entries)
            ids.push_back(e.optid);
        return ids;
    }

    // Declared before db_ and so destroyed after it: the database object is gone before its
    // folder's owner goes.
    testsupport::TempDir temp_{"op_log"};
    std::unique_ptr<LocalDatabase> db_;
};

// The three cut texts go in longer than their limits. That matters for the expectation too,
// because resize() to a larger size would pad the text with null characters instead of cutting it.
TEST_F(OpLogTest, RowsRoundTripNewestFirstWithTextsCut)
{
    OpLog log(db_.get());
    OpLogEntry full = Entry(2, std::string(300, 'o'), kNoon, 9, 3);
    full.devid = 7;
    full.areaid = 4;
    full.devalias = std::string(100, 'd');
    full.areaname = std::string(150, 'a');
    // No limit is applied to this text in the expected row, so all 1000 characters must come back.
    full.append = std::string(1000, 'x');
    log.Insert(full);
    log.Insert(Entry(2, "admin", kNoon + 1));
    std::vector<OpLogEntry> out;
    // The two rows lie exactly on the two ends of the range, so a count of 2 shows that start and
    // end are both included.
    ASSERT_EQ(log.Query(kNoon, kNoon + 1, 1, &out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].logtime, kNoon + 1);
    OpLogEntry expected = full;
    expected.optname.resize(kOpLogOptNameChars);
    expected.devalias.resize(kOpLogDevAliasChars);
    expected.areaname.resize(kOpLogAreaNameChars);
    // Compares the whole record, so the device, area, channel and action codes are checked along
    // with the cut texts.
    EXPECT_EQ(out[1], expected);
}

// The number before the output pointer is the privilege of whoever is looking: 0 sees the row of
// operator 1, while 1 and 3 do not get it.
TEST_F(OpLogTest, RootRowsAreHiddenFromEveryoneButRoot)
{
    OpLog log(db_.get());
    log.Insert(Entry(1, "root", kNoon));
    log.Insert(Entry(2, "admin", kNoon + 1));
    log.Insert(Entry(3, "viewer", kNoon + 2));
    std::vector<OpLogEntry> out;
    ASSERT_EQ(log.Query(kNoon, kNoon + 10, 1, &out), 0);
    EXPECT_EQ(Operators(out), (std::vector<uint32_t>{3, 2}));
    // The same vector is passed again while it still holds two rows. Expecting exactly three shows
    // that a query replaces the old content and does not append to it.
    ASSERT_EQ(log.Query(kNoon, kNoon + 10, 0, &out), 0);
    EXPECT_EQ(Operators(out), (std::vector<uint32_t>{3, 2, 1}));
    // Asking for operator 1 by id does not get round the rule. The answer is an empty list with
    // result 0, not an error.
    ASSERT_EQ(log.QueryOfUser(1, kNoon, kNoon + 10, 1, &out), 0);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(log.QueryOfUser(3, kNoon, kNoon + 10, 3, &out), 0);
    EXPECT_EQ(Operators(out), (std::vector<uint32_t>{3}));
}

// Runs the panel's whole path: build the choice, pick an item, prepare a request, run it. The log
// holds a row of operator 1, who is not in the user list, so a search over all operators has
// something to hide.
TEST_F(OpLogTest, PanelSearchesByPrivilege)
{
    OpLog log(db_.get());
    log.Insert(Entry(1, "root", kNoon));
    log.Insert(Entry(2, "admin", kNoon + 1));
    log.Insert(Entry(3, "viewer", kNoon + 2));
    log.Insert(Entry(4, "other", kNoon + 3));
    UserList users;
    users.Append(MakeUser(2, "admin", 1));
    users.Append(MakeUser(3, "viewer", 3));
    users.Append(MakeUser(4, "other", 2));
    struct Case {
        const char* what;
        UserRecord current;
        // An index into the model's operator items, not a user id. For privilege 1 the items are
        // All, admin, viewer, other, so index 3 is "other", whose id is 4.
        int selected;
        std::vector<std::string> operators;  // of the rows found
    };
    const Case cases[] = {
        {"privilege 1, first item: all but root", MakeUser(2, "admin", 1), 0,
         {"other", "viewer", "admin"}},
        {"privilege 1, one operator", MakeUser(2, "admin", 1), 3, {"other"}},
        {"privilege 3, first item: own rows", MakeUser(3, "viewer", 3), 0, {"viewer"}},
        {"privilege 3, second item: own rows", MakeUser(3, "viewer", 3), 1, {"viewer"}},
        {"privilege 2, first item: own rows", MakeUser(4, "other", 2), 0, {"other"}},
    };
    // A new model for each case, so no selection carries over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogPanelModel model(&users, kActions, "All");
        // Must come before SelectOperator, because the selected index refers to the list built
        // here.
        model.BuildOperators(c.current);
        model.SelectOperator(c.selected);
        LogSearchRequest request;
        ASSERT_EQ(model.PrepareSearch(kNoon, kNoon + 10, &request), 0);
        std::vector<std::string> found;
        // RunSearch is static and gets the log, the request and the action names as arguments, so
        // it needs no model object.
        for (const LogDisplayRow& row : LogPanelModel::RunSearch(log, request, model.Actions()))
            found.push_back(row.operator_name);
        EXPECT_EQ(found, c.operators);
    }
}

// The limit is now - kOpLogMonthSeconds: a row at that very second stays, one a second older goes.
// Of the four rows two are left.
TEST_F(OpLogTest, PurgeKeepsARowExactlyOneMonthOld)
{
    OpLog log(db_.get());
    const int64_t now = kNoon;
    log.Insert(Entry(2, "exactly a month", now - kOpLogMonthSeconds));
    log.Insert(Entry(2, "a second older", now - kOpLogMonthSeconds - 1));
    log.Insert(Entry(2, "today", now));
    log.Insert(Entry(2, "three months", now - 3 * kOpLogMonthSeconds));
    ASSERT_EQ(log.Purge(1, now), 0);
    std::vector<OpLogEntry> out;
    // Starts at time 0 with privilege 0, so neither the range nor the rule about operator 1 can
    // hide a row; one that is missing here was deleted.
    ASSERT_EQ(log.Query(0, now, 0, &out), 0);
    std::vector<std::string> left;
    for (const OpLogEntry& e : out)
        left.push_back(e.optname);
    EXPECT_EQ(left, (std::vector<std::string>{"today", "exactly a month"}));
}

// A search over a single second is allowed: start and end both kNoon find the row stamped kNoon.
// An end one second earlier is refused by PrepareSearch, before any query runs.
TEST_F(OpLogTest, TimeRangeRefusesEndBeforeStartAndTakesEqualTimes)
{
    OpLog log(db_.get());
    log.Insert(Entry(2, "admin", kNoon));
    LogPanelModel model(nullptr, kActions, "All");
    model.BuildOperators(MakeUser(2, "admin", 1));
    LogSearchRequest request;
    EXPECT_EQ(model.PrepareSearch(kNoon, kNoon - 1, &request), kAppEndBeforeStart);
    ASSERT_EQ(model.PrepareSearch(kNoon, kNoon, &request), 0);
    EXPECT_EQ(LogPanelModel::RunSearch(log, request, kActions).size(), 1u);
}

// Operator and time are fixed, so each case below differs just in action, channel and texts, and
// each expected row begins with "admin" and the same time.
OpLogEntry Shown(int32_t action, int32_t channel, const std::string& device, const std::string& area,
                 const std::string& append)
{
    OpLogEntry e;
    e.appaction = action;
    e.channel = channel;
    e.optid = 2;
    e.optname = "admin";
    e.logtime = kNoon;
    e.devalias = device;
    e.areaname = area;
    e.append = append;
    return e;
}

TEST(OpLogDisplayTest, RowsShowTimeActionDetailAndChannel)
{
    struct Case {
        const char* what;
        OpLogEntry entry;
        // Fields in order: operator, time, device, action with its detail, channel.
        LogDisplayRow row;
    };
    const std::string t = "2023-11-15 12:00:00";
    // Channels are stored from 0 and shown from 1, so 0 gives "1", 4 gives "5" and -1 gives an
    // empty text. Actions 8 and 10 take their detail from append, 11 from the area name. Code 10
    // has no name in kActions, so its text is the bare ": bob"; 99 has neither name nor detail,
    // and its append is dropped.
    const Case cases[] = {
        {"live view on channel 0 shows 1", Shown(6, 0, "cam", "", ""), {"admin", t, "cam", "Open live view", "1"}},
        {"no channel shows nothing", Shown(0, -1, "", "", ""), {"admin", t, "", "User log-in", ""}},
        {"user added carries the name", Shown(8, -1, "", "", "bob"), {"admin", t, "", "Add local account: bob", ""}},
        {"area added carries the area", Shown(11, -1, "", "hall", ""), {"admin", t, "", "Add area: hall", ""}},
        {"a code without a name keeps its detail", Shown(10, -1, "", "", "bob"), {"admin", t, "", ": bob", ""}},
        {"an unknown code shows no action", Shown(99, 4, "", "", "ignored"), {"admin", t, "", "", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MakeLogDisplayRow(c.entry, kActions), c.row);
    }
}

TEST(LogPanelModelTest, KeywordFilter)
{
    LogPanelModel model(nullptr, kActions, "All");
    model.ApplyFilter("x");  // nothing kept: nothing changes
    EXPECT_TRUE(model.Shown().empty());
    const std::vector<LogDisplayRow> rows = {
        {"admin", "2023-11-15 12:00:00", "cam", "Open live view", "12"},
        {"Viewer", "2023-11-15 12:00:01", "door", "User log-in", ""},
        {"admin", "2023-11-15 12:00:02", "", "User log-in", "3"},
    };
    model.SetResult(rows);
    // Matches in the time column, which just the second row can satisfy.
    model.ApplyFilter("12:00:01");
    ASSERT_EQ(model.Shown().size(), 1u);
    EXPECT_EQ(model.Shown()[0], rows[1]);
    model.ApplyFilter("nowhere");
    EXPECT_TRUE(model.Shown().empty());
    // Finds rows again after a filter that left none, so filtering starts from the kept result and
    // not from what was shown last. Case is ignored: row 0 matches through "Open live view", row 1
    // through the operator "Viewer".
    model.ApplyFilter("VIEW");
    ASSERT_EQ(model.Shown().size(), 2u);
    EXPECT_EQ(model.Shown()[0], rows[0]);
    EXPECT_EQ(model.Shown()[1], rows[1]);
    model.SetResult({{"a", "t", "d", "act", "7"}, {"b", "t", "d", "act", ""}});
    model.ApplyFilter("7");  // only in the channel column
    ASSERT_EQ(model.Shown().size(), 1u);
    EXPECT_EQ(model.Shown()[0].operator_name, "a");
    // The export takes the filtered rows, so "b" is missing. It numbers them from 1 and puts the
    // time before the operator, the reverse of the order in LogDisplayRow.
    EXPECT_EQ(model.ExportContent({"No.", "Time", "Operator", "Device", "Content", "Channel"}).rows,
              (std::vector<std::vector<std::string>>{{"1", "t", "a", "d", "act", "7"}}));
    // An empty keyword brings back the full kept result, here both rows.
    model.ApplyFilter("");
    EXPECT_EQ(model.Shown().size(), 2u);
}

TEST(LogPanelModelTest, OperatorChoiceFollowsTheUserList)
{
    UserList users;
    users.Append(MakeUser(2, "admin", 1));
    users.Append(MakeUser(3, "viewer", 3));
    // The fourth argument, 1, is what sets this user apart; it is left out of the choice although
    // its privilege is 1.
    users.Append(MakeUser(9, "cloud", 1, 1));
    LogPanelModel model(&users, kActions, "All");
    model.BuildOperators(MakeUser(2, "admin", 1));
    EXPECT_EQ(model.Operators(), (std::vector<OperatorItem>{{"All", 0}, {"admin", 2}, {"viewer", 3}}));

    users.Append(MakeUser(5, "new", 2));
    // The first argument tells the kind of change: 1 for added, 2 for removed, 3 for changed. The
    // user list is updated before the model is told, since the model gets just ids and needs the
    // list for the name.
    model.OnUserListChanged(1, {5});
    EXPECT_EQ(model.Operators().back(), (OperatorItem{"new", 5}));
    users.Update(5, [](UserRecord& r) { r.name = "renamed"; });
    model.OnUserListChanged(3, {5});
    EXPECT_EQ(model.Operators().back(), (OperatorItem{"renamed", 5}));

    model.SelectOperator(3);
    // Items are All, admin, viewer, renamed with index 3 selected. Removing viewer moves "renamed"
    // to index 2, so the check goes by id. The viewer is still in users; the notice alone removes
    // the item.
    model.OnUserListChanged(2, {3});  // before the selection: it follows its item
    EXPECT_EQ(model.Operators()[size_t(model.SelectedOperator())].id, 5);
    model.OnUserListChanged(2, {5});  // the selected one: back to the first
    EXPECT_EQ(model.SelectedOperator(), 0);
    EXPECT_EQ(model.Operators(), (std::vector<OperatorItem>{{"All", 0}, {"admin", 2}}));

    model.SetResult({{"a", "t", "d", "act", ""}});
    model.OnUserSwitched(MakeUser(3, "viewer", 3));
    // For privilege 3 the first item keeps the text "All" but carries the user's own id, so
    // choosing it still searches that user's rows.
    EXPECT_EQ(model.Operators(), (std::vector<OperatorItem>{{"All", 3}, {"viewer", 3}}));
    // Rows found for the previous user must not stay visible to the next one, so the switch drops
    // the kept and the shown rows.
    EXPECT_TRUE(model.Kept().empty());
    EXPECT_TRUE(model.Shown().empty());
    model.OnUserListChanged(1, {2});  // a viewer's choice holds only itself
    EXPECT_EQ(model.Operators().size(), 2u);
}

TEST(LogPanelModelTest, ExportedDeviceNamesAreEscaped)
{
    testsupport::TempDir temp("op_log_export");
    LogPanelModel model(nullptr, kActions, "All");
    model.SetResult({{"admin", "2023-11-15 12:00:00", "<b>x</b>", "Open live view", "1"}});
    const std::string path = temp.file("log.htm");
    ASSERT_EQ(ExportListToHtml(model.ExportContent({"No.", "Time", "Operator", "Device", "Content", "Channel"}), path), 0);
    const std::string html = testsupport::ReadFileText(path);
    // Both checks are needed: the escaped form must be present, and the raw markup must not appear
    // anywhere else in the page.
    EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
}

}  // namespace
}  // namespace talvoro
