// The local record search over a capture folder made here: which files are
// records (size, extension, type digit, times from the name or from
// reference.ini, MP4 length from a scripted probe), their fields and their
// name order; the month map's days (leap years, today's month, channels).
#include "record_search.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace talvoro;

namespace {

// Central European time, so local-time conversions differ from UTC.
class PinnedZone {
public:
    // The old value is copied because setenv may invalidate the pointer from getenv. had_ keeps a
    // variable that was not set apart from an empty one.
    PinnedZone() {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        // The rule is spelled out, so no zone files are needed. In this notation -1 means one hour
        // ahead of UTC; summer time runs from the last Sunday of March to the last Sunday of
        // October.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    // The zone belongs to the whole process, so it is put back for the tests that follow.
    ~PinnedZone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Returns void because ASSERT needs it. A failed ASSERT ends only this helper; the calling test
// goes on.
void WriteBytes(const std::string& path, int64_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Sparse: a 4 GiB file costs no disk.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// MP4 lengths by file name; other files have none.
MediaDurationProbe ScriptedProbe(std::map<std::string, int64_t> lengths) {
    // The map is copied into the function, so the probe can outlive the argument. Lengths are in
    // milliseconds, and -1 means that there is none.
    return [lengths](const std::string& path) -> int64_t {
        auto it = lengths.find(std::filesystem::path(path).filename().string());
        return it == lengths.end() ? -1 : it->second;
    };
}

std::string Name(const HistoryRecord& r) { return std::filesystem::path(r.path).filename().string(); }

std::string Time(const HistoryTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// 2024-02-12 07:30:00 CET is 06:30:00 UTC.
constexpr uint64_t kBegin = 1707719400;

}  // namespace

TEST(RecordSearch, LocalFolderListsExactlyTheRecordsInNameOrder) {
    PinnedZone zone;
    testsupport::TempDir dir("record_search");
    const std::string folder = RecordDayFolder(dir.path(), 2024, 2, 12, "SN0001", 0);
    EXPECT_EQ(folder, dir.path() + "/2024_02_12/SN0001/0");
    WriteBytes(folder + "/2_20240212080000.MP4", 2000);
    WriteBytes(folder + "/3_20240212090000.mp4", 2000);
    WriteBytes(folder + "/2_20240212070000.MP4", 900);   // too small
    WriteBytes(folder + "/2_20240212100000.MP4", 2000);  // 0.8 s
    WriteBytes(folder + "/2_20240212110000.PRV", 2000);  // "end" entry
    WriteBytes(folder + "/2_20240212120000.PRV", 2000);  // no "end" entry
    WriteBytes(folder + "/clip.prv", 2000);              // times only in reference.ini
    WriteBytes(folder + "/notimes.MP4", 2000);           // no "begin" entry
    WriteBytes(folder + "/2_20240212130000.txt", 2000);
    WriteBytes(folder + "/2_20240212131500", 2000);
    // The low 32 bits of this size are just 900, so a size cut to 32 bits would look like the file
    // above that is too small.
    WriteBytes(folder + "/2_20240212140000.PRV", (int64_t{4} << 30) + 900);  // 4 GiB + 900 bytes
    // A folder whose name would pass for a record; it must not be listed.
    std::filesystem::create_directories(folder + "/2_20240212150000.MP4");
    {
        // The block closes the stream, so the whole file is on disk before the search reads it.
        std::ofstream ini(folder + "/reference.ini");
        // hex stays in force for the later numbers. The end of clip.prv has bit 63 set and must
        // still read as 07:40. From 07:30, 16200 s lead to 12:00 and 27000 s to 15:00. The entry
        // of notimes.MP4 has no 0x and gives no start time.
        ini << "[begin]\nclip.prv=0x" << std::hex << std::uppercase << kBegin << "\n"
            << "notimes.MP4=12345\n"
            << "[end]\n2_20240212110000.PRV=0x" << (kBegin + 16200) << "\n"
            << "clip.prv=0x" << ((kBegin + 600) | (uint64_t{1} << 63)) << "\n"
            << "2_20240212140000.PRV=0x" << (kBegin + 27000) << "\n";
    }
    // 65432 ms count as 65 s, so that file ends at 08:01:05, while 800 ms come to 0 s and drop the
    // file. The 900-byte file has a good length here, so only its size can keep it out.
    const MediaDurationProbe probe = ScriptedProbe({{"2_20240212080000.MP4", 65432},
                                                    {"3_20240212090000.mp4", 5000},
                                                    {"2_20240212070000.MP4", 5000},
                                                    {"2_20240212100000.MP4", 800},
                                                    {"notimes.MP4", 5000}});

    struct Want {
        std::string name, start, end;
        int duration;
    };
    const Want mp4_8{"2_20240212080000.MP4", "2024-02-12 08:00:00", "2024-02-12 08:01:05", 65};
    // The duration stays 0 although start and end are an hour apart: only the MP4 files, whose
    // length is probed, get one.
    const Want prv_11{"2_20240212110000.PRV", "2024-02-12 11:00:00", "2024-02-12 12:00:00", 0};
    const Want prv_14{"2_20240212140000.PRV", "2024-02-12 14:00:00", "2024-02-12 15:00:00", 0};
    const Want mp4_9{"3_20240212090000.mp4", "2024-02-12 09:00:00", "2024-02-12 09:00:05", 5};
    const Want clip{"clip.prv", "2024-02-12 07:30:00", "2024-02-12 07:40:00", 0};
    struct Case {
        const char* name;
        int type;
        std::vector<Want> want;
    };
    // Type 1 takes every name, even clip.prv without a type digit; the other types compare the
    // first character. Digits sort before letters, so clip.prv comes last.
    const Case cases[] = {
        {"all types", 1, {mp4_8, prv_11, prv_14, mp4_9, clip}},
        {"type 2: names beginning with 2", 2, {mp4_8, prv_11, prv_14}},
        {"type 3", 3, {mp4_9}},
        {"type 4: none", 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HistoryRecordList records = ListLocalRecords(folder, c.type, probe);
        // Must stop the test on a mismatch, as the loop uses the same index for c.want.
        ASSERT_EQ(records.size(), c.want.size());
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(c.want[i].name);
            EXPECT_EQ(Name(records[i]), c.want[i].name);
            EXPECT_EQ(records[i].path, folder + "/" + c.want[i].name);
            EXPECT_EQ(Time(records[i].head.start), c.want[i].start);
            EXPECT_EQ(Time(records[i].head.end), c.want[i].end);
            EXPECT_EQ(records[i].duration, c.want[i].duration);
            EXPECT_EQ(records[i].head.value0, 1);
            EXPECT_EQ(records[i].head.value1, 0);
            EXPECT_EQ(records[i].type(), 2);  // the client's files are all type 2
        }
    }

    // The callback answers false once and true from then on. A search stopped this way returns
    // nothing, although the folder holds five records.
    int asked = 0;
    EXPECT_TRUE(ListLocalRecords(folder, 1, probe, [&] { return ++asked > 1; }).empty());
    EXPECT_TRUE(ListLocalRecords(dir.path() + "/missing", 1, probe).empty());
}

TEST(RecordSearch, FileTimesAcrossADaylightSavingChange) {
    PinnedZone zone;
    testsupport::TempDir dir("record_times");
    // 2024-03-31 01:59:30 CET + 60 s is 03:00:30 CEST.
    HistoryRecord record;
    // The file itself is not created: start and length come from the name and the probe. The 60 s
    // must be added in absolute time, as 02:00:30 does not exist that night; the odd 999 ms are
    // dropped.
    ASSERT_TRUE(ReadLocalRecordTimes(record, dir.path(), "2_20240331015930.MP4",
                                     [](const std::string&) -> int64_t { return 60999; }));
    EXPECT_EQ(Time(record.head.end), "2024-03-31 03:00:30");
    EXPECT_EQ(record.duration, 60);
    // Ten digits instead of fourteen are no start time, and the folder has no reference.ini to
    // supply one.
    EXPECT_FALSE(ReadLocalRecordTimes(record, dir.path(), "2_2024033101.MP4",
                                      [](const std::string&) -> int64_t { return 60999; }));
}

TEST(RecordSearch, MonthMap) {
    struct DaysCase {
        int year, month, days;
    };
    // 2000 is a leap year because 400 divides it, 1900 is not one, and a month outside the
    // calendar has 0 days.
    for (const DaysCase& c : {DaysCase{2024, 2, 29}, DaysCase{2023, 2, 28}, DaysCase{2000, 2, 29},
                              DaysCase{1900, 2, 28}, DaysCase{2023, 4, 30}, DaysCase{2023, 12, 31},
                              DaysCase{2023, 13, 0}}) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
        EXPECT_EQ(DaysInMonth(c.year, c.month), c.days);
    }

    PinnedZone zone;
    testsupport::TempDir dir("month_map");
    // Every MP4 lasts 3 s, so none is left out for its length.
    const auto probe = [](const std::string&) -> int64_t { return 3000; };
    auto file = [&](int y, int m, int d, int channel, const std::string& name, int64_t size = 2000) {
        WriteBytes(RecordDayFolder(dir.path(), y, m, d, "SN0001", channel) + "/" + name, size);
    };
    file(2024, 2, 1, 0, "2_20240201080000.MP4");
    file(2024, 2, 29, 1, "2_20240229080000.MP4");  // second channel only
    file(2023, 2, 28, 0, "2_20230228080000.MP4");
    // A scan that went on to day 29 here would set bit 28 in the map for February 2023.
    file(2023, 2, 29, 0, "2_20230229080000.MP4");  // a day February 2023 has not
    file(2024, 3, 10, 0, "2_20240310080000.MP4");
    file(2024, 3, 11, 0, "2_20240311080000.MP4");  // after today
    file(2024, 3, 5, 0, "2_20240305080000.MP4", 0);  // empty
    file(2024, 3, 6, 0, "2_20240306080000.PRV");     // no "end" entry

    // Passed in, so the result does not depend on the clock. tm counts years from 1900 and months
    // from 0, which makes this 10 March 2024.
    std::tm today{};
    today.tm_year = 2024 - 1900;
    today.tm_mon = 2;
    today.tm_mday = 10;
    struct Case {
        const char* name;
        int year, month, channels;
        uint32_t days;
    };
    // Day d is bit d - 1. February 2024 has day 1 in channel 0 and day 29 in channel 1, so asking
    // for one channel leaves bit 0 alone. In March only day 10 is left, which is bit 9.
    const Case cases[] = {
        {"February 2024 looks at 29 days, every channel", 2024, 2, 2, (1u << 0) | (1u << 28)},
        {"one channel misses the second's day", 2024, 2, 1, 1u << 0},
        {"February 2023 looks at 28 days", 2023, 2, 1, 1u << 27},
        {"today's month stops at today; empty and timeless files count not", 2024, 3, 1, 1u << 9},
        {"a month without folders", 2024, 1, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalMonthMap(dir.path(), "SN0001", c.channels, c.year, c.month, today, probe), c.days);
    }
}
