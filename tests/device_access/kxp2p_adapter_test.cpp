// The KXP2P adapter against a scripted KXP2PLink: each operation's library
// call and translated code, the records it builds, the headers and stamps
// it writes into frames, its event, talk and upload callbacks, and the
// mended paths: channels a 32-bit bit field cannot name, searches that
// fail, and every command reply the library hands out going back to it or
// to the caller exactly once.
#include "protocol/kxp2p_cgi.h"
#include "protocol/protocol_kxp2p.h"
#include "scripted_kxp2plink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Protocol::CProtocolKXP2P;
using omnivane_test::ScriptedKxp2pLink;

// The start test compares all 114 characters with the service field, so a copy cut short on its
// way to the library would show there.
const std::string kAccess(114, 'B');

// Each test gets a fresh scripted link and an adapter built on it. The test scripts answers and
// fires callbacks through lib, calls the adapter as a caller would, then reads back what the link
// recorded.
class Kxp2pAdapter : public ::testing::Test {
protected:
    Kxp2pAdapter() : lib(std::make_shared<ScriptedKxp2pLink>()), adapter(lib, [] { return kAccess; }) {}

    // Must stay declared above adapter: members are built in declaration order, and the adapter's
    // constructor is handed this pointer.
    std::shared_ptr<ScriptedKxp2pLink> lib;
    CProtocolKXP2P adapter;
};

// Start() reports 0 whether or not the library accepted, so started() is the one sign of a refusal
// here. Both attributes are set in either case, after the library's own start call.
TEST_F(Kxp2pAdapter, StartHandsTheAccessStringAndSetsItsAttributesEvenWhenTheLibraryRefuses)
{
    EXPECT_EQ(adapter.Start(), 0);
    EXPECT_TRUE(adapter.started());
    EXPECT_EQ(std::string(lib->start_block.service), kAccess);
    EXPECT_EQ(lib->start_block.mode, 1);
    EXPECT_EQ(lib->Calls(), "Start() Attr(1,28) Attr(3,20000)");
    EXPECT_EQ(adapter.Stop(), 0);
    EXPECT_FALSE(adapter.started());

    lib->Clear();
    lib->Script("Start", {KXP2PLINK_ERR_BAD_SERVICE});
    EXPECT_EQ(adapter.Start(), 0) << "the protocol table marks the adapter started";
    EXPECT_FALSE(adapter.started());
    EXPECT_EQ(lib->Calls(), "Start() Attr(1,28) Attr(3,20000)");
    // What callers then see of the library: not started.
    lib->Script("Login", {KXP2PLINK_ERR_NOT_STARTED});
    // The refused start surfaces only at the next real operation: the library answers the login
    // with its not-started code, which comes back translated.
    DeviceLoginInfo info{};
    int id = -1;
    EXPECT_EQ(adapter.UserLogin(&id, &info), DRSA_ERR_NOT_STARTED);
}

TEST_F(Kxp2pAdapter, TheLoginBlockCarriesEachTextInItsFieldCutToFit)
{
    DeviceLoginInfo info{};
    // The value initialisation above zeroed the struct and the fill stops one byte short, so the
    // source text still ends in a terminator.
    std::memset(info.address, 'A', sizeof info.address - 1);  // far longer than the 64-byte field
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "s3cret");
    std::strcpy(info.cloud_token, "token-1");
    // Four bytes take the three letters and the terminator.
    std::memcpy(info.role, "OWN", 4);
    int id = -1;
    ASSERT_EQ(adapter.UserLogin(&id, &info), 0);
    // 41 is the login id the scripted link gives out; the other tests pass it directly without
    // logging in first.
    EXPECT_EQ(id, 41);
    const KXP2PLinkLoginBlock& b = lib->login_block;
    // 63 characters and a terminator fill the 64-byte field, so an overlong address is cut and
    // still ends properly.
    EXPECT_EQ(std::string(b.device_id), std::string(63, 'A'));
    EXPECT_STREQ(b.user, "admin");
    EXPECT_STREQ(b.password, "s3cret");
    EXPECT_STREQ(b.cloud_token, "token-1");
    EXPECT_STREQ(b.role, "OWN");
}

