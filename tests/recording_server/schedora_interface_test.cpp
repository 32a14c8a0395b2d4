// The Schedora interface of a running server, over HTTP.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ctime>
#include <thread>

#include "server_fixture.h"

namespace cantorel_test {
namespace {

using testing_http::Send;

// Drives a running server through the same HTTP documents its clients send: an Operate number
// picks the action, PUT carries commands and POST carries queries. A successful command answers
// with an empty body, a refused one with a status code, and a query with a list, so tests issue
// commands and then read the plan back by query, after a restart, or straight from the SQLite
// file. Later groups build on the same fixture: one plants recorded-file rows in the database
// while the server is stopped, then checks searches and month maps; the last swaps in fake device
// and converter libraries to observe start-up. Hooks and events hold the server at a chosen moment
// while the test thread sends requests.
class SchedoraInterfaceTest : public ServerFixture {
protected:
    // One strategy (1), one device (5) with channel 0, one disk map.
    void MakePlan()
    {
        // The order matters: the channel names device 5 and strategy 1, and a channel for a device
        // that is not there is refused with 6. No id is sent for the strategy; a fresh server
        // numbers from 1, which the later documents rely on.
        Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "Plan")));
        Command(Doc(6, DeviceFields(5, 1, "AB-12")));
        Command(Doc(10, ChannelFields(5, 1, 0)));
        Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
    }
};

// Walks Operate 1 to 19 with both methods. For the table, PUT on a pure query answers 1 and POST
// on a pure command answers 8; 17 refuses PUT with 1, while 19 takes PUT but returns nothing.
TEST_F(SchedoraInterfaceTest, EveryOperateByMethod)
{
    StartServer();
    MakePlan();
    enum Kind { kEmpty, kStatus, kList };
    struct Case {
        int op;
        const char* method;
        std::string fields;
        Kind kind;
        int status;  // kStatus
        const char* list;  // kList: the element under the root
    };
    // Device 77 was never added, yet the table expects the empty success answer: removing an
    // unknown device is not an error.
    const std::string remove =
        F("TotalCount", 1) + "<DeviceRemoveList><DeviceRemoveTable>" + F("DeviceId", 77) + F("StrategyId", 1) +
        "</DeviceRemoveTable></DeviceRemoveList>";
    // DeviceId and Channel occur at two levels. Inside DestinationChannel they name the target,
    // device 6 channel 3; after the list they name the source, device 5 channel 0. A reader that
    // mixed the levels would copy the wrong way round.
    const std::string copy = "<DestinationChannelList><DestinationChannel>" + F("Channel", 3) +
                             DeviceFields(6, 1, "CD-34").substr(0) + "</DestinationChannel></DestinationChannelList>" +
                             F("UniqueId", 0) + F("DeviceId", 5) + F("Channel", 0) + F("StrategyId", 1) +
                             F("TotalCount", 1);
    const std::string search = F("Channel", 0) + F("DeviceId", 5) + F("StrategyId", 1) + F("StartTime", 1000) +
                               F("EndTime", 2000);
    const std::string month = F("Channel", 0) + F("Year", 2024) + F("Month", 2) + F("DeviceId", 5) + F("StrategyId", 1);
    // The rows share one server and run in order, so later ones depend on earlier ones: 3 renames
    // the strategy that 2 added, 11 modifies channel 1 that 10 added, and 15 maps strategy 2.
    // Moving a row can change its answer and the totals checked after the loop.
    const std::vector<Case> cases = {
        {1, "PUT", "", kStatus, 1, nullptr},
        {1, "POST", "", kList, 0, "RecordStrategyList"},
        {2, "PUT", F("StrategyMode", 2) + F("StrategyName", "Second"), kEmpty, 0, nullptr},
        {2, "POST", F("StrategyMode", 2) + F("StrategyName", "Third"), kStatus, 8, nullptr},
        {3, "PUT", F("UniqueId", 2) + F("StrategyMode", 1) + F("StrategyName", "Renamed"), kEmpty, 0, nullptr},
        {3, "POST", F("UniqueId", 2), kStatus, 8, nullptr},
        {4, "PUT", F("UniqueId", 999), kEmpty, 0, nullptr},
        {4, "POST", F("UniqueId", 999), kStatus, 8, nullptr},
        {5, "PUT", "", kStatus, 1, nullptr},
        {5, "POST", "", kList, 0, "DeviceList"},
        {6, "PUT", DeviceFields(7, 1, "EF-56"), kEmpty, 0, nullptr},
        {6, "POST", DeviceFields(8, 1, "GH-78"), kStatus, 8, nullptr},
        {7, "PUT", DeviceFields(7, 1, "EF-56"), kEmpty, 0, nullptr},
        {7, "POST", DeviceFields(7, 1, "EF-56"), kStatus, 8, nullptr},
        {8, "PUT", remove, kEmpty, 0, nullptr},
        {8, "POST", remove, kStatus, 8, nullptr},
        {9, "PUT", "", kStatus, 1, nullptr},
        {9, "POST", "", kList, 0, "RecordChannelList"},
        {10, "PUT", ChannelFields(5, 1, 1), kEmpty, 0, nullptr},
        {10, "POST", ChannelFields(5, 1, 2), kStatus, 8, nullptr},
        {11, "PUT", ChannelFields(5, 1, 1, 900), kEmpty, 0, nullptr},
        {11, "POST", ChannelFields(5, 1, 1), kStatus, 8, nullptr},
        {12, "PUT", F("UniqueId", 999) + F("DeviceId", 5) + F("StrategyId", 1), kEmpty, 0, nullptr},
        {12, "POST", F("DeviceId", 5) + F("StrategyId", 1), kStatus, 8, nullptr},
        {13, "PUT", copy, kEmpty, 0, nullptr},
        {13, "POST", copy, kStatus, 8, nullptr},
        {14, "PUT", "", kStatus, 1, nullptr},
        {14, "POST", "", kList, 0, "DiskMapList"},
        {15, "PUT", F("DiskMap", 2) + F("StrategyId", 2) + F("StorageStrategy", 1), kEmpty, 0, nullptr},
        {15, "POST", F("DiskMap", 2) + F("StrategyId", 2), kStatus, 8, nullptr},
        {16, "PUT", F("DiskMap", 3) + F("UniqueId", 1) + F("StrategyId", 1) + F("StorageStrategy", 2), kEmpty, 0,
         nullptr},
        {16, "POST", F("UniqueId", 1) + F("StrategyId", 1), kStatus, 8, nullptr},
        {17, "PUT", search, kStatus, 1, nullptr},
        {17, "POST", search, kList, 0, "RecordFileList"},
        {18, "PUT", F("GlobalFlag", 1), kEmpty, 0, nullptr},
        {18, "POST", F("GlobalFlag", 2), kStatus, 8, nullptr},
        {19, "PUT", month, kEmpty, 0, nullptr},
        {19, "POST", month, kList, 0, "DataMap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " " + c.method);
        const std::string body = Doc(c.op, c.fields);
        auto http = c.method == std::string("PUT") ? testing_http::Put(port_, body) : testing_http::Post(port_, body);
        // Stops the whole test on a transport failure, since the remaining checks would only
        // report an unanswered request again and again.
        ASSERT_EQ(http.curl_code, 0);
        EXPECT_EQ(http.status, 200);
        const Reply r = Parse(http.body);
        switch (c.kind) {
        case kEmpty:
            EXPECT_EQ(http.body, "");
            break;
        case kStatus:
            EXPECT_EQ(r.operate, c.op);
            EXPECT_EQ(r.status, c.status);
            break;
        case kList:
            EXPECT_EQ(r.operate, c.op);
            // -1 is how a reply without a status code reads here, so this asserts that a list does
            // not come with a status as well.
            EXPECT_EQ(r.status, -1);
            EXPECT_TRUE(r.Has(c.list)) << http.body;
            break;
        }
        // Any other method: 8, with the body's Operate.
        const Reply other = Parse(Send(port_, "DELETE", "/Schedora", body).body);
        EXPECT_EQ(other.operate, c.op);
        EXPECT_EQ(other.status, 8);
    }
    // The table sent GlobalFlag 1 by PUT and GlobalFlag 2 by POST. Neither may ask for a close:
    // the first is another flag value, the second was refused for its method.
    EXPECT_FALSE(close_requested_.IsSet());

    // The plan after the table: the copy added device 6 with channel 3.
    const auto channels = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
    // Device 5 has channel 0 from MakePlan and channel 1 from row 10; device 6 has channel 3 from
    // the copy. The refused POST of channel 2 must not be among them.
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[1].at("Duration"), "900");
    EXPECT_EQ(channels[2].at("DeviceId"), "6");
    EXPECT_EQ(channels[2].at("Channel"), "3");
    // One map comes from MakePlan and one from row 15. Row 16 modified the first map rather than
    // adding a third.
    EXPECT_EQ(Post(Doc(14)).Entries("DiskMapList", "DiskMapInfo").size(), 2u);
}

