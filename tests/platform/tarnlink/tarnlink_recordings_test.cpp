// The recordings side of the library against the device simulator:
// searches, the day map, the device log, and playback streams (order of
// frames, the end record, pause, jumps, speed, groups, closing mid-play).
#include "devsim.h"
#include "recordings.h"
#include "tarnlink.h"
#include "tarnlink_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarnlink_test::LoginInfo;
using tarnlink_test::Waiter;

// Gives the 14 digits that the search requests use, so 28 February 2024 at midnight is
// "20240228000000". The width is fixed for four-digit years, so comparing two such strings
// compares the times. Six 16-bit values need at most 30 characters, which fit the buffer.
std::string Text(const TarnlinkTime& t)
{
    char s[40];
    std::snprintf(s, sizeof s, "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return s;
}

// The casts are needed because an int cannot be narrowed inside braces.
TarnlinkTime Time(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return {uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s)};
}

// Seconds since 1970 of a device time, and back (the device's clock is local time).
int64_t Epoch(const TarnlinkTime& t)
{
    int64_t s = 0;
    // An EXPECT, since the function returns a value and an ASSERT works only in void functions. A
    // time that does not convert fails the test, but the caller still goes on.
    EXPECT_TRUE(devsim::ToEpoch(t, &s));
    return s;
}

TarnlinkTime Local(int64_t seconds) { return devsim::FromEpoch(seconds); }

