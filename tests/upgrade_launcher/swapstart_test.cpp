/*
 * Runs swapstart::RunSwapstart against a scripted System that does no real work and writes its
 * calls into one string, so a test can compare the whole order of sleeps, ends, starts, waits,
 * checks and removals with an expected text. A table covers the argument forms and the installer
 * check results. Further tests cover an installer that fails to start and a current folder that
 * cannot be joined. The expected return value is 0 throughout, even when nothing was done, so the
 * call text alone tells the outcomes apart.
 */
#include "launcher.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Records each call as a line; Start fails for files listed in fail.
class ScriptedSystem : public swapstart::System {
public:
    std::string folder = "/opt/talvoro";
    std::vector<std::string> fail;
    swapstart::InstallerCheck check = swapstart::InstallerCheck::kPassed;
    std::string calls;

    void Sleep(int ms) override { Add("sleep " + std::to_string(ms)); }
    // Not recorded, so the expected texts do not fix when or how often the folder is asked for.
    std::string CurrentFolder() override { return folder; }
    void EndProcess(pid_t pid, const std::string& program) override
    {
        Add("end " + std::to_string(pid) + " " + program);
    }
    pid_t Start(const std::string& file, const std::vector<std::string>& args) override
    {
        std::string line = "start " + file;
        for (const std::string& a : args)
            line += " " + a;
        // A failure is matched on the file alone, whatever its arguments, and uses up no process
        // id.
        for (const std::string& f : fail)
            if (f == file) {
                Add(line + " (fails)");
                return -1;
            }
        Add(line);
        // The first started process is 101 and the second 102, so the expected waits show which
        // process was waited for.
        return ++next_pid;
    }
    bool WaitFor(pid_t pid, int timeout_ms) override
    {
        // A negative timeout is left out of the text: "wait 101" was passed a negative one, "wait
        // 101 600000" a limit of 600000 ms.
        Add("wait " + std::to_string(pid) + (timeout_ms < 0 ? "" : " " + std::to_string(timeout_ms)));
        return true;
    }
    void Remove(const std::string& path) override { Add("remove " + path); }
    swapstart::InstallerCheck CheckInstaller(const std::string& installer) override
    {
        Add("check " + installer);
        return check;
    }

private:
    // The separator goes only between entries, so a run without calls leaves the empty string that
    // the rejected argument forms expect.
    void Add(const std::string& line) { calls += (calls.empty() ? "" : "; ") + line; }
    pid_t next_pid = 100;
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string calls;
    // Rows that leave this out run with an installer that passes the check.
    swapstart::InstallerCheck check = swapstart::InstallerCheck::kPassed;
};

