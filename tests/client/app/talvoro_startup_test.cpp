// The program talvoro as a process, offscreen, each test in its own home,
// runtime and temporary folders (so parallel tests never share a lock):
// no language file, a second start, a recording server folder that is
// relative or lacks cantorel, SIGTERM's close, and the main job: live
// pictures that move, the plan put through Schedora, recordings that play.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "devsim_options.h"
#include "http_test_client.h"
#include "language.h"
#include "system/named_lock.h"
#include "test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace fs = std::filesystem;

namespace {

class TalvoroStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(Home() + "/config");
        fs::create_directories(Runtime());
        chmod(Runtime().c_str(), 0700);
    }
    std::string Home() const { return dir_.file("home"); }
    std::string Runtime() const { return dir_.file("run"); }
    std::map<std::string, std::string> Env() const
    {
        return {{"TALVORO_HOME", Home()},        {"XDG_RUNTIME_DIR", Runtime()}, {"TMPDIR", dir_.path()},
                {"QT_QPA_PLATFORM", "offscreen"}, {"TALVORO_AUDIO", "null"},    {"CANTOREL_HOME", dir_.path()}};
    }
    // Texts, images and admin logging in automatically; a device at port
    // with one saved live cell per channel.
    void Furnish(int port = 1, int channels = 1)
    {
        fs::copy(fs::path(TALVORO_BIN_DIR) / "lan", Home() + "/lan");
        fs::copy(fs::path(TALVORO_BIN_DIR) / "image", Home() + "/image");
        testsupport::ChildProcess seed(std::string(TALVORO_BIN_DIR) + "/clientseed",
                                       {"--home", Home(), "--address", "127.0.0.1", "--port", std::to_string(port),
                                        "--user", "admin", "--password", "secret", "--channels",
                                        std::to_string(channels)},
                                       Env());
        ASSERT_EQ(seed.WaitExit(30), 0) << seed.Output();
        // The device's kind as the simulator answers it (a recorder from two
        // channels on), so that its remote configuration is offered.
        SQLite::Database db(Home() + "/db.sqlite", SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT devtype FROM devtable").getInt(), channels < 2 ? 1 : 3);
    }
    testsupport::ChildProcess* Start()
    {
        clients_.push_back(
            std::make_unique<testsupport::ChildProcess>(std::string(TALVORO_BIN_DIR) + "/talvoro",
                                                        std::vector<std::string>{}, Env()));
        return clients_.back().get();
    }
    bool LockHeld(const std::string& name)
    {
        setenv("XDG_RUNTIME_DIR", Runtime().c_str(), 1);
        return platform::NamedLock::IsHeld(name);
    }

    testsupport::TempDir dir_{"talvoro_startup"};
    std::vector<std::unique_ptr<testsupport::ChildProcess>> clients_;
};

TEST_F(TalvoroStartup, NoLanguageFileShowsTheBuiltInMessageAndEndsWithZero)
{
    testsupport::ChildProcess* c = Start();
    EXPECT_EQ(c->WaitExit(30), 0);
    EXPECT_NE(c->Output().find(talvoro::kNoLanguageFileMessage), std::string::npos) << c->Output();
}

TEST_F(TalvoroStartup, SecondStartEndsWithZeroAndSigtermClosesTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(Furnish());
    testsupport::ChildProcess* first = Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LockHeld("Talvoro"); }, 30)) << first->Output();
    testsupport::ChildProcess* second = Start();
    EXPECT_EQ(second->WaitExit(30), 0);
    EXPECT_FALSE(first->Exited());
    kill(first->pid(), SIGTERM);
    const int status = first->WaitExit(30);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(LockHeld("Talvoro"));
}

