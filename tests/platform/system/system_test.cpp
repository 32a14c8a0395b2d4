/*
 * Checks settings files, locks between processes, crash reports, events and the choice of program
 * and update folders against the real file system, real processes and real signals. Tests that
 * write files work in a folder from MakeTempDir and remove it at their end. Where a process has to
 * die, a forked child does it and the parent judges by the wait status and by what is left behind.
 * Environment variables are shared by the whole process, so tests that change them save or unset
 * them again, or change them only in a child.
 */
#include <system/crash_handler.h>
#include <system/event.h>
#include <system/ini_file.h>
#include <system/named_lock.h>
#include <system/program_dir.h>
#include <system/update_folder.h>

#include <gtest/gtest.h>

#include "leftover_guard.h"
#include "other_account.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The process id keeps runs at the same time apart. Ids are reused, though, so whatever an earlier
// run left under this name is wiped first; tests that count files or expect an empty folder depend
// on that.
fs::path MakeTempDir(const char* tag)
{
    fs::path dir = fs::temp_directory_path() / ("talvoro_" + std::string(tag) + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Writes the byte order mark FF FE, then each 16-bit unit with its low byte first: U+00E4 becomes
// E4 00. A character beyond 16 bits is already two units in the string, so U+1F600 (D83D DE00)
// becomes 3D D8 00 DE.
std::string Utf16Le(const std::u16string& s)
{
    std::string out = "\xFF\xFE";
    for (char16_t c : s) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

TEST(IniFile, ReadsUtf16LeAndRoundTripsAsUtf8KeepingUnknownKeys)
{
    fs::path dir = MakeTempDir("ini");
    const std::u16string text =
        u"; settings\r\n[Talvoro]\r\nLanguage=Deutsch \u00e4\u00f6\r\nGridMode=4\r\n"
        u"FutureKey=kept\r\n\r\n[Storage]\r\nA=/srv/rec\r\nEmoji=\U0001F600\r\n";
    {
        std::ofstream f(dir / "in.ini", std::ios::binary);
        f << Utf16Le(text);
    }
    platform::IniFile ini;
    ASSERT_TRUE(ini.Load((dir / "in.ini").string()));
    // Section and key are found whatever their case, while the value keeps its own.
    EXPECT_EQ(ini.Get("talvoro", "LANGUAGE"), "Deutsch \u00e4\u00f6");
    EXPECT_EQ(ini.GetInt("TALVORO", "gridmode", 0), 4);
    EXPECT_EQ(ini.Get("storage", "emoji"), "\U0001F600");
    // One key is replaced and one section is new; all else, FutureKey included, must pass through
    // Save untouched.
    ini.Set("Talvoro", "GridMode", "9");
    ini.Set("New", "Key", "v");
    ASSERT_TRUE(ini.Save((dir / "out.ini").string(), 0600));

    struct stat st;
    ASSERT_EQ(stat((dir / "out.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    platform::IniFile again;
    ASSERT_TRUE(again.Load((dir / "out.ini").string()));
    EXPECT_EQ(again.Get("Talvoro", "Language"), "Deutsch \u00e4\u00f6");
    EXPECT_EQ(again.Get("Talvoro", "FutureKey"), "kept");
    EXPECT_EQ(again.GetInt("Talvoro", "GridMode", 0), 9);
    EXPECT_EQ(again.Get("Storage", "A"), "/srv/rec");
    EXPECT_EQ(again.Get("New", "Key"), "v");
    // rfind with position 0 can match only at the start, so the comment must still be the first
    // line. The input had CRLF line ends; the output has none.
    const std::string written = again.Serialize();
    EXPECT_EQ(written.rfind("; settings\n", 0), 0u) << "comments are kept";
    EXPECT_EQ(written.find('\r'), std::string::npos);
    fs::remove_all(dir);
}

TEST(IniFile, IntegersDefaultsAndQuotes)
{
    platform::IniFile ini;
    // The text starts with a UTF-8 byte order mark, which must not hide the first section header.
    // Numbers are read as far as they go: "12abc" gives 12, "abc" has no digits and gives the
    // default 5, and a value too large for 64 bits stops at INT64_MAX.
    ini.Parse("\xEF\xBB\xBF[S]\nA=12abc\nB=-7\nC=abc\nD=\"quoted value\"\nE=99999999999999999999\n");
    EXPECT_EQ(ini.GetInt("S", "A", 5), 12);
    EXPECT_EQ(ini.GetInt("S", "B", 5), -7);
    EXPECT_EQ(ini.GetInt("S", "C", 5), 5);
    EXPECT_EQ(ini.GetInt("S", "missing", 5), 5);
    EXPECT_EQ(ini.Get("S", "D"), "quoted value");
    EXPECT_EQ(ini.GetInt("S", "E", 0), INT64_MAX);
    EXPECT_EQ(ini.Get("Nope", "A", "def"), "def");
    EXPECT_TRUE(ini.Remove("s", "a"));
    EXPECT_FALSE(ini.Find("S", "A").has_value());
}

TEST(NamedLock, HeldByOneProcessSeenByAnotherAndFreedWhenHolderIsKilled)
{
    const std::string name = "talvoro_test_lock_" + std::to_string(getpid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lock is taken after the fork, so the child alone holds it. It reports one byte and
        // then sleeps for good, which means that only its death can free the lock.
        platform::NamedLock lock(name);
        char ok = lock.TryAcquire() ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        for (;;)
            pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking forever.
    close(ready[1]);
    // The holder waits forever: killed on every way out, by the leftover
    // guard when the test dies first.
    testsupport::HoldProcess(child);
    // A failed ASSERT returns from the test at once, so the cleanup sits in a destructor. Once the
    // child has been waited for, pid is set to -1, because the number may by then belong to
    // another process.
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                testsupport::DropProcess(pid);
            }
        }
    } reap{child};
    char ok = 0;
    // Blocks until the child has tried for the lock, so the checks below can't run too early.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');

    EXPECT_TRUE(platform::NamedLock::IsHeld(name));
    platform::NamedLock mine(name);
    EXPECT_FALSE(mine.TryAcquire());

    kill(child, SIGKILL);
    int status = 0;
    // kill only sends the signal. Waiting for the child's end makes sure that its hold on the lock
    // is gone before IsHeld looks.
    waitpid(child, &status, 0);
    testsupport::DropProcess(child);
    reap.pid = -1;
    EXPECT_FALSE(platform::NamedLock::IsHeld(name));
    EXPECT_TRUE(mine.TryAcquire());
    EXPECT_TRUE(platform::NamedLock::IsHeld(name));
    mine.Release();
    EXPECT_FALSE(platform::NamedLock::IsHeld(name));
    std::remove(platform::NamedLock::PathFor(name).c_str());
}

// Without a runtime folder the locks live in a folder of the user's own
// in the temporary folder, made 0700; a name there taken by another user
// (a folder of theirs, a link) is refused, not used, and left as it is.
TEST(NamedLock, WithoutARuntimeFolderLocksLiveInAFolderOfTheUsersOwn)
{
    const fs::path root = MakeTempDir("lockdir");
    // Mode 01777, as on a usual temporary folder: other accounts can create entries here but not
    // remove those of others.
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied, since the pointer from getenv may not survive the setenv and unsetenv calls below.
    // Empty stands for "was not set" when the values are put back.
    const std::string saved_runtime = runtime ? runtime : "";
    const char* tmp = std::getenv("TMPDIR");
    const std::string saved_tmp = tmp ? tmp : "";
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", root.c_str(), 1);
    const fs::path own = root / ("talvoro-locks-" + std::to_string(getuid()));
    const std::string name = "talvoro_test_lock";

    {
        platform::NamedLock lock(name);
        EXPECT_TRUE(lock.TryAcquire()) << std::strerror(errno);
        EXPECT_EQ(platform::NamedLock::PathFor(name), (own / (name + ".lock")).string());
        EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(platform::NamedLock::IsHeld(name));
    }

    const struct {
        const char* name;
        std::function<void()> plant;
    } taken[] = {
        {"another user's folder",
         [&] {
             // The folder must belong to someone else, so the mkdir runs under the other account.
             // ReadLine waits for its report, and on failure shows the error text in place of
             // "made".
             testsupport::OtherAccount other([&](int report) {
                 testsupport::Report(report, mkdir(own.c_str(), 0700) == 0 ? "made" : std::strerror(errno));
                 return 0;
             });
             ASSERT_EQ(other.ReadLine(), "made");
             EXPECT_EQ(other.WaitExit(), 0);
         }},
        {"a link to a folder", [&] { fs::create_directory_symlink(root, own); }},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own);
        c.plant();
        // lstat describes the link itself and not its target, so a link swapped for a folder would
        // show in the comparison below.
        struct stat before {};
        ASSERT_EQ(lstat(own.c_str(), &before), 0);
        platform::NamedLock lock(name);
        EXPECT_FALSE(lock.TryAcquire());
        EXPECT_EQ(errno, EPERM);
        EXPECT_FALSE(platform::NamedLock::IsHeld(name));
        struct stat after {};
        ASSERT_EQ(lstat(own.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // The planted link points to root, so a lock file here would mean that the link had been
        // followed.
        EXPECT_FALSE(fs::exists(root / (name + ".lock")));
    }

    // The last case left a link to root here; remove takes away the link and not what it points
    // to.
    fs::remove(own);
    fs::remove_all(root);
    if (!saved_runtime.empty())
        setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    if (saved_tmp.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", saved_tmp.c_str(), 1);
}

// Runs a child that installs the handler and dies of SIGSEGV; returns its status.
int CrashChild(const fs::path& dir, bool enabled)
{
    // The crash ends only the child, and the TMPDIR set there never reaches the parent's
    // environment.
    pid_t child = fork();
    if (child == 0) {
        setenv("TMPDIR", dir.c_str(), 1);
        platform::InstallCrashHandler("Cantorel");
        platform::SetCrashReportsEnabled(enabled);
        raise(SIGSEGV);
        // Reached only if the signal did not kill the child. The status is then a normal exit,
        // which fails the WIFSIGNALED check of the callers.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(CrashHandler, ForcedCrashLeavesPrivateReportAndEndsWithTheSignal)
{
    fs::path dir = MakeTempDir("crash");
    int status = CrashChild(dir, true);
    // Writing a report must not turn the crash into a normal exit: the parent still has to see
    // SIGSEGV as the cause of death.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    int reports = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        ASSERT_EQ(name.rfind("Cantorel_x738A_", 0), 0u) << name;
        ASSERT_EQ(e.path().extension(), ".crash");
        struct stat st;
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream f(e.path());
        std::string first;
        std::getline(f, first);
        EXPECT_NE(first.find("signal 11"), std::string::npos) << first;
        ++reports;
    }
    // Without this count an empty folder would pass, as the loop would check nothing.
    EXPECT_EQ(reports, 1);

    fs::path quiet = MakeTempDir("crash_off");
    status = CrashChild(quiet, false);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::is_empty(quiet)) << "no report once reports are off";
    fs::remove_all(dir);
    fs::remove_all(quiet);
}

TEST(Event, AutoResetCoalescesAndManualResetStays)
{
    // Auto-reset is the default: a successful Wait uses up the signal. Two Sets leave one signal,
    // so the first Wait takes it and the second times out.
    platform::Event autoev;
    EXPECT_FALSE(autoev.Wait(0));
    autoev.Set();
    autoev.Set();
    EXPECT_TRUE(autoev.Wait(0));
    EXPECT_FALSE(autoev.Wait(10)) << "two sets while nobody waited count once";

    // In manual mode a Wait leaves the signal in place, and only Reset clears it.
    platform::Event manual(true);
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));

    platform::Event cross;
    std::thread t([&] { cross.Set(); });
    // -1 waits without limit, so the result is the same whether the thread calls Set before or
    // after this point.
    EXPECT_TRUE(cross.Wait(-1));
    t.join();
}

TEST(ProgramDir, EnvironmentOverridesExecutableFolder)
{
    const std::string own = platform::ProgramDir();
    EXPECT_TRUE(fs::exists(fs::path(own) / "platform_system_test"));
    // The folder need not exist: the value is taken from the variable, less its trailing slash.
    setenv("TALVORO_TEST_HOME", "/opt/talvoro/", 1);
    EXPECT_EQ(platform::ProgramDir("TALVORO_TEST_HOME"), "/opt/talvoro");
    unsetenv("TALVORO_TEST_HOME");
    EXPECT_EQ(platform::ProgramDir("TALVORO_TEST_HOME"), own);
}

// Saves an environment variable and puts it back at the end of the scope.
class EnvScope {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; string
    // literals do. The value is copied, because later setenv calls may overwrite it.
    explicit EnvScope(const char* name) : name_(name)
    {
        if (const char* v = std::getenv(name))
            saved_ = v, had_ = true;
    }
    ~EnvScope() { had_ ? setenv(name_, saved_.c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::string saved_;
    // Tells a variable set to an empty string from one that was not set, so that each is restored
    // as it was.
    bool had_ = false;
};

TEST(PrivateUpdateFolder, MadePrivateAndRefusedWhenOthersCouldWriteThere)
{
    const fs::path root = MakeTempDir("update_folder");
    // Both are saved before the first setenv, and are put back even when an ASSERT leaves the test
    // early.
    EnvScope runtime("XDG_RUNTIME_DIR"), tmp("TMPDIR");
    const fs::path runtime_dir = root / "runtime";
    fs::create_directories(runtime_dir);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    const fs::path folder = runtime_dir / "talvoro-update";
    // Permission bits of the entry itself, links not followed, or -1 if nothing is there.
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };

    // chmod follows each create_directory because the umask may have taken bits away. 0755 gives
    // others no write access and is refused all the same; 0703 gives the group nothing but others
    // write and search (2 + 1).
    const struct {
        const char* name;
        std::function<void()> prepare;
        bool accepted;
    } cases[] = {
        {"missing: made with 0700", [] {}, true},
        {"an existing private folder", [&] { fs::create_directory(folder), chmod(folder.c_str(), 0700); }, true},
        {"a folder open to group and others", [&] { fs::create_directory(folder), chmod(folder.c_str(), 0755); },
         false},
        {"a folder others may write", [&] { fs::create_directory(folder), chmod(folder.c_str(), 0703); }, false},
        {"a link to a private folder",
         [&] {
             fs::create_directory(root / "elsewhere");
             chmod((root / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(root / "elsewhere", folder);
         },
         false},
        {"a file of that name", [&] { std::ofstream(folder) << "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        // Removing a link leaves its target, so the target needs a removal of its own.
        fs::remove_all(root / "elsewhere");
        c.prepare();
        const int before = mode(folder);
        const std::string got = platform::PrivateUpdateFolder();
        if (c.accepted) {
            EXPECT_EQ(got, folder.string());
            EXPECT_EQ(mode(folder), 0700);
        } else {
            EXPECT_EQ(got, "");
            EXPECT_EQ(mode(folder), before);  // left as it was
        }
    }

    if (getuid() == 0) {  // another owner can only be made by root
        fs::remove_all(folder);
        fs::create_directory(folder);
        // The mode is the accepted 0700, so only the foreign owner can be the reason for the
        // refusal.
        chmod(folder.c_str(), 0700);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(platform::PrivateUpdateFolder(), "");
    }

    // Without a runtime folder: the temporary folder, under a name of the user.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", root.c_str(), 1);
    const fs::path in_tmp = root / ("talvoro-update-" + std::to_string(getuid()));
    // Nothing has made this folder yet, so the call must create it, again with 0700.
    EXPECT_EQ(platform::PrivateUpdateFolder(), in_tmp.string());
    EXPECT_EQ(mode(in_tmp), 0700);
    fs::remove_all(root);
}

}  // namespace