bool SameDay(const TarnlinkTime& a, const TarnlinkTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Passes the strings on unchecked, which lets the tests build malformed times. The struct starts
// as zeros and strncpy leaves the last byte alone, so the text is terminated even when it is cut.
TarnlinkRecordSearchRequest SearchRequest(int channel, int types, const std::string& from, const std::string& to)
{
    TarnlinkRecordSearchRequest q{};
    q.channel = channel;
    q.mode = 1;
    q.record_types = types;
    std::strncpy(q.start, from.c_str(), sizeof q.start - 1);
    std::strncpy(q.end, to.c_str(), sizeof q.end - 1);
    return q;
}

// Builds a valid request that tests then bend. The default mask 31 has the five lowest bits set (1
// + 2 + 4 + 8 + 16); download is off unless asked for, so a stream plays at its paced speed.
TarnlinkHistoryRequest Playback(int channel, const TarnlinkTime& start, const TarnlinkTime& end, int types = 31,
                                bool download = false)
{
    TarnlinkHistoryRequest r{};
    r.mode = 1;
    r.channel = channel;
    r.start = start;
    r.end = end;
    r.record_types = types;
    r.transport = 1;
    r.download = download ? 1 : 0;
    r.media_port = 6060;
    return r;
}

// What a playback stream delivered.
struct Played : Waiter {
    // The header's fields, unpacked (MediaFrameHeader is packed: its
    // fields cannot be bound to references, as test macros do).
    struct Header {
        uint32_t sequence = 0;
        uint8_t frame_type = 0, codec = 0;
        uint32_t time_stamp = 0, seconds = 0, microseconds = 0, payload_length = 0;
    };
    struct Item {
        int type = 0;
        int length = 0;
        Header header{};
        uint16_t library_time[6] = {};
        std::vector<uint8_t> block;
        // The cast comes before the multiplication: a time in 2024 is about 1.7 billion seconds,
        // and a million times that does not fit in 32 bits.
        int64_t us() const { return int64_t(header.seconds) * 1000000 + header.microseconds; }
    };
    // Filled by the callback under mu, as is ended. A test that looks at them while the stream may
    // still deliver has to hold the same lock.
    std::vector<Item> got;
    bool ended = false;
    // Atomics, because OnPlayed uses closed, late and calls before it takes mu, and tests read
    // them without the lock.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    // Counts frames without the header blocks, and takes no lock itself. So got.size() runs ahead
    // of it by one for each recording begun, and by one more for a record that is not media.
    size_t Media() const
    {
        return size_t(std::count_if(got.begin(), got.end(), [](const Item& i) { return media_record_is_media(i.type) && i.type != MEDIA_RECORD_HEADER_BLOCK; }));
    }
};

// Stores a copy of every record, because the tests look at them after the callback has returned.
// The item is built first and mu is taken only to append it, which keeps the lock short.
int OnPlayed(int, MediaFrameRecord* r, void* user)
{
    auto* p = static_cast<Played*>(user);
    // A test sets closed once the stream should be silent, so a call after that is counted as late
    // and fails the test.
    if (p->closed)
        ++p->late;
    ++p->calls;
    Played::Item i;
    i.type = r->frame_type;
    i.length = r->length;
    MediaFrameHeader h{};
    // A header block carries raw bytes and no frame header, so it is copied whole and its header
    // fields stay zero. Its us() is therefore 0, which matters wherever neighbouring items are
    // compared.
    if (r->frame_type == MEDIA_RECORD_HEADER_BLOCK)
        i.block.assign(r->data, r->data + r->length);
    else
        media_frame_header_decode(r->data, size_t(r->length), &h);
    i.header = {h.sequence, h.frame_type, h.codec, h.time_stamp, h.seconds, h.microseconds, h.payload_length};
    std::memcpy(i.library_time, r->library_time, sizeof i.library_time);
    std::lock_guard<std::mutex> lock(p->mu);
    if (r->frame_type == MEDIA_RECORD_DOWNLOAD_END)
        p->ended = true;
    // Limits the memory of a stream that runs unpaced. Beyond the limit, calls still counts and
    // ended is still set.
    if (p->got.size() < 200000)
        p->got.push_back(std::move(i));
    p->cv.notify_all();
    return 0;
}

class Recordings : public ::testing::Test {
protected:
    // Three days that end on the given date, so 27, 28 and 29 February 2024, with four recordings
    // of 20 s a day on each channel. Many expected values below follow from these numbers.
    static devsim::RecordingPlan Plan()
    {
        devsim::RecordingPlan p;
        p.days = 3;
        p.per_day = 4;
        p.seconds = 20;
        p.year = 2024;
        p.month = 2;
        p.day = 29;
        return p;
    }
    void SetUp() override
    {
        // The device has to run before Login, which asks it for its port.
        StartDevice(Plan());
        ASSERT_EQ(Tarnlink_Start(), TARNLINK_OK);
        Tarnlink_SetAttribute(TARNLINK_ATTR_CONNECT_TIMEOUT_MS, 1000);
        Tarnlink_SetAttribute(TARNLINK_ATTR_COMMAND_TIMEOUT_MS, 2000);
        Tarnlink_SetAttribute(TARNLINK_ATTR_HEARTBEAT_MS, 200);
        login_ = Login();
    }
    void TearDown() override
    {
        // The library stops first, so no callback can come once the device and the Played objects
        // go.
        Tarnlink_Stop();
        device_->Stop();
    }
    // Tests call this again to change the plan. The device that login_ belonged to is then gone,
    // so the caller has to set login_ from a new Login().
    void StartDevice(const devsim::RecordingPlan& plan)
    {
        if (device_)
            device_->Stop();
        devsim::Options o;
        // Port 0 lets the system choose a free port, so runs side by side do not collide;
        // device_->port() tells which one it is.
        o.port = 0;
        o.probe = false;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.io_timeout_ms = 3000;
        o.recordings = plan;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
    }
    int Login()
    {
        int login = -1;
        const TarnlinkLoginInfo info = LoginInfo(device_->port());
        EXPECT_EQ(Tarnlink_UserLogin(&login, &info), TARNLINK_OK);
        return login;
    }
    // Recordings of the device's index that match.
    std::vector<devsim::RecordingInfo> Expected(int channel, int types, const TarnlinkTime& day) const
    {
        // The reference that the library's answers are held against, read straight from the
        // simulator. Types of 0 means every type, otherwise one shared bit is enough. A recording
        // belongs to the day it starts on, and the order of the index is kept, as tests compare
        // entry by entry.
        std::vector<devsim::RecordingInfo> out;
        for (const auto& r : device_->Recordings())
            if (r.channel == channel && (types == 0 || (r.type & types)) && SameDay(r.start, day))
                out.push_back(r);
        return out;
    }
    // Runs a search from connect to disconnect and appends what it finds to out. A refused connect
    // is returned as it is and leaves out untouched, with no handle to close.
    int SearchAll(const TarnlinkRecordSearchRequest& q, std::vector<TarnlinkRecordSearchEntry>* out)
    {
        int search = -1;
        int rc = Tarnlink_HistoryStreamMultiTypeQueryConnect(&search, login_, &q);
        if (rc != TARNLINK_OK)
            return rc;
        TarnlinkRecordSearchEntry e;
        // Any result other than OK ends the loop, so the check after it is what tells a proper end
        // from a failure halfway.
        while ((rc = Tarnlink_HistoryStreamMultiTypeQueryNext(search, &e)) == TARNLINK_OK)
            out->push_back(e);
        EXPECT_EQ(rc, TARNLINK_ERR_NO_MORE);
        EXPECT_EQ(Tarnlink_HistoryStreamQueryDisconnect(search), TARNLINK_OK);
        return TARNLINK_OK;
    }
    // Opens a stream with the callback set; media still off.
    int Open(const TarnlinkHistoryRequest& req, Played* played, bool multi_type = true)
    {
        // The callback is set while the media is still off, so the first header block cannot be
        // missed. A failed create is only recorded, and the calls that follow then fail too.
        int stream = -1;
        const int rc = multi_type ? Tarnlink_HistoryStreamMultiTypeCreate(&stream, login_, &req, 0)
                                  : Tarnlink_HistoryStreamCreate(&stream, login_, &req, 0);
        EXPECT_EQ(rc, TARNLINK_OK);
        EXPECT_EQ(Tarnlink_HistoryStreamCB(stream, OnPlayed, played), TARNLINK_OK);
        return stream;
    }

    // Owned by the fixture, so that they outlive every stream, also when a
    // test ends early: TearDown stops the library before they go.
    Played& NewPlayed()
    {
        // The library holds the plain pointer, so each object is allocated on its own: its address
        // stays the same when the vector grows.
        played_.push_back(std::make_unique<Played>());
        return *played_.back();
    }

    // Declared before device_, so it is destroyed after it.
    std::vector<std::unique_ptr<Played>> played_;
    std::unique_ptr<devsim::Device> device_;
    int login_ = -1;
};

// The middle day of the plan, with recordings on the day before and the day after that a search of
// this day has to leave out.
const TarnlinkTime kDay = Time(2024, 2, 28);

TEST_F(Recordings, SearchOfOneDayFindsTheIndexRecordingsOfTheTypesAsked)
{
    struct Case {
        const char* name;
        int channel, types;
    } cases[] = {
        {"every type, channel 0", 0, 0},
        {"types A and C, channel 1", 1, TARNLINK_RECORD_A | TARNLINK_RECORD_C},
        {"type D, channel 0", 0, TARNLINK_RECORD_D},
        {"mask 31 as the adapter sends it", 1, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TarnlinkRecordSearchEntry> got;
        ASSERT_EQ(SearchAll(SearchRequest(c.channel, c.types, "20240228000000", "20240228235959"), &got), TARNLINK_OK);
        const auto want = Expected(c.channel, c.types, kDay);
        // Without this check, an empty index and an empty answer would agree and the case would
        // prove nothing.
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size());
        // Entry by entry, so the order of the results is checked along with their contents.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].channel, c.channel);
            EXPECT_EQ(got[i].record_type, want[i].type);
            EXPECT_EQ(std::string(got[i].start), Text(want[i].start));
            EXPECT_EQ(std::string(got[i].end), Text(want[i].end));
            EXPECT_GT(got[i].size_kib, 0u);
        }
    }
    // A day with nothing recorded, and a search of today (the plan's date).
    std::vector<TarnlinkRecordSearchEntry> none, today;
    // 1 March is the day after the last one of the plan. An empty result is a successful search:
    // the first call for an entry already says that there are no more.
    ASSERT_EQ(SearchAll(SearchRequest(0, 0, "20240301000000", "20240301235959"), &none), TARNLINK_OK);
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(SearchAll(SearchRequest(0, 0, "20240229000000", "20240229235959"), &today), TARNLINK_OK);
    EXPECT_EQ(today.size(), 4u);
}

TEST_F(Recordings, SearchOfTodayFindsRecordingsWithTheDefaultPlan)
{
    devsim::RecordingPlan plan;  // today, local date
    plan.seconds = 2;
    StartDevice(plan);
    login_ = Login();
    const TarnlinkTime today = device_->Recordings().back().start;
    const TarnlinkTime now = Local(int64_t(std::time(nullptr)));
    // If midnight passes between the start of the device and the reading of the clock, the index
    // ends on what is now yesterday. So a different day is accepted during the first hour.
    ASSERT_TRUE(SameDay(today, now) || now.hour == 0) << "the index ends today";
    std::vector<TarnlinkRecordSearchEntry> got;
    // The day is taken from the index and not from the clock, so the search fits the recordings
    // even when midnight has just passed. The first 8 characters are the year, month and day.
    const std::string day = Text(today).substr(0, 8);
    ASSERT_EQ(SearchAll(SearchRequest(0, 0, day + "000000", day + "235959"), &got), TARNLINK_OK);
    EXPECT_EQ(got.size(), 4u);
}