// Each operation: the library function it calls with which arguments, and
// the library's failure translated.
TEST_F(Kxp2pAdapter, EachOperationCallsItsFunctionAndTranslatesTheResult)
{
    // The sub stream type shows up as the 3 in the expected Live and QualitySet calls.
    StreamConnectRequest live{};
    live.channel = 2;
    live.stream_type = DRSA_STREAM_SUB;
    HistoryStreamRequest play{};
    // The library takes channels as a bit field, so channel 5 is expected as 1 << 5 = 32 in the
    // Play call.
    play.channel = 5;
    play.start = {2024, 2, 29, 6, 0, 0};
    play.end = {2024, 2, 29, 7, 0, 0};
    RecordSearchRequest search{};
    // A non-zero value shows that this field is passed on; it is the 9 in the expected Search
    // call.
    search.reserved0 = 9;
    // The highest channel a 32-bit field can name. Bit 31 is the sign bit of the library's signed
    // value, hence -2147483648 in the expected Search call.
    search.channel = 31;
    search.record_type = 2;
    search.year = 2024;
    search.month = 2;
    search.day = 29;
    VoiceTalkRequest talk{};
    talk.audio_type = 5;
    talk.channel = 1;
    FileUploadRequest upload{};
    upload.kind = 4;
    std::strcpy(upload.remote_name, "a.bin");
    HistoryTime at{2024, 2, 29, 6, 30, 15};
    int out = -1;
    // One row for each library function that is made to fail. An adapter operation that calls
    // several functions has several rows, one for each point where it can break off.
    struct Case {
        const char* function;  // what the library answers with 205 (a network failure)
        // The lambdas capture the requests above by reference and run only in the loop below, so
        // those requests must outlive the table and stay unchanged.
        std::function<int()> call;
        // The full call list in order, including the undoing after a failure. When AudioOn fails,
        // the live stream 100 just opened is closed again; when Subscribe fails, the status
        // callback just set is taken off. Numbers may be translated too: event 23 goes out as 3,
        // and upload control 0 as 2.
        std::string expect_calls;
    } cases[] = {
        {"Logout", [&] { return adapter.UserLogout(41); }, "Logout(41)"},
        {"Live", [&] { return adapter.RealStreamConnect(&out, 41, &live); }, "Live(41,2,3)"},
        {"AudioOn", [&] { return adapter.RealStreamConnect(&out, 41, &live); },
         "Live(41,2,3) AudioOn(100) LiveClose(100)"},
        {"LiveClose", [&] { return adapter.RealStreamDisconnect(7); }, "AudioOff(7) LiveClose(7)"},
        {"QualityGet", [&] { return adapter.SetRealStreamQuality(41, &out, &live); }, "QualityGet(41,2)"},
        {"QualitySet", [&] { return adapter.SetRealStreamQuality(41, &out, &live); },
         "QualityGet(41,2) QualitySet(41,2,3,640)"},
        {"Play", [&] { return adapter.HistoryStreamCreate(&out, 41, &play); }, "Play(41,32)"},
        {"PlayClose", [&] { return adapter.HistoryStreamDestroy(7); }, "PlayClose(7)"},
        {"PlayControl", [&] { return adapter.HistoryStreamControl(7, 2); }, "PlayControl(7,2)"},
        {"PlayPosition", [&] { return adapter.HistoryStreamPosition(7, &at); }, "PlayPosition(7,2024,2,29,6,30,15)"},
        {"PlaySpeed", [&] { return adapter.HistoryStreamSetSpeed(7, -4); }, "PlaySpeed(7,-4)"},
        {"PlayCB", [&] { return adapter.HistoryStreamCB(7, nullptr, nullptr); }, "PlayCB(7)"},
        {"Search", [&] { return adapter.HistoryStreamQueryConnect(&out, 41, &search); },
         "Search(41,9,-2147483648,2,2024,2,29)"},
        {"SearchClose", [&] { return adapter.HistoryStreamQueryDisconnect(7); }, "SearchClose(7)"},
        {"SessionInfo", [&] { return adapter.GetSessionInfo(41, &out); }, "SessionInfo(41)"},
        {"Ptz", [&] { return adapter.PtzControl(41, 1, 21, 1, 5, 0, 0); }, "Ptz(41,1,21,1,5,0,0)"},
        {"Subscribe", [&] { return adapter.SubscribeEvent(41, 23, nullptr, nullptr); },
         "StatusCB(41,set) Subscribe(41,3) StatusCB(41,none)"},
        {"Unsubscribe", [&] { return adapter.UnSubscribeEvent(41, 23); }, "StatusCB(41,none) Unsubscribe(41,3)"},
        {"Talk", [&] { return adapter.VoiceStreamConnect(&out, 41, &talk); }, "Talk(41,5,1)"},
        {"TalkClose", [&] { return adapter.VoiceStreamDisconnect(7); }, "TalkClose(7)"},
        {"TalkControl", [&] { return adapter.VoiceStreamControl(7, 1); }, "TalkControl(7,1)"},
        {"TalkCB", [&] { return adapter.VoiceStreamCB(7, nullptr, nullptr); }, "TalkCB(7)"},
        {"Download", [&] { return adapter.FileDownloaderConnect(&out, 41, "rec/a.mp4", &out, nullptr, nullptr); },
         "Download(41,rec/a.mp4)"},
        {"DownloadControl", [&] { return adapter.FileDownloaderControl(7, 2); }, "DownloadControl(7,2)"},
        {"DownloadClose", [&] { return adapter.FileDownloaderDisconnect(7); }, "DownloadClose(7)"},
        {"Upload", [&] { return adapter.FileUploadConnect(&out, 41, &upload); }, "Upload(41,4)"},
        {"UploadControl", [&] { return adapter.FileUploadControl(7, 0); }, "UploadControl(7,2)"},
        {"UploadClose", [&] { return adapter.FileUploadDisconnect(7); }, "UploadClose(7)"},
        {"UploadCB", [&] { return adapter.FileUploadCB(7, nullptr, nullptr); }, "UploadCB(7)"},
        {"ProtCap", [&] { return adapter.GetProtCapFromHttp(41, nullptr, &out); }, "ProtCap(41)"},
        {"Cgi", [&] { return adapter.TransferCGICommand(41, "GET / HTTP/1.1\r\n\r\n", 18, nullptr, &out); },
         "Cgi(41,18)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        lib->Clear();
        // This width comes back as the last argument of the expected QualitySet call, which shows
        // that the block written is the one just read.
        lib->quality.width = 640;
        // Library code 205 translates to 10241, the result expected from every row whichever
        // function failed.
        lib->Script(c.function, {KXP2PLINK_ERR_CONNECTION_LOST});
        EXPECT_EQ(c.call(), 10241);
        EXPECT_EQ(lib->Calls(), c.expect_calls);
        // Takes the failure back before the next row. The QualitySet row, for example, needs the
        // QualityGet before it to succeed again.
        lib->Script(c.function, {});
    }
    EXPECT_EQ(adapter.LiveCount() + adapter.PlaybackCount() + adapter.TalkCount() + adapter.EventCount() +
                  adapter.UploadCount(),
              0u)
        << "a registration the library refused leaves no entry";

    // Library codes of the KXP2P column, and one it does not list.
    const std::pair<int, int> codes[] = {{0, 0},          {104, 10001}, {105, 10008}, {201, 10213},
                                         {207, 10245},    {209, 10218}, {216, 10009}, {217, 1},
                                         {16012, 16012}, {999, 1}};
    // PtzControl makes a single library call, so its result shows the translation alone. 16012
    // passes through unchanged, while 217 and the unlisted 999 both become 1.
    for (const auto& [code, expect] : codes) {
        lib->Script("Ptz", {code});
        EXPECT_EQ(adapter.PtzControl(41, 0, 1, 0, 0, 0, 0), expect) << code;
    }
    // Operations that do nothing.
    EXPECT_EQ(adapter.StreamMediaControl(7, 1), 0);
    EXPECT_EQ(adapter.ForceIFrame(41, 0, 7), 0);
}

// The change is a read, one altered field and a write back. Building a fresh block instead would
// reset the width and codec that the device had.
TEST_F(Kxp2pAdapter, AQualityChangeWritesTheNewTypeIntoTheChannelsBlockAndKeepsTheStream)
{
    lib->quality.width = 1920;
    lib->quality.codec = 'P';
    StreamConnectRequest r{};
    r.channel = 1;
    r.stream_type = DRSA_STREAM_MAIN;
    // An arbitrary number: no new stream is opened, so the caller's stream id must come back as it
    // was.
    int stream = 123;
    ASSERT_EQ(adapter.SetRealStreamQuality(41, &stream, &r), 0);
    EXPECT_EQ(stream, 123);
    EXPECT_EQ(lib->quality.stream_type, DRSA_STREAM_MAIN);
    EXPECT_EQ(lib->quality.width, 1920) << "the rest of the block as read";
    EXPECT_EQ(lib->quality.codec, 'P');
}

// Channels beyond bit 31 cannot be named in the library's requests.
TEST_F(Kxp2pAdapter, ChannelsOutsideTheBitFieldAreRefusedBeforeAnythingIsSent)
{
    // 32 is the first channel past the field, 63 lies well beyond it and -1 lies below it.
    // Shifting a 32-bit value by such amounts is undefined in C++, so the check has to come before
    // the shift.
    for (int channel : {32, 63, -1}) {
        SCOPED_TRACE(channel);
        lib->Clear();
        HistoryStreamRequest play{};
        play.channel = channel;
        // Starts at 5 so that the -1 expected below can only have been written by the adapter.
        int out = 5;
        EXPECT_EQ(adapter.HistoryStreamCreate(&out, 41, &play), DRSA_ERR_BAD_ARGUMENT);
        EXPECT_EQ(out, -1);
        RecordSearchRequest search{};
        search.channel = channel;
        out = 5;
        EXPECT_EQ(adapter.HistoryStreamQueryConnect(&out, 41, &search), DRSA_ERR_BAD_ARGUMENT);
        EXPECT_EQ(out, -1);
        // An empty call list shows that both requests were turned down before the library was
        // reached.
        EXPECT_EQ(lib->Calls(), "");
    }
    HistoryStreamRequest play{};
    // The last channel that is accepted, next to the refused 32.
    play.channel = 31;
    play.start = {2024, 1, 2, 3, 4, 5};
    play.end = {2024, 1, 2, 4, 4, 5};
    int out = -1;
    ASSERT_EQ(adapter.HistoryStreamCreate(&out, 41, &play), 0);
    const KXP2PLinkPlaybackRequest& r = lib->playback_request;
    // The cast lets the signed field be compared with 1 << 31 as an unsigned value.
    EXPECT_EQ(uint32_t(r.channels), 0x80000000u);
    EXPECT_EQ(r.mode, 0);
    EXPECT_EQ(r.record_types, 255);
    EXPECT_EQ(r.start.second, 5);
    // Start and end differ only in the hour, 3 against 4, so an end time filled from the start
    // would be caught here.
    EXPECT_EQ(r.end.hour, 4);
}

TEST_F(Kxp2pAdapter, ASearchAnswerReachesTheEntryOnlyWhenTheLibraryGaveOne)
{
    // A reference into the link: what is set here is what the next SearchNext call answers.
    KXP2PLinkSearchAnswer& a = lib->search_answer;
    a.channel = 3;
    a.record_type = 4;
    a.size_kib = 77;
    a.start = {2024, 2, 29, 6, 0, 0};
    a.end = {2024, 2, 29, 6, 1, 5};
    std::strcpy(a.name, "ch3");
    RecordSearchEntry e{};
    ASSERT_EQ(adapter.HistoryStreamQueryNext(100, &e), 0);
    // The entry's numbered values take channel, record type and size in that order.
    EXPECT_EQ(e.value0, 3);
    EXPECT_EQ(e.value1, 4);
    EXPECT_EQ(e.value2, 77);
    EXPECT_EQ(e.start.day, 29);
    EXPECT_EQ(e.end.second, 5);

    // The end of the results and a lost connection are both failures to the adapter, and neither
    // may touch the caller's entry.
    for (int code : {KXP2PLINK_ERR_NO_MORE, KXP2PLINK_ERR_CONNECTION_LOST}) {
        RecordSearchEntry kept{};
        // A pattern no real answer would leave makes a stray write visible, even a write of zeros.
        std::memset(&kept, 0x5A, sizeof kept);
        RecordSearchEntry before = kept;
        lib->Script("SearchNext", {code});
        EXPECT_NE(adapter.HistoryStreamQueryNext(100, &kept), 0);
        EXPECT_EQ(std::memcmp(&kept, &before, sizeof kept), 0) << "nothing written after a failure";
    }
}

// Character i of the answer decides bit i of the caller's value: '1' sets it, '0' clears it and
// any other character leaves it. The result therefore depends on what the caller had in the value
// before.
TEST_F(Kxp2pAdapter, DayCharactersSetClearOrLeaveTheirBits)
{
    lib->day_answer = "1010" + std::string(28, 'x');
    // With "1010" bit 0 is set, bit 1 cleared, bit 2 set and bit 3 stays clear, which turns 0x2
    // into 0x5. The 28 'x' characters leave the upper half standing.
    uint32_t bits = 0xFFFF0000u | 0x2u;  // bit 1 set, bits 0 and 2 clear
    ASSERT_EQ(adapter.DataExistCheck(41, 0, "202402", &bits), 0);
    EXPECT_EQ(bits, 0xFFFF0000u | 0x5u);
    EXPECT_EQ(lib->Calls(), "Days(41,0,202402)");

    // Covers the far end: the 32nd character clears bit 31, which was set, while the 31 ones fill
    // every bit below it, giving 0x7FFFFFFF.
    lib->day_answer = std::string(31, '1') + '0';
    bits = 0x80000000u;
    ASSERT_EQ(adapter.DataExistCheck(41, 0, "202401", &bits), 0);
    EXPECT_EQ(bits, 0x7FFFFFFFu);

    lib->Script("Days", {KXP2PLINK_ERR_BAD_CHANNEL});
    // After a failure the value must be left exactly as the caller had it.
    bits = 0x1234;
    EXPECT_EQ(adapter.DataExistCheck(41, 64, "202401", &bits), 10001);
    EXPECT_EQ(bits, 0x1234u);
}

// The test reads the filled structure as raw bytes, so moving or resizing a field fails here even
// when everything still compiles.
TEST_F(Kxp2pAdapter, DeviceInformationFieldsLandAtTheirOffsets)
{
    KXP2PLinkDeviceInfo& d = lib->device_info;
    d.device_class = 3;
    std::strcpy(d.board_type, "KX-NVR");
    std::strcpy(d.manufacturer, "Maker");
    std::strcpy(d.serial, "SN-1");
    std::strcpy(d.firmware, "2.1");
    std::strcpy(d.flag, "P2P");
    d.hardware = 17;
    d.channels = 8;
    // Longer than its destination on purpose: 17 characters and a terminator make up the 18 bytes
    // it is cut to.
    std::strcpy(d.mac, "02-00-00-00-00-01-TOO-LONG");
    DeviceInfo info{};
    ASSERT_EQ(adapter.GetDeviceInfo(41, &info), 0);
    const auto* b = reinterpret_cast<const uint8_t*>(&info);
    int32_t v = 0;
    // Copying the four bytes out avoids reading an integer through a byte pointer, which would
    // raise alignment and aliasing questions.
    std::memcpy(&v, b + 0, 4);
    EXPECT_EQ(v, 3);
    std::memcpy(&v, b + 516, 4);
    EXPECT_EQ(v, 17);
    std::memcpy(&v, b + 520, 4);
    EXPECT_EQ(v, 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 4), "KX-NVR");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 100), "Maker");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 356), "SN-1");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 420), "2.1");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 484), "P2P");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 524), "02-00-00-00-00-01") << "cut to its 18 bytes";

    lib->Script("DeviceInfo", {KXP2PLINK_ERR_TIMEOUT});
    EXPECT_EQ(adapter.GetDeviceInfo(41, &info), 10209);
}

