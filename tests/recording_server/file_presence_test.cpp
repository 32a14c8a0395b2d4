// FilesPresent against stat, path by path, over folders read whole and
// folders looked up file by file.
#include "file_presence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

bool StatSays(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

TEST(FilePresence, AgreesWithStatForEveryKindOfEntry)
{
    testsupport::TempDir dir("file_presence");
    const std::string day = dir.file("day/");
    const std::string few = dir.file("few/");
    ASSERT_EQ(mkdir(day.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(few.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((day + "sub").c_str(), 0700), 0);
    for (const char* name : {"1_100.mp4", "1_200.mp4", "1_300.mp4", "1_400.mp4", "other.mp4"})
        std::ofstream(day + name) << "x";
    std::ofstream(few + "1_100.mp4") << "x";
    ASSERT_EQ(symlink((day + "1_100.mp4").c_str(), (day + "link.mp4").c_str()), 0);
    ASSERT_EQ(symlink((day + "gone.mp4").c_str(), (day + "dangling.mp4").c_str()), 0);

    const std::vector<std::string> paths = {
        // A folder read whole: present, missing, asked twice, a link to a
        // file, a link to nothing, a folder, the folder itself by "."
        day + "1_100.mp4", day + "1_200.mp4", day + "1_250.mp4", day + "1_300.mp4", day + "1_300.mp4",
        day + "link.mp4", day + "dangling.mp4", day + "sub", day + ".", day + "1_400.mp4",
        // Two files of a folder looked up one by one.
        few + "1_100.mp4", few + "1_200.mp4",
        // A missing folder with enough asked files to be read whole.
        dir.file("none/a"), dir.file("none/b"), dir.file("none/c"),
        // The same folder spelt with a doubled slash; a path ending in '/';
        // a name without a folder; an empty path.
        dir.file("day//1_200.mp4"), day, "no_such_file_here.mp4", ""};
    std::vector<std::string_view> views(paths.begin(), paths.end());
    const std::vector<bool> present = cantorel::FilesPresent(views);
    ASSERT_EQ(present.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(present[i], StatSays(paths[i])) << paths[i];
    EXPECT_TRUE(present[0]);
    EXPECT_FALSE(present[2]);
    EXPECT_TRUE(present[5]);
    EXPECT_FALSE(present[6]);
}

// A kept listing must never hide a change made to its folder after it was
// read: each change below comes right after a search that kept the
// listing, and the next search must agree with stat again.
TEST(FilePresence, KeptListingFollowsEveryChangeToItsFolder)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& day, const std::string& spare)> change;
    };
    const std::vector<Case> cases = {
        {"a listed file deleted", [](const std::string& day, const std::string&) { std::remove((day + "1_200.mp4").c_str()); }},
        {"a new file made", [](const std::string& day, const std::string&) { std::ofstream(day + "1_250.mp4") << "x"; }},
        {"a file renamed",
         [](const std::string& day, const std::string&) {
             std::rename((day + "1_300.mp4").c_str(), (day + "1_350.mp4").c_str());
         }},
        {"a link made to point nowhere",
         [](const std::string& day, const std::string&) { std::remove((day + "1_100.mp4").c_str()); }},
        {"the folder replaced by another",
         [](const std::string& day, const std::string& spare) {
             std::rename(day.c_str(), (spare + "old").c_str());
             std::rename((spare + "new").c_str(), day.c_str());
         }},
        {"the folder removed",
         [](const std::string& day, const std::string& spare) {
             std::rename(day.c_str(), (spare + "old").c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir("file_presence_kept");
        const std::string day = dir.file("day/");
        const std::string spare = dir.file("spare/");
        ASSERT_EQ(mkdir(day.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(spare.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((spare + "new").c_str(), 0700), 0);
        for (const char* name : {"1_100.mp4", "1_200.mp4", "1_300.mp4"})
            std::ofstream(day + name) << "x";
        std::ofstream(spare + "new/1_350.mp4") << "x";
        ASSERT_EQ(symlink((day + "1_100.mp4").c_str(), (day + "link.mp4").c_str()), 0);
        const std::vector<std::string> paths = {day + "1_100.mp4", day + "1_200.mp4", day + "1_250.mp4",
                                                day + "1_300.mp4", day + "1_350.mp4", day + "link.mp4"};
        const std::vector<std::string_view> views(paths.begin(), paths.end());
        // Kept once the folder has not changed for 20 ms; the folder is
        // left that long so that the first search keeps its listing.
        cantorel::FolderListings listings(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        for (int search = 0; search < 2; ++search) {
            const std::vector<bool> present = cantorel::FilesPresent(views, listings);
            for (size_t i = 0; i < paths.size(); ++i)
                EXPECT_EQ(present[i], StatSays(paths[i])) << "before, search " << search << ": " << paths[i];
        }
        c.change(day, spare);
        const std::vector<bool> present = cantorel::FilesPresent(views, listings);
        for (size_t i = 0; i < paths.size(); ++i)
            EXPECT_EQ(present[i], StatSays(paths[i])) << "after: " << paths[i];
    }
}

}  // namespace
