// The storage roots both ends read from the recording server's [Storage]
// section: letters, trailing slashes, and entries left out.
#include "schedora/storage_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ini_file.h"

namespace {

TEST(StorageRoots, LettersAndIgnoredEntries)
{
    platform::IniFile ini;
    ini.Parse("[Storage]\nA=/srv/a//\nC=/\nD=relative/path\nE=\nz=/mnt/z\n[Other]\nB=/not/here\n");
    std::vector<std::string> ignored;
    const schedora::StorageRoots roots =
        schedora::ReadStorageRoots(ini, [&](const char* key, const std::string& value) {
            ignored.push_back(std::string(key) + "=" + value);
        });
    EXPECT_EQ(roots[0], "/srv/a");
    EXPECT_EQ(roots[1], "");
    EXPECT_EQ(roots[2], "/");  // the root folder keeps its slash
    EXPECT_EQ(roots[3], "");
    EXPECT_EQ(roots[4], "");
    EXPECT_EQ(roots[25], "/mnt/z");
    EXPECT_EQ(ignored, (std::vector<std::string>{"D=relative/path"}));
    // Without a callback the same roots.
    EXPECT_EQ(schedora::ReadStorageRoots(ini), roots);
}

}  // namespace
