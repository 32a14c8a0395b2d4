/*
 * Checks the client's free helper functions, mostly by running tables of inputs and expected
 * results through them: text and number formatting, address and time checks, downloads, HTML
 * export, starting programs, message posting and error mapping. The file and process tests work on
 * real temporary folders and child processes, and remove the files and folders they made. Several
 * tests change state that the whole process shares, namely the time zone, the working folder, an
 * environment variable and the closing flag. They put it back at their end, because later tests in
 * the same process would otherwise see it.
 */
#include "app_messages.h"
#include "cinevok_binding.h"
#include "common_helpers.h"
#include "recording_port.h"

#include <system/named_lock.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace talvoro;

// The unit is chosen before rounding, so 1048575 bytes, just under a megabyte, read 1024 KB and
// not 1 MB. Up to two decimals are kept and trailing zeros dropped: 1130 / 1024 = 1.1035 gives
// 1.1, and 1029 / 1024 = 1.0049 gives plain 1.
TEST(CommonHelpers, FormatByteSize)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},          {1023, "1023 B"},          {1024, "1 KB"},
        {1536, "1.5 KB"},    {1048575, "1024 KB"},      {1048576, "1 MB"},
        {1130, "1.1 KB"},    {1029, "1 KB"},            {1034, "1.01 KB"},  // 1.0098 rounds up
        {5ull << 40, "5 TB"}, {UINT64_MAX, "16 EB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatByteSize(c.bytes), c.text);
    }
}

TEST(CommonHelpers, IpFormatAndAddress)
{
    const struct {
        const char* text;
        // format asks for four plain decimal numbers from 0 to 255 without leading zeros. address
        // also wants a first number from 1 to 223 other than 127, so an address can be well formed
        // and still be refused.
        bool format, address;
    } cases[] = {
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"192.168.1.10", true, true},
        {"223.255.0.1", true, true},
        {"127.0.0.1", true, false},
        {"0.1.2.3", true, false},
        {"224.0.0.1", true, false},
        {"01.2.3.4", false, false},
        {"256.1.1.1", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.4 ", false, false},
        {" 1.2.3.4", false, false},
        {"1..3.4", false, false},
        {"1.2.3.", false, false},
        {"1.2.3.1000", false, false},
        {"1.2.3.0004", false, false},
        {"", false, false},
        {"a.b.c.d", false, false},
        {"-1.2.3.4", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsValidIpFormat(c.text), c.format);
        EXPECT_EQ(IsValidIpAddress(c.text), c.address);
    }
    // Text that runs on past a NUL is not an address.
    EXPECT_FALSE(IsValidIpFormat(std::string_view("1.2.3.4\0x", 9)));
}

// A mask must be an unbroken run of ones from the top bit. 0xFFFF00FF has a gap and 0x7FFFFFFF
// lacks the top bit; all zeros and all ones are refused too.
TEST(CommonHelpers, SubnetMask)
{
    const struct {
        uint32_t mask;
        bool valid;
    } cases[] = {
        {0xFFFFFF00, true}, {0x80000000, true},  {0xFFFFFFFE, true}, {0xFFFF00FF, false},
        {0x00000000, false}, {0xFFFFFFFF, false}, {0x7FFFFFFF, false}, {0x00000001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(IsValidSubnetMask(c.mask), c.valid);
    }
}

// Both conversions return 0 on success and 1 on refusal. Time 0 and negative times count as
// refused.
TEST(CommonHelpers, TimeConversionsRoundTripAndRefuseBadValues)
{
    int64_t t = 0;
    DateTime dt;
    EXPECT_EQ(Time64ToDateTime(0, &dt), 1);
    EXPECT_EQ(Time64ToDateTime(-5, &dt), 1);
    EXPECT_EQ(Time64ToDateTime(INT64_MAX, &dt), 1);
    EXPECT_EQ(DateTimeToTime64(DateTime{0, 1, 1, 0, 0, 0}, &t), 1);
    const DateTime bad[] = {{2024, 0, 1, 0, 0, 0}, {2024, 13, 1, 0, 0, 0}, {2024, 1, 32, 0, 0, 0},
                            {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, -1, 0}, {INT32_MAX, 1, 1, 0, 0, 0}};
    for (const DateTime& d : bad)
        EXPECT_EQ(DateTimeToTime64(d, &t), 1) << d.year << "-" << d.month << "-" << d.day << " " << d.hour;
    EXPECT_EQ(DateTimeToTime64(DateTime{2024, 1, 1, 0, 0, 0}, nullptr), 1);

    // The conversions work in local time, so the zone is pinned; tzset makes the C library read
    // the changed variable.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ASSERT_EQ(DateTimeToTime64(DateTime{2024, 7, 1, 12, 30, 15}, &t), 0);
    EXPECT_EQ(t, 1719829815);  // 10:30:15 UTC, summer time
    ASSERT_EQ(Time64ToDateTime(1704110400, &dt), 0);  // 2024-01-01 12:00 UTC
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.hour, 13);
    // The middle two values sit at the 2024 clock changes. 1711846800 is the instant summer time
    // starts, and 1729990000 is 02:46:40 local time, in the hour that occurs twice that night.
    // 4102444800 is the start of 2100 in UTC, beyond a signed 32-bit time.
    for (int64_t v : {int64_t(1), int64_t(1711846800), int64_t(1729990000), int64_t(4102444800)}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(Time64ToDateTime(v, &dt), 0);
        ASSERT_EQ(DateTimeToTime64(dt, &t), 0);
        EXPECT_EQ(t, v);
    }
    unsetenv("TZ");
    tzset();
}