TEST_F(Recordings, SearchResultsComeInPagesAndInOrder)
{
    // Pages hold 64 entries: exactly one page, and more than one.
    for (int per_day : {64, 90}) {
        SCOPED_TRACE(per_day);
        devsim::RecordingPlan plan = Plan();
        // One day only, so all recordings fall on 29 February. With 90 a day the search needs a
        // full page of 64 and a second one of 26; with 64 it must end right at the edge of the
        // page.
        plan.days = 1;
        plan.per_day = per_day;
        plan.seconds = 2;
        StartDevice(plan);
        login_ = Login();
        std::vector<TarnlinkRecordSearchEntry> got;
        ASSERT_EQ(SearchAll(SearchRequest(1, 0, "20240229000000", "20240229235959"), &got), TARNLINK_OK);
        ASSERT_EQ(got.size(), size_t(per_day));
        // Strictly rising start times rule out an entry repeated where two pages meet, as well as
        // a wrong order.
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_LT(std::string(got[i - 1].start), std::string(got[i].start)) << i;
    }
}

TEST_F(Recordings, BadSearchesAndHandlesAreRefused)
{
    // Each case has one thing wrong. 30 February is refused although 2024 is a leap year, and the
    // text with the letter has the right length of 14, so its characters have to be checked too.
    struct Case {
        const char* name;
        TarnlinkRecordSearchRequest q;
        int expect;
    } cases[] = {
        {"channel the device lacks", SearchRequest(2, 0, "20240228000000", "20240228235959"), TARNLINK_ERR_BAD_ARG},
        {"letter in the time", SearchRequest(0, 0, "2024022800000x", "20240228235959"), TARNLINK_ERR_BAD_ARG},
        {"thirteen digits", SearchRequest(0, 0, "2024022800000", "20240228235959"), TARNLINK_ERR_BAD_ARG},
        {"30 February", SearchRequest(0, 0, "20240230000000", "20240230235959"), TARNLINK_ERR_BAD_ARG},
        {"end before start", SearchRequest(0, 0, "20240228235959", "20240228000000"), TARNLINK_ERR_BAD_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 7 so that -1 afterwards shows that the refused call wrote the handle.
        int search = 7;
        EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeQueryConnect(&search, login_, &c.q), c.expect);
        EXPECT_EQ(search, -1);
    }
    int search = -1;
    const auto q = SearchRequest(0, 0, "20240228000000", "20240228235959");
    EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeQueryConnect(&search, login_ + 999, &q), TARNLINK_ERR_BAD_LOGIN);
    ASSERT_EQ(Tarnlink_HistoryStreamMultiTypeQueryConnect(&search, login_, &q), TARNLINK_OK);
    TarnlinkLogEntry log;
    EXPECT_EQ(Tarnlink_HistoryLogQueryNext(search, &log), TARNLINK_ERR_BAD_STREAM) << "a recording search is not a log search";
    EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeQueryNext(search, nullptr), TARNLINK_ERR_BAD_ARG);
    // Closing ends the handle at once: both the next read and a second close are refused as an
    // unknown stream.
    EXPECT_EQ(Tarnlink_HistoryStreamQueryDisconnect(search), TARNLINK_OK);
    TarnlinkRecordSearchEntry e;
    EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeQueryNext(search, &e), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_HistoryStreamQueryDisconnect(search), TARNLINK_ERR_BAD_STREAM);
    // Searches end with their login.
    ASSERT_EQ(Tarnlink_HistoryStreamMultiTypeQueryConnect(&search, login_, &q), TARNLINK_OK);
    // Only the login is ended here. The search was not closed, yet its handle must be gone with
    // it.
    ASSERT_EQ(Tarnlink_UserLogout(login_), TARNLINK_OK);
    EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeQueryNext(search, &e), TARNLINK_ERR_BAD_STREAM);
}

