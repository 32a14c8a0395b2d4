// The album's files on real fixture folders: which local files a search
// lists, page arithmetic, plain names and download targets, the .part
// download, and opening files (a stand-in xdg-open and gdbus first on PATH).
#include "album_files.h"

#include <gtest/gtest.h>
#include <muxwell.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frame_builder.h"
#include "test_clips.h"
#include "test_support.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;


// Uses EXPECT_EQ because the ASSERT macros cannot be used in a function that returns a value; a
// refused date fails the test but still returns t.
int64_t Local(int y, int mo, int d, int h, int mi, int s)
{
    int64_t t = 0;
    EXPECT_EQ(DateTimeToTime64({y, mo, d, h, mi, s}, &t), 0);
    return t;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// caller looks at it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(AlbumNames, TimesKindsPagesAndPlainNames)
{
    // Fixes the zone, so the calendar times below do not depend on the machine's setting.
    testsupport::ZoneScope zone("UTC");
    // The accepted names show that any text may stand before the "_" and that a trailing "x" after
    // the fourteen digits does no harm; the refused ones each break one rule.
    const struct {
        const char* name;
        bool ok;
    } times[] = {
        {"3_20240131120000.JPG", true}, {"3_20240131120000.jpg", true}, {"main_20240131235959x.mp4", true},
        {"20240131120000.jpg", false},  // no "_"
        {"3_2024013112000.jpg", false},  // five numbers and a bit
        {"3_20240231120000.jpg", false},  // 31 February
        {"3_20241301120000.jpg", false},  // month 13
        {"3_2024013112 000.jpg", false}, {"_20240131120000.jpg", false},
    };
    for (const auto& t : times) {
        int64_t v = 0;
        EXPECT_EQ(AlbumNameTime(t.name, &v), t.ok) << t.name;
    }
    int64_t v = 0;
    ASSERT_TRUE(AlbumNameTime("3_20240131120000.JPG", &v));
    // The digits read as year, month, day, hour, minute and second: 20240131120000 is noon on 31
    // January 2024.
    EXPECT_EQ(v, Local(2024, 1, 31, 12, 0, 0));

    EXPECT_EQ(LocalAlbumKind("a.JPG"), kAlbumPicture);
    EXPECT_EQ(LocalAlbumKind("a.Prv"), kAlbumRawVideo);
    EXPECT_EQ(LocalAlbumKind("a.avi"), kAlbumOtherVideo);
    EXPECT_EQ(LocalAlbumKind("a.MP4"), kAlbumOtherVideo);
    // An unknown extension gives 0, and so does "jpg" below, which has no dot and therefore no
    // extension.
    EXPECT_EQ(LocalAlbumKind("a.cover"), 0u);
    EXPECT_EQ(LocalAlbumKind("jpg"), 0u);
    // The picture flag decides before the extension does: "x.bin" counts as a picture.
    EXPECT_EQ(RemoteAlbumKind("x.bin", true), kAlbumPicture);
    EXPECT_EQ(RemoteAlbumKind("x.AVI", false), kAlbumOtherVideo);
    EXPECT_EQ(RemoteAlbumKind("x.prv", false), kAlbumRawVideo);
    EXPECT_EQ(RemoteAlbumKind("prv", false), 0u);

    // Pages hold 50 files: 50 fit on one, 51 need a second and 1000 fill 20. With no files the
    // text is "0/0", although page 1 is asked for.
    const struct {
        int total;
        const char* text;
    } pages[] = {{12, "1/1"}, {50, "1/1"}, {51, "1/2"}, {0, "0/0"}, {1000, "1/20"}};
    for (const auto& p : pages)
        EXPECT_EQ(AlbumPageText(1, AlbumPageCount(p.total)), p.text) << p.total;
    EXPECT_EQ(AlbumPageFromText("7/9"), 7);
    EXPECT_EQ(AlbumPageFromText("x/9"), 0);
    // With page 1 of 2 showing, 0 means no move: the wanted page is below the range, above it or
    // already showing. Only page 2 is returned.
    EXPECT_EQ(AlbumGoToPage(0, 1, 2), 0);
    EXPECT_EQ(AlbumGoToPage(3, 1, 2), 0);
    EXPECT_EQ(AlbumGoToPage(1, 1, 2), 0);
    EXPECT_EQ(AlbumGoToPage(2, 1, 2), 2);

    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "x\n"})
        EXPECT_FALSE(IsPlainAlbumName(bad)) << bad;
    EXPECT_TRUE(IsPlainAlbumName("1_20240131120000.prv"));
    // Only the exact names "." and ".." are special; a longer name that begins with dots stays
    // inside its folder.
    EXPECT_TRUE(IsPlainAlbumName("..x"));
    EXPECT_EQ(AlbumDownloadTarget("/snap", {2024, 1, 31}, "SN1", "a.jpg"), "/snap/2024_01_31/SN1/0/a.jpg");
    EXPECT_EQ(AlbumDownloadTarget("/snap", {2024, 1, 31}, "SN1", "../x"), "");
    // The device folder is checked like the file name, so ".." there gives an empty target too.
    EXPECT_EQ(AlbumDownloadTarget("/snap", {2024, 1, 31}, "..", "x"), "");
}