// Checks that a bad document is refused the same way whatever is wrong with it, and that nothing
// it asked for is carried out.
TEST_F(SchedoraInterfaceTest, BadDocumentsAndMethods)
{
    StartServer();
    struct Case {
        const char* name;
        std::string body;
        // The two methods need separate expectations: for most bad documents PUT answers 1 but
        // POST answers 8. The operate columns hold what the answer echoes, 0 when no Operate could
        // be read and otherwise the number sent, even one out of range such as 20 or -1.
        int put_operate, put_status, post_operate, post_status;
    };
    const Case cases[] = {
        {"not XML", "<Schedora><Operate>2", 0, 1, 0, 8},
        {"another root", "<Other><Operate>1</Operate></Other>", 0, 1, 0, 8},
        {"no Operate", "<Schedora><StrategyName>x</StrategyName></Schedora>", 0, 1, 0, 8},
        {"Operate 0", Doc(0), 0, 1, 0, 8},
        {"Operate 20", Doc(20), 20, 1, 20, 8},
        {"negative Operate", Doc(-1), -1, 1, -1, 8},
        {"list without TotalCount", Doc(8, "<DeviceRemoveList/>"), 8, 1, 8, 8},
        {"TotalCount over the cap", Doc(8, F("TotalCount", 1025) + "<DeviceRemoveList/>"), 8, 1, 8, 8},
        {"name too long", Doc(2, F("StrategyName", std::string(32, 'n'))), 2, 1, 2, 8},
        {"search without a document root", "<Operate>17</Operate>", 0, 1, 0, 8},
        // Over the reading limits, or a text that would be cut at a NUL: a
        // bad request, queries too.
        {"more attributes than a request may hold", "<Schedora" + [] {
             std::string a;
             // The running number keeps the attribute names distinct. XML forbids a repeated
             // attribute, so equal names would make the document malformed and the limit on their
             // count would go untested.
             for (int i = 0; i < 1000; ++i)
                 a += " a" + std::to_string(i) + "=\"1\"";
             return a;
         }() + "><Operate>1</Operate></Schedora>", 0, 1, 0, 1},
        {"a name that would hold a NUL", Doc(2, F("StrategyName", "a&#0;b")), 2, 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply put = Put(c.body);
        EXPECT_EQ(put.operate, c.put_operate);
        EXPECT_EQ(put.status, c.put_status);
        const Reply post = Post(c.body);
        EXPECT_EQ(post.operate, c.post_operate);
        EXPECT_EQ(post.status, c.post_status);
    }
    // An empty body gets no answer text, whatever the method.
    for (const char* method : {"PUT", "POST", "GET"}) {
        SCOPED_TRACE(method);
        auto r = Send(port_, method, "/Schedora", "", {}, true);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
    }
    // The method compares without case.
    EXPECT_EQ(Send(port_, "pUt", "/Schedora", Doc(2, F("StrategyName", "mixed"))).body, "");
    // One strategy, the mixed-case one just added, also proves that none of the refused documents
    // above left a strategy behind.
    EXPECT_EQ(Post(Doc(1)).Entries("RecordStrategyList", "RecordStrategy").size(), 1u);
    // The transport refuses before the document is read.
    EXPECT_EQ(Send(port_, "POST", "/Schedora", Doc(1), {"Origin: http://example.com"}).status, 403);
    EXPECT_EQ(Send(port_, "POST", "/Schedora", Doc(1), {"Host: schedora.example.com"}).status, 403);
    // 2 << 20 is 2097152 characters, so the body is over 2 MiB and answers 413, not the status 1
    // that a name of 32 characters gets.
    EXPECT_EQ(Send(port_, "PUT", "/Schedora", Doc(2, F("StrategyName", std::string(2 << 20, 'x')))).status, 413);
    // The database file lies in the server's own directory under this name; a request for it must
    // find nothing.
    EXPECT_EQ(Send(port_, "GET", "/Schedora.db", "").status, 404);
}

// Holds the server between listening and being started, and checks that commands and queries
// answer 4 there instead of acting on a plan that is not loaded.
TEST_F(SchedoraInterfaceTest, CommandsAnswerNotStartedUntilTheManagersRun)
{
    platform::Event in_hook(true), release(true);
    cantorel::ServerOptions options;
    // Runs inside Start, which cannot return until release is set. The 30 second limit lets Start
    // go on if the test never gets that far.
    options.before_started = [&] {
        in_hook.Set();
        release.Wait(30000);
    };
    // The server is built by hand because Start has to run on another thread. Port 0 lets the
    // system choose a free port, which is read back below.
    options.program_dir = dir_.string();
    options.port = "0";
    auto server = std::make_unique<cantorel::CCantorelServer>(options);
    // Start blocks in the hook, so it needs its own thread; this one stays free to send requests.
    std::thread starter([&] { EXPECT_TRUE(server->Start()); });
    ASSERT_TRUE(in_hook.Wait(30000));
    // The port is known only once the server listens, so it is read after the hook was reached.
    // The request helpers need it before the first Put.
    port_ = server->Port();

    const Reply add = Put(Doc(2, F("StrategyName", "early")));
    EXPECT_EQ(add.operate, 2);
    EXPECT_EQ(add.status, 4);
    EXPECT_EQ(Put(Doc(18, F("GlobalFlag", 2))).status, 4);
    // Queries too: an empty list before the plan is loaded would pass for
    // a real one.
    for (int op : {1, 5, 9, 14}) {
        SCOPED_TRACE(op);
        const Reply list = Post(Doc(op));
        EXPECT_EQ(list.operate, op);
        EXPECT_EQ(list.status, 4);
    }
    const Reply month = Post(Doc(19, F("Year", 2024) + F("Month", 2) + F("DeviceId", 5) + F("StrategyId", 1)));
    EXPECT_EQ(month.operate, 19);
    EXPECT_EQ(month.status, 4);
    EXPECT_FALSE(month.Has("DataMap"));
    const Reply search = Post(Doc(17, F("DeviceId", 5) + F("StrategyId", 1) + F("StartTime", 1) + F("EndTime", 2)));
    EXPECT_EQ(search.status, 4);

    // Release comes before the join, or the join would wait for the hook's time limit. After it
    // Start has returned, and the same kind of command that answered 4 is accepted.
    release.Set();
    starter.join();
    EXPECT_EQ(PutRaw(Doc(2, F("StrategyName", "later"))), "");
    server->Close();
}

// Holds Close halfway and checks the answers meanwhile: commands get 12, while a query still gets
// a list, unlike during start-up, where queries are refused as well.
TEST_F(SchedoraInterfaceTest, CommandsAnswerClosingOnceTheServerStops)
{
    platform::Event in_hook(true), release(true);
    cantorel::ServerOptions options;
    options.while_closing = [&] {
        in_hook.Set();
        release.Wait(30000);
    };
    StartServer(options);
    MakePlan();
    // Close does not return while the hook waits, so it runs on its own thread.
    std::thread closer([&] { server_->Close(); });
    ASSERT_TRUE(in_hook.Wait(30000));

    const Reply add = Put(Doc(6, DeviceFields(9, 1, "late")));
    EXPECT_EQ(add.operate, 6);
    EXPECT_EQ(add.status, 12);
    EXPECT_EQ(Put(Doc(18, F("GlobalFlag", 2))).status, 12);
    const Reply list = Post(Doc(5));
    EXPECT_EQ(list.status, -1);
    EXPECT_TRUE(list.Has("DeviceList"));
    // MakePlan added device 5, but the list is already empty: the plan has been let go at this
    // point of closing, though the query still gets a regular answer.
    EXPECT_TRUE(list.Entries("DeviceList", "Device").empty());

    release.Set();
    // The state is checked after the join, when Close has returned; before that the server would
    // still be closing.
    closer.join();
    EXPECT_EQ(server_->State(), cantorel::ServerState::Stopped);
    // A second close does nothing.
    server_->Close();
}

// Flag 3 is accepted and has no effect here, while flag 2 sets the close request. The server only
// signals; it does not stop itself.
TEST_F(SchedoraInterfaceTest, GlobalFlagTwoAsksTheOwnerToClose)
{
    StartServer();
    EXPECT_EQ(PutRaw(Doc(18, F("GlobalFlag", 3) + F("StrategyId", 1))), "");
    EXPECT_FALSE(close_requested_.IsSet());
    EXPECT_EQ(PutRaw(Doc(18, F("GlobalFlag", 2))), "");
    EXPECT_TRUE(close_requested_.Wait(10000));
    // Closing is the owner's move: until then the server runs on.
    EXPECT_EQ(PutRaw(Doc(2, F("StrategyName", "still here"))), "");
}

// Strategy names are compared without case when one is added, beyond ASCII too, but a rename skips
// that check. Ids are handed out in order from 1.
TEST_F(SchedoraInterfaceTest, StrategyNamesAndIds)
{
    StartServer();
    EXPECT_EQ(PutRaw(Doc(2, F("StrategyMode", 1) + F("StrategyName", "Day"))), "");
    EXPECT_EQ(Put(Doc(2, F("StrategyMode", 1) + F("StrategyName", "DAY"))).status, 9);
    // UTF-8 for a lower-case a with diaeresis. The literal is split because a hex escape takes in
    // every hex digit that follows, and the c of the next part would be one.
    const std::string umlaut = "N\xC3\xA4" "chte";
    EXPECT_EQ(PutRaw(Doc(2, F("StrategyMode", 3) + F("StrategyName", umlaut))), "");
    // The same word in capitals, where the second letter is the bytes C3 84 instead of C3 A4.
    // Status 9 shows that the comparison folds non-ASCII letters.
    EXPECT_EQ(Put(Doc(2, F("StrategyName", "N\xC3\x84" "CHTE"))).status, 9);
    // Renaming to another strategy's name is accepted; an unknown id is not.
    EXPECT_EQ(PutRaw(Doc(3, F("UniqueId", 1) + F("StrategyMode", 2) + F("StrategyName", umlaut))), "");
    EXPECT_EQ(Put(Doc(3, F("UniqueId", 99) + F("StrategyName", "x"))).status, 10);
    EXPECT_EQ(Put(Doc(3, F("UniqueId", 0) + F("StrategyName", "x"))).status, 10);

    auto list = Post(Doc(1)).Entries("RecordStrategyList", "RecordStrategy");
    // Two entries: the refused duplicates were not added. Strategy 1 now carries the same name as
    // strategy 2, and its mode went from 1 to 2.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("UniqueId"), "1");
    EXPECT_EQ(list[0].at("StrategyMode"), "2");
    EXPECT_EQ(list[1].at("UniqueId"), "2");
    EXPECT_EQ(list[1].at("StrategyName"), umlaut);

    EXPECT_EQ(PutRaw(Doc(4, F("UniqueId", 1))), "");
    // The restart forces the list to be read from disk, so it shows that the delete and the added
    // names were stored.
    StopServer();
    StartServer();
    list = Post(Doc(1)).Entries("RecordStrategyList", "RecordStrategy");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("StrategyName"), umlaut);
}