TEST_F(Recordings, DayMapSetsTheBitsOfDaysWithRecordings)
{
    // Bit 0 stands for the first of the month, so the 27th, 28th and 29th set bits 26, 27 and 28.
    // A month without recordings is a success with no bits, unlike a month that does not exist.
    struct Case {
        const char* name;
        const char* month;
        int channel, types;
        int expect;
        uint32_t bits;
    } cases[] = {
        {"February, every type", "202402", 0, 0, TARNLINK_OK, (1u << 26) | (1u << 27) | (1u << 28)},
        {"March: nothing", "202403", 1, 0, TARNLINK_OK, 0},
        {"no such channel", "202402", 2, 0, TARNLINK_ERR_BAD_ARG, 0},
        {"month 13", "202413", 0, 0, TARNLINK_ERR_BAD_ARG, 0},
        {"not digits", "2024-2", 0, 0, TARNLINK_ERR_BAD_ARG, 0},
        {"too long", "2024021", 0, 0, TARNLINK_ERR_BAD_ARG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pattern that no case expects, so the 0 for March has to be written by the call. After
        // an error the value is not checked.
        uint32_t bits = 0xDEADBEEF;
        EXPECT_EQ(Tarnlink_DataExistCheck(login_, c.channel, c.types, 0, c.month, &bits), c.expect);
        if (c.expect == TARNLINK_OK) {
            EXPECT_EQ(bits, c.bits);
        }
    }
    // One type: the days holding a recording of it.
    for (int type : {TARNLINK_RECORD_A, TARNLINK_RECORD_B, TARNLINK_RECORD_C, TARNLINK_RECORD_D}) {
        SCOPED_TRACE(type);
        // Built from the index in the same way as the map: a recording on the 28th sets bit 27.
        // The month need not be checked, because the whole plan lies in February.
        uint32_t want = 0;
        for (const auto& r : device_->Recordings())
            if (r.channel == 1 && r.type == type)
                want |= 1u << (r.start.day - 1);
        uint32_t bits = 0;
        ASSERT_EQ(Tarnlink_DataExistCheck(login_, 1, type, 0, "202402", &bits), TARNLINK_OK);
        EXPECT_EQ(bits, want);
    }
    uint32_t bits = 0;
    EXPECT_EQ(Tarnlink_DataExistCheck(login_, 0, 0, 0, "202402", nullptr), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_DataExistCheck(login_ + 999, 0, 0, 0, "202402", &bits), TARNLINK_ERR_BAD_LOGIN);
}

TEST_F(Recordings, LogSearchFindsTheEntriesOfTheTypesAsked)
{
    // Like SearchAll, but for the log with its own handles and calls. It returns the entries, so
    // its checks are EXPECTs.
    auto search = [&](int main_type, int sub_type, const std::string& from, const std::string& to) {
        TarnlinkLogSearchRequest q{};
        q.main_type = main_type;
        q.sub_type = sub_type;
        std::strncpy(q.start, from.c_str(), sizeof q.start - 1);
        std::strncpy(q.end, to.c_str(), sizeof q.end - 1);
        int handle = -1;
        std::vector<TarnlinkLogEntry> out;
        EXPECT_EQ(Tarnlink_HistoryLogQueryConnect(&handle, login_, &q), TARNLINK_OK);
        TarnlinkLogEntry e;
        int rc;
        while ((rc = Tarnlink_HistoryLogQueryNext(handle, &e)) == TARNLINK_OK)
            out.push_back(e);
        EXPECT_EQ(rc, TARNLINK_ERR_NO_MORE);
        EXPECT_EQ(Tarnlink_HistoryLogQueryDisconnect(handle), TARNLINK_OK);
        return out;
    };
    // Counts the recordings of both channels, since the log is not searched by channel: two
    // channels with four each make 8 for the day. Type B recordings also leave motion entries.
    size_t recordings = 0, motion = 0;
    for (const auto& r : device_->Recordings())
        if (SameDay(r.start, kDay)) {
            ++recordings;
            motion += r.type == TARNLINK_RECORD_B ? 1 : 0;
        }
    // The full count is one system start, two entries for each recording and two more for each of
    // type B. With 8 recordings that is 17 plus twice the motion count. The narrower cases ask for
    // one sub type and so find just one entry of each pair.
    struct Case {
        const char* name;
        int main_type, sub_type;
        size_t count;
    } cases[] = {
        {"every type (9)", 9, 0, 1 + 2 * recordings + 2 * motion},
        {"every type (0)", 0, 0, 1 + 2 * recordings + 2 * motion},
        {"recording, started automatically", 3, 202, recordings},
        {"alarm: motion begins", 5, 401, motion},
        {"system start", 1, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = search(c.main_type, c.sub_type, "20240228000000", "20240228235959");
        EXPECT_EQ(got.size(), c.count);
        // Equal times are allowed here, as several entries may fall in the same second.
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_LE(std::string(got[i - 1].time), std::string(got[i].time));
        for (const auto& e : got) {
            EXPECT_EQ(std::string(e.time).substr(0, 8), "20240228");
            // 0 and 9 both ask for every main type, so the entries found then differ in theirs.
            if (c.main_type != 0 && c.main_type != 9) {
                EXPECT_EQ(e.main_type, c.main_type);
            }
        }
    }
    // The device logs this login as it happens.
    const int64_t now = int64_t(std::time(nullptr));
    // The login is logged at the real time, not at the plan's date in 2024, so the search covers
    // an hour on each side of now. The newest entry is the last, and it belongs to no channel.
    const auto logins = search(4, 304, Text(Local(now - 3600)), Text(Local(now + 3600)));
    ASSERT_FALSE(logins.empty());
    EXPECT_STREQ(logins.back().user, "admin");
    EXPECT_EQ(logins.back().channel, -1);
}

TEST_F(Recordings, PlaybackDeliversTheRecordingsFramesInOrderThenTheEndRecord)
{
    const auto day = Expected(0, 0, kDay);
    ASSERT_EQ(day.size(), 4u);
    const auto a_only = Expected(0, TARNLINK_RECORD_A, kDay);
    // The recordings field lists what must be delivered, in order; the frame count, the number of
    // header blocks and the start times are all checked against it. An empty list would fail at
    // the first block.
    struct Case {
        const char* name;
        int channel;
        bool multi_type;
        int types;
        TarnlinkTime from, to;
        std::vector<devsim::RecordingInfo> recordings;
        uint8_t codec;
    } cases[] = {
        {"one recording, H.264 with audio", 0, true, 31, day[1].start, day[1].end, {day[1]}, MEDIA_CODEC_H264},
        {"one recording, H.265", 1, true, 31, Expected(1, 0, kDay)[2].start, Expected(1, 0, kDay)[2].end,
         {Expected(1, 0, kDay)[2]}, MEDIA_CODEC_H265},
        {"the whole day: every recording, one after the other", 0, true, 0, Time(2024, 2, 28), Time(2024, 2, 29), day,
         MEDIA_CODEC_H264},
        {"the whole day, type A only", 0, true, TARNLINK_RECORD_A, Time(2024, 2, 28), Time(2024, 2, 29), a_only,
         MEDIA_CODEC_H264},
        {"plain create plays every type whatever the mask", 0, false, TARNLINK_RECORD_A, Time(2024, 2, 28),
         Time(2024, 2, 29), day, MEDIA_CODEC_H264},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Played& played = NewPlayed();
        // The streams are opened as downloads. A whole day is four times 20 s, so 80 s of media,
        // and it can end within the 20 s wait only because a download is not held to real time.
        const int stream = Open(Playback(c.channel, c.from, c.to, c.types, true), &played, c.multi_type);
        ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
        ASSERT_TRUE(played.WaitFor([&] { return played.ended; }, 20000ms));
        // Destroyed before mu is taken below: a callback that is still running needs mu to finish.
        ASSERT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
        // Set only after Destroy has returned, so from here each further callback counts as late.
        played.closed = true;

        std::lock_guard<std::mutex> lock(played.mu);
        const auto& g = played.got;
        uint32_t frames = 0;
        for (const auto& r : c.recordings)
            frames += r.frames;
        EXPECT_EQ(played.Media(), frames);
        ASSERT_EQ(g.back().type, MEDIA_RECORD_DOWNLOAD_END);
        // The end record is a bare frame header without a payload.
        EXPECT_EQ(g.back().length, MEDIA_FRAME_HEADER_SIZE);
        size_t blocks = 0, recording = 0;
        // Stops one short of the end, because the last item is the end record that was checked
        // above.
        for (size_t i = 0; i + 1 < g.size(); ++i) {
            const auto& f = g[i];
            if (f.type == MEDIA_RECORD_HEADER_BLOCK) {
                // Each recording begins with a block describing its 640 x 360 picture, then a key frame.
                ++blocks;
                ASSERT_EQ(f.block.size(), size_t(STREAM_HEADER_BLOCK_SIZE));
                // The block holds the width at offset 15 and the height at offset 17, each as a
                // 16-bit little-endian number.
                EXPECT_EQ(media_rd_le16(f.block.data() + 15), 640);
                EXPECT_EQ(media_rd_le16(f.block.data() + 17), 360);
                ASSERT_LT(i + 1, g.size());
                EXPECT_EQ(g[i + 1].type, MEDIA_RECORD_KEY);
                ASSERT_LT(recording, c.recordings.size());
                // The counter moves on with each block, so the first key frame after block n must
                // carry the start time of recording n. This catches recordings that are skipped,
                // repeated or out of order.
                EXPECT_EQ(g[i + 1].header.seconds, uint32_t(Epoch(c.recordings[recording++].start)));
                continue;
            }
            EXPECT_EQ(f.type, f.header.frame_type);
            // The length of a record counts the frame header as well as the payload.
            EXPECT_EQ(f.length, int(MEDIA_FRAME_HEADER_SIZE + f.header.payload_length));
            // The codec of the case is that of the video; audio is G.711 A-law whatever the video
            // uses.
            EXPECT_EQ(f.header.codec, f.type == MEDIA_RECORD_AUDIO ? uint8_t(MEDIA_CODEC_G711A) : c.codec);
            // The library's own time fields must be the header's seconds turned into the device's
            // local time.
            const TarnlinkTime lt = Local(f.header.seconds);
            EXPECT_EQ(Text(Time(f.library_time[0], f.library_time[1], f.library_time[2], f.library_time[3],
                                f.library_time[4], f.library_time[5])),
                      Text(lt));
            // Numbers and times are compared only inside a recording: the frame after a header
            // block follows a gap. Equal times pass, since audio and video frames are mixed in one
            // stream.
            if (i > 1 && g[i - 1].type != MEDIA_RECORD_HEADER_BLOCK) {
                EXPECT_EQ(f.header.sequence, g[i - 1].header.sequence + 1) << i;
                EXPECT_GE(f.us(), g[i - 1].us()) << i;
            }
        }
        EXPECT_EQ(blocks, c.recordings.size());
        EXPECT_EQ(played.late.load(), 0);
    }
}

// Video of channel 1 has no audio: each frame is 40 ms after the one before.
void ExpectContinuous(const std::vector<Played::Item>& g, size_t from, size_t to)
{
    // Checks the items from from up to, but not including, to. Pairs with a header block are left
    // out, so the step from one recording to the next is allowed. A step of 40000 us is 25 frames
    // a second: a lost frame shows as 80000, a repeated one as 0.
    for (size_t i = from + 1; i < to; ++i) {
        if (g[i].type != MEDIA_RECORD_HEADER_BLOCK && g[i - 1].type != MEDIA_RECORD_HEADER_BLOCK) {
            ASSERT_EQ(g[i].us() - g[i - 1].us(), 40000) << "frame " << i;
        }
    }
}

TEST_F(Recordings, PauseStopsCallbacksAndPlayGoesOnWithTheNextFrame)
{
    const auto rec = Expected(1, 0, kDay)[0];
    Played& played = NewPlayed();
    const int stream = Open(Playback(1, rec.start, rec.end), &played);
    // Speed 4 gives about 100 frames a second, so the 15 frames of a round take about 150 ms. The
    // 20 s recording has some 500 frames and cannot run out during the three rounds.
    ASSERT_EQ(Tarnlink_HistoryStreamSetSpeed(stream, 4), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        size_t before;
        {
            std::lock_guard<std::mutex> lock(played.mu);
            before = played.got.size();
        }
        ASSERT_TRUE(played.WaitFor([&] { return played.got.size() >= before + 15; }));
        ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 2), TARNLINK_OK);
        // Read after the pause call has returned: from then on no callback may come, not even for
        // a frame that was already on its way. At this speed a failed pause would bring about 15
        // more in the 150 ms.
        const int calls = played.calls;
        Waiter idle;
        EXPECT_FALSE(idle.WaitFor([&] { return played.calls != calls; }, 150ms)) << "no frame while paused";
        ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    }
    ASSERT_TRUE(played.WaitFor([&] { return played.Media() >= 80; }));
    ASSERT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
    std::lock_guard<std::mutex> lock(played.mu);
    // Nothing lost, nothing twice, across the pauses.
    ExpectContinuous(played.got, 0, played.got.size());
}

