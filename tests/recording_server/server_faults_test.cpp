// The cantorel program under faults of its devices and its disk, recording
// from device simulators over the real libraries: a device that refuses or
// never answers the event subscription and then raises an alarm and drops
// off; a storage root that runs full in the middle of a file; a device whose
// key frames carry no parameter sets; and what the program listens on.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cantorel_daemon.h"
#include "devsim_recording.h"
#include "library_bindings.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using cantorel_test::F;
using Daemon = testsupport::CantorelDaemon;

// The program runs in mount and network namespaces of its own, entered
// before any thread starts (unshare refuses a process with threads): the
// full-disk case mounts a file system that only this program and the
// server it starts see, and the listener check meets no other program's
// sockets or taken ports. Loopback is brought up in the new network and
// carries its default route, as a LAN interface would: what a program
// opens "on the LAN" shows there.
std::string g_namespace_error = [] {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNS | CLONE_NEWNET): ") + std::strerror(errno) + " (the test needs root)";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 &&
                    (lo.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    rtentry route{};
    reinterpret_cast<sockaddr_in*>(&route.rt_dst)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    const bool routed = up && ioctl(s, SIOCADDRT, &route) == 0;
    const int error = errno;
    if (s >= 0)
        close(s);
    if (!up)
        return std::string("bringing loopback up: ") + std::strerror(error);
    return routed ? std::string() : std::string("default route over loopback: ") + std::strerror(error);
}();

struct FileRow {
    int64_t start = 0, end = 0, size = 0;
    std::string path;
};

// Every file row of every device (none while the database is busy).
std::vector<FileRow> AllRows(const fs::path& database)
{
    std::vector<FileRow> rows;
    try {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        SQLite::Statement tables(db, "SELECT name FROM recordTables ORDER BY id");
        std::vector<std::string> names;
        while (tables.executeStep())
            names.push_back(tables.getColumn(0).getString());
        for (const std::string& name : names) {
            if (!db.tableExists(name))
                continue;
            SQLite::Statement st(db, "SELECT startTime, endTime, size, path FROM \"" + name + "\" ORDER BY startTime");
            while (st.executeStep())
                rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64(),
                                st.getColumn(3).getString()});
        }
    } catch (const SQLite::Exception&) {
        rows.clear();
    }
    return rows;
}

// The .mp4 files below folder with their sizes.
std::map<std::string, uint64_t> Mp4Files(const fs::path& folder)
{
    std::map<std::string, uint64_t> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".mp4")
            files[it->path().string()] = it->file_size(ec);
    return files;
}