// Follows one device through repeated adds, then checks which fields are required and where the
// limit on the number of devices lies.
TEST_F(SchedoraInterfaceTest, DevicesAreNormalisedTakenOverAndLimited)
{
    StartServer();
    Command(Doc(2, F("StrategyName", "s")));
    Command(Doc(6, DeviceFields(5, 1, "AB-12", "00-11:22")));
    // Same id and strategy again: nothing changes.
    Command(Doc(6, DeviceFields(5, 1, "ZZ-99")));
    // Another id with the same serial (any case): the device takes the new id.
    Command(Doc(6, DeviceFields(6, 1, "ab_12")));
    auto devices = Post(Doc(5)).Entries("DeviceList", "Device");
    ASSERT_EQ(devices.size(), 1u);
    // The earlier add with ZZ-99 left no trace, while ab_12 was matched to AB-12, so a dash and an
    // underscore count as equal as well as the case. The takeover replaces the fields too: the MAC
    // sent with the first add is gone.
    EXPECT_EQ(devices[0].at("DeviceId"), "6");
    EXPECT_EQ(devices[0].at("SerialNum"), "ab_12");
    EXPECT_EQ(devices[0].at("Mac"), "");
    EXPECT_EQ(devices[0].at("Password"), "");

    struct Invalid {
        const char* name;
        std::string fields;
    };
    const Invalid invalid[] = {
        {"no id", DeviceFields(0, 1, "S1")},
        {"no strategy", DeviceFields(9, 0, "S1")},
        {"no serial and no MAC", DeviceFields(9, 1, "")},
        {"serial that is no folder name", DeviceFields(9, 1, "../../etc")},
        {"serial with a slash", DeviceFields(9, 1, "a/b")},
    };
    for (const Invalid& c : invalid) {
        SCOPED_TRACE(c.name);
        // Adding and modifying apply the same checks, so each bad set of fields goes through both.
        EXPECT_EQ(Put(Doc(6, c.fields)).status, 1);
        EXPECT_EQ(Put(Doc(7, c.fields)).status, 1);
    }

    // Adds one device fewer than the limit, since device 6 already takes a place: with a limit of
    // 4 the ids would be 100, 101 and 102. The loop goes to the device manager directly instead of
    // over HTTP, and ends early if device 6 disappears.
    for (uint64_t id = 100; server_->Devices().FindConnection(6, 1) && id < 100 + cantorel::kMaxDevices - 1; ++id) {
        cantorel::ServerDeviceRow row;
        row.DeviceId = id;
        row.StrategyId = 1;
        row.Address = "10.1.0.1";
        row.UserName = "u";
        // The serials must differ: an equal one would hand an existing device the new id instead
        // of adding another, and the limit would not be reached.
        row.SerialNum = "N" + std::to_string(id);
        ASSERT_EQ(server_->Devices().AddDevice(row), cantorel::SchedoraStatus::Ok);
    }
    EXPECT_EQ(Put(Doc(6, DeviceFields(9999, 1, "one-too-many"))).status, 13);
    // Removing one device must free its place at once, so the id refused a moment ago is accepted.
    Command(Doc(8, F("TotalCount", 1) + "<DeviceRemoveList><DeviceRemoveTable>" + F("DeviceId", 6) +
                       F("StrategyId", 1) + "</DeviceRemoveTable></DeviceRemoveList>"));
    EXPECT_EQ(PutRaw(Doc(6, DeviceFields(9999, 1, "room-again"))), "");
}