// The result is relative to the box's own corner: the box at 10, 10 still gives 0, 0. A picture
// that fits keeps its size, and a larger one shrinks with its proportions kept. 100 x 200 in a box
// of 100 x 50 becomes 25 x 50, and the spare 75 halves to a left edge of 37, the half pixel
// dropped. The INT32_MAX case needs products wider than 32 bits.
TEST(CommonHelpers, FitRect)
{
    const struct {
        FitBox box;
        int w, h;
        FitBox out;
    } cases[] = {
        {{0, 0, 100, 100}, 50, 20, {25, 40, 75, 60}},     // fits: centred
        {{10, 10, 110, 60}, 200, 100, {0, 0, 100, 50}},   // by width
        {{0, 0, 100, 50}, 100, 200, {37, 0, 62, 50}},     // by height
        {{0, 0, 100, 50}, 400, 100, {0, 12, 100, 37}},    // width, then fits
        {{0, 0, 100, 100}, 0, 10, {0, 0, 0, 0}},          // no picture
        {{0, 0, -5, 100}, 10, 10, {0, 0, 0, 0}},          // empty box
        {{0, 0, 1920, 1080}, INT32_MAX, INT32_MAX, {420, 0, 1500, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const FitBox r = FitRect(c.box, c.w, c.h);
        EXPECT_EQ(r.left, c.out.left);
        EXPECT_EQ(r.top, c.out.top);
        EXPECT_EQ(r.right, c.out.right);
        EXPECT_EQ(r.bottom, c.out.bottom);
    }
}

TEST(CommonHelpers, SmallTables)
{
    EXPECT_EQ(DigestText("", 0), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(DigestText("abc", 3), "900150983CD24FB0D6963F7D28E17F72");

    // Each level from 0 to 3 holds a subset of the rights of the one before it; numbers outside
    // that range get no rights.
    EXPECT_EQ(UserRightsForPrivilege(0), 0xFFFFFFFFu);
    EXPECT_EQ(UserRightsForPrivilege(1), 0x3FFu);
    EXPECT_EQ(UserRightsForPrivilege(2), 0xF8u);
    EXPECT_EQ(UserRightsForPrivilege(3), 0x88u);
    EXPECT_EQ(UserRightsForPrivilege(4), 0u);
    EXPECT_EQ(UserRightsForPrivilege(-1), 0u);

    // Halves away from zero, unlike lround's neighbours floor(x + 0.5).
    const std::pair<double, int> rounding[] = {{2.5, 3}, {-2.5, -3}, {0.0, 0}, {0.49, 0}, {-0.5, -1},
                                               {1.5, 2}, {-1.4999, -1}, {333.3333, 333}};
    for (const auto& [x, r] : rounding)
        EXPECT_EQ(RoundHalfAway(x), r) << x;

    // Each argument packs two numbers, high half first: 0x0004000A gives 4 and 10.
    EXPECT_EQ(FormatVersionedTitle("Talvoro", 0x00020003, 0x0004000A), "Talvoro_v2.3.4.10");

    // Servers 1 and 2 decide by themselves, whatever the language. Server 0 goes by language,
    // where 0804 picks the first host, and an unknown server falls to the second. Host and port
    // must follow the same rule, or the client would pair one host with the other's port.
    const struct {
        int server;
        const char* lang;
        bool first;
    } hosts[] = {{1, "0409", true}, {2, "0804", false}, {0, "0804", true}, {0, "0409", false}, {7, "", false}};
    CloudHosts names{"one.example", "two.example"};
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(GetCloudHost(c.server, c.lang, names), c.first ? "one.example" : "two.example");
        EXPECT_EQ(GetCloudPort(c.server, c.lang), c.first ? 8080 : 8090);
    }

    std::string text = "a\nb\r\n\nc";
    StripLineFeeds(text);
    // Only line feeds go; the carriage return stays.
    EXPECT_EQ(text, "ab\rc");

    // A bare file name is expected. Names that could lead out of the image folder, or into a
    // folder below it, give an empty path.
    EXPECT_EQ(AppImagePath("../config.ini"), "");
    EXPECT_EQ(AppImagePath(".."), "");
    EXPECT_EQ(AppImagePath("a/b.png"), "");
    EXPECT_NE(AppImagePath("playing.png").find("/image/playing.png"), std::string::npos);

    const uint64_t t0 = GetTickCount64Shared();
    EXPECT_GT(t0, 0u);
    EXPECT_GE(GetTickCount64Shared(), t0);

    // The file name is built from local time, so the zone has to be fixed for the expected text to
    // hold.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(DefaultSaveFileName(1719829815), "2024_07_01_10_30_15");
    unsetenv("TZ");
    tzset();
}

TEST(CommonHelpers, RandomAlphanumericUsesTheWholeAlphabetAndDiffers)
{
    EXPECT_EQ(RandomAlphanumeric(0), "");
    const std::string a = RandomAlphanumeric(10), b = RandomAlphanumeric(10);
    EXPECT_EQ(a.size(), 10u);
    EXPECT_NE(a, b);  // two nonces in the same second differ
    std::set<char> seen;
    for (char c : RandomAlphanumeric(4000)) {
        // The cast matters: isalnum is undefined for negative values, which a plain char may hold.
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
        seen.insert(c);
    }
    // 26 + 26 + 10 characters. With 4000 even draws, the chance that one of them is missing is
    // negligible.
    EXPECT_EQ(seen.size(), 62u);
}

// The callback returns the bytes it took. libcurl treats a count other than the one it offered as
// an error, so 0 for a non-empty block stops the transfer.
TEST(CommonHelpers, CurlWriteCallbackGrowsInKilobyteSteps)
{
    DownloadBuffer b;
    std::string data(1500, 'x');
    EXPECT_EQ(CurlWriteCallback(data.data(), 1, 100, &b), 100u);
    EXPECT_EQ(b.capacity, 1024u);
    EXPECT_EQ(b.free, 924u);
    // 3 * 500 = 1500 bytes against 924 free leaves 576 short, which one step of 1024 covers: 2048
    // capacity, 100 + 1500 = 1600 used.
    EXPECT_EQ(CurlWriteCallback(data.data(), 3, 500, &b), 1500u);  // needs 576 more: one step
    EXPECT_EQ(b.capacity, 2048u);
    EXPECT_EQ(b.Used(), 1600u);
    EXPECT_EQ(CurlWriteCallback(data.data(), 1, 0, &b), 0u);
    // The source holds just 1500 bytes, so the refusal must come before anything is copied. The
    // Used check below confirms that the buffer was left alone.
    EXPECT_EQ(CurlWriteCallback(data.data(), SIZE_MAX / 2, 3, &b), 0u);  // size x count overflows
    EXPECT_EQ(CurlWriteCallback(data.data(), 1, 0x100000000ull, &b), 0u);  // beyond 32-bit counts
    EXPECT_EQ(b.Used(), 1600u);
    EXPECT_EQ(CurlWriteCallback(data.data(), 1, 1, nullptr), 0u);
    // The buffer passes to the caller, who releases it with free and not delete.
    std::free(b.buffer);

    char path[] = "/tmp/curlwriteXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    DownloadBuffer f;
    // With a descriptor set, the data goes to the file and no memory buffer is allocated.
    f.fd = fd;
    EXPECT_EQ(CurlWriteCallback(data.data(), 1, 1500, &f), 1500u);
    EXPECT_EQ(f.buffer, nullptr);
    close(fd);
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), data);
    unlink(path);
}