// Polls (every 50 ms, at most seconds) until pred holds.
template <typename Pred>
bool Await(Pred pred, int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The TCP ports process pid listens on (IPv4 and IPv6).
std::set<uint16_t> ListeningPorts(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string target = fs::read_symlink(it->path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<uint16_t> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
            if (state == "0A" && inodes.count(inode))
                ports.insert(uint16_t(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

// One simulated K2V device of the plan: device id, serial, one channel.
struct PlannedDevice {
    uint64_t id;
    std::string serial;
    std::unique_ptr<devsim::Device> sim;
};

class ServerFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(g_namespace_error, "");
        home_ = fs::temp_directory_path() / ("cantorelf_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / "rec");
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved_runtime_ = old ? old : "";
        setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        // The server loads these beside it; without them it records nothing.
        std::string why;
        auto devices = cantorel::LoadDeviceLibrary(TALVORO_BIN_DIR, &why);
        ASSERT_TRUE(devices && why.empty()) << "libOmnivane beside the server: " << why;
        ASSERT_TRUE(cantorel::LoadConverterLibrary(TALVORO_BIN_DIR, &why)) << "libMuxwell beside the server: " << why;
        WriteConfig();
    }
    void TearDown() override
    {
        for (auto& d : devices_)
            if (d.sim)
                d.sim->Stop();
        if (!mounted_.empty())
            umount2(mounted_.c_str(), MNT_DETACH);
        if (saved_runtime_.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
        fs::remove_all(home_);
    }

    void WriteConfig()
    {
        std::ofstream(home_ / "config.ini") << "[Cantorel]\nVolumeFree=1\nSyncSeconds=1\n[Storage]\nA="
                                            << (home_ / "rec").string() << "\n";
    }

    // A simulator (two channels; channel 0 recorded) adjusted by adjust.
    void AddDevice(uint64_t id, const std::function<void(devsim::Options&)>& adjust = {})
    {
        devsim::Options o;
        o.port = 0;
        o.probe = false;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.channel_count = 2;
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.identity.serial = "SIMF" + std::to_string(id);
        if (adjust)
            adjust(o);
        PlannedDevice d{id, o.identity.serial, std::make_unique<devsim::Device>(o)};
        std::string why;
        ASSERT_TRUE(d.sim->Start(&why)) << why;
        devices_.push_back(std::move(d));
    }

    // Strategy 1 records every hour to drive A (recycling allowed); each
    // device's channel 0 in files of duration seconds.
    void Configure(uint16_t port, int duration = 60)
    {
        std::string week;
        for (int d = 0; d < 7; ++d)
            week += F("TimeSegment" + std::to_string(d), std::string(24, 'A'));
        std::vector<std::string> docs = {
            cantorel_test::Doc(2, F("StrategyMode", 1) + F("StrategyName", "faults")),
            cantorel_test::Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2))};
        for (const PlannedDevice& d : devices_) {
            docs.push_back(cantorel_test::Doc(
                6, F("DeviceId", (long long)d.id) + F("StrategyId", 1) + F("MediaPort", d.sim->port()) +
                       F("CmdPort", d.sim->port()) + F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", "") +
                       F("UserName", "admin") + F("Password", "secret") + F("Address", "127.0.0.1") +
                       F("SerialNum", d.serial)));
            docs.push_back(cantorel_test::Doc(10, F("DeviceId", (long long)d.id) + F("StrategyId", 1) +
                                                      F("Enable", 1) + F("Channel", 0) + F("Duration", duration) +
                                                      F("RecordFormat", 1) + week));
        }
        for (const std::string& doc : docs)
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
    }

    // The bytes recorded below the device's folder.
    uint64_t Recorded(const PlannedDevice& d)
    {
        uint64_t bytes = 0;
        for (const auto& [path, size] : Mp4Files(home_ / "rec"))
            if (path.find("/" + d.serial + "/") != std::string::npos)
                bytes += size;
        return bytes;
    }

    fs::path home_;
    std::string saved_runtime_;
    std::vector<PlannedDevice> devices_;
    std::string mounted_;
};

// A device whose subscription was refused (status 11 or 8) or never
// answered keeps its events coming all the same: an alarm, then the device
// dropping off. The server stays up and records again once they are back.
TEST_F(ServerFaultsTest, RefusedOrUnansweredSubscriptionsSurviveAlarmsAndDrops)
{
    struct Case {
        uint64_t id;
        int reply;  // the device's answer to the subscription; -1 none
    };
    const Case cases[] = {{11, TARNLINK_ERR_DEVICE_UNSUPPORTED}, {12, TARNLINK_ERR_NO_RESOURCE}, {13, -1}};
    for (const Case& c : cases)
        AddDevice(c.id, [&](devsim::Options& o) { o.subscribe_reply = c.reply; });
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    Configure(port);
    // Every device's subscription has failed (the unanswered one after the
    // library's command time-out) and every device records.
    for (const PlannedDevice& dev : devices_)
        ASSERT_TRUE(Await(
            [&] {
                return d.Log().find("device " + std::to_string(dev.id) + ": events not subscribed") !=
                           std::string::npos &&
                       Recorded(dev) > 0;
            },
            40))
            << dev.id << "\n" << d.Log();

    for (PlannedDevice& dev : devices_)
        dev.sim->RaiseEvent(1, 1, 0);  // motion on channel 0
    for (PlannedDevice& dev : devices_)
        dev.sim->SetOnline(false);
    // The loss is noticed (frames stop, the files end).
    for (const PlannedDevice& dev : devices_)
        ASSERT_TRUE(Await([&] { return dev.sim->stats().open_connections == 0; }, 10)) << dev.id;
    ASSERT_TRUE(Await(
        [&] {
            size_t ended = 0;
            for (const FileRow& r : AllRows(home_ / "Schedora.db"))
                ended += r.end > 0;
            return ended >= devices_.size() || d.Exited();
        },
        40))
        << d.Log();
    ASSERT_FALSE(d.Exited()) << d.Log();

    std::map<uint64_t, uint64_t> before;
    for (PlannedDevice& dev : devices_) {
        before[dev.id] = Recorded(dev);
        dev.sim->SetOnline(true);
    }
    for (const PlannedDevice& dev : devices_)
        EXPECT_TRUE(Await([&] { return Recorded(dev) > before[dev.id] + 4096 || d.Exited(); }, 60))
            << dev.id << "\n" << d.Log();
    ASSERT_FALSE(d.Exited()) << d.Log();
    kill(d.pid(), SIGTERM);
    const int status = d.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << d.Log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A storage root that runs full in the middle of a file (a tmpfs shrunk to
// what it holds): the write fails, the file is finished from its journal
// at its last whole sample and keeps its row, nothing recorded is deleted,
// and recording goes on in a new file once the room is back.
TEST_F(ServerFaultsTest, AFullDiskFinishesTheFileAndRecordingGoesOnWhenRoomReturns)
{
    const std::string rec = (home_ / "rec").string();
    // VolumeFree is 1 GiB: a little more than that is room to record.
    ASSERT_EQ(mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=1100m,mode=0755"), 0) << std::strerror(errno);
    mounted_ = rec;
    AddDevice(31);
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    Configure(port, 300);
    std::string first;
    ASSERT_TRUE(Await(
        [&] {
            for (const auto& [path, size] : Mp4Files(rec))
                if (size > 256 * 1024)
                    first = path;
            return !first.empty();
        },
        40))
        << d.Log();

    // Full: the size becomes what the files hold, a few pages more.
    bool shrunk = false;
    for (int i = 0; i < 50 && !shrunk; ++i) {
        struct statvfs v {};
        ASSERT_EQ(statvfs(rec.c_str(), &v), 0);
        const uint64_t used = uint64_t(v.f_blocks - v.f_bfree) * v.f_frsize;
        const std::string size = "size=" + std::to_string(used + 8 * 4096);
        shrunk = mount("tmpfs", rec.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
    }
    ASSERT_TRUE(shrunk) << std::strerror(errno);
    ASSERT_TRUE(Await([&] { return d.Log().find("recording " + first + ": write failed") != std::string::npos; }, 30))
        << d.Log();
    const uint64_t at_failure = Mp4Files(rec)[first];

    ASSERT_EQ(mount("tmpfs", rec.c_str(), "tmpfs", MS_REMOUNT, "size=1100m"), 0) << std::strerror(errno);
    // Finished and listed with its end; it plays and holds what was written.
    FileRow row;
    ASSERT_TRUE(Await(
        [&] {
            for (const FileRow& r : AllRows(home_ / "Schedora.db"))
                if (r.path == first && r.end > 0)
                    row = r;
            return row.end > 0;
        },
        30))
        << d.Log();
    EXPECT_NE(d.Log().find("recording " + first + " finished from its journal"), std::string::npos) << d.Log();
    ASSERT_TRUE(fs::exists(first));
    EXPECT_EQ(uint64_t(row.size), fs::file_size(first));
    EXPECT_GE(fs::file_size(first) + 64 * 1024, at_failure) << "at most the torn sample is cut";
    const std::string probe = testsupport::Probe(first, "stream=codec_name:format=duration");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
    EXPECT_GE(seconds, 1.0) << probe;
    EXPECT_LE(std::abs(double(row.end - row.start) - seconds), 1.0);
    EXPECT_EQ(testsupport::DecodeComplaints(first), "");

    // Recording goes on in another file.
    EXPECT_TRUE(Await(
        [&] {
            for (const auto& [path, size] : Mp4Files(rec))
                if (path != first && size > 64 * 1024)
                    return true;
            return false;
        },
        60))
        << d.Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(d.Log().find("recording " + first + " removed"), std::string::npos) << d.Log();
}

// A removed device's recordings are recycled like any other, its last file
// of each channel too (no channel of it records any more), and its table
// goes once empty; a device that is there keeps its channel's last file.
// The root is a tmpfs of 1100 MiB with 1 GiB kept free: recycling aims for
// 1024 + 38 MiB free (RecycleSpace is held to half of what lies beyond).
TEST_F(ServerFaultsTest, ARemovedDevicesLastFilesAreRecycledAndItsTableDropped)
{
    const std::string rec = (home_ / "rec").string();
    ASSERT_EQ(mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=1100m,mode=0755"), 0) << std::strerror(errno);
    mounted_ = rec;
    AddDevice(51);
    AddDevice(52);
    {
        Daemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        std::vector<std::string> docs = {
            cantorel_test::Doc(2, F("StrategyMode", 1) + F("StrategyName", "recycle")),
            cantorel_test::Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2))};
        for (const PlannedDevice& dev : devices_)
            docs.push_back(cantorel_test::Doc(
                6, F("DeviceId", (long long)dev.id) + F("StrategyId", 1) + F("MediaPort", dev.sim->port()) +
                       F("CmdPort", dev.sim->port()) + F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", "") +
                       F("UserName", "admin") + F("Password", "secret") + F("Address", "127.0.0.1") +
                       F("SerialNum", dev.serial)));
        for (const std::string& doc : docs)
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
        kill(d.pid(), SIGTERM);
        ASSERT_EQ(d.WaitExit(), 0) << d.Log();
    }

    // Recordings of earlier days: device 51 has two on channel 0 and one
    // on channel 1 (22 MiB each); device 52 one, the oldest of all (4 MiB).
    // 20 MiB of other data: 90 MiB taken, 1010 MiB free, no room.
    struct File {
        uint64_t device;
        int channel;
        int64_t start;
        size_t mib;
        std::string path;
    };
    const int64_t day = (int64_t(time(nullptr)) / 86400 - 3) * 86400 + 43200;
    std::vector<File> files = {{52, 0, day - 86400, 4, ""},
                               {51, 0, day, 22, ""},
                               {51, 1, day + 60, 22, ""},
                               {51, 0, day + 120, 22, ""}};
    {
        SQLite::Database db((home_ / "Schedora.db").string(), SQLite::OPEN_READWRITE);
        for (File& f : files) {
            tm local{};
            const time_t start = time_t(f.start);
            localtime_r(&start, &local);
            char folder[64];
            std::strftime(folder, sizeof folder, "%Y_%m_%d", &local);
            const fs::path dir = fs::path(rec) / "Schedora" / folder / ("SIMF" + std::to_string(f.device)) /
                                 std::to_string(f.channel);
            fs::create_directories(dir);
            f.path = (dir / ("1_" + std::to_string(f.start) + ".mp4")).string();
            std::ofstream(f.path) << std::string(f.mib << 20, 'x');
            SQLite::Statement st(db, "INSERT INTO \"_SIMF" + std::to_string(f.device) +
                                         "\" (devId, channel, startTime, endTime, type, format, duration, size, "
                                         "path, strategy) VALUES (?, ?, ?, ?, 1, 1, 60, ?, ?, 1)");
            st.bind(1, int64_t(f.device));
            st.bind(2, f.channel);
            st.bind(3, f.start);
            st.bind(4, f.start + 60);
            st.bind(5, int64_t(f.mib << 20));
            st.bind(6, f.path);
            st.exec();
        }
    }
    const std::string other = rec + "/other.bin";
    std::ofstream(other) << std::string(size_t(20) << 20, 'o');

    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    // With both devices there only one file may go: not enough, so the
    // archive is kept.
    ASSERT_TRUE(Await([&] { return d.Log().find("recycling cannot reach") != std::string::npos; }, 20)) << d.Log();
    for (const File& f : files)
        ASSERT_TRUE(fs::exists(f.path)) << f.path;

    ASSERT_EQ(testing_http::Put(port, cantorel_test::Doc(8, F("TotalCount", 1) +
                                                                "<DeviceRemoveList><DeviceRemoveTable>" +
                                                                F("CleanRecords", 0) + F("DeviceId", 51) +
                                                                F("StrategyId", 1) +
                                                                "</DeviceRemoveTable></DeviceRemoveList>"))
                  .body,
              "");
    auto table_exists = [&](const std::string& table) {
        try {
            SQLite::Database db((home_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
            return db.tableExists(table);
        } catch (const SQLite::Exception&) {
            return true;
        }
    };
    EXPECT_TRUE(Await(
        [&] {
            return !fs::exists(files[1].path) && !fs::exists(files[2].path) && !fs::exists(files[3].path) &&
                   !table_exists("_SIMF51");
        },
        20))
        << d.Log();
    for (const File& f : files)
        EXPECT_EQ(fs::exists(f.path), f.device == 52) << f.path;
    EXPECT_TRUE(table_exists("_SIMF52"));
    EXPECT_TRUE(fs::exists(other));
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

// Key frames without parameter sets give the conversion nothing it can
// store: each such file goes with its row instead of being listed as a
// recording that cannot play.
TEST_F(ServerFaultsTest, FilesWithNothingPlayableGoWithTheirRows)
{
    const fs::path clips = home_ / "clips";
    fs::create_directories(clips);
    const std::string source = std::string(TALVORO_FIXTURE_DIR) + "/clips/h264_640x360_high.h264";
    const testsupport::RunResult strip =
        testsupport::Run({"ffmpeg", "-v", "fatal", "-y", "-i", source, "-c", "copy", "-bsf:v",
                          "filter_units=remove_types=7|8", "-f", "h264", (clips / "bare.h264").string()});
    ASSERT_EQ(strip.status, 0) << "ffmpeg strips the parameter sets: " << strip.err;
    fs::copy_file(std::string(TALVORO_FIXTURE_DIR) + "/clips/h264_352x288_baseline.h264",
                  clips / "h264_352x288_baseline.h264");
    AddDevice(41, [&](devsim::Options& o) {
        o.clip_dir = clips.string();
        o.channels = {{{"bare.h264", ""}, {"h264_352x288_baseline.h264", ""}}};
    });
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    Configure(port, 2);
    // Two files have come to their end.
    auto ended = [&] {
        const std::string log = d.Log();
        size_t n = 0;
        for (size_t at = log.find(" ends: "); at != std::string::npos; at = log.find(" ends: ", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(Await([&] { return ended() >= 2; }, 40)) << d.Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    for (const FileRow& r : AllRows(home_ / "Schedora.db"))
        ADD_FAILURE() << "a row is left: " << r.path << " ending " << r.end;
    EXPECT_TRUE(Mp4Files(home_ / "rec").empty());
}

// While it records, the server listens on its Schedora port and nowhere
// else: no notification server for ONVIF events it never subscribed to.
TEST_F(ServerFaultsTest, ListensOnItsSchedoraPortOnly)
{
    AddDevice(21);
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    Configure(port);
    ASSERT_TRUE(Await([&] { return Recorded(devices_[0]) > 0; }, 30)) << d.Log();
    EXPECT_EQ(ListeningPorts(d.pid()), std::set<uint16_t>{port}) << d.Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

}  // namespace