TEST_F(Recordings, PositionJumpsToTheKeyFrameAtOrBeforeTheTime)
{
    const auto recs = Expected(1, 0, kDay);
    const auto& rec = recs[1];
    Played& played = NewPlayed();
    // The whole day: jumps may land in any of its recordings or between them.
    const int stream = Open(Playback(1, Time(2024, 2, 28), Time(2024, 2, 29)), &played);
    const int64_t start = Epoch(rec.start);
    // The targets lie on whole seconds where the clip has a key frame, so the landing can be
    // checked to the microsecond. A time in a gap moves forward: an hour before the third
    // recording leads to the start of the third, not to the end of the second.
    struct Case {
        const char* name;
        TarnlinkTime to;
        int64_t expect_seconds;  // of the first frame after the jump
    } cases[] = {
        {"into the middle of a second of the clip", Local(start + 7), start + 7},
        {"the recording's start", rec.start, start},
        {"between two recordings: the next one's start", Local(Epoch(recs[2].start) - 3600), Epoch(recs[2].start)},
        {"back to the first recording", Local(Epoch(recs[0].start) + 3), Epoch(recs[0].start) + 3},
    };
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(played.WaitFor([&] { return played.Media() >= 3; }));
        // Takes the lock itself, so it must not be used where mu is already held.
        const auto count = [&] {
            std::lock_guard<std::mutex> lock(played.mu);
            return played.got.size();
        };
        // The reader may deliver the first frames of the jump before the
        // call has returned here, and frames of before it until then.
        const size_t called = count();
        ASSERT_EQ(Tarnlink_HistoryStreamPosition(stream, TARNLINK_POSITION_TIME, &c.to), TARNLINK_OK);
        const size_t returned = count();
        ASSERT_TRUE(played.WaitFor([&] { return played.got.size() >= returned + 5; }));
        std::lock_guard<std::mutex> lock(played.mu);
        // The search starts at the count from before the call, because the new key frame may
        // arrive while the call is still running.
        size_t first = called;
        while (first < played.got.size() &&
               !(played.got[first].type == MEDIA_RECORD_KEY && played.got[first].us() == c.expect_seconds * 1000000))
            ++first;
        ASSERT_LT(first, played.got.size()) << "the key frame at the jump's time";
        // The first frame delivered after the return. The wait above made sure of five more items,
        // so skipping the header block of the new recording stays inside the vector.
        size_t after = returned;
        while (played.got[after].type == MEDIA_RECORD_HEADER_BLOCK)
            ++after;
        // For example, with 40 items before the call and 43 at its return, the key frame may be
        // item 40 to 43. If it came later, item 43 would be a frame from before the jump.
        EXPECT_LE(first, after) << "no frame of before the jump once the call returned";
        ExpectContinuous(played.got, first, played.got.size());
    }
    // Outside the stream's range, or another mode.
    const TarnlinkTime before = Time(2024, 2, 27, 23, 59, 59), at_end = Time(2024, 2, 29);
    EXPECT_EQ(Tarnlink_HistoryStreamPosition(stream, TARNLINK_POSITION_TIME, &before), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_HistoryStreamPosition(stream, TARNLINK_POSITION_TIME, &at_end), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_HistoryStreamPosition(stream, 1, &rec.start), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_HistoryStreamPosition(stream + 999, TARNLINK_POSITION_TIME, &rec.start), TARNLINK_ERR_BAD_STREAM);
    // After the last recording: the end record comes next.
    const TarnlinkTime late = Local(Epoch(recs.back().end) + 60);
    ASSERT_EQ(Tarnlink_HistoryStreamPosition(stream, TARNLINK_POSITION_TIME, &late), TARNLINK_OK);
    ASSERT_TRUE(played.WaitFor([&] { return played.ended; }));
    EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
}