// A device has a table named after its serial with an underscore in front. Adding and removing 20
// devices must leave just the table of the one that stays.
TEST_F(SchedoraInterfaceTest, DevicesAddedAndRemovedLeaveNoEmptyTables)
{
    StartServer();
    Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "Plan")));
    Command(Doc(6, DeviceFields(5, 1, "KEPT")));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Command(Doc(6, DeviceFields(100 + i, 1, "GONE" + std::to_string(i))));
        Command(Doc(8, F("TotalCount", 1) + "<DeviceRemoveList><DeviceRemoveTable>" + F("DeviceId", 100 + i) +
                           F("StrategyId", 1) + "</DeviceRemoveTable></DeviceRemoveList>"));
    }
    // The test reads the file through a connection of its own, so pending work has to be written
    // out first.
    server_->Flush();
    SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
    // In LIKE an underscore stands for any one character, so it is escaped to match a real one.
    // Without that, the pattern would match the server's other tables too.
    SQLite::Statement st(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '\\_%' ESCAPE '\\'");
    std::vector<std::string> tables;
    while (st.executeStep())
        tables.push_back(st.getColumn(0).getString());
    EXPECT_EQ(tables, std::vector<std::string>{"_KEPT"});
}

// Covers the range of Duration on add and modify, the refusals for duplicate or unknown channels,
// and the limit on the number of channels.
TEST_F(SchedoraInterfaceTest, ChannelRules)
{
    StartServer();
    Command(Doc(2, F("StrategyName", "s")));
    Command(Doc(6, DeviceFields(5, 1, "D5")));
    struct DurationCase {
        int channel, given, stored;
    };
    // An add does not refuse a duration out of range; it stores 1800 instead. So 0, 3601 and -5
    // become 1800, while 3600 is the last value kept as given.
    for (const DurationCase& c : {DurationCase{0, 0, 1800}, {1, 3601, 1800}, {2, 3600, 3600}, {3, -5, 1800}}) {
        SCOPED_TRACE(c.given);
        Command(Doc(10, ChannelFields(5, 1, c.channel, c.given)));
    }
    auto channels = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
    ASSERT_EQ(channels.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(channels[i].at("UniqueId"), std::to_string(i + 1));
        EXPECT_EQ(channels[i].at("RecordFormat"), "1");
    }
    EXPECT_EQ(channels[0].at("Duration"), "1800");
    EXPECT_EQ(channels[1].at("Duration"), "1800");
    EXPECT_EQ(channels[2].at("Duration"), "3600");

    // Four refusals with different codes: 9 for a channel that exists, 6 for a device that is not
    // there, 1 for device id 0, and 10 for modifying a channel that is not there.
    EXPECT_EQ(Put(Doc(10, ChannelFields(5, 1, 0))).status, 9);
    EXPECT_EQ(Put(Doc(10, ChannelFields(6, 1, 0))).status, 6);
    EXPECT_EQ(Put(Doc(10, ChannelFields(0, 1, 0))).status, 1);
    EXPECT_EQ(Put(Doc(11, ChannelFields(5, 1, 7))).status, 10);
    // Modify (by DeviceId, Channel and StrategyId) takes the add's range,
    // 1 to 3600 s; a Duration outside it answers 1 and changes nothing.
    struct ModifyCase {
        const char* name;
        long long given;
        int status;  // -1: success, an empty answer
        const char* listed;
    };
    // The rows build on each other: a refused row expects the value the last accepted one left, so
    // zero and negative list 1 and the rows after an hour list 3600. 4294967291 is 2^32 - 5, which
    // cut to 32 bits would read as -5.
    const ModifyCase modify_cases[] = {
        {"one second", 1, -1, "1"},
        {"zero", 0, 1, "1"},
        {"negative", -5, 1, "1"},
        {"an hour", 3600, -1, "3600"},
        {"an hour and a second", 3601, 1, "3600"},
        {"the largest int", 2147483647, 1, "3600"},
        {"beyond the int range", 4294967291LL, 1, "3600"},
    };
    for (const ModifyCase& c : modify_cases) {
        SCOPED_TRACE(c.name);
        std::string fields = ChannelFields(5, 1, 1, 0);
        // The duration is spliced into the text because the last case does not fit an int. The 22
        // is the length of the element searched for, and the 18 below that of the Enable element;
        // both change if the helper's format does.
        fields.replace(fields.find("<Duration>0</Duration>"), 22, F("Duration", c.given));
        // Enable 0 with the bad Duration: nothing else changes either.
        if (c.status != -1)
            fields.replace(fields.find("<Enable>1</Enable>"), 18, F("Enable", 0));
        const Reply r = Put(Doc(11, fields));
        EXPECT_EQ(r.status, c.status);
        const auto listed = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
        ASSERT_EQ(listed.size(), 4u);
        // Index 1 is channel 1, the one being modified, as the list keeps the order of adding.
        EXPECT_EQ(listed[1].at("Duration"), c.listed);
        EXPECT_EQ(listed[1].at("Enable"), "1");
    }
    // Delete of a channel that does not exist answers 0.
    Command(Doc(12, F("UniqueId", 999) + F("DeviceId", 5) + F("StrategyId", 1)));
    // UniqueId 4 is channel 3, the fourth one added. That leaves channels 0 to 2, so the loop
    // below starts at 3.
    Command(Doc(12, F("UniqueId", 4) + F("DeviceId", 5) + F("StrategyId", 1)));
    channels = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[1].at("Duration"), "3600");

    // Fill up to the limit, then a new device's channel 0 is refused and the
    // device goes again; a known device's next channel only is refused.
    for (int ch = 3; ch < int(cantorel::kMaxRecorders); ++ch)
        Command(Doc(10, ChannelFields(5, 1, ch)));
    // Adding the device alone still works at the channel limit; its first channel is what gets
    // refused with 14.
    Command(Doc(6, DeviceFields(8, 1, "D8")));
    EXPECT_EQ(Put(Doc(10, ChannelFields(8, 1, 0))).status, 14);
    EXPECT_EQ(Post(Doc(5)).Entries("DeviceList", "Device").size(), 1u);
    EXPECT_EQ(Put(Doc(10, ChannelFields(5, 1, 0 + 40))).status, 14);
    EXPECT_EQ(Post(Doc(5)).Entries("DeviceList", "Device").size(), 1u);
}