// Each callback adds one element to all three lists, so the same index refers to the same frame. A
// test that clears only one list loses that pairing.
struct FrameLog {
    std::vector<MediaFrameHeader> headers;
    std::vector<MediaFrameRecord> records;
    std::vector<int> streams;
};

// Decodes the header inside the callback, so the tests need not go back to the frame's bytes
// afterwards. The user pointer must be a FrameLog that outlives the registration.
int OnFrame(int stream, const MediaFrameRecord* r, void* user)
{
    auto* log = static_cast<FrameLog*>(user);
    MediaFrameHeader h{};
    // The ASSERT forms work only in functions returning void, so a header that fails to decode is
    // reported here and still logged.
    EXPECT_EQ(media_frame_header_decode(r->data, size_t(r->length), &h), 0);
    log->headers.push_back(h);
    log->records.push_back(*r);
    log->streams.push_back(stream);
    return 0;
}

TEST_F(Kxp2pAdapter, LiveFramesGetTheirHeaderCodecAndStamps)
{
    StreamConnectRequest r{};
    r.stream_type = DRSA_STREAM_MAIN;
    int stream = -1;
    ASSERT_EQ(adapter.RealStreamConnect(&stream, 41, &r), 0);
    EXPECT_FALSE(lib->FireFrame(true, stream, 1, 'N', 1, 0, {1})) << "no library callback before one is set";
    FrameLog log;
    ASSERT_EQ(adapter.StreamMediaCB(stream, OnFrame, &log), 0);
    const std::vector<uint8_t> payload = {0, 0, 0, 1, 0x65, 9};

    // Video: letters to codecs, anything else H.264.
    ASSERT_TRUE(lib->FireFrame(true, stream, 1, 'P', 1700000000, 250000, payload));
    ASSERT_TRUE(lib->FireFrame(true, stream, 2, 'N', 1700000000, 290000, payload));
    ASSERT_TRUE(lib->FireFrame(true, stream, 2, 'X', 1700000000, 330000, payload));
    ASSERT_EQ(log.headers.size(), 3u);
    EXPECT_EQ(log.headers[0].codec, MEDIA_CODEC_H265);
    EXPECT_EQ(log.headers[1].codec, MEDIA_CODEC_H264);
    EXPECT_EQ(log.headers[2].codec, MEDIA_CODEC_H264);
    // The first frame's stamp is 90 times its own millisecond value (wrapping
    // at 2^32), the next ones grow by 90 times the difference.
    const uint32_t ms0 = uint32_t(1700000000u * 1000u + 250u);
    // 250000 microseconds give 250 ms. The millisecond value wraps to 3487918330 in 32 bits, and
    // multiplying by 90 wraps once more, so both sides are compared as 32-bit values.
    EXPECT_EQ(uint32_t(log.headers[0].time_stamp), uint32_t(ms0 * 90u));
    // 290000 - 250000 microseconds is 40 ms, or 3600 ticks.
    EXPECT_EQ(uint32_t(log.headers[1].time_stamp) - uint32_t(log.headers[0].time_stamp), 40u * 90u);
    EXPECT_EQ(log.headers[0].sequence, 7u);
    EXPECT_EQ(log.headers[0].frame_type, 1);
    EXPECT_EQ(uint32_t(log.headers[0].seconds), 1700000000u);
    EXPECT_EQ(uint32_t(log.headers[0].microseconds), 250000u);
    EXPECT_EQ(log.headers[0].payload_length, payload.size());
    const MediaFrameRecord& rec = log.records[0];
    EXPECT_EQ(rec.library_value, 3);
    // The length counts the 28-byte header written ahead of the payload: 28 + 6 = 34.
    EXPECT_EQ(rec.length, int(28 + payload.size()));
    EXPECT_EQ(rec.frame_type, 1);
    // The record keeps just the low 16 bits of each time, 61696 for the seconds and 53392 for the
    // microseconds; the full values are in the header.
    EXPECT_EQ(rec.seconds_low, uint16_t(1700000000u));
    EXPECT_EQ(rec.microseconds_low, uint16_t(250000u));
    EXPECT_EQ(log.streams[0], stream);

    // Audio keeps its own clock; codes map as listed, others leave the byte.
    struct AudioCase {
        int code;
        // Fills the space ahead of the payload before the adapter writes its header there. Code
        // 143 maps to 0, so it starts from 9 to prove the byte was written; the unlisted 140
        // starts from 77 and must keep it.
        uint8_t room;
        int expect;
    } audio[] = {{137, 0, 2}, {138, 0, 1}, {139, 0, 6}, {142, 0, 5}, {143, 9, 0}, {144, 0, 8}, {140, 77, 77}};
    // Makes index 0 the first audio frame in the checks after the loop.
    log.headers.clear();
    uint32_t ms = 5000;
    for (const AudioCase& c : audio) {
        SCOPED_TRACE(c.code);
        std::vector<uint8_t> room(28, c.room);
        // Live frames carry seconds and microseconds: 5040 ms goes in as 5 and 40000.
        ASSERT_TRUE(lib->FireFrame(true, stream, 8, uint8_t(c.code), ms / 1000, (ms % 1000) * 1000, {0xD5}, c.room));
        EXPECT_EQ(log.headers.back().codec, c.expect);
        EXPECT_EQ(log.headers.back().frame_type, MEDIA_FRAME_TYPE_AUDIO);
        ms += 40;
    }
    // 5000 * 90 = 450000 comes from the audio frame's own time. A clock shared with video would
    // have carried on from the much later stamps above.
    EXPECT_EQ(uint32_t(log.headers[0].time_stamp), 5000u * 90u) << "the audio clock starts at its own first frame";
    EXPECT_EQ(uint32_t(log.headers[1].time_stamp), 5040u * 90u);

    // After the disconnect nothing reaches the caller.
    ASSERT_EQ(adapter.RealStreamDisconnect(stream), 0);
    EXPECT_EQ(adapter.LiveCount(), 0u);
    // A false result means that the link has no callback left for the stream, so the adapter took
    // it off while closing.
    EXPECT_FALSE(lib->FireFrame(true, stream, 1, 'N', 1, 0, payload));
}