// The frame callback steers its own stream. The answers to these calls
// come on the callback's own thread, so they cannot be waited for there:
// each returns at once, and each takes effect.
struct Steering : Played {
    // The callback reads this, so the test has to set it before it switches the media on.
    int stream = -1;
    TarnlinkTime jump{};
    std::vector<int> results;
    std::vector<double> ms;
    size_t jumped_at = 0;  // frames received before the jump
    std::atomic<bool> done{false};
};

int OnSteered(int id, MediaFrameRecord* r, void* user)
{
    auto* s = static_cast<Steering*>(user);
    // Runs first, so that calls and got already include the current frame when the switch below
    // looks at them.
    OnPlayed(id, r, user);
    // Notes the result and the duration of a call. Both lists are touched on the callback's thread
    // alone until the stream has been destroyed.
    auto timed = [&](auto call) {
        const auto t0 = std::chrono::steady_clock::now();
        s->results.push_back(call());
        s->ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    // The count goes up by one with each callback, so each step runs once. The pause and the play
    // are both made within frame 10, because a paused stream would bring no further callback to
    // resume it.
    switch (s->calls.load()) {
    case 10:
        timed([&] { return Tarnlink_StreamMediaControl(s->stream, 2); });
        timed([&] { return Tarnlink_StreamMediaControl(s->stream, 1); });
        break;
    case 20: {
        // The braces release mu before the jump is requested. At this point got holds 20 items, so
        // jumped_at is 20 and items 0 to 19 are from before the jump.
        std::lock_guard<std::mutex> lock(s->mu);
        s->jumped_at = s->got.size();
    }
        timed([&] { return Tarnlink_HistoryStreamPosition(s->stream, TARNLINK_POSITION_TIME, &s->jump); });
        break;
    case 30:
        timed([&] { return Tarnlink_HistoryStreamSetSpeed(s->stream, 4); });
        break;
    case 60:
        // OnPlayed has already woken the waiter for this frame, so it is the callback of the next
        // frame that lets it see done.
        s->done = true;
        break;
    }
    return 0;
}

TEST_F(Recordings, TheFrameCallbackMayPausePlayJumpAndChangeSpeedOfItsOwnStream)
{
    const auto rec = Expected(1, 0, kDay)[0];
    Steering steering;
    steering.jump = Local(Epoch(rec.start) + 9);
    int stream = -1;
    const TarnlinkHistoryRequest req = Playback(1, rec.start, rec.end);
    ASSERT_EQ(Tarnlink_HistoryStreamMultiTypeCreate(&stream, login_, &req, 0), TARNLINK_OK);
    steering.stream = stream;
    // From here the stream is destroyed before any check can end the test.
    EXPECT_EQ(Tarnlink_HistoryStreamCB(stream, OnSteered, &steering), TARNLINK_OK);
    EXPECT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    const bool done = steering.WaitFor([&] { return steering.done.load(); });
    // Destroyed before the ASSERTs: steering lives on this stack frame, and a test that ended
    // early would leave the callback with a dead pointer.
    ASSERT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
    ASSERT_TRUE(done) << "the stream stopped after " << steering.calls.load() << " frames";
    // Pause, play, jump and speed, in this order.
    ASSERT_EQ(steering.results.size(), 4u);
    for (size_t i = 0; i < steering.results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steering.results[i], TARNLINK_OK);
        // A call that waited for its answer on the callback's thread would block until the command
        // timeout of 2000 ms, so less than 1000 ms shows that it did not wait.
        EXPECT_LT(steering.ms[i], 1000.0);
    }
    std::lock_guard<std::mutex> lock(steering.mu);
    const auto& g = steering.got;
    // Across the pause and play nothing was lost or repeated; after the
    // jump, playback goes on from its key frame.
    ExpectContinuous(g, 0, steering.jumped_at);
    // The jump may bring a header block first. The frame after it has to be the key frame 9 s into
    // the recording.
    size_t first = steering.jumped_at;
    while (first < g.size() && g[first].type == MEDIA_RECORD_HEADER_BLOCK)
        ++first;
    ASSERT_LT(first, g.size());
    EXPECT_EQ(g[first].type, MEDIA_RECORD_KEY);
    EXPECT_EQ(g[first].us(), Epoch(steering.jump) * 1000000);
    ExpectContinuous(g, first, g.size());
}