// A copy names five destinations: three exist and take over the source's settings, one is a new
// channel on a known device, and one needs its device created first.
TEST_F(SchedoraInterfaceTest, CopyModifiesExistingDestinationsAndAddsTheOthers)
{
    StartServer();
    Command(Doc(2, F("StrategyName", "s")));
    // Cut to 32 bits this id would become 7, so the checks on it below fail if the id is narrowed
    // anywhere on its way.
    const uint64_t big = 4294967296ull + 7;  // beyond 32 bits, as the client may send
    for (uint64_t id : {uint64_t(5), big})
        Command(Doc(6, DeviceFields(id, 1, "S" + std::to_string(id))));
    Command(Doc(10, ChannelFields(5, 1, 0, 1200)));
    for (int ch : {1, 2})
        Command(Doc(10, ChannelFields(5, 1, ch, 300)));
    Command(Doc(10, ChannelFields(big, 1, 0, 300)));

    std::string dests;
    // 5/1, 5/2 and big/0 exist with a duration of 300 and are modified. big/1 is added to a known
    // device; 99/0 adds device 99 along with its channel.
    const std::pair<uint64_t, int> targets[] = {{5, 1}, {5, 2}, {big, 0}, {big, 1}, {99, 0}};
    for (auto [id, ch] : targets)
        dests += "<DestinationChannel>" + F("Channel", ch) +
                 DeviceFields(id, 1, "S" + std::to_string(id)) + "</DestinationChannel>";
    Command(Doc(13, "<DestinationChannelList>" + dests + "</DestinationChannelList>" + F("DeviceId", 5) +
                        F("Channel", 0) + F("StrategyId", 1) + F("TotalCount", 5)));
    auto channels = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
    ASSERT_EQ(channels.size(), 6u);  // 4 before, 2 added (big/1 and the new device 99)
    for (const auto& c : channels)
        EXPECT_EQ(c.at("Duration"), "1200") << c.at("DeviceId") << "/" << c.at("Channel");
    // New channels follow the four old ones in the order of the request, hence big/1 at index 4
    // and 99/0 at index 5.
    EXPECT_EQ(channels[4].at("DeviceId"), std::to_string(big));
    EXPECT_EQ(channels[4].at("Channel"), "1");
    EXPECT_EQ(channels[5].at("DeviceId"), "99");
    // Devices 5 and big were there before, and 99 came with the copy. Naming a known device as a
    // destination must not add it a second time.
    EXPECT_EQ(Post(Doc(5)).Entries("DeviceList", "Device").size(), 3u);
}

