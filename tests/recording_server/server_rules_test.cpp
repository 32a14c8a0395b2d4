// Small rules of the server: settings, text comparison, calendar and device
// ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "device_manager.h"
#include "server_settings.h"
#include "text_utils.h"

namespace fs = std::filesystem;

namespace cantorel {
namespace {

// Checks, by calling the functions directly, how settings text becomes sizes, seconds and folders,
// how UTF-8 text is compared and measured, and how month bounds and device table names are
// derived. Tables of cases use SCOPED_TRACE so that a failure names its case. Two tests touch
// state outside themselves, a temporary folder and the process's TZ variable, and put it back at
// their end.
TEST(ServerSettings, GiBValuesFallBackToTheirDefaults)
{
    struct Case {
        std::optional<std::string> text;
        uint64_t bytes;
    };
    // 5368709120 is the default of 5 GiB, used for missing, empty, zero and non-numeric text. "
    // 12GB" reads as 12, since a leading blank and trailing letters are ignored: 12 * 1073741824 =
    // 12884901888. A number too large for 64 bits gives the largest whole number of GiB instead of
    // wrapping round.
    const Case cases[] = {
        {std::nullopt, 5368709120ull}, {"", 5368709120ull},  {"0", 5368709120ull},      {"abc", 5368709120ull},
        {"12", 12884901888ull},        {" 12GB", 12884901888ull}, {"99999999999999999999", UINT64_MAX / kGiB * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(missing)"));
        EXPECT_EQ(GiBSettingBytes(c.text, 5), c.bytes);
    }
}

TEST(ServerSettings, FileGivesLimitsAndStorageRoots)
{
    const fs::path dir = fs::temp_directory_path() / ("settings_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Section and key are in lower case here to show that their case does not matter.
    std::ofstream(dir / "config.ini") << "[cantorel]\nvolumefree=12\nRecycleSpace=abc\n"
                                         "[Storage]\nC=/srv/rec/\nD=relative/path\nz=/mnt/z\n";
    const ServerSettings s = ReadServerSettings(dir.string());
    EXPECT_EQ(s.VolumeFreeBytes, 12884901888ull);
    EXPECT_EQ(s.RecycleSpaceBytes, 10737418240ull);
    // Slots go by drive letter, A = 0 to Z = 25 in either case, so C is 2 and z is 25; the
    // trailing slash is dropped.
    EXPECT_EQ(s.storage_roots[2], "/srv/rec");
    EXPECT_EQ(s.storage_roots[3], "");  // not absolute: ignored
    EXPECT_EQ(s.storage_roots[25], "/mnt/z");
    EXPECT_EQ(s.storage_roots[0], "");

    // A folder that does not exist gives the defaults, not an error.
    const ServerSettings none = ReadServerSettings((dir / "missing").string());
    EXPECT_EQ(none.VolumeFreeBytes, 5 * kGiB);
    EXPECT_EQ(none.RecycleSpaceBytes, 10 * kGiB);
    fs::remove_all(dir);
}

TEST(ServerSettings, SyncSecondsStayWithinAMinute)
{
    struct Case {
        std::optional<std::string> text;
        int64_t seconds;
    };
    // Too large a value is not cut down to the limit but replaced by the default: 60 stays 60,
    // while 61 gives 2.
    const Case cases[] = {{std::nullopt, 2}, {"", 2}, {"0", 2}, {"x", 2}, {"1", 1},
                          {" 5s", 5},        {"60", 60}, {"61", 2}, {"99999999999999999999", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(missing)"));
        EXPECT_EQ(SyncSecondsSetting(c.text), c.seconds);
    }
}

TEST(TextRules, CaseAndWidth)
{
    EXPECT_TRUE(EqualsIgnoreCase("Day", "DAY"));
    EXPECT_TRUE(EqualsIgnoreCase("\xC3\x84pfel", "\xC3\xA4PFEL"));  // Ä / ä
    EXPECT_FALSE(EqualsIgnoreCase("Day", "Days"));
    EXPECT_FALSE(EqualsIgnoreCase("a", "\xC3\xA4"));
    EXPECT_EQ(Utf16Units("abc"), 3);
    EXPECT_EQ(Utf16Units("\xE2\x82\xAC"), 1);  // U+20AC
    EXPECT_EQ(Utf16Units("\xF0\x9F\x8E\xA5"), 2);  // U+1F3A5: a surrogate pair
    // In order: a continuation byte on its own, an overlong two-byte form, an overlong three-byte
    // form, a code point above U+10FFFF, and a sequence cut short. Each makes the whole text count
    // as -1.
    for (const char* bad : {"\x80", "\xC1\xBF", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Utf16Units(bad), -1);
    }
    for (const char* ok : {"AB_12", "00_11_22", "cam-1.2"})
        EXPECT_TRUE(IsSafePathComponent(ok)) << ok;
    // A dot is allowed inside a name, as in "cam-1.2", but "." and ".." are refused because they
    // name folders; separators, blanks and non-ASCII letters are refused too.
    for (const char* bad : {"", ".", "..", "a/b", "a b", "a\\b", "\xC3\xA4"})
        EXPECT_FALSE(IsSafePathComponent(bad)) << bad;
}

// The month map's day bounds are mktime's in every zone: offsets that
// change within the month (at 02:00, at midnight, by half an hour) too,
// and a month asked again after the zone changed.
TEST(DeviceRules, MonthDayBoundsAreThoseOfMktime)
{
    struct Case {
        const char* zone;  // POSIX rules: no zone files needed
        int year, month;
    };
    // In the CET rows 28 March 2021 has 23 hours and 31 October has 25, so bounds cannot be found
    // by adding 86400 seconds per day. In the April 2022 row the hour before midnight on the 2nd
    // occurs twice. March 2021 comes up under three zones, so a result kept for one must not
    // answer for another.
    const Case cases[] = {
        {"UTC0", 2024, 2},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, 3},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, 10},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, 7},
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2022, 9},  // the clock skips midnight
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2022, 4},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2023, 10},
        {"<+0545>-5:45", 2023, 1},
        {"UTC0", 2021, 3},
        {"<+0545>-5:45", 2021, 3},
    };
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether TZ was set at all.
    const std::string saved = old ? old : "";
    // Twice: the second time each month is known from the first.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.year) + "-" + std::to_string(c.month));
            setenv("TZ", c.zone, 1);
            tzset();
            const int days = DaysInMonth(c.year, c.month);
            const auto bounds = MonthDayBounds(c.year, c.month, days);
            ASSERT_EQ(bounds.size(), size_t(days));
            for (int d = 1; d <= days; ++d) {
                // Each day is checked at both ends: first is its 00:00:00 and second its 23:59:59,
                // so the end is inclusive.
                for (const auto& [hour, minute, second, got] :
                     {std::tuple{0, 0, 0, bounds[size_t(d - 1)].first},
                      std::tuple{23, 59, 59, bounds[size_t(d - 1)].second}}) {
                    tm t{};
                    t.tm_year = c.year - 1900;
                    t.tm_mon = c.month - 1;
                    t.tm_mday = d;
                    t.tm_hour = hour;
                    t.tm_min = minute;
                    t.tm_sec = second;
                    // -1 lets mktime work out whether summer time applies. mktime also rewrites
                    // the fields it is given, so t is built afresh for each check.
                    t.tm_isdst = -1;
                    EXPECT_EQ(got, int64_t(mktime(&t))) << "day " << d << " " << hour << ":" << minute;
                }
            }
        }
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(DeviceRules, CalendarAndIds)
{
    struct Month {
        int year, month, days;
    };
    // 2100 divides by 100 but not by 400 and has no leap day, while 2000 has one. Months outside 1
    // to 12 give 0 days.
    for (const Month& m : {Month{2024, 2, 29}, {2100, 2, 28}, {2000, 2, 29}, {2023, 2, 28}, {2024, 4, 30},
                           {2024, 12, 31}, {2024, 13, 0}, {2024, 0, 0}}) {
        SCOPED_TRACE(std::to_string(m.year) + "-" + std::to_string(m.month));
        EXPECT_EQ(DaysInMonth(m.year, m.month), m.days);
    }
    ServerDeviceRow row;
    row.SerialNum = "AB-12:3";
    row.Mac = "00-11:22";
    NormaliseDeviceIds(&row);
    // Only the hyphen becomes an underscore; the colon stays.
    EXPECT_EQ(row.SerialNum, "AB_12:3");
    EXPECT_EQ(row.Mac, "00_11_22");
    platform::Event barrier(true);
    CDeviceConnection with_serial(row, true, NullDeviceAccess(), barrier);
    EXPECT_EQ(with_serial.GetTableName(), "_AB_12:3");
    // With no serial number the table name falls back to the Mac, with the same leading
    // underscore.
    row.SerialNum.clear();
    CDeviceConnection with_mac(row, true, NullDeviceAccess(), barrier);
    EXPECT_EQ(with_mac.GetTableName(), "_00_11_22");
}

}  // namespace
}  // namespace cantorel