TEST_F(Recordings, PositionBeforeMediaOnStartsPlaybackThere)
{
    // As a playback cell opens: create, jump, then switch the media on.
    const auto rec = Expected(0, 0, kDay)[3];
    Played& played = NewPlayed();
    // The range begins at midnight and covers all four recordings, so without the jump the first
    // one would play. The key frame 12 s into the fourth shows that a jump made with the media off
    // is kept.
    const int stream = Open(Playback(0, Time(2024, 2, 28), rec.end), &played);
    const TarnlinkTime at = Local(Epoch(rec.start) + 12);
    ASSERT_EQ(Tarnlink_HistoryStreamPosition(stream, TARNLINK_POSITION_TIME, &at), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    ASSERT_TRUE(played.WaitFor([&] { return played.Media() >= 1; }));
    ASSERT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
    std::lock_guard<std::mutex> lock(played.mu);
    // One media frame is enough to read both items, because the header block comes before it.
    EXPECT_EQ(played.got[0].type, MEDIA_RECORD_HEADER_BLOCK);
    EXPECT_EQ(played.got[1].type, MEDIA_RECORD_KEY);
    EXPECT_EQ(played.got[1].header.seconds, uint32_t(Epoch(at)));
}

TEST_F(Recordings, FasterSpeedsReachTheEndSoonerThanRealTime)
{
    // 20-second recordings: at real time the end would come after 20 s.
    const auto rec = Expected(1, 0, kDay)[0];
    // At speed 16 the 20 s take about 1.25 s. The limit of 8 s leaves room for a slow machine and
    // is still well under real time.
    for (int speed : {16, int(TARNLINK_SPEED_UNPACED)}) {
        SCOPED_TRACE(speed);
        Played& played = NewPlayed();
        const int stream = Open(Playback(1, rec.start, rec.end), &played);
        ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
        ASSERT_TRUE(played.WaitFor([&] { return played.Media() >= 5; }));
        ASSERT_EQ(Tarnlink_HistoryStreamSetSpeed(stream, speed), TARNLINK_OK);
        ASSERT_TRUE(played.WaitFor([&] { return played.ended; }, 8000ms));
        // The speed changes in the middle of the recording, and still each frame of it must
        // arrive: going faster does not mean dropping frames.
        EXPECT_EQ(played.Media(), rec.frames);
        EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
    }
    Played& played = NewPlayed();
    const int stream = Open(Playback(1, rec.start, rec.end), &played);
    // The media stays off, as only the answers matter here. The limits are 64 and -64, and 0 is
    // valid.
    for (int speed : {0, 1, 2, 64, -2, -64})
        EXPECT_EQ(Tarnlink_HistoryStreamSetSpeed(stream, speed), TARNLINK_OK) << speed;
    // -1 is refused although 1 is accepted. The unpaced value is an exception outside the limits,
    // so the number right above it is refused again.
    for (int speed : {65, -65, -1, 1000, TARNLINK_SPEED_UNPACED + 1})
        EXPECT_EQ(Tarnlink_HistoryStreamSetSpeed(stream, speed), TARNLINK_ERR_BAD_ARG) << speed;
    EXPECT_EQ(Tarnlink_HistoryStreamSetSpeed(stream + 999, 4), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
}

TEST_F(Recordings, SyncedStreamsShareOneClock)
{
    const auto rec0 = Expected(0, 0, kDay)[1];
    const auto rec1 = Expected(1, 0, kDay)[1];
    ASSERT_EQ(Text(rec0.start), Text(rec1.start)) << "channels record at the same times";
    Played& a = NewPlayed();
    Played& b = NewPlayed();
    const int sa = Open(Playback(0, rec0.start, rec0.end), &a);
    const int sb = Open(Playback(1, rec1.start, rec1.end), &b);
    // Puts the second stream 10 s ahead of the first, so that lining them up has to move it back
    // by a distance that can be seen.
    const TarnlinkTime later = Local(Epoch(rec1.start) + 10);
    ASSERT_EQ(Tarnlink_HistoryStreamPosition(sb, TARNLINK_POSITION_TIME, &later), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(sa, 1), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_StreamMediaControl(sb, 1), TARNLINK_OK);
    ASSERT_TRUE(a.WaitFor([&] { return a.Media() >= 5; }));

    const int group[] = {sa, sb};
    // The first handle leads: the others are moved to its time.
    ASSERT_EQ(Tarnlink_HistoryStreamSync(group, 2), TARNLINK_OK);
    size_t mark;
    {
        std::lock_guard<std::mutex> lock(b.mu);
        mark = b.got.size();
    }
    // The second stream jumps back to the first one's time, and a speed set
    // on the first carries both to their ends.
    ASSERT_TRUE(b.WaitFor([&] { return b.got.size() >= mark + 3; }));
    // Set on the first stream alone. That the second also ends within 8 s shows that the speed
    // holds for the group, as it would need longer at real time.
    ASSERT_EQ(Tarnlink_HistoryStreamSetSpeed(sa, TARNLINK_SPEED_UNPACED), TARNLINK_OK);
    ASSERT_TRUE(a.WaitFor([&] { return a.ended; }, 8000ms));
    ASSERT_TRUE(b.WaitFor([&] { return b.ended; }, 8000ms));
    {
        std::lock_guard<std::mutex> lock(b.mu);
        bool jumped_back = false;
        // Looks for a key frame that is earlier than the item before it. The first stream had only
        // just begun, so the landing has to lie in the first 5 s, clearly apart from the 10 s
        // where the second one started.
        for (size_t i = 1; i < b.got.size(); ++i)
            if (b.got[i].type == MEDIA_RECORD_KEY && b.got[i].us() < b.got[i - 1].us())
                jumped_back = b.got[i].us() < (Epoch(rec1.start) + 5) * 1000000;
        EXPECT_TRUE(jumped_back);
    }
    // A jump of one moves the whole group: the other plays to its end again.
    {
        std::lock_guard<std::mutex> lock(b.mu);
        // Cleared before the jump and under mu, since the callback sets it. Otherwise the wait
        // below would be met by the end that was already reached.
        b.ended = false;
    }
    ASSERT_EQ(Tarnlink_HistoryStreamPosition(sa, TARNLINK_POSITION_TIME, &later), TARNLINK_OK);
    ASSERT_TRUE(b.WaitFor([&] { return b.ended; }, 8000ms));

    EXPECT_EQ(Tarnlink_HistoryStreamUnSync(sb), TARNLINK_OK);
    const int one[] = {sa};
    // A group needs at least two streams, all known and all of the same login; the next calls
    // break one of these rules each.
    EXPECT_EQ(Tarnlink_HistoryStreamSync(one, 1), TARNLINK_ERR_BAD_ARG);
    const int unknown[] = {sa, sb + 999};
    EXPECT_EQ(Tarnlink_HistoryStreamSync(unknown, 2), TARNLINK_ERR_BAD_STREAM);
    const int other_login = Login();
    int sc = -1;
    const auto req = Playback(1, rec1.start, rec1.end);
    ASSERT_EQ(Tarnlink_HistoryStreamMultiTypeCreate(&sc, other_login, &req, 0), TARNLINK_OK);
    const int mixed[] = {sa, sc};
    EXPECT_EQ(Tarnlink_HistoryStreamSync(mixed, 2), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_HistoryStreamUnSync(sb + 999), TARNLINK_ERR_BAD_STREAM);
    for (int s : {sa, sb, sc})
        EXPECT_EQ(Tarnlink_HistoryStreamDestroy(s), TARNLINK_OK);
}

TEST_F(Recordings, BadPlaybackRequestsAndHandlesAreRefused)
{
    const auto rec = Expected(0, 0, kDay)[0];
    // Starts from a request that would succeed and changes one part of it, so the error can only
    // come from that part.
    auto with = [&](auto change) {
        TarnlinkHistoryRequest r = Playback(0, rec.start, rec.end);
        change(r);
        return r;
    };
    // A valid range without recordings gives its own error, apart from a malformed one. For 31
    // April the end is a real date, so the start has to be checked by itself.
    struct Case {
        const char* name;
        TarnlinkHistoryRequest req;
        int flags;
        int expect;
    } cases[] = {
        {"channel the device lacks", with([](auto& r) { r.channel = 2; }), 0, TARNLINK_ERR_BAD_ARG},
        {"a day without recordings", with([](auto& r) { r.start = Time(2024, 1, 1); r.end = Time(2024, 1, 2); }), 0,
         TARNLINK_ERR_NO_DATA},
        {"end before start", with([&](auto& r) { std::swap(r.start, r.end); }), 0, TARNLINK_ERR_BAD_ARG},
        {"month 13", with([](auto& r) { r.start.month = 13; }), 0, TARNLINK_ERR_BAD_ARG},
        {"31 April", with([](auto& r) { r.start = Time(2024, 4, 31); r.end = Time(2024, 5, 2); }), 0,
         TARNLINK_ERR_BAD_ARG},
        {"flags", Playback(0, rec.start, rec.end), 1, TARNLINK_ERR_BAD_ARG},
        {"transport 2", with([](auto& r) { r.transport = 2; }), 0, TARNLINK_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 7 to show that a refused create sets the handle to -1.
        int stream = 7;
        EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeCreate(&stream, login_, &c.req, c.flags), c.expect);
        EXPECT_EQ(stream, -1);
    }
    int stream = -1;
    const auto req = Playback(0, rec.start, rec.end);
    EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeCreate(&stream, login_ + 999, &req, 0), TARNLINK_ERR_BAD_LOGIN);
    EXPECT_EQ(Tarnlink_HistoryStreamMultiTypeCreate(&stream, login_, nullptr, 0), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_HistoryStreamDestroy(12345), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_HistoryStreamCB(12345, OnPlayed, nullptr), TARNLINK_ERR_BAD_STREAM);
    // Live and playback handles do not mix.
    TarnlinkLiveRequest live{0, 1, TARNLINK_STREAM_SUB, 0, 0};
    int live_stream = -1;
    ASSERT_EQ(Tarnlink_RealStreamConnect(&live_stream, login_, &live), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_HistoryStreamMultiTypeCreate(&stream, login_, &req, 0), TARNLINK_OK);
    // Both handles are open and valid at this point, so the refusals come from the kind of stream
    // alone. The closes further down show that neither was harmed by them.
    EXPECT_EQ(Tarnlink_HistoryStreamDestroy(live_stream), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_RealStreamDisconnect(stream), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_HistoryStreamSetSpeed(live_stream, 4), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
    EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_RealStreamDisconnect(live_stream), TARNLINK_OK);
}

// Closes its own stream from inside its callback.
int DestroyFromCallback(int stream, MediaFrameRecord* r, void* user)
{
    auto* p = static_cast<Played*>(user);
    // Called first, so this frame is counted and stored before the stream goes.
    OnPlayed(stream, r, user);
    // The comparison is for exactly 20, so the stream is destroyed once. closed is set after
    // Destroy has returned, and a callback after this one would count as late.
    if (p->calls == 20) {
        EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
        p->closed = true;
    }
    return 0;
}

TEST_F(Recordings, NoCallbackAfterAStreamClosedMidPlay)
{
    struct Case {
        const char* name;
        bool from_callback;
        bool by_logout;
    } cases[] = {
        {"destroyed from another thread", false, false},
        {"destroyed from its own callback", true, false},
        {"its login ended", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int login = Login();
        Played& played = NewPlayed();
        // Two whole days with 8 recordings, about 160 s of media, so the stream should be far from
        // its end when it is closed after 20 items.
        const auto req = Playback(0, Time(2024, 2, 27), Time(2024, 2, 29), 0, true);
        int stream = -1;
        ASSERT_EQ(Tarnlink_HistoryStreamMultiTypeCreate(&stream, login, &req, 0), TARNLINK_OK);
        ASSERT_EQ(Tarnlink_HistoryStreamCB(stream, c.from_callback ? DestroyFromCallback : OnPlayed, &played),
                  TARNLINK_OK);
        ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
        ASSERT_TRUE(played.WaitFor([&] { return played.got.size() >= 20; }));
        // In the callback case the stream has been closed by the callback itself, which also sets
        // closed.
        if (!c.from_callback) {
            ASSERT_EQ(c.by_logout ? Tarnlink_UserLogout(login) : Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
            played.closed = true;
        }
        const int calls = played.calls;
        Waiter idle;
        // No callback may follow the close, so this wait has to run into its 100 ms limit.
        EXPECT_FALSE(idle.WaitFor([&] { return played.calls != calls; }, 100ms));
        EXPECT_EQ(played.late.load(), 0);
        // Shows that the stream was really cut off. Had it played to its end, the silence would
        // prove nothing.
        EXPECT_FALSE(played.ended);
        // The handle is gone in all three cases, also when only the login was ended.
        EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_ERR_BAD_STREAM);
    }
    Waiter w;
    // Waited for and not just read, because the device may learn of the last close a little later
    // than the library.
    EXPECT_TRUE(w.WaitFor([&] { return device_->stats().open_streams == 0; }));
}

TEST_F(Recordings, FileHeaderIsTheStreamsLastHeaderBlock)
{
    uint8_t block[64];
    // Goes in as the size of the buffer and comes back as the size of the block, so it is set
    // again before each further call.
    int length = sizeof block;
    // Handle 0 stands for no stream and gives the default block.
    ASSERT_EQ(Tarnlink_GetFileHeader(0, block, &length), TARNLINK_OK);
    uint8_t def[STREAM_HEADER_BLOCK_SIZE];
    stream_header_block_default(def);
    ASSERT_EQ(length, STREAM_HEADER_BLOCK_SIZE);
    EXPECT_EQ(std::memcmp(block, def, sizeof def), 0);

    const auto rec = Expected(1, 0, kDay)[0];
    Played& played = NewPlayed();
    const int stream = Open(Playback(1, rec.start, rec.end), &played);
    length = sizeof block;
    ASSERT_EQ(Tarnlink_GetFileHeader(stream, block, &length), TARNLINK_OK);
    EXPECT_EQ(std::memcmp(block, def, sizeof def), 0) << "the default until a block came";
    ASSERT_EQ(Tarnlink_StreamMediaControl(stream, 1), TARNLINK_OK);
    // The header block comes before the first frame, so once a frame has arrived the library has
    // the stream's own block.
    ASSERT_TRUE(played.WaitFor([&] { return played.Media() >= 1; }));
    length = sizeof block;
    ASSERT_EQ(Tarnlink_GetFileHeader(stream, block, &length), TARNLINK_OK);
    ASSERT_EQ(length, STREAM_HEADER_BLOCK_SIZE);
    EXPECT_EQ(media_rd_le16(block + 15), 640);
    EXPECT_EQ(media_rd_le16(block + 17), 360);
    // Too small for the block, whose height alone takes up bytes 17 and 18. The call has to refuse
    // and not hand out a part.
    length = 18;
    EXPECT_EQ(Tarnlink_GetFileHeader(stream, block, &length), TARNLINK_ERR_BAD_ARG);
    length = sizeof block;
    EXPECT_EQ(Tarnlink_GetFileHeader(stream + 999, block, &length), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_HistoryStreamDestroy(stream), TARNLINK_OK);
}

}  // namespace