class AlbumScanTest : public ::testing::Test {
protected:
    testsupport::TempDir temp_{"album_scan"};
};

TEST_F(AlbumScanTest, ListsRealCaptureFilesOfTheDay)
{
    const std::string snap = temp_.file("snap"), rec = temp_.file("rec");
    const DateTime day{2024, 1, 31};
    // The scans below use the same day, serial and last argument, so the files land where the
    // scans look.
    const std::string pics = AlbumDayFolder(snap, day, "SN1", 2), vids = AlbumDayFolder(rec, day, "SN1", 2);
    fs::create_directories(pics);
    fs::create_directories(vids);
    // Real JPEGs from ffmpeg.
    const std::string jpg = pics + "/3_20240131120000.JPG";
    ASSERT_EQ(testsupport::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x36", "-frames:v", "1", jpg}).status, 0);
    // Copies of one valid JPEG, so a copy missing from the result was refused for its name or
    // time, not its content.
    fs::copy_file(jpg, pics + "/4_20240131120000.jpg");
    fs::copy_file(jpg, pics + "/5_20240131130000.jpg");  // outside the range
    fs::copy_file(jpg, pics + "/20240131120000.jpg");  // no "_"
    fs::copy_file(jpg, pics + "/6_2024013112.jpg");  // too few numbers
    WriteText(pics + "/7_20240131120000.jpg", "");  // empty
    fs::create_directories(pics + "/8_20240131120000.jpg");  // a folder
    WriteText(pics + "/9_20240131120000.txt", "x");  // not a kind
    // A real PRV, its MP4 from Muxwell and an AVI.
    const auto frames = testsupport::ClipFrames("h264_352x288_baseline.h264");
    const std::string prv = vids + "/1_20240131120500.prv";
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(prv, frames));
    Converter_Initialize();
    int h = -1;
    std::promise<void> whole;
    std::atomic<bool> told{false};
    // The C callback takes a single user pointer, so the promise and the flag travel as a pair.
    // Both live in this frame and must outlast the conversion.
    std::pair<std::promise<void>*, std::atomic<bool>*> told_whole(&whole, &told);
    ASSERT_EQ(Converter_CreateFile(
                  &h, prv.c_str(), (vids + "/1_20240131120600.mp4").c_str(), CONVERTER_FORMAT_MP4,
                  [](int, double percent, void* user) {
                      auto* w = static_cast<std::pair<std::promise<void>*, std::atomic<bool>*>*>(user);
                      // 100 percent may be reported more than once, and a second set_value would
                      // throw; exchange lets only the first report through.
                      if (percent >= 100.0 && !w->second->exchange(true))
                          w->first->set_value();
                      return 0;
                  },
                  &told_whole),
              0);
    // The MP4 is complete only after the 100 percent report, so the handle is destroyed and the
    // folder scanned after this wait.
    whole.get_future().wait();
    Converter_Destroy(h);
    ASSERT_EQ(testsupport::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x36:d=1", "-c:v", "mjpeg",
                   vids + "/1_20240131120700.AVI"})
                  .status,
              0);
    fs::copy_file(jpg, vids + "/2_20240131120800.jpg");  // a picture among the videos

    // Runs from 11:00:00 to 12:59:59, which leaves out the picture taken at 13:00:00.
    const int64_t start = Local(2024, 1, 31, 11, 0, 0), end = Local(2024, 1, 31, 12, 59, 59);
    // The filter returns pointers to the scanned entries, so each scan result is kept in a named
    // variable. The names are sorted because the order of a folder scan is not under test.
    auto names = [](const std::vector<const LocalAlbumFile*>& v) {
        std::vector<std::string> out;
        for (const auto* f : v)
            out.push_back(f->name);
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto pictures = ScanLocalAlbumFolder(snap, day, "SN1", 2);
    EXPECT_EQ(names(FilterLocalAlbum(pictures, kAlbumPictures, start, end)),
              (std::vector<std::string>{"3_20240131120000.JPG", "4_20240131120000.jpg"}));
    EXPECT_EQ(names(FilterLocalAlbum(pictures, kAlbumPictures, start, Local(2024, 1, 31, 12, 0, 0))).size(), 2u)
        << "the end is included";
    EXPECT_TRUE(FilterLocalAlbum(pictures, kAlbumVideos, start, end).empty());

    const auto videos = ScanLocalAlbumFolder(rec, day, "SN1", 2);
    // The picture 2_20240131120800.jpg lies in the same folder and time range, so only its kind
    // keeps it out.
    EXPECT_EQ(names(FilterLocalAlbum(videos, kAlbumVideos, start, end)),
              (std::vector<std::string>{"1_20240131120500.prv", "1_20240131120600.mp4", "1_20240131120700.AVI"}));
    for (const auto& f : videos)
        if (f.name == "1_20240131120500.prv") {
            EXPECT_EQ(f.kind, kAlbumRawVideo);
            EXPECT_EQ(f.size, fs::file_size(prv));
            EXPECT_EQ(f.Path(), prv);
        }
    EXPECT_TRUE(ScanLocalAlbumFolder(rec, {2024, 2, 1}, "SN1", 2).empty()) << "no folder, nothing";
}