TEST(CommonHelpers, ExportListToHtmlEscapesCellTexts)
{
    ListContent list;
    list.columns = {"No.", "Source"};
    list.rows = {{"1", "cam <b>&\"x\""}, {"2"}};
    const std::string html = ListToHtml(list);
    EXPECT_NE(html.find("<tr><th>No.</th><th>Source</th></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>1</td><td>cam &lt;b&gt;&amp;&quot;x&quot;</td></tr>"), std::string::npos);
    // The second row has one cell for two columns and is filled up with an empty one, so the table
    // keeps its shape.
    EXPECT_NE(html.find("<tr><td>2</td><td></td></tr></table>"), std::string::npos);
    EXPECT_EQ(html.find('\n'), std::string::npos);

    // An empty path gives 1, while a failed open gives the errno value.
    EXPECT_EQ(ExportListToHtml(list, ""), 1);
    EXPECT_EQ(ExportListToHtml(list, "/nonexistent-dir/x.html"), ENOENT);
    char dir[] = "/tmp/htmlexportXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/log.html";
    EXPECT_EQ(ExportListToHtml(list, path), 0);
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), html);
    // Another user may have put a link at the name the operator chose: it
    // is not written through, and the file it names keeps its bytes.
    unlink(path.c_str());
    const std::string victim = std::string(dir) + "/victim";
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the export runs.
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(ExportListToHtml(list, path), ELOOP);
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    unlink(victim.c_str());
    unlink(path.c_str());
    rmdir(dir);
}