// A map needs a strategy, and deleting a strategy takes its map along, except for the current map.
TEST_F(SchedoraInterfaceTest, DiskMapRules)
{
    StartServer();
    Command(Doc(2, F("StrategyName", "a")));
    Command(Doc(2, F("StrategyName", "b")));
    EXPECT_EQ(Put(Doc(15, F("DiskMap", 1))).status, 1);
    Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1)));
    Command(Doc(15, F("DiskMap", 2) + F("StrategyId", 2)));
    // Strategy 2 already has map 2 at this point, and an add of map 4 for it answers 11. The
    // modify on the next line names no map by UniqueId and answers 1.
    EXPECT_EQ(Put(Doc(15, F("DiskMap", 4) + F("StrategyId", 2))).status, 11);
    EXPECT_EQ(Put(Doc(16, F("DiskMap", 4) + F("StrategyId", 1))).status, 1);
    // Deleting the strategy of the current map keeps its map.
    Command(Doc(4, F("UniqueId", 1)));
    auto maps = Post(Doc(14)).Entries("DiskMapList", "DiskMapInfo");
    // Strategy 1 is gone, yet both maps are still listed. Deleting strategy 2 next removes its
    // map, which leaves the one that names strategy 1.
    ASSERT_EQ(maps.size(), 2u);
    Command(Doc(4, F("UniqueId", 2)));
    maps = Post(Doc(14)).Entries("DiskMapList", "DiskMapInfo");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].at("StrategyId"), "1");
}

// Compares the four list answers byte for byte before and after a restart, so a change in order,
// ids or formatting counts as a difference too.
TEST_F(SchedoraInterfaceTest, RestartKeepsThePlan)
{
    StartServer();
    Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "Plan")));
    Command(Doc(6, DeviceFields(5, 1, "AB-12")));
    // This device has no serial, just a MAC, so the restart also covers a device that can be told
    // apart by its MAC alone.
    Command(Doc(6, DeviceFields(6, 1, "", "00:11:22:33:44:55")));
    Command(Doc(10, ChannelFields(5, 1, 0)));
    Command(Doc(10, ChannelFields(6, 1, 2, 60)));
    Command(Doc(15, F("DiskMap", 3) + F("StrategyId", 1) + F("StorageStrategy", 2)));
    std::vector<std::string> before;
    for (int op : {1, 5, 9, 14})
        before.push_back(testing_http::Post(port_, Doc(op)).body);
    StopServer();
    StartServer();
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        // Repeats the list of operates used to fill before; both must stay in the same order, or
        // answers of different queries get compared.
        EXPECT_EQ(testing_http::Post(port_, Doc(int(std::vector<int>{1, 5, 9, 14}[i]))).body, before[i]);
    }
    // Index 2 is the channel list. Two equal but empty answers would pass the loop, so this makes
    // sure that real data was compared.
    EXPECT_NE(before[2].find("<Duration>60</Duration>"), std::string::npos);
}

// A modify is on disk when it is answered; one that changes nothing
// writes nothing (so reads need not wait for it); one whose write fails is
// answered 5 and leaves the plan as stored, so the next one writes again.
TEST_F(SchedoraInterfaceTest, AModifyWritesWhatChangesAndAFailedWriteChangesNothing)
{
    StartServer();
    MakePlan();
    // A second connection beside the server's own. It waits up to 10000 ms for a lock, as the
    // server may be writing at the same time.
    SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READWRITE, 10000);
    // Reads the first row without a filter, which is enough because MakePlan adds a single
    // channel.
    auto stored = [&] { return db.execAndGet("SELECT duration FROM recordChannel").getInt(); };
    auto modify = [&](int duration) { Command(Doc(11, ChannelFields(5, 1, 0, duration))); };
    EXPECT_EQ(stored(), 600);
    modify(900);
    EXPECT_EQ(stored(), 900);
    // Changed behind the server's back, so that a write would show.
    db.exec("UPDATE recordChannel SET duration = 77");
    modify(900);
    // Still 77: the server compared 900 with the plan in memory, found no change and did not
    // write. The plan it serves keeps 900, so file and memory differ on purpose from here on.
    EXPECT_EQ(stored(), 77);
    EXPECT_EQ(Post(Doc(9)).Entries("RecordChannelList", "RecordChannel").at(0).at("Duration"), "900");

    // The table gone for a moment: the write of a real change fails, and
    // the plan served keeps the settings it had.
    db.exec("ALTER TABLE recordChannel RENAME TO recordChannelAway");
    EXPECT_NE(PutRaw(Doc(11, ChannelFields(5, 1, 0, 1200))).find("<StatusCode>5</StatusCode>"), std::string::npos);
    db.exec("ALTER TABLE recordChannelAway RENAME TO recordChannel");
    EXPECT_EQ(stored(), 77);
    EXPECT_EQ(Post(Doc(9)).Entries("RecordChannelList", "RecordChannel").at(0).at("Duration"), "900");
    modify(1200);
    // Had the failed modify left 1200 in memory, this one would count as no change and the file
    // would keep 77. Reading 1200 shows that the plan was put back.
    EXPECT_EQ(stored(), 1200);
    StopServer();
    StartServer();
    EXPECT_EQ(Post(Doc(9)).Entries("RecordChannelList", "RecordChannel").at(0).at("Duration"), "1200");
}

TEST_F(SchedoraInterfaceTest, IdleConnectionsDoNotKeepRequestsOut)
{
    // Local sockets that connect and never write: more of them than the
    // server has slots. Before, each request was refused until their
    // deadline had passed.
    StartServer();
    MakePlan();
    // Descriptors for the idle sockets, the server's slots and their duplicates.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Only ever raises the soft limit, and not beyond the hard limit, which a process without
    // privileges cannot exceed.
    if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const int kIdle = 600;
    // The vector keeps the sockets open for the whole test; a connection destroyed early would no
    // longer occupy the server.
    std::vector<std::unique_ptr<testing_http::RawConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<testing_http::RawConnection>(port_));
        ASSERT_TRUE(idle.back()->Connected()) << "connection " << i;
    }
    struct Case {
        const char* name;
        std::function<std::string()> ask;
        std::string expect;  // a part of the answer
    };
    const Case cases[] = {
        {"the strategy list", [&] { return testing_http::Post(port_, Doc(1)).body; }, "<StrategyName>Plan</StrategyName>"},
        {"the device list", [&] { return testing_http::Post(port_, Doc(5)).body; }, "<DeviceId>5</DeviceId>"},
        {"a command refused as a duplicate", [&] { return PutRaw(Doc(2, F("StrategyName", "Plan"))); },
         "<StatusCode>9</StatusCode>"},
        {"the channel list", [&] { return testing_http::Post(port_, Doc(9)).body; }, "<Channel>0</Channel>"},
    };
    // Each asked twice: the idle sockets keep arriving in the server's
    // backlog while the first ones are answered.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            EXPECT_NE(c.ask().find(c.expect), std::string::npos);
        }
}

}  // namespace
}  // namespace cantorel_test