TEST_F(AlbumScanTest, DownloadsGoThroughPartFilesAndNeverTouchAnExistingFile)
{
    // None of the folders below "d" exist yet, so Open has to create them.
    const std::string target = temp_.file("d/2024_01_31/SN1/0/a.prv");
    {
        AlbumDownloadFile file;
        ASSERT_TRUE(file.Open(target));
        EXPECT_TRUE(fs::exists(target + ".part"));
        ASSERT_TRUE(file.Append("abc", 3));
        ASSERT_TRUE(file.Append("de", 2));
        EXPECT_EQ(file.Received(), 5u);
        ASSERT_TRUE(file.Complete());
    }
    EXPECT_EQ(testsupport::ReadFileText(target), "abcde");
    EXPECT_FALSE(fs::exists(target + ".part"));

    // A failed download, or one dropped unfinished, leaves the existing
    // file as it was and no .part.
    {
        AlbumDownloadFile file;
        ASSERT_TRUE(file.Open(target));
        file.Append("xy", 2);
        file.Fail();
    }
    {
        // Neither Complete nor Fail is called: the closing brace destroys the object, and that
        // alone must remove the .part.
        AlbumDownloadFile file;
        ASSERT_TRUE(file.Open(target));
        file.Append("zz", 2);
    }
    EXPECT_EQ(testsupport::ReadFileText(target), "abcde");
    EXPECT_FALSE(fs::exists(target + ".part"));
    // A .part that is a link is not followed.
    fs::create_symlink(temp_.file("elsewhere"), temp_.file("b.prv.part"));
    AlbumDownloadFile file;
    ASSERT_TRUE(file.Open(temp_.file("b.prv")));
    file.Append("q", 1);
    ASSERT_TRUE(file.Complete());
    // The link's target did not exist, so writing through the link would have created it; its
    // absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(temp_.file("elsewhere")));

    EXPECT_EQ(AlbumProgressText(50, 200), "25.00%");
    // 300 of 200 bytes would be 150 percent; the text stops at 99.99%.
    EXPECT_EQ(AlbumProgressText(300, 200), "99.99%");
}

TEST_F(AlbumScanTest, OpeningAListedFileNeverRunsIt)
{
    // Stand-ins first on PATH: xdg-open writes its argument into a pipe the
    // test reads (a notified wait); gdbus answers that no file manager runs.
    const std::string bin = temp_.file("bin");
    fs::create_directories(bin);
    const std::string fifo = temp_.file("opened");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + fifo + "'\n");
    WriteText(bin + "/gdbus", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    fs::permissions(bin + "/gdbus", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old PATH stays behind bin so that ordinary tools are still found. Without it, touch
    // could fail and the script would leave no trace even if it ran.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    auto read_opened = [&] {
        std::ifstream in(fifo);
        std::string line;
        std::getline(in, line);
        return line;
    };

    // A "picture" that is a script: handed to xdg-open, never started.
    const std::string script = temp_.file("1_20240131120000.jpg");
    // The script creates this file if it is ever executed. It gets execute permission below, so a
    // missing file cannot be put down to a missing permission.
    const std::string ran = temp_.file("ran");
    WriteText(script, "#!/bin/sh\ntouch '" + ran + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    std::string player;
    OpenAlbumFile(script, [&](const std::string& p) { player = p; });
    EXPECT_EQ(read_opened(), script);
    EXPECT_TRUE(player.empty());

    // A raw recording goes to the player.
    OpenAlbumFile("/x/1_20240131120000.PRV", [&](const std::string& p) { player = p; });
    // The path does not exist on disk: it reaches the player callback unchanged, before
    // OpenAlbumFile returns, and the upper-case extension is recognized.
    EXPECT_EQ(player, "/x/1_20240131120000.PRV");

    // Go to file: without a file manager on the bus, the folder is opened.
    EXPECT_EQ(OpenFolderAndSelect(script), 0);
    EXPECT_EQ(read_opened(), temp_.path());
    setenv("PATH", old_path.c_str(), 1);
    // Checked last, so it covers both opening the file and going to its folder.
    EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace talvoro