TEST(CommonHelpers, RunProgramAndDrives)
{
    EXPECT_EQ(RunProgram(""), 87);
    EXPECT_EQ(RunProgram("/nonexistent/program"), ENOENT);
    char dir[] = "/tmp/runprogXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string script = std::string(dir) + "/mark.sh";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\npwd > \"$1\"\n";
    }
    chmod(script.c_str(), 0700);
    const std::string out = std::string(dir) + "/out";
    ASSERT_EQ(RunProgram(script, {out}), 0);
    // The child runs in the script's folder; wait for its output.
    std::string got;
    // RunProgram returns while the child still runs. The shell creates the file before pwd writes
    // to it, so an empty read means not yet. The wait lasts about five seconds at least before it
    // gives up.
    for (int i = 0; i < 5000 && got.empty(); ++i) {
        std::ifstream in(out);
        std::getline(in, got);
        if (got.empty())
            usleep(1000);
    }
    // The path is resolved because the temporary folder may be reached through a link, while the
    // child reports the real folder.
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(dir, real));
    EXPECT_EQ(got, real);

    EXPECT_EQ(GetLargestFixedDrive({}), "");
    EXPECT_EQ(GetLargestFixedDrive({"/nonexistent"}), "");
    EXPECT_EQ(GetLargestFixedDrive({"/nonexistent", dir}), dir);
    EXPECT_TRUE(IsDriveWritable(dir));
    EXPECT_FALSE(IsDriveWritable("/nonexistent"));
    EXPECT_FALSE(IsDriveWritable("/proc/1"));
    unlink(out.c_str());
    unlink(script.c_str());
    rmdir(dir);
}

// The children of this process that have ended and not been waited for.
static int ZombieChildren()
{
    int zombies = 0;
    const std::string self = std::to_string(getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, and some entries have no readable
        // stat file; both are passed over.
        if (!std::getline(in, line))
            continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // Searching for the last bracket above copes with a program name that itself contains one.
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        zombies += state == "Z" && ppid == self ? 1 : 0;
    }
    return zombies;
}