namespace cantorel_test {
namespace {

// Turns a local date and time into seconds since 1970. The tests need local time because the month
// map counts local days.
int64_t Local(int year, int month, int day, int hour, int minute)
{
    tm t{};
    // tm counts years from 1900 and months from 0, so February 2024 becomes 124 and 1.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // -1 leaves it to mktime to work out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    return int64_t(mktime(&t));
}

// Gives its tests a server that already has recordings: device 5 with two channels, and rows that
// differ in day, type, size, presence on disk and whether they were finished.
class RecordedFilesTest : public ServerFixture {
protected:
    // The server runs twice. The first run creates the database and the device's table; the rows
    // are then inserted while it is stopped, and the second run starts with them and does its
    // start-up clean-up.
    void SetUp() override
    {
        ServerFixture::SetUp();
        StartServer();
        Command(Doc(2, F("StrategyName", "s")));
        Command(Doc(6, DeviceFields(5, 1, "CAM1")));
        Command(Doc(10, ChannelFields(5, 1, 0)));
        Command(Doc(10, ChannelFields(5, 1, 1)));
        StopServer();

        big_ = (dir_ / "rec" / "big.mp4").string();
        small_ = (dir_ / "rec" / "small.mp4").string();
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // anything checks the size. A stream does not create folders, so rec must exist by now.
        std::ofstream(big_) << std::string(2000, 'x');
        std::ofstream(small_) << std::string(1000, 'x');
        SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READWRITE);
        auto add = [&](int channel, int day, int hour, int type, int64_t size, const std::string& path,
                       bool finished = true) {
            // The table name is the serial CAM1 with an underscore in front, so it must follow the
            // serial used in the add above.
            SQLite::Statement st(db, "INSERT INTO \"_CAM1\" (devId, channel, startTime, endTime, type, format, "
                                     "duration, size, path, strategy) VALUES (5, ?, ?, ?, ?, 1, 1800, ?, ?, 1)");
            const int64_t start = Local(2024, 2, day, hour, 0);
            st.bind(1, channel);
            st.bind(2, start);
            // An end time of 0 marks a recording that was never finished; a finished one ends 1800
            // seconds, half an hour, after its start.
            st.bind(3, finished ? start + 1800 : int64_t(0));
            st.bind(4, type);
            st.bind(5, size);
            st.bind(6, path);
            st.exec();
        };
        // Inserted before the rows of the 3rd although it is later, so a search that returned
        // insertion order would fail the order check.
        add(0, 10, 9, 2, 2000, big_);
        add(0, 3, 10, 1, 2000, big_);
        add(0, 3, 11, 1, 1000, small_);  // 1024 bytes or less: not listed
        add(0, 5, 8, 1, 5000, (dir_ / "rec" / "gone.mp4").string());  // not on disk: not listed
        // Interrupted: the start-up clean-up deletes it (and its file).
        add(0, 7, 8, 1, 0, (dir_ / "rec" / "interrupted.mp4").string(), false);
        // The 29th exists because 2024 is a leap year; it tests the last day of February in the
        // month map.
        add(1, 29, 12, 1, 2000, big_);
        StartServer();
    }

    std::vector<std::map<std::string, std::string>> Search(int channel, int64_t start, int64_t end, int type = 0)
    {
        // Asks for format 7 while the planted rows have format 1, so any result shows that the
        // format does not filter.
        const Reply r = Post(Doc(17, F("Channel", channel) + F("RecordFormat", 7) + F("RecordType", type) +
                                         F("DeviceId", 5) + F("StrategyId", 1) + F("StartTime", start) +
                                         F("EndTime", end)));
        EXPECT_EQ(r.operate, 17);
        EXPECT_TRUE(r.Has("RecordFileList"));
        return r.Entries("RecordFileList", "RecordFile");
    }

    // Returns the whole reply, as callers check the echoed fields as well as DataMap.
    Reply Month(int year, int month, int channel, int type, uint64_t device = 5)
    {
        return Post(Doc(19, F("Channel", channel) + F("Year", year) + F("Month", month) + F("RecordType", type) +
                                F("DeviceId", (long long)device) + F("StrategyId", 1)));
    }

    std::string big_, small_;
};

// Channel 0 has four finished rows, and two are listed: the small file and the missing one drop
// out. Results come by start time, not by insertion.
TEST_F(RecordedFilesTest, SearchListsFinishedFilesOnDiskWhollyInsideTheRange)
{
    const int64_t from = Local(2024, 2, 1, 0, 0), to = Local(2024, 3, 1, 0, 0);
    // Type and format of the request do not narrow the search.
    auto files = Search(0, from, to, 2);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].at("StartTime"), std::to_string(Local(2024, 2, 3, 10, 0)));
    EXPECT_EQ(files[0].at("EndTime"), std::to_string(Local(2024, 2, 3, 10, 30)));
    EXPECT_EQ(files[0].at("FilePath"), big_);
    EXPECT_EQ(files[0].at("FileSize"), "2000");
    EXPECT_EQ(files[0].at("RecordType"), "1");
    EXPECT_EQ(files[0].at("DeviceId"), "5");
    EXPECT_EQ(files[1].at("RecordType"), "2");

    EXPECT_EQ(Search(1, from, to).size(), 1u);
    EXPECT_TRUE(Search(0, Local(2024, 2, 3, 10, 10), to).size() == 1u);  // the 10:00 file starts before
    EXPECT_TRUE(Search(0, to, from).empty());
    EXPECT_TRUE(Search(0, from, from).empty());
    // A start of 0 gives nothing, although the range would contain the recordings.
    EXPECT_TRUE(Search(0, 0, to).empty());
    EXPECT_TRUE(Search(9, from, to).empty());  // no such channel
}