TEST_F(Kxp2pAdapter, AFrameCallbackMayCloseItsOwnStream)
{
    StreamConnectRequest r{};
    int stream = -1;
    ASSERT_EQ(adapter.RealStreamConnect(&stream, 41, &r), 0);
    // A lambda that captures nothing can serve as a plain function pointer, so what it needs
    // travels through the user pointer.
    struct Self {
        CProtocolKXP2P* adapter;
        // Stays -1 if the disconnect never returned, which keeps that apart from its success value
        // 0.
        int closed = -1;
        int calls = 0;
    } self{&adapter};
    ASSERT_EQ(adapter.StreamMediaCB(
                  stream,
                  [](int s, const MediaFrameRecord*, void* user) {
                      auto* me = static_cast<Self*>(user);
                      ++me->calls;
                      // Would wait for itself if the list's mutex were held.
                      me->closed = me->adapter->RealStreamDisconnect(s);
                      return 0;
                  },
                  &self),
              0);
    ASSERT_TRUE(lib->FireFrame(true, stream, 1, 'N', 1, 0, {1}));
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(self.closed, 0);
    EXPECT_EQ(adapter.LiveCount(), 0u);
}

TEST_F(Kxp2pAdapter, PlaybackFramesTakeMillisecondsAndMuLawAudio)
{
    HistoryStreamRequest play{};
    play.start = {2024, 1, 1, 0, 0, 0};
    play.end = {2024, 1, 1, 1, 0, 0};
    int stream = -1;
    ASSERT_EQ(adapter.HistoryStreamCreate(&stream, 41, &play), 0);
    FrameLog log;
    ASSERT_EQ(adapter.HistoryStreamCB(stream, OnFrame, &log), 0);
    // The last time value is in milliseconds for playback, so the stamp is (100 * 1000 + 960) *
    // 90. Read as microseconds, as for live frames, it would lose the 960 ms.
    ASSERT_TRUE(lib->FireFrame(false, stream, 1, 'P', 100, 960, {1, 2}));
    // On a live stream code 138 maps to codec 1, so this frame shows that playback does not use
    // the live table.
    ASSERT_TRUE(lib->FireFrame(false, stream, 8, 138, 101, 0, {0xD5}));
    ASSERT_TRUE(lib->FireFrame(false, stream, 2, 'P', 101, 0, {1, 2}));
    // Carries no payload, yet it still gets a header, since OnFrame decodes one for it like for
    // the others.
    ASSERT_TRUE(lib->FireFrame(false, stream, 0x4000000, 0, 101, 0, {}));
    ASSERT_EQ(log.headers.size(), 4u);
    EXPECT_EQ(log.headers[0].codec, MEDIA_CODEC_H265);
    EXPECT_EQ(uint32_t(log.headers[0].microseconds), 960u) << "the milliseconds as they stand";
    EXPECT_EQ(uint32_t(log.headers[0].time_stamp), 100960u * 90u);
    // The audio frame in between does not disturb the video clock: from 100960 to 101000 ms is 40
    // ms.
    EXPECT_EQ(uint32_t(log.headers[2].time_stamp) - uint32_t(log.headers[0].time_stamp), 40u * 90u);
    EXPECT_EQ(log.headers[1].codec, MEDIA_CODEC_G711U) << "playback audio is mu-law whatever the code";
    EXPECT_EQ(uint32_t(log.headers[1].time_stamp), 101000u * 90u);
    EXPECT_EQ(log.records[3].frame_type, 0x4000000) << "the end record passes as the library's kind";
    ASSERT_EQ(adapter.HistoryStreamDestroy(stream), 0);
    EXPECT_FALSE(lib->FireFrame(false, stream, 1, 'P', 1, 0, {1}));
}

