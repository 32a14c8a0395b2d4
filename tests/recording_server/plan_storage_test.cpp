// The plan the cantorel program answers for is the plan it stores: a
// command is answered "done" only once the database holds it, whatever
// the database does (a full disk), and commands of many clients at once
// reach memory and database in one order.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "cantorel_daemon.h"
#include "server_fixture.h"
#include "test_support.h"

namespace {

using cantorel_test::Doc;
using cantorel_test::F;
using Daemon = testsupport::CantorelDaemon;
namespace fs = std::filesystem;

// The plan as the lists of a running server give it: each list's entries.
struct Listed {
    // Sets, so the order in which the server or a SELECT gives the rows does not count. Every
    // value is kept as text, which lets a list entry and a database column compare directly.
    std::set<std::tuple<std::string, std::string, std::string>> strategies;  // id, name, mode
    std::set<std::tuple<std::string, std::string, std::string, std::string>> devices;  // id, strategy, address, serial
    // id, device, channel, strategy, duration
    std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> channels;
    // id, strategy, disk bits
    std::set<std::tuple<std::string, std::string, std::string>> disk_maps;
    bool operator==(const Listed&) const = default;
};

// Asks with four separate requests, so the result is no single snapshot: a command that lands
// between two of them could give channels of a device that is not in the device list. Call it only
// while no client is sending changes.
Listed ListPlan(uint16_t port)
{
    Listed l;
    auto entries = [&](int op, const char* list, const char* entry) {
        return cantorel_test::Parse(testing_http::Post(port, Doc(op)).body).Entries(list, entry);
    };
    for (auto& e : entries(1, "RecordStrategyList", "RecordStrategy"))
        l.strategies.insert({e["UniqueId"], e["StrategyName"], e["StrategyMode"]});
    for (auto& e : entries(5, "DeviceList", "Device"))
        l.devices.insert({e["DeviceId"], e["StrategyId"], e["Address"], e["SerialNum"]});
    for (auto& e : entries(9, "RecordChannelList", "RecordChannel"))
        l.channels.insert({e["UniqueId"], e["DeviceId"], e["Channel"], e["StrategyId"], e["Duration"]});
    for (auto& e : entries(14, "DiskMapList", "DiskMapInfo"))
        l.disk_maps.insert({e["UniqueId"], e["StrategyId"], e["DiskMap"]});
    return l;
}

// The same, as the database holds it.
Listed StoredPlan(const fs::path& database)
{
    Listed l;
    // Read-only, so the check can neither alter the database nor create an empty one: a missing
    // file throws and fails the test.
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    // The columns of each SELECT stand in the order of the tuple that ListPlan fills. getString
    // gives a number as its decimal text, which is how it can equal the text from the server's
    // list.
    SQLite::Statement s(db, "SELECT id, name, mode FROM strategy");
    while (s.executeStep())
        l.strategies.insert({s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString()});
    SQLite::Statement d(db, "SELECT id, strategy, addr, serial FROM devList");
    while (d.executeStep())
        l.devices.insert({d.getColumn(0).getString(), d.getColumn(1).getString(), d.getColumn(2).getString(),
                          d.getColumn(3).getString()});
    SQLite::Statement c(db, "SELECT id, devId, channel, strategyId, duration FROM recordChannel");
    while (c.executeStep())
        l.channels.insert({c.getColumn(0).getString(), c.getColumn(1).getString(), c.getColumn(2).getString(),
                           c.getColumn(3).getString(), c.getColumn(4).getString()});
    SQLite::Statement m(db, "SELECT id, strategy, disk FROM disk");
    while (m.executeStep())
        l.disk_maps.insert({m.getColumn(0).getString(), m.getColumn(1).getString(), m.getColumn(2).getString()});
    return l;
}

std::string Describe(const Listed& l)
{
    std::string out = "strategies";
    for (const auto& [id, name, mode] : l.strategies)
        out += " " + id + ":" + name + ":" + mode;
    out += "; devices";
    for (const auto& [id, strategy, address, serial] : l.devices)
        out += " " + id + "/" + strategy + "@" + address + ":" + serial;
    out += "; channels";
    for (const auto& [id, device, channel, strategy, duration] : l.channels)
        out += " " + id + "=" + device + "." + channel + "/" + strategy + ":" + duration;
    out += "; disk maps";
    for (const auto& [id, strategy, bits] : l.disk_maps)
        out += " " + id + "/" + strategy + ":" + bits;
    return out;
}

// The body for both adding (Operate 6) and changing (7) a device. The serial number follows from
// the id, so a change made with the same id and another address alters the address alone.
std::string Device(uint64_t id, const std::string& address, uint16_t port)
{
    return F("DeviceId", (long long)id) + F("StrategyId", 1) + F("MediaPort", port) + F("CmdPort", port) +
           F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", "") + F("UserName", "admin") + F("Password", "pw") +
           F("Address", address) + F("SerialNum", "STRESS" + std::to_string(id));
}

// The body for both adding (Operate 10) and changing (11) a channel. It carries no UniqueId: a
// change names its channel by device, strategy and channel number.
std::string Channel(uint64_t device, int channel, int duration)
{
    std::string f = F("DeviceId", (long long)device) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", channel) +
                    F("Duration", duration) + F("RecordFormat", 1);
    // One segment field for each of seven days, TimeSegment0 to TimeSegment6, all alike.
    for (int d = 0; d < 7; ++d)
        f += F("TimeSegment" + std::to_string(d), std::string(24, 'A'));
    return f;
}

// The body for Operate 8: a list of one device, which is why TotalCount is fixed at 1. More
// entries would need a matching count.
std::string Removal(uint64_t device, int clean)
{
    return F("TotalCount", 1) + "<DeviceRemoveList><DeviceRemoveTable>" + F("CleanRecords", clean) +
           F("DeviceId", (long long)device) + F("StrategyId", 1) + "</DeviceRemoveTable></DeviceRemoveList>";
}

class PlanStorageTest : public ::testing::Test {
protected:
    // The server stops on SIGTERM; false (with its log) when it did not.
    static ::testing::AssertionResult Stop(Daemon& d)
    {
        kill(d.pid(), SIGTERM);
        const int status = d.WaitExit();
        // A server killed by the signal instead of handling it has no exit status, so WIFEXITED is
        // false and that counts as a failure too.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "status " << status << "\n" << d.Log();
    }
};

// The data folder's file system fills after a good start: each change is
// answered with StatusCode 5 (not stored), is listed nowhere while the
// server runs, and is absent after a restart with room back.
TEST_F(PlanStorageTest, AFullDiskAnswersChangesAsNotStoredAndTheyAreListedNowhere)
{
    testsupport::TempDir dir("plan_full", true);
    ASSERT_FALSE(dir.path().empty()) << "the leftover guard did not start";
    const fs::path home = dir.path();
    // A small file system of its own keeps the full disk away from the rest of the machine and
    // fills quickly: 8 MiB is at most 128 filler blocks of 64 KiB. It stays mounted across the
    // restart, since a tmpfs loses its content when unmounted. Mounting needs root.
    ASSERT_EQ(mount("tmpfs", home.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
    testsupport::ClosedPort closed;
    Listed before;
    {
        Daemon d(home);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        // The order matters: the device, channel and disk map name strategy 1, and the channel
        // names device 5. An empty body is the answer to a command that succeeded.
        for (const std::string& doc :
             {Doc(2, F("StrategyMode", 1) + F("StrategyName", "base")), Doc(6, Device(5, "127.0.0.1", closed.port())),
              Doc(10, Channel(5, 0, 600)), Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2))})
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc << "\n" << d.Log();
        before = ListPlan(port);
        // Without this, a server that lists nothing at all would pass each comparison with the
        // baseline below.
        ASSERT_EQ(before.channels.size(), 1u) << Describe(before);

        // Full: a file takes whatever room is left.
        {
            std::ofstream filler(home / "filler", std::ios::binary);
            const std::string block(64 * 1024, 'f');
            // The flush after each block brings the write error out at once instead of leaving
            // data in the stream's buffer; the first failure ends the loop.
            while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
            }
        }
        // The cases touch either what the baseline holds (strategy 1, device 5, channel 0) or
        // something new (device 6, channel 1). As each must leave the plan unchanged, all of them
        // start from the same baseline.
        const struct {
            const char* what;
            std::string doc;
        } changes[] = {
            {"a new strategy", Doc(2, F("StrategyMode", 1) + F("StrategyName", "more"))},
            {"a renamed strategy", Doc(3, F("UniqueId", 1) + F("StrategyMode", 3) + F("StrategyName", "renamed"))},
            {"a new device", Doc(6, Device(6, "127.0.0.1", closed.port()))},
            {"a changed device", Doc(7, Device(5, "127.0.0.2", closed.port()))},
            {"a new channel", Doc(10, Channel(5, 1, 600))},
            {"a changed channel", Doc(11, Channel(5, 0, 900))},
            {"a deleted channel", Doc(12, F("UniqueId", 0) + F("DeviceId", 5) + F("StrategyId", 1) + F("Channel", 0))},
            {"a removed device", Doc(8, Removal(5, 0))},
            {"a new disk map", Doc(15, F("DiskMap", 2) + F("StrategyId", 1) + F("StorageStrategy", 2))},
        };
        for (const auto& c : changes) {
            SCOPED_TRACE(c.what);
            const auto answer = cantorel_test::Parse(testing_http::Put(port, c.doc).body);
            EXPECT_EQ(answer.status, 5) << d.Log();
            // Compared after each change, not once at the end, so that a failure is traced to the
            // command that caused it.
            const Listed now = ListPlan(port);
            EXPECT_EQ(now, before) << "listed: " << Describe(now) << "\nstored: " << Describe(before);
        }
        EXPECT_NE(d.Log().find("not stored"), std::string::npos) << d.Log();
        // Room is back before the stop, so both the shutdown and the next start can write.
        fs::remove(home / "filler");
        ASSERT_TRUE(Stop(d));
    }
    // A new process has only the database to go by, so a change that was answered as not stored
    // but reached the file would show up here.
    Daemon again(home);
    const uint16_t port = again.WaitStarted();
    ASSERT_NE(port, 0) << again.Log();
    const Listed after = ListPlan(port);
    EXPECT_EQ(after, before) << "after the restart: " << Describe(after) << "\nbefore: " << Describe(before);
    EXPECT_TRUE(Stop(again));
}