// SIGTERM while the login dialog waits (a session ending, a service
// manager stopping it) ends the program: there is no main window to close.
TEST_F(TalvoroStartup, SigtermAtTheLoginDialogEndsTheClient)
{
    // Texts and images, but no automatic login: the dialog waits.
    fs::copy(fs::path(TALVORO_BIN_DIR) / "lan", Home() + "/lan");
    fs::copy(fs::path(TALVORO_BIN_DIR) / "image", Home() + "/image");
    testsupport::ChildProcess* c = Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LockHeld("Talvoro"); }, 30)) << c->Output();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // on to the dialog
    ASSERT_FALSE(c->Exited()) << c->Output();
    kill(c->pid(), SIGTERM);
    const int status = c->WaitExit(30);
    ASSERT_TRUE(WIFEXITED(status)) << status << c->Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(LockHeld("Talvoro"));
}

TEST_F(TalvoroStartup, ARecordingServerFolderThatIsRelativeOrLacksTheProgramGivesMinus70)
{
    ASSERT_NO_FATAL_FAILURE(Furnish());
    const std::string empty_folder = dir_.file("server");
    fs::create_directories(empty_folder);
    for (const std::string& path : {std::string("bin"), empty_folder}) {
        std::ofstream(Home() + "/config/registry.ini") << "[Schedora77]\nEnable=1\nInstallPath=" << path
                                                        << "\nPort=1\n";
        testsupport::ChildProcess* c = Start();
        EXPECT_TRUE(c->WaitOutput("talvoro: ", 30)) << c->Output();
        kill(c->pid(), SIGTERM);
        EXPECT_EQ(c->WaitExit(30), 0) << path;
        // The error text of -70, and nothing started.
        EXPECT_NE(c->Output().find("recording service"), std::string::npos) << c->Output();
        EXPECT_FALSE(LockHeld("Cantorel_77")) << path;
    }
}

// SIGTERM while sixteen live cells play: the cells close and give their
// sessions back before the client begins to refuse messages, so the
// registry holds no session at its end (it used to wait five seconds and
// leave every device logged in) and the device serves no stream at the end.
TEST_F(TalvoroStartup, SigtermWithSixteenLiveCellsLeavesNoSessionHeld)
{
    devsim::Device device(client_test::LocalDevsimOptions(16));
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(Furnish(device.port(), 16));
    testsupport::ChildProcess* client = Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return device.stats().open_streams >= 16; }, 60))
        << device.stats().open_streams << " streams\n"
        << client->Output();
    kill(client->pid(), SIGTERM);
    EXPECT_EQ(client->WaitExit(30), 0) << client->Output();
    EXPECT_EQ(client->Output().find("still held"), std::string::npos) << client->Output();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return device.stats().open_streams == 0; }, 10))
        << device.stats().open_streams << " streams still served";
}

// A port nothing listens on now.
uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// The first two cells of the grid's top row, as the client restores the
// simulator's channels (three by three): the grid spans the pixels of the
// idle cells' colour 0x484E5C.
std::pair<QRect, QRect> TopCells(const QImage& grab)
{
    QRect grid;
    for (int y = 0; y < grab.height(); y += 2)
        for (int x = 0; x < grab.width(); x += 2)
            if (grab.pixel(x, y) == qRgb(0x48, 0x4E, 0x5C))
                grid |= QRect(x, y, 1, 1);
    const int w = grid.width() / 3, h = grid.height() / 3;
    return {QRect(grid.left(), grid.top(), w, h), QRect(grid.left() + w, grid.top(), w, h)};
}

// Strongly coloured pixels (the clips' colour bars) in a cell: neither idle
// cells nor the page's white and greys have them.
int Coloured(const QImage& grab, const QRect& cell)
{
    int n = 0;
    for (int y = cell.top(); y <= cell.bottom(); y += 2)
        for (int x = cell.left(); x <= cell.right(); x += 2) {
            const QColor c = grab.pixelColor(x, y);
            n += c.hsvSaturation() > 200 && c.value() > 150;
        }
    return n;
}