struct EventLog {
    std::vector<std::vector<int>> got;
};

// Stores each call as one row of login, event and the three data values, so a test can compare the
// whole history at once.
int OnEvent(int login, int event, int d1, int d2, int d3, void* user)
{
    static_cast<EventLog*>(user)->got.push_back({login, event, d1, d2, d3});
    return 0;
}

TEST_F(Kxp2pAdapter, StatusCallsBecomeOfflineAndOnlineEventsUntilUnsubscribed)
{
    EventLog log;
    ASSERT_EQ(adapter.SubscribeEvent(41, 23, OnEvent, &log), 0);
    // The callback is in place before the subscription is sent, so a status arriving in between
    // already has a receiver.
    EXPECT_EQ(lib->Calls(), "StatusCB(41,set) Subscribe(41,3)");
    ASSERT_TRUE(lib->FireStatus(41, 0));
    ASSERT_TRUE(lib->FireStatus(41, 1));
    // The link does have a callback for this status, but the adapter passes no event on: only 0
    // and 1 have one, becoming events 2 and 4.
    ASSERT_TRUE(lib->FireStatus(41, 7));
    EXPECT_EQ(log.got, (std::vector<std::vector<int>>{{41, 2, 0, 0, 0}, {41, 4, 0, 0, 0}}));
    ASSERT_EQ(adapter.UnSubscribeEvent(41, 23), 0);
    EXPECT_EQ(adapter.EventCount(), 0u);
    EXPECT_FALSE(lib->FireStatus(41, 0));
}