// DataMap is a number with bit day - 1 set for each day that has a finished recording. The 3rd,
// 5th and 10th set bits 2, 4 and 9, which makes 4 + 16 + 512 = 532.
TEST_F(RecordedFilesTest, MonthMapMarksDaysWithFinishedFiles)
{
    struct Case {
        const char* name;
        int year, month, channel, type;
        uint32_t map;
    };
    const Case cases[] = {
        {"any type", 2024, 2, 0, 0, (1u << 2) | (1u << 4) | (1u << 9)},
        {"type 1 exactly", 2024, 2, 0, 1, (1u << 2) | (1u << 4)},
        {"type 15 is not type 1", 2024, 2, 0, 15, 0},
        {"channel 1 on the 29th", 2024, 2, 1, 0, 1u << 28},
        {"every channel", 2024, 2, -1, 0, (1u << 2) | (1u << 4) | (1u << 9) | (1u << 28)},
        {"another month", 2024, 3, 0, 0, 0},
        {"month 13", 2024, 13, 0, 0, 0},
        {"month 0", 2024, 0, 0, 0, 0},
        {"year before 1900", 1800, 2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = Month(c.year, c.month, c.channel, c.type);
        EXPECT_EQ(r.operate, 19);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.Field("DataMap"), std::to_string(c.map));
        // The request's month comes back as sent, even 13 or 0, together with an empty map instead
        // of an error status.
        EXPECT_EQ(r.Field("Month"), std::to_string(c.month));
        EXPECT_EQ(r.Field("DeviceId"), "5");
    }
    EXPECT_EQ(Month(2024, 2, 0, 0, 6).Field("DataMap"), "0");  // unknown device
}

// Searches and month maps of several clients at once run side by side on
// the server's threads: each answers as it does alone.
TEST_F(RecordedFilesTest, ClientsSearchingAtOnceGetTheAnswersOfOneAlone)
{
    const int64_t from = Local(2024, 2, 1, 0, 0), to = Local(2024, 3, 1, 0, 0);
    auto starts = [&](int channel) {
        std::vector<std::string> out;
        for (const auto& f : Search(channel, from, to))
            out.push_back(f.at("StartTime") + " " + f.at("FilePath"));
        return out;
    };
    // The reference answers are taken before any thread starts, so they come from a server with no
    // other client.
    const std::vector<std::string> alone0 = starts(0), alone1 = starts(1);
    const std::string map0 = Month(2024, 2, 0, 0).Field("DataMap"), map1 = Month(2024, 2, 1, 0).Field("DataMap");
    ASSERT_EQ(alone0.size(), 2u);
    ASSERT_EQ(alone1.size(), 1u);
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 15; ++i) {
                // Neighbouring clients ask for different channels at the same step. The channels
                // have two files and one, so an answer that reached the wrong client would show.
                const int channel = (c + i) % 2;
                EXPECT_EQ(starts(channel), channel ? alone1 : alone0);
                // One client asks month maps: mktime's lock in glibc is
                // one ThreadSanitizer cannot see.
                if (c == 0) {
                    EXPECT_EQ(Month(2024, 2, channel, 0).Field("DataMap"), channel ? map1 : map0);
                }
            }
        });
    // The threads use the lambdas and reference answers by reference, so they must end before
    // these go out of scope.
    for (auto& t : clients)
        t.join();
}

}  // namespace
}  // namespace cantorel_test

namespace cantorel_test {
namespace {

// The device library's start-up may take its time: it runs on its own
// thread, the server answers meanwhile, and the start barrier opens after it.
class SlowDeviceLibrary final : public cantorel::IDeviceAccess {
public:
    int StartUp() override
    {
        // Counts first and then signals, so a test that saw entered also sees the count. The wait
        // keeps the library in its start-up until the test releases it, for 30 seconds at most.
        ++startups;
        entered.Set();
        release.Wait(30000);
        return 10004;  // "already started": logged, not fatal
    }
    // The remaining calls do no work: they return a fixed 1 and leave their output arguments
    // unwritten.
    int UserLogin(const cantorel::DeviceLogin&, int*) override { return 1; }
    int UserLogout(int) override { return 1; }
    int SubscribeEvent(int, uint32_t, cantorel::DeviceEventProc, void*) override { return 1; }
    int UnSubscribeEvent(int, uint32_t) override { return 1; }
    int RealStreamConnect(int, int32_t, uint16_t, int32_t, int*) override { return 1; }
    int RealStreamDisconnect(int) override { return 1; }
    int StreamMediaCB(int, cantorel::StreamFrameProc, void*) override { return 1; }
    int StreamMediaControl(int, int) override { return 1; }
    int ForceIFrame(int, int32_t) override { return 1; }

    // Atomic because the library's start-up thread writes it while the test thread reads it.
    std::atomic<int> startups{0};
    platform::Event entered{true}, release{true};
};

class CountingConverter final : public cantorel::IMediaConverter {
public:
    // The first call returns 1, a failure, and later ones would return 0. A server that tried
    // again would therefore show up as a count of 2.
    int Initialize() override { return ++initialised == 1 ? 1 : 0; }  // fails: logged, not fatal
    int CreateStream(int*, int, DataProc, void*) override { return 1; }
    int Input(int, const uint8_t*, size_t) override { return 1; }
    int Destroy(int) override { return 1; }
    std::atomic<int> initialised{0};
};

// Blocks the device library inside its start-up and checks that the server already takes commands
// while the start barrier stays closed.
TEST_F(ServerFixture, DeviceLibraryStartsOnItsOwnThreadBehindTheBarrier)
{
    // Both fakes live on this test's stack and the server gets plain pointers to them, so they
    // have to outlive it.
    SlowDeviceLibrary devices;
    CountingConverter converter;
    cantorel::ServerOptions options;
    options.device_access = &devices;
    options.converter = &converter;
    StartServer(options);
    ASSERT_TRUE(devices.entered.Wait(30000));
    // Checked after entered was set, when the start-up is certain to be under way and cannot
    // finish before release.
    EXPECT_FALSE(server_->StartBarrier().IsSet());
    EXPECT_EQ(PutRaw(Doc(2, F("StrategyName", "while the library starts"))), "");
    devices.release.Set();
    EXPECT_TRUE(server_->StartBarrier().Wait(30000));
    // One call each: the returned 10004 and the converter's failure did not make the server try
    // again or give up.
    EXPECT_EQ(devices.startups, 1);
    EXPECT_EQ(converter.initialised, 1);
    // Stops the server here and not in the fixture's tear-down, which runs after the two fakes
    // have been destroyed.
    StopServer();
}

}  // namespace
}  // namespace cantorel_test