// Every program the client starts (file openers, the recording server) is
// waited for once it ends: none stays behind as a zombie.
TEST(CommonHelpers, RunProgramLeavesNoZombies)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(RunProgram("/bin/true"), 0);
    // A bounded wait for the reaping threads (each look reads all of /proc).
    int zombies = -1;
    // Starting from -1 makes the loop look at least once. Children are reaped in the background,
    // so a zombie seen early is no failure until 500 looks, 10 ms apart, have passed.
    for (int i = 0; i < 500 && zombies != 0; ++i) {
        zombies = ZombieChildren();
        if (zombies != 0)
            usleep(10000);
    }
    EXPECT_EQ(zombies, 0);
}

// The first post comes before a port exists and must be dropped without harm. Constructing the
// RecordingPort makes it the receiver.
TEST(CommonHelpers, PostingStopsOnceClosing)
{
    PostSessionEvent(1, 2, 7);  // no port yet: nothing
    client_test::RecordingPort port;
    PostSessionEvent(0x10, (1 << 16) | 10, 7);
    PostPlaybackEvent(3, 15);
    PostRelayMessage(1, 0x4A0, 5, 6);
    const auto m = port.Messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_FALSE(m[0].relay);
    EXPECT_EQ(m[0].window, 7);
    EXPECT_EQ(m[0].message, 0x491u);
    // The arguments change places: the second becomes wparam, the first lparam and the third the
    // window. PostPlaybackEvent takes no window and goes to the main one.
    EXPECT_EQ(m[0].wparam, (1 << 16) | 10);
    EXPECT_EQ(m[0].lparam, 0x10);
    EXPECT_EQ(m[1].window, kMainWindow);
    EXPECT_EQ(m[1].message, 0x494u);
    EXPECT_TRUE(m[2].relay);
    EXPECT_EQ(m[2].send, 1);
    EXPECT_EQ(m[2].message, 0x4A0u);
    SetAppClosing(true);
    PostSessionEvent(1, 2, 7);
    PostPlaybackEvent(1, 2);
    PostRelayMessage(0, 1, 2, 3);
    EXPECT_EQ(port.Messages().size(), 3u);
    // The flag is shared by the whole process; left set, it would silence posts in later tests.
    SetAppClosing(false);
}

TEST(CommonHelpers, InitAppEnvironmentUsesTheProgramFolder)
{
    char dir[] = "/tmp/apphomeXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    char old[PATH_MAX];
    ASSERT_TRUE(getcwd(old, sizeof old));
    setenv("TALVORO_HOME", dir, 1);
    int language = 0, identity = 0;
    // Both callbacks advance the same counter, so 1 and 2 prove that the language step ran before
    // the identity step.
    EXPECT_EQ(InitAppEnvironment({[&] { language = ++identity; }, [&] { ++identity; }}), 0);
    EXPECT_EQ(language, 1);
    EXPECT_EQ(identity, 2);
    char now[PATH_MAX], real[PATH_MAX];
    ASSERT_TRUE(getcwd(now, sizeof now));
    ASSERT_TRUE(realpath(dir, real));
    EXPECT_STREQ(now, real);
    EXPECT_EQ(AppImagePath("a.png"), AppProgramDir() + "/image/a.png");
    // The working folder has to be left before it is removed, and later tests expect the old one.
    ASSERT_EQ(chdir(old), 0);
    unsetenv("TALVORO_HOME");
    rmdir(dir);
    // The probe sees a holder in this process too (another test may hold it).
    platform::NamedLock lock(kCantorelLockName);
    // If another process holds the lock, this part is skipped instead of failing the test.
    if (lock.TryAcquire()) {
        EXPECT_TRUE(IsCantorelRunning());
        lock.Release();
    }
}

// Several library results share one app error, so the mapping can't be reversed. The unlisted
// value -1 gets -34, the same as results 1 and 13.
TEST(CommonHelpers, CinevokResultsMapToAppErrors)
{
    const int expected[][2] = {{0, 0},    {1, -34},  {2, -58},  {3, -61},  {4, -23},  {5, -23},   {6, -59},
                               {7, -59},  {8, -22},  {9, -60},  {10, -23}, {11, -23}, {12, -31},  {13, -34},
                               {-1, -34}, {CINEVOK_ERR_UNSUPPORTED, -31}};
    for (const auto& c : expected)
        EXPECT_EQ(CinevokResultToAppError(c[0]), c[1]) << c[0];
}