// Eight clients at once for 20 s add, change and remove devices 100-119
// and their channels. What the lists show before the stop is what the
// database holds and what the lists show after a restart; no channel of a
// device that is gone is left.
TEST_F(PlanStorageTest, ConcurrentClientsLeaveThePlanListedAsStored)
{
    testsupport::TempDir dir("plan_concurrent");
    ASSERT_FALSE(dir.path().empty());
    const fs::path home = dir.path();
    testsupport::ClosedPort closed;
    Listed listed;
    {
        Daemon d(home);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        ASSERT_EQ(testing_http::Put(port, Doc(2, F("StrategyMode", 1) + F("StrategyName", "stress"))).body, "");
        std::atomic<bool> done{false};
        std::atomic<uint64_t> sent{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c)
            clients.emplace_back([&, c] {
                // Fixed seeds, 1000 to 1007, give each client its own repeatable sequence of
                // commands; how the clients interleave still differs from run to run.
                std::mt19937 random(uint32_t(1000 + c));
                while (!done) {
                    // Only 20 devices with two channels each, so that eight clients often hit the
                    // same one at the same time.
                    const uint64_t device = 100 + random() % 20;
                    const int channel = int(random() % 2);
                    // From 60 to 1800 in steps of 60.
                    const int duration = 60 * int(1 + random() % 30);
                    std::string doc;
                    switch (random() % 6) {
                    case 0:
                        doc = Doc(6, Device(device, "127.0.0.1", closed.port()));
                        break;
                    case 1:
                        doc = Doc(7, Device(device, random() % 2 ? "127.0.0.1" : "127.0.0.2", closed.port()));
                        break;
                    case 2:
                        doc = Doc(8, Removal(device, int(random() % 2)));
                        break;
                    case 3:
                        doc = Doc(10, Channel(device, channel, duration));
                        break;
                    case 4:
                        doc = Doc(11, Channel(device, channel, duration));
                        break;
                    default:
                        doc = Doc(12, F("UniqueId", 0) + F("DeviceId", (long long)device) + F("StrategyId", 1) +
                                          F("Channel", channel));
                        break;
                    }
                    // The answer is ignored on purpose: another client may just have removed the
                    // device this command names. What counts is that memory and database agree
                    // afterwards.
                    testing_http::Put(port, doc);
                    ++sent;
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(20));
        // Each client finishes the command it is sending and is joined before the plan is listed.
        // Keep fatal assertions out of the stretch between starting and joining: returning early
        // would destroy joinable threads, which terminates the program.
        done = true;
        for (auto& t : clients)
            t.join();
        // Over 20 s this is about 50 commands a second from all clients together; with far fewer,
        // the run would say little about concurrency.
        EXPECT_GT(sent.load(), 1000u);
        listed = ListPlan(port);
        ASSERT_TRUE(Stop(d));
        EXPECT_EQ(d.Log().find("no such table"), std::string::npos) << d.Log();
    }
    // Read once the server has stopped, so nothing writes to the database meanwhile.
    const Listed stored = StoredPlan(home / "Schedora.db");
    EXPECT_EQ(listed, stored) << "listed: " << Describe(listed) << "\nstored: " << Describe(stored);
    std::set<std::string> devices;
    for (const auto& [id, strategy, address, serial] : stored.devices)
        devices.insert(id);
    // Checked on its own because the comparison above cannot see it: a channel left behind in both
    // memory and database would still be equal.
    for (const auto& [id, device, channel, strategy, duration] : stored.channels)
        EXPECT_TRUE(devices.count(device)) << "channel " << id << " of device " << device << ", which is gone";
    Daemon again(home);
    const uint16_t port = again.WaitStarted();
    ASSERT_NE(port, 0) << again.Log();
    const Listed restarted = ListPlan(port);
    EXPECT_EQ(restarted, listed) << "after the restart: " << Describe(restarted) << "\nbefore: " << Describe(listed);
    EXPECT_TRUE(Stop(again));
}

}  // namespace
