// The plan page's storage roots over scripted file system figures: the
// rows, the automatic roots without the system's file system, the free
// space of the chosen roots, and the server folder.
#include "plan_storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "app_settings.h"
#include "test_support.h"

using namespace talvoro;

namespace {

// Query matches the folder text exactly and resolves no paths, so "/srv/a" relates to "/" only
// through the figures given to both. An unlisted folder returns false and leaves out untouched.
class FakeStats : public IFileSystemStats {
public:
    std::map<std::string, FileSystemFigures> figures;
    bool Query(const std::string& folder, FileSystemFigures& out) override
    {
        auto it = figures.find(folder);
        if (it == figures.end())
            return false;
        out = it->second;
        return true;
    }
};

// Each letter becomes an index counted from 'A', so 'C' fills roots[2]. Letters must be upper
// case; roots not named stay as default-constructed.
schedora::StorageRoots Roots(std::initializer_list<std::pair<char, const char*>> list)
{
    schedora::StorageRoots roots;
    for (const auto& [letter, folder] : list)
        roots[size_t(letter - 'A')] = folder;
    return roots;
}

TEST(PlanStorage, RowsAndAutomaticRoots)
{
    FakeStats stats;
    stats.figures["/"] = {1, 2, 100};
    stats.figures["/srv/a"] = {10, 20, 100};  // on the system's file system
    stats.figures["/mnt/c"] = {30, 40, 200};
    // The roots are given as C, A, E and come back in letter order. "/gone" has no figures, so it
    // keeps its row but with queried false.
    const auto rows = ListPlanRoots(Roots({{'C', "/mnt/c"}, {'A', "/srv/a"}, {'E', "/gone"}}), stats);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].letter, 'A');
    EXPECT_EQ(rows[0].bit, 1u);
    EXPECT_EQ(rows[1].letter, 'C');
    EXPECT_EQ(rows[1].figures.total, 40u);
    EXPECT_FALSE(rows[2].queried);

    struct Case {
        const char* name;
        std::vector<size_t> keep;
        uint32_t bits;
    };
    // A shares file system 100 with "/" and is dropped, which leaves C (bit 2) and E (bit 4),
    // 0b10100. E counts although its query failed. With A alone, dropping it would leave nothing,
    // so it is kept.
    const Case cases[] = {
        {"all but the system's", {0, 1, 2}, 0b10100},
        {"only the system's left: all", {0}, 0b1},
        {"none", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PlanRoot> some;
        for (size_t i : c.keep)
            some.push_back(rows[i]);
        EXPECT_EQ(AutomaticRootBits(some, stats), c.bits);
    }
}

TEST(PlanStorage, FreeSpaceCountsEachFileSystemOnce)
{
    FakeStats stats;
    stats.figures["/srv/a"] = {10, 20, 100};
    stats.figures["/srv/b"] = {10, 20, 100};  // the same file system
    stats.figures["/mnt/c"] = {30, 40, 200};
    testsupport::TempDir temp{"plan_storage"};
    SettingsEnvironment env;
    env.config_dir = temp.path();
    ClientSettings settings(env);
    ClientPlanStorage storage(settings, ListPlanRoots(Roots({{'A', "/srv/a"}, {'B', "/srv/b"}, {'C', "/mnt/c"}}), stats),
                              stats);
    // A and B both carry file system 100, so their 10 free bytes count once; adding C on 200 gives
    // 10 + 30 = 40.
    EXPECT_EQ(storage.FreeBytes(0b011), 10u);
    EXPECT_EQ(storage.FreeBytes(0b111), 40u);
    EXPECT_EQ(storage.FreeBytes(0b100), 30u);
    EXPECT_EQ(storage.FreeBytes(0), 0u);
    stats.figures.erase("/mnt/c");  // gone since the list was made
    // The result drops from 30 to 0 because FreeBytes asks stats again instead of using the
    // figures in the rows.
    EXPECT_EQ(storage.FreeBytes(0b100), 0u);
    EXPECT_FALSE(storage.SpaceChecked());
    storage.MarkSpaceChecked();
    EXPECT_TRUE(storage.SpaceChecked());
}

TEST(PlanStorage, ServerFolderFromTheKeyFileOrTheEnvironment)
{
    testsupport::TempDir temp{"plan_storage"};
    const std::string dir = temp.path();
    const char* saved = std::getenv("CANTOREL_HOME");
    // The value is copied before the environment changes, since setenv and unsetenv may invalidate
    // the pointer from getenv. Afterwards saved only tells whether the variable existed.
    const std::string keep = saved ? saved : "";
    unsetenv("CANTOREL_HOME");
    EXPECT_EQ(RecordingServerFolder(dir), "");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call reads it.
    std::ofstream(dir + "/registry.ini") << "[Schedora77]\nPort=7777\nInstallPath=/opt/cantorel\n";
    EXPECT_EQ(RecordingServerFolder(dir), "/opt/cantorel");
    // The key file is still there, so this shows that the environment variable wins over
    // InstallPath.
    setenv("CANTOREL_HOME", "/tmp/home", 1);
    EXPECT_EQ(RecordingServerFolder(dir), "/tmp/home");
    if (saved)
        setenv("CANTOREL_HOME", keep.c_str(), 1);
    else
        unsetenv("CANTOREL_HOME");
}

}  // namespace