TEST(Swapstart, StepsOfEachForm)
{
    // Fits only runs where the installer is the first process started, hence "wait 101". The row
    // that starts the uninstaller first spells out its calls, since the installer is 102 there.
    const std::string replace = "check /dl/setup.run; start /dl/setup.run /S; wait 101; start /opt/talvoro/talvoro; "
                                "remove /dl/setup.run; remove /dl/setup.run.sha256";
    using swapstart::InstallerCheck;
    const Case cases[] = {
        {"the client's form", {"/dl/setup.run", "talvoro", "4242"},
         "sleep 1000; end 4242 /opt/talvoro/talvoro; " + replace},
        {"any decimal id is a Linux process id", {"/dl/setup.run", "talvoro", "6"},
         "sleep 1000; end 6 /opt/talvoro/talvoro; " + replace},
        {"no process id", {"/dl/setup.run", "talvoro"}, replace},
        {"uninstaller first and waited for, client not ended", {"/dl/setup.run", "talvoro", "4242", "x"},
         "check /dl/setup.run; start /opt/talvoro/uninst.exe /S; wait 101 600000; start /dl/setup.run /S; wait 102; "
         "start /opt/talvoro/talvoro; remove /dl/setup.run; remove /dl/setup.run.sha256"},
        {"refused in the update folder: removed, client started again", {"/dl/setup.run", "talvoro", "4242"},
         "sleep 1000; end 4242 /opt/talvoro/talvoro; check /dl/setup.run; remove /dl/setup.run; remove "
         "/dl/setup.run.sha256; start /opt/talvoro/talvoro",
         InstallerCheck::kRefused},
        {"refused outside the update folder: left alone, client started again", {"/dl/setup.run", "talvoro", "4242"},
         "sleep 1000; end 4242 /opt/talvoro/talvoro; check /dl/setup.run; start /opt/talvoro/talvoro",
         InstallerCheck::kRefusedOutside},
        {"refused: the uninstaller never runs", {"/dl/setup.run", "talvoro", "4242", "x"},
         "check /dl/setup.run; remove /dl/setup.run; remove /dl/setup.run.sha256; start /opt/talvoro/talvoro",
         InstallerCheck::kRefused},
        {"five arguments: installer only", {"/dl/setup.run", "talvoro", "4242", "x", "y"}, replace},
        // Ids that are none end the launcher at once; 0 and negative ones
        // would reach whole process groups.
        {"text", {"/dl/setup.run", "talvoro", "abc"}, ""},
        {"zero", {"/dl/setup.run", "talvoro", "0"}, ""},
        {"negative", {"/dl/setup.run", "talvoro", "-1"}, ""},
        {"signed", {"/dl/setup.run", "talvoro", "+7"}, ""},
        {"trailing text", {"/dl/setup.run", "talvoro", "12x"}, ""},
        {"empty", {"/dl/setup.run", "talvoro", ""}, ""},
        {"too large", {"/dl/setup.run", "talvoro", "2147483648"}, ""},
        {"one argument", {"/dl/setup.run"}, ""},
        {"no argument", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh system for each row keeps the ids starting at 101 and the calls of one row out
        // of the next.
        ScriptedSystem s;
        s.check = c.check;
        EXPECT_EQ(swapstart::RunSwapstart(c.args, s), 0);
        EXPECT_EQ(s.calls, c.calls);
    }
}

TEST(Swapstart, AnInstallerThatCannotStartLeavesTheFileAndTheClientClosed)
{
    ScriptedSystem s;
    s.fail = {"/dl/setup.run"};
    EXPECT_EQ(swapstart::RunSwapstart({"/dl/setup.run", "talvoro", "4242"}, s), 0);
    // The text ends at the failed start: no wait for the returned -1, no removal and no client
    // start.
    EXPECT_EQ(s.calls,
              "sleep 1000; end 4242 /opt/talvoro/talvoro; check /dl/setup.run; start /dl/setup.run /S (fails)");
}

TEST(Swapstart, AFolderThatCannotBeJoinedStartsNothingByThatName)
{
    // Unreadable current folder, or one whose join would not fit a path:
    // no client is ended or started under a cut name; the installer runs.
    for (const std::string& folder : {std::string(), "/" + std::string(PATH_MAX, 'a')}) {
        // The size is 0 or PATH_MAX + 1, which tells the two folders apart without printing the
        // long one.
        SCOPED_TRACE(folder.size());
        ScriptedSystem s;
        s.folder = folder;
        // Four arguments otherwise run the uninstaller first. Its path needs the folder too, so
        // that start is missing here and the installer becomes 101.
        EXPECT_EQ(swapstart::RunSwapstart({"/dl/setup.run", "talvoro", "4242", "x"}, s), 0);
        EXPECT_EQ(s.calls,
                  "check /dl/setup.run; start /dl/setup.run /S; wait 101; remove /dl/setup.run; remove "
                  "/dl/setup.run.sha256");
    }
    // A trailing slash is not doubled, and an empty name gives an empty path instead of the folder
    // itself.
    EXPECT_EQ(swapstart::JoinPath("/opt/t/", "talvoro"), "/opt/t/talvoro");
    EXPECT_EQ(swapstart::JoinPath("/opt/t", ""), "");
}

}  // namespace