// Pixels of a cell that differ between two grabs.
int Changed(const QImage& a, const QImage& b, const QRect& cell)
{
    int n = 0;
    if (a.size() != b.size())
        return n;
    for (int y = cell.top(); y <= cell.bottom(); y += 2)
        for (int x = cell.left(); x <= cell.right(); x += 2)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

std::string SchedoraDoc(int op, const std::string& fields)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Schedora><Operate>" + std::to_string(op) + "</Operate>" +
           fields + "</Schedora>";
}

std::string Field(const std::string& name, const std::string& value)
{
    return "<" + name + ">" + value + "</" + name + ">";
}

// The main job as a test: the client restores the simulator's two channels
// and starts the recording server, which records them by the plan put
// through its Schedora interface; the live cells show moving pictures;
// SIGTERM closes the client, which stops the server; the recordings play.
TEST_F(TalvoroStartup, ShowsTheSimulatorLiveAndStopsTheRecordingServerItStarted)
{
    const uint16_t dport = FreePort(), cport = FreePort();
    testsupport::ChildProcess devsim(std::string(TALVORO_BIN_DIR) + "/devsim",
                                     {"--port", std::to_string(dport), "--no-probe", "--user", "admin", "--password",
                                      "secret", "--channels", "2", "--no-web", "--clips",
                                      std::string(TALVORO_FIXTURE_DIR) + "/clips"},
                                     Env());
    fs::copy(fs::path(TALVORO_BIN_DIR) / "lan", Home() + "/lan");
    fs::copy(fs::path(TALVORO_BIN_DIR) / "image", Home() + "/image");
    testsupport::ChildProcess seed(std::string(TALVORO_BIN_DIR) + "/clientseed",
                                   {"--home", Home(), "--address", "127.0.0.1", "--port", std::to_string(dport),
                                    "--user", "admin", "--password", "secret", "--channels", "2"},
                                   Env());
    ASSERT_EQ(seed.WaitExit(30), 0) << seed.Output();
    std::ofstream(Home() + "/config/registry.ini")
        << "[Schedora77]\nEnable=1\nInstallPath=" << TALVORO_BIN_DIR << "\nPort=" << cport << "\n";
    const std::string rec = dir_.file("rec");
    fs::create_directories(rec);
    // 1 GiB kept free is enough on any test machine.
    std::ofstream(dir_.file("config.ini")) << "[Cantorel]\nVolumeFree=1\nRecycleSpace=1\n[Storage]\nA=" << rec << "\n";
    auto env = Env();
    const std::string grab_path = dir_.file("live.png");
    env["TALVORO_GRAB"] = grab_path;
    // The start-up benchmark's mark: when a cell first painted a picture.
    const std::string mark_path = dir_.file("first_picture");
    env["TALVORO_FIRST_PICTURE"] = mark_path;
    auto monotonic = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    const double started = monotonic();
    testsupport::ChildProcess client(std::string(TALVORO_BIN_DIR) + "/talvoro", {}, env);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LockHeld("Cantorel_77"); }, 20)) << client.Output();

    // The plan: both channels, every hour, files of 10 seconds. Status 4:
    // the server is still starting; ask again.
    auto put = [&](int op, const std::string& fields) {
        testing_http::Response r;
        testsupport::WaitUntil(
            [&] {
                r = testing_http::Put(cport, SchedoraDoc(op, fields));
                return r.curl_code == 0 && r.body.find("<StatusCode>4</StatusCode>") == std::string::npos;
            },
            20);
        return r.body;
    };
    std::string week;
    for (int d = 0; d < 7; ++d)
        week += Field("TimeSegment" + std::to_string(d), std::string(24, 'A'));
    EXPECT_EQ(put(2, Field("StrategyMode", "1") + Field("StrategyName", "devsim")), "");
    // The strategy's id comes from its database row, stored on the server's
    // own thread; the client's plan page may have added its "Default" first.
    std::string sid;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            const std::string body = testing_http::Post(cport, SchedoraDoc(1, "")).body;
            for (size_t at = body.find("<RecordStrategy>"); at != std::string::npos;
                 at = body.find("<RecordStrategy>", at + 1)) {
                const std::string entry = body.substr(at, body.find("</RecordStrategy>", at) - at);
                const size_t id = entry.find("<UniqueId>");
                if (entry.find("<StrategyName>devsim</StrategyName>") != std::string::npos && id != std::string::npos) {
                    sid = entry.substr(id + 10, entry.find("</UniqueId>", id) - id - 10);
                    return true;
                }
            }
            return false;
        },
        20));
    EXPECT_EQ(put(15, Field("DiskMap", "1") + Field("StrategyId", sid) + Field("StorageStrategy", "2")), "");
    EXPECT_EQ(put(6, Field("DeviceId", "1") + Field("StrategyId", sid) + Field("MediaPort", std::to_string(dport)) +
                         Field("CmdPort", std::to_string(dport)) + Field("HttpPort", "80") +
                         Field("ProtocolType", "0") + Field("Mac", "") + Field("UserName", "admin") +
                         Field("Password", "secret") + Field("Address", "127.0.0.1") +
                         Field("SerialNum", "SIM0000001")),
              "");
    for (int ch : {0, 1})
        EXPECT_EQ(put(10, Field("DeviceId", "1") + Field("StrategyId", sid) + Field("Enable", "1") +
                              Field("Channel", std::to_string(ch)) + Field("Duration", "10") +
                              Field("RecordFormat", "1") + week),
                  "");

    // Both cells show pictures (SIGUSR1 asks for a grab).
    auto grab = [&] {
        fs::remove(grab_path);
        kill(client.pid(), SIGUSR1);
        QImage image;
        testsupport::WaitUntil([&] { return fs::exists(grab_path) && image.load(QString::fromStdString(grab_path)); },
                               10);
        return image;
    };
    // Generous waits: a loaded machine is slow, and speed is not tested here.
    QImage first;
    std::pair<QRect, QRect> cells;
    const bool shown = testsupport::WaitUntil(
        [&] {
            first = grab();
            cells = TopCells(first);
            return Coloured(first, cells.first) > 1000 && Coloured(first, cells.second) > 1000;
        },
        60);
    first.save(QString::fromStdString("/tmp/grab_" + std::to_string(getpid()) + ".png"));
    ASSERT_TRUE(shown) << "the cells show no pictures; coloured pixels " << Coloured(first, cells.first) << ", "
                       << Coloured(first, cells.second) << "\n"
                       << client.Output() << "\nDEVSIM\n" << devsim.Output();
    {
        std::ifstream in(mark_path);
        double painted = 0;
        EXPECT_TRUE(in >> painted) << "no first-picture mark at " << mark_path;
        EXPECT_GT(painted, started);
        EXPECT_LE(painted, monotonic());
    }
    // And they move: a later grab differs in both.
    QImage second;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            second = grab();
            return Changed(first, second, cells.first) > 100 && Changed(first, second, cells.second) > 100;
        },
        30))
        << "changed pixels " << Changed(first, second, cells.first) << ", " << Changed(first, second, cells.second);

    // Some seconds recorded, then the close.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            for (const auto& e : fs::recursive_directory_iterator(rec))
                if (e.path().extension() == ".mp4")
                    return true;
            return false;
        },
        60))
        << "nothing recorded\n"
        << client.Output();
    kill(client.pid(), SIGTERM);
    EXPECT_EQ(client.WaitExit(30), 0) << client.Output();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !LockHeld("Cantorel_77"); }, 10)) << client.Output();

    // What was recorded plays: every file has a video stream with frames.
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(rec)) {
        if (e.path().extension() != ".mp4")
            continue;
        ++files;
        const std::string probe = testsupport::Probe(e.path().string(), "stream=codec_type,nb_read_frames", true, "v");
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_type"), "video") << e.path();
        EXPECT_GT(std::atoi(testsupport::ProbeValue(probe, "nb_read_frames").c_str()), 0) << e.path();
    }
    EXPECT_GE(files, 2) << "one file per channel at least";
}

}  // namespace