// Holds copies of the bytes and not the block's pointer, so the checks do not depend on how long
// the library's buffer lives.
struct Heard {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> values, kinds;
};

TEST_F(Kxp2pAdapter, TalkBlocksAndUploadProgressReachTheirCallbacks)
{
    VoiceTalkRequest request{};
    request.audio_type = 2;
    int talk = -1;
    ASSERT_EQ(adapter.VoiceStreamConnect(&talk, 41, &request), 0);
    Heard heard;
    ASSERT_EQ(adapter.VoiceStreamCB(
                  talk,
                  [](int, int value, const VoiceBlock* b, void* user) {
                      auto* h = static_cast<Heard*>(user);
                      h->values.push_back(value);
                      h->kinds.push_back(b->kind);
                      h->blocks.emplace_back(b->data, b->data + b->length);
                      return 0;
                  },
                  &heard),
              0);
    const std::vector<uint8_t> block(320, 0x7F);
    ASSERT_TRUE(lib->FireTalk(talk, block));
    ASSERT_EQ(heard.blocks.size(), 1u);
    EXPECT_EQ(heard.blocks[0], block);
    // The value and the block's kind both match the audio type 2 asked for when the talk was
    // opened.
    EXPECT_EQ(heard.values[0], 2);
    EXPECT_EQ(heard.kinds[0], 2);
    const VoiceBlock out{block.data(), 320, 2};
    EXPECT_EQ(adapter.VoiceStreamSend(talk, &out), 0);
    EXPECT_EQ(lib->sent.back(), block);
    ASSERT_EQ(adapter.VoiceStreamDisconnect(talk), 0);
    EXPECT_FALSE(lib->FireTalk(talk, block));

    FileUploadRequest r{};
    r.kind = 1;
    std::strcpy(r.remote_name, "fw.bin");
    std::strcpy(r.local_path, "/tmp/fw.bin");
    int upload = -1;
    ASSERT_EQ(adapter.FileUploadConnect(&upload, 41, &r), 0);
    EXPECT_STREQ(lib->upload_request.remote_name, "fw.bin");
    EXPECT_STREQ(lib->upload_request.local_path, "/tmp/fw.bin");
    std::vector<std::vector<int>> progress;
    ASSERT_EQ(adapter.FileUploadCB(
                  upload,
                  [](int u, int v1, int v2, int v3, int v4, int v5, void* user) {
                      static_cast<std::vector<std::vector<int>>*>(user)->push_back({u, v1, v2, v3, v4, v5});
                      return 0;
                  },
                  &progress),
              0);
    // The library's two numbers become the first two of the callback's five values, and the other
    // three arrive as 0.
    ASSERT_TRUE(lib->FireUpload(upload, 65536, 0));
    ASSERT_TRUE(lib->FireUpload(upload, 131072, 1));
    EXPECT_EQ(progress, (std::vector<std::vector<int>>{{upload, 65536, 0, 0, 0, 0}, {upload, 131072, 1, 0, 0, 0}}));
    ASSERT_EQ(adapter.FileUploadDisconnect(upload), 0);
    EXPECT_EQ(adapter.UploadCount(), 0u);
}

// Command transfer in HTTP form: the answer's first line decides, and every
// buffer the library hands out goes back to it or to the caller, once.
TEST_F(Kxp2pAdapter, CommandAnswersAreJudgedAndEveryBufferGoesBackOnce)
{
    struct Case {
        // Used for the trace and also to pick the branch below: a name containing "statusCode"
        // marks an answer that the adapter keeps to itself even when the result is 0.
        const char* name;
        std::string request;
        std::string answer;
        // The code the library call itself returns; when it is not 0, it outweighs the 200 in the
        // answer.
        int library;
        int expect;
    } cases[] = {
        {"200 with a body", "GET /cgi-bin/x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n<a/>", 0, 0},
        {"200 to a lower-case post", "post /x HTTP/1.1\r\n\r\nbody", "HTTP/1.1 200 OK\r\n\r\n<a/>", 0, 0},
        {"200 with statusCode 105", "PUT /x HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\n<ResponseStatus><statusCode>105</statusCode></ResponseStatus>", 0, 10008},
        {"200 with statusCode 0", "PUT /x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n<statusCode>0</statusCode>", 0,
         0},
        {"200 to a DELETE", "DELETE /x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 0, 10222},
        {"401", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n\r\n", 0, 10221},
        {"404", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n", 0, 10240},
        {"500", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Oops\r\n\r\n", 0, 10240},
        {"501", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 501 No\r\n\r\n", 0, 10240},
        {"302", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 302 Found\r\n\r\n", 0, 10222},
        {"status 0", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 000 Zero\r\n\r\n", 0, 10220},
        {"an empty first line", "GET /x HTTP/1.1\r\n\r\n", "\r\nHTTP/1.1 200 OK\r\n\r\n", 0, 10222},
        {"an empty answer", "GET /x HTTP/1.1\r\n\r\n", "", 0, 10222},
        {"no HTTP on the line", "GET /x HTTP/1.1\r\n\r\n", "ICY 200 OK\r\n\r\n", 0, 10222},
        {"HTTP without a space after it", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1\r\n\r\n", 0, 10222},
        {"a library failure that still gave a buffer", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n",
         KXP2PLINK_ERR_TIMEOUT, 10220},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib->cgi_reply = c.answer;
        // On failure the link still hands out a buffer. The caller gets an error and no pointer,
        // so the adapter has to give that buffer back.
        lib->cgi_buffer_on_failure = c.library != 0;
        lib->Script("Cgi", {c.library});
        char* reply = nullptr;
        // Neither reply nor length may change unless a buffer is really passed on, so both start
        // at values that would show a write.
        int length = -1;
        // The length passed includes the terminator, as CgiRequestMethod expects too.
        EXPECT_EQ(adapter.TransferCGICommandV2(41, nullptr, c.request.c_str(), int(c.request.size()) + 1, &reply,
                                               &length),
                  c.expect);
        // Success alone does not mean the caller owns a buffer. With statusCode 0 in the body the
        // result is 0, but the answer was read and released inside the adapter.
        if (c.expect == 0 && std::string(c.name).find("statusCode") == std::string::npos) {
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(std::string(reply, size_t(length)), c.answer);
            EXPECT_EQ(lib->handed_out.size(), 1u) << "the caller holds the buffer";
            // From here on the buffer belongs to the caller, and this call is how it gets back to
            // the library.
            EXPECT_EQ(adapter.ReleaseTransferCGIBufferV2(41, reply), 0);
        } else {
            EXPECT_EQ(reply, nullptr) << "nothing handed out";
            EXPECT_EQ(length, -1);
        }
        // An empty list rules out a leak and the count below rules out a second release; each row
        // needs both.
        EXPECT_TRUE(lib->handed_out.empty()) << "every buffer back with the library";
        EXPECT_EQ(lib->bad_releases, 0) << "none given back twice";
    }
}

TEST(Kxp2pCgi, TheMethodIsTheFirstWordOfTheFirstLineWithinTheLength)
{
    // 17 characters and the terminator make 18.
    EXPECT_EQ(Protocol::CgiRequestMethod("GET /x HTTP/1.1\r\n", 18), "GET");
    EXPECT_EQ(Protocol::CgiRequestMethod("DELETE\t/x", 10), "DELETE");
    // A length of 3 leaves two characters to read, so the word is cut even though the text goes
    // on.
    EXPECT_EQ(Protocol::CgiRequestMethod("POST", 3), "PO") << "at most length - 1 characters";
    // A second limit applies whatever the length says: of 300 characters, 254 are kept.
    EXPECT_EQ(Protocol::CgiRequestMethod(std::string(300, 'M').c_str(), 301), std::string(254, 'M'));
    EXPECT_EQ(Protocol::CgiRequestMethod("", 1), "");
    // A null request gives an empty method, whatever length comes with it.
    EXPECT_EQ(Protocol::CgiRequestMethod(nullptr, 10), "");
}

}  // namespace
