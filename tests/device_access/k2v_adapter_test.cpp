// The K2V adapter against a scripted K2V library: the records it builds,
// the codes it translates, and the paths the device simulator cannot
// produce - a device without a free stream at a quality change, failing
// configuration forms, failed search answers.
#include "protocol/protocol_k2v.h"
#include "scripted_tarnlink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using Protocol::CProtocolK2V;
using omnivane_test::ScriptedTarnlink;

// Storing ids instead of a count lets a test see under which stream a frame was delivered, which
// matters once a quality change has replaced the stream.
struct Frames {
    std::vector<int> got;  // the stream id of each frame
};

// The user pointer has to be the Frames registered together with this callback; nothing here
// checks it.
int OnFrame(int stream, const MediaFrameRecord*, void* user)
{
    static_cast<Frames*>(user)->got.push_back(stream);
    return 0;
}

// GoogleTest builds a new fixture for every test, so scripted results, logged calls and stream ids
// do not carry over. The library is shared with the adapter: a test scripts answers on it, calls
// the adapter, then reads what reached the library.
class K2VAdapter : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, so lib has to stay declared
    // before adapter, which is built from it.
    K2VAdapter() : lib(std::make_shared<ScriptedTarnlink>()), adapter(lib) {}

    // A live stream with the test's frame callback, media on.
    int Open(int type = DRSA_STREAM_SUB)
    {
        StreamConnectRequest request{};
        request.channel = 1;
        request.media_port = 6070;
        request.stream_type = type;
        int stream = -1;
        // EXPECT is needed here, since the ASSERT macros return without a value and do not compile
        // in a function that returns int.
        EXPECT_EQ(adapter.RealStreamConnect(&stream, 7, &request), 0);
        EXPECT_EQ(adapter.StreamMediaCB(stream, OnFrame, &frames), 0);
        EXPECT_EQ(adapter.StreamMediaControl(stream, 1), 0);
        // Drops the calls of the setup, so that a test compares just what it causes itself.
        lib->calls.clear();
        return stream;
    }

    std::shared_ptr<ScriptedTarnlink> lib;
    CProtocolK2V adapter;
    Frames frames;
};

struct Voice {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> talks, values, kinds;
};

// Runs inside the library's delivery. It copies the block's bytes, so the tests can compare them
// after the delivery without relying on the sender's buffer.
int OnVoice(int talk, int value, const VoiceBlock* block, void* user)
{
    auto* v = static_cast<Voice*>(user);
    v->talks.push_back(talk);
    v->values.push_back(value);
    v->kinds.push_back(block->kind);
    v->blocks.emplace_back(block->data, block->data + block->length);
    return 0;
}

// Walks one talk through its whole life: connect, callback, on, off, a block each way, then
// disconnect. TalkCount shows when the adapter holds an entry for it, and the last part shows that
// a failed connect adds none.
TEST_F(K2VAdapter, TalkCarriesChannelAndAudioTypeToTheAnnouncedPortAndPassesBlocksBothWays)
{
    VoiceTalkRequest request{};
    request.audio_type = 5;
    request.channel = 3;
    int talk = -1;
    ASSERT_EQ(adapter.VoiceStreamConnect(&talk, 7, &request), 0);
    // Port 0: the talk port the device announced, whatever port it uses.
    EXPECT_EQ(lib->Calls(), "Talk(3,5,1,0)");
    EXPECT_EQ(adapter.TalkCount(), 1u);
    Voice voice;
    ASSERT_EQ(adapter.VoiceStreamCB(talk, OnVoice, &voice), 0);
    ASSERT_EQ(adapter.VoiceStreamControl(talk, 1), 0);
    // The flag picks the library call: 1 becomes On and 0 becomes Off.
    ASSERT_EQ(adapter.VoiceStreamControl(talk, 0), 0);
    EXPECT_EQ(lib->Calls(), "Talk(3,5,1,0) TalkCallback(" + std::to_string(talk) + ") On(" + std::to_string(talk) +
                                ") Off(" + std::to_string(talk) + ")");

    const std::vector<uint8_t> from_device(164, 0x42);
    // FireVoice tells whether a callback took the block, which the test uses again below to see
    // that delivery has stopped.
    ASSERT_TRUE(lib->FireVoice(talk, from_device));
    ASSERT_EQ(voice.blocks.size(), 1u);
    EXPECT_EQ(voice.blocks[0], from_device);
    EXPECT_EQ(voice.talks[0], talk);
    EXPECT_EQ(voice.kinds[0], 2);

    const std::vector<uint8_t> to_device(164, 0x17);
    const VoiceBlock block{to_device.data(), uint32_t(to_device.size()), 2};
    EXPECT_EQ(adapter.VoiceStreamSend(talk, &block), 0);
    // A scripted result is used up by one call, so just the next send fails.
    lib->Script("Send", {TARNLINK_ERR_RECV});
    EXPECT_EQ(adapter.VoiceStreamSend(talk, &block), 10241) << "a lost talk answers the translated code";
    // The failed block was handed to the library as well; the adapter passes the error on and does
    // not send again.
    EXPECT_EQ(lib->voice_sent.size(), 2u);
    EXPECT_EQ(lib->voice_sent[0], to_device);
    // A missing block is answered with the argument error, a code of the access library and not a
    // translated one.
    EXPECT_EQ(adapter.VoiceStreamSend(talk, nullptr), DRSA_ERR_BAD_ARGUMENT);

    // Null stops delivery; the disconnect frees what the adapter kept.
    ASSERT_EQ(adapter.VoiceStreamCB(talk, nullptr, nullptr), 0);
    EXPECT_FALSE(lib->FireVoice(talk, from_device));
    EXPECT_EQ(adapter.VoiceStreamDisconnect(talk), 0);
    EXPECT_EQ(adapter.TalkCount(), 0u);
    // The first disconnect removed the entry, so the same id is refused now.
    EXPECT_NE(adapter.VoiceStreamDisconnect(talk), 0);

    lib->Script("Talk", {TARNLINK_ERR_DEVICE_UNSUPPORTED});
    // A value other than -1 beforehand proves that the failed connect writes the output itself.
    talk = 9;
    EXPECT_NE(adapter.VoiceStreamConnect(&talk, 7, &request), 0);
    EXPECT_EQ(talk, -1);
    EXPECT_EQ(adapter.TalkCount(), 0u);
    EXPECT_EQ(adapter.VoiceStreamConnect(&talk, 7, nullptr), DRSA_ERR_BAD_ARGUMENT);
}

// The adapter turns the stream type into the library's code: main gives 1, sub 4 and third 5,
// while an unknown type falls back to the sub stream's 4. After a successful connect it asks for a
// key frame on the same channel, so the log shows Key(2) behind Connect(2,...).
TEST_F(K2VAdapter, LiveRequestCarriesChannelStreamCodeAndMediaPort)
{
    struct Case {
        const char* name;
        int type;
        const char* call;
    } cases[] = {
        {"main stream", DRSA_STREAM_MAIN, "Connect(2,1,6070) Key(2)"},
        {"sub stream", DRSA_STREAM_SUB, "Connect(2,4,6070) Key(2)"},
        {"third stream", DRSA_STREAM_THIRD, "Connect(2,5,6070) Key(2)"},
        {"a type the library has no code for", 0, "Connect(2,4,6070) Key(2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib->calls.clear();
        StreamConnectRequest request{};
        request.channel = 2;
        request.media_port = 6070;
        request.stream_type = c.type;
        int stream = -1;
        EXPECT_EQ(adapter.RealStreamConnect(&stream, 7, &request), 0);
        EXPECT_EQ(lib->Calls(), c.call);
        // Closing the stream here is what lets the count after the loop be 0.
        EXPECT_EQ(adapter.RealStreamDisconnect(stream), 0);
    }
    // A refused connect is translated, asks for no key frame and keeps nothing.
    lib->calls.clear();
    lib->Script("Connect", {TARNLINK_ERR_OFFLINE});
    StreamConnectRequest request{};
    int stream = 5;
    EXPECT_EQ(adapter.RealStreamConnect(&stream, 7, &request), 10218);
    EXPECT_EQ(stream, -1);
    // The request is all zero, so channel and port are 0, and type 0 takes the fallback code 4. No
    // Key follows a refused connect.
    EXPECT_EQ(lib->Calls(), "Connect(0,4,0)");
    EXPECT_EQ(adapter.LiveStreamCount(), 0u);
}

// Covers the ways a quality change can end. The adapter first tries to open the new stream beside
// the old one. Just the no-resource answer makes it close the old stream and try again; a device
// error at the first attempt leaves the old stream running. If the new type fails after the close,
// it reopens the old type and still returns the error, so a caller has to take over the written
// handle even when the result is not 0.
TEST_F(K2VAdapter, QualityChangeMovesStreamCallbackAndMediaStateOrLeavesTheStreamAsItWas)
{
    // The old stream is 100 and the next one to open is 101. In the first row the callback is set
    // before the media is switched on, so no frame arrives without a receiver, and the old media
    // goes off before the new goes on, so the two do not deliver together. In the fourth row two
    // refused connects use up no id, so the reopened stream is 101 too.
    struct Case {
        const char* name;
        std::vector<int> connects;  // results of the connects, in order
        int expect;
        const char* calls;
        bool moved;          // the handle names another stream afterwards
        bool left_open;      // a stream is open afterwards
        const char* request; // the request of the stream left open
    } cases[] = {
        {"the device opens the new stream beside the old", {0}, 0,
         "Connect(1,1,6070) Key(1) Callback(101) Off(100) On(101) Disconnect(100)", true, true, "1,1"},
        {"the device refuses the new stream", {TARNLINK_ERR_DEVICE}, 10208, "Connect(1,1,6070)", false, true, "1,4"},
        {"no free stream until the old one is closed", {TARNLINK_ERR_NO_RESOURCE, 0}, 0,
         "Connect(1,1,6070) Disconnect(100) Connect(1,1,6070) Key(1) Callback(101) On(101)", true, true, "1,1"},
        {"no free stream, and the new type refused after the close: the old type again",
         {TARNLINK_ERR_NO_RESOURCE, TARNLINK_ERR_DEVICE, 0}, 10208,
         "Connect(1,1,6070) Disconnect(100) Connect(1,1,6070) Connect(1,4,6070) Key(1) Callback(101) On(101)", true,
         true, "1,4"},
        {"nothing opens any more", {TARNLINK_ERR_NO_RESOURCE, TARNLINK_ERR_DEVICE, TARNLINK_ERR_DEVICE}, 10208,
         "Connect(1,1,6070) Disconnect(100) Connect(1,1,6070) Connect(1,4,6070)", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library for each case starts the ids at 100 again, which the expected call strings
        // rely on.
        lib = std::make_shared<ScriptedTarnlink>();
        CProtocolK2V k2v(lib);
        StreamConnectRequest request{};
        request.channel = 1;
        request.media_port = 6070;
        request.stream_type = DRSA_STREAM_SUB;
        int stream = -1;
        ASSERT_EQ(k2v.RealStreamConnect(&stream, 7, &request), 0);
        ASSERT_EQ(k2v.StreamMediaCB(stream, OnFrame, &frames), 0);
        ASSERT_EQ(k2v.StreamMediaControl(stream, 1), 0);
        const int old = stream;
        lib->calls.clear();
        // Set after the opening connect, which would otherwise use up the first result meant for
        // the change.
        lib->results["Connect"].assign(c.connects.begin(), c.connects.end());

        request.stream_type = DRSA_STREAM_MAIN;
        EXPECT_EQ(k2v.SetRealStreamQuality(7, &stream, &request), c.expect);
        EXPECT_EQ(lib->Calls(), c.calls);
        // Also true when nothing could be opened, since the handle is then -1.
        EXPECT_EQ(stream != old, c.moved);
        EXPECT_EQ(k2v.LiveStreamCount(), c.left_open ? 1u : 0u);
        // Compares the library's own table with the adapter's count, so a stream the adapter
        // forgot without closing it would show.
        EXPECT_EQ(lib->streams.size(), c.left_open ? 1u : 0u) << "no stream of the change left behind";
        if (!c.left_open) {
            EXPECT_EQ(stream, -1);
            continue;
        }
        // Looks the stream up by the returned handle; at() throws if the library has no such
        // stream open.
        const TarnlinkLiveRequest& open = lib->streams.at(stream);
        EXPECT_EQ(std::to_string(open.channel) + "," + std::to_string(open.stream), c.request);
        // Frames of the stream now open reach the same callback, and the
        // adapter's operations follow the entry to its id.
        frames.got.clear();
        ASSERT_TRUE(lib->Fire(stream));
        // The callback receives the new id, so a receiver that compares ids has to use the handle
        // written back by the change.
        EXPECT_EQ(frames.got, std::vector<int>{stream});
        lib->calls.clear();
        EXPECT_EQ(k2v.StreamMediaControl(stream, 0), 0);
        // Works just if the adapter filed its entry under the new id; an entry left under the old
        // one would be refused as unknown.
        EXPECT_EQ(k2v.RealStreamDisconnect(stream), 0);
        EXPECT_EQ(k2v.LiveStreamCount(), 0u);
    }
}

// The adapter remembers whether media was on. Here it was never switched on, so the log has
// neither Off nor On, while the callback still moves to the new stream.
TEST_F(K2VAdapter, QualityChangeKeepsTheMediaOffWhenItWasOff)
{
    StreamConnectRequest request{};
    request.channel = 1;
    request.stream_type = DRSA_STREAM_SUB;
    int stream = -1;
    ASSERT_EQ(adapter.RealStreamConnect(&stream, 7, &request), 0);
    ASSERT_EQ(adapter.StreamMediaCB(stream, OnFrame, &frames), 0);
    lib->calls.clear();
    request.stream_type = DRSA_STREAM_THIRD;
    EXPECT_EQ(adapter.SetRealStreamQuality(7, &stream, &request), 0);
    // The last number is the media port, which the request leaves at 0.
    EXPECT_EQ(lib->Calls(), "Connect(1,5,0) Key(1) Callback(101) Disconnect(100)");
    // A stream the adapter does not know cannot change.
    int unknown = 555;
    EXPECT_EQ(adapter.SetRealStreamQuality(7, &unknown, &request), 10009);
    // An unknown handle is refused before anything is touched, so it keeps its value; -1 is
    // written when the change has lost the stream.
    EXPECT_EQ(unknown, 555);
}

TEST_F(K2VAdapter, ANewCallbackReplacesTheOldAndNullStopsDelivery)
{
    const int stream = Open();
    Frames other;
    ASSERT_EQ(adapter.StreamMediaCB(stream, OnFrame, &other), 0);
    ASSERT_TRUE(lib->Fire(stream));
    EXPECT_TRUE(frames.got.empty());
    EXPECT_EQ(other.got.size(), 1u);
    ASSERT_EQ(adapter.StreamMediaCB(stream, nullptr, nullptr), 0);
    // Fire tells whether a callback took the frame, so false means that the library holds none for
    // this stream.
    EXPECT_FALSE(lib->Fire(stream));
    EXPECT_EQ(adapter.StreamMediaCB(999, OnFrame, &other), 10009);
}

// ReadConfig tries form 3, then 2, then 1, and goes on to an older form just after result 11.
// Other errors end the attempt at once and are translated, so a device that does not answer costs
// one wait and not three. If the last form gives 11 too, the caller gets 10100.
TEST_F(K2VAdapter, ConfigurationFallsBackOnlyFromFormsTheDeviceDoesNotKnow)
{
    struct Case {
        const char* name;
        std::vector<int> v3, v2, v1;
        int expect;
        const char* calls;
    } cases[] = {
        {"form 3", {}, {}, {}, 0, "Config3(123)"},
        {"form 2", {11}, {}, {}, 0, "Config3(123) Config2(123)"},
        {"form 1", {11}, {11}, {}, 0, "Config3(123) Config2(123) Config1(123)"},
        {"no form", {11}, {11}, {11}, 10100, "Config3(123) Config2(123) Config1(123)"},
        {"a silent device is not asked again", {TARNLINK_ERR_TIMEOUT}, {}, {}, 10209, "Config3(123)"},
        {"a lost device is not asked again", {11}, {TARNLINK_ERR_OFFLINE}, {}, 10218, "Config3(123) Config2(123)"},
    };
    TarnlinkDeviceDescription d{};
    std::strcpy(d.serial, "SERIAL-9");
    // The description lies at the start of the block, so the copy also fixes the offset at which
    // the serial is looked up below.
    std::memcpy(lib->block123.data(), &d, sizeof d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib->calls.clear();
        // Assigning replaces the whole queue, so a result left from the case before cannot leak
        // into this one.
        lib->results["Config3"].assign(c.v3.begin(), c.v3.end());
        lib->results["Config2"].assign(c.v2.begin(), c.v2.end());
        lib->results["Config1"].assign(c.v1.begin(), c.v1.end());
        // make_unique zeroes the request, so a serial found afterwards was put there by the read.
        auto request = std::make_unique<TarnlinkConfigRequest>();
        request->block = TARNLINK_BLOCK_DESCRIPTION;
        request->channel = -1;
        request->length = TARNLINK_BLOCK123_SIZE;
        EXPECT_EQ(adapter.ReadConfig(7, request.get()), c.expect);
        EXPECT_EQ(lib->Calls(), c.calls);
        if (c.expect == 0) {
            // The same offset holds for all three forms, so callers need not know which form
            // answered.
            EXPECT_STREQ(reinterpret_cast<const char*>(request->data) + offsetof(TarnlinkDeviceDescription, serial),
                         "SERIAL-9");
        }
    }
}

// GetDeviceInfo fills its result from two blocks, 123 for the description and 101 for the network
// part, in that order. Texts in the blocks may lack a closing zero, so the adapter has to limit
// each copy by the field's size.
TEST_F(K2VAdapter, DeviceInfoTextsStayWithinTheirFieldsAndANetworkFailureKeepsTheDescription)
{
    TarnlinkDeviceDescription d{};
    d.device_value = 1;
    d.device_value2 = 4;
    d.channels = 16;
    std::memset(d.board_type, 'B', sizeof d.board_type);  // a text filling its whole field
    std::strcpy(d.serial, "S-1");
    std::strcpy(d.firmware, "2.4.1");
    std::memcpy(lib->block123.data(), &d, sizeof d);
    // Block 101 is filled at byte offsets, and a flag byte goes with each device id. Both flags
    // are set, so both ids are on offer and the adapter has to choose.
    std::strcpy(reinterpret_cast<char*>(lib->block101.data() + TARNLINK_BLOCK101_MAC), "AA-BB-CC-DD-EE-FF");
    std::strcpy(reinterpret_cast<char*>(lib->block101.data() + TARNLINK_BLOCK101_DEVICE_ID), "FIRST");
    lib->block101[TARNLINK_BLOCK101_DEVICE_ID_FLAG] = 1;
    std::strcpy(reinterpret_cast<char*>(lib->block101.data() + TARNLINK_BLOCK101_DEVICE_ID2), "2ND");
    lib->block101[TARNLINK_BLOCK101_DEVICE_ID2_FLAG] = 1;

    DeviceInfo info{};
    ASSERT_EQ(adapter.GetDeviceInfo(7, &info), 0);
    EXPECT_EQ(info.device_value, 1);
    EXPECT_EQ(info.device_value2, 4);
    EXPECT_EQ(info.channel_count, 16);
    // Reading this as a string also needs a zero behind the 32 letters, which the adapter has to
    // add.
    EXPECT_EQ(std::string(info.board_type), std::string(32, 'B'));
    EXPECT_STREQ(info.serial_number, "S-1");
    EXPECT_STREQ(info.firmware_version, "2.4.1");
    EXPECT_STREQ(info.mac_address, "AA-BB-CC-DD-EE-FF");
    EXPECT_STREQ(info.device_id, "2ND") << "the second device id stands instead of the first";

    DeviceInfo partial{};
    // The first read succeeds and the second fails. The error is returned, yet what block 123 gave
    // stays in the result, so a caller may find it partly filled.
    lib->Script("Config3", {0, TARNLINK_ERR_DEVICE});
    EXPECT_EQ(adapter.GetDeviceInfo(7, &partial), 10208);
    EXPECT_STREQ(partial.serial_number, "S-1");
    EXPECT_STREQ(partial.mac_address, "");
}

// After the library accepts the login, the adapter reads block 101 and takes the HTTP and media
// ports from it. The login does not depend on that second step.
TEST_F(K2VAdapter, LoginPassesTheAccountAndWritesBackTheDevicesPorts)
{
    // The ports are stored as 16-bit little-endian values, whatever the byte order of the machine.
    media_wr_le16(lib->block101.data() + TARNLINK_BLOCK101_HTTP_PORT, 8080);
    media_wr_le16(lib->block101.data() + TARNLINK_BLOCK101_MEDIA_PORT, 6061);
    DeviceLoginInfo info{};
    std::strcpy(info.address, "cam.example");
    info.port = 6060;
    std::strcpy(info.user, "admin");
    std::memset(info.password, 'p', sizeof info.password);  // all 32 bytes: no room for a zero
    int id = -1;
    ASSERT_EQ(adapter.UserLogin(&id, &info), 0);
    EXPECT_EQ(id, 7);
    EXPECT_STREQ(lib->login_block.address, "cam.example");
    EXPECT_EQ(lib->login_block.port, 6060);
    EXPECT_STREQ(lib->login_block.user, "admin");
    // The length is given explicitly, so the comparison covers all 32 bytes and does not look for
    // a zero.
    EXPECT_EQ(std::string(lib->login_block.password, 32), std::string(32, 'p'));
    EXPECT_EQ(info.http_port, 8080);
    EXPECT_EQ(info.media_port, 6061);

    // Block 101 unreadable: the login stands, the caller's ports stay.
    lib->Script("Config3", {TARNLINK_ERR_DEVICE});
    info.http_port = 1;
    info.media_port = 2;
    // Result 0 therefore does not prove that the ports were refreshed; 1 and 2 are the caller's
    // own values.
    EXPECT_EQ(adapter.UserLogin(&id, &info), 0);
    EXPECT_EQ(info.http_port, 1);
    EXPECT_EQ(info.media_port, 2);
    // A refused login is translated.
    lib->Script("Login", {TARNLINK_ERR_BAD_PASSWORD});
    EXPECT_EQ(adapter.UserLogin(&id, &info), 10213);
}

// The adapter turns a date into two 14-digit texts for the library, from 000000 to 235959 of that
// day, and turns the answers' texts back into numbers. Dates are checked on the way in, times on
// the way out.
TEST_F(K2VAdapter, SearchAsksForTheWholeDayAndParsesOnlyAnswersThatCame)
{
    RecordSearchRequest request{0, 3, 1, 2024, 2, 29};
    int search = -1;
    ASSERT_EQ(adapter.HistoryStreamQueryConnect(&search, 7, &request), 0);
    EXPECT_EQ(search, 3);
    EXPECT_EQ(lib->search_request.channel, 3);
    EXPECT_EQ(lib->search_request.mode, 1);
    EXPECT_EQ(lib->search_request.record_types, 31);
    EXPECT_STREQ(lib->search_request.start, "20240229000000");
    EXPECT_STREQ(lib->search_request.end, "20240229235959");
    request.month = 13;
    // Month 13 is refused with the same code that a bad argument from the library gets elsewhere.
    EXPECT_EQ(adapter.HistoryStreamQueryConnect(&search, 7, &request), 10001);

    lib->search_answer.channel = 5;
    lib->search_answer.record_type = 6;
    std::memcpy(lib->search_answer.start, "20240229101500", 15);
    // The letter sits among the digits of the minutes. The whole time is dropped, not just the
    // part behind the letter, while the start time of the same answer is still used.
    std::memcpy(lib->search_answer.end, "2024022911x000", 15);  // not a time
    RecordSearchEntry entry{};
    // The handle is written as 3 because the refused connect above was also given the search
    // variable.
    ASSERT_EQ(adapter.HistoryStreamQueryNext(3, &entry), 0);
    EXPECT_EQ(entry.value0, 1);
    EXPECT_EQ(entry.value1, 5);
    EXPECT_EQ(entry.value2, 6);
    EXPECT_EQ(entry.start.year, 2024);
    EXPECT_EQ(entry.start.month, 2);
    EXPECT_EQ(entry.start.day, 29);
    EXPECT_EQ(entry.start.hour, 10);
    EXPECT_EQ(entry.start.minute, 15);
    EXPECT_EQ(entry.start.second, 0);
    EXPECT_EQ(entry.end.year, 0) << "a time that is no time stays zero";

    // The end of the results: whatever the library left in its answer, the
    // caller's entry holds nothing of it.
    lib->Script("Next", {TARNLINK_ERR_FAILED});
    // A pattern other than zero shows that the adapter clears the entry on failure, not that it
    // was empty before.
    std::memset(&entry, 0x5A, sizeof entry);
    EXPECT_EQ(adapter.HistoryStreamQueryNext(3, &entry), 1);
    const RecordSearchEntry zero{};
    EXPECT_EQ(std::memcmp(&entry, &zero, sizeof entry), 0);
}

// Follows a playback from create to a second destroy. Playbacks are counted apart from live
// streams, and control, position, speed and destroy reach the library under the id that create
// returned.
TEST_F(K2VAdapter, PlaybackAsksForTheRangeOfEveryTypeOnTheAnnouncedMediaPort)
{
    HistoryStreamRequest request{};
    request.channel = 1;
    request.start = {2024, 2, 29, 10, 0, 0};
    request.end = {2024, 2, 29, 10, 5, 30};
    int stream = -1;
    ASSERT_EQ(adapter.HistoryStreamCreate(&stream, 7, &request), 0);
    EXPECT_EQ(stream, 100);
    EXPECT_TRUE(lib->last_multi_type);
    const TarnlinkHistoryRequest r = lib->playbacks.at(stream);
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.channel, 1);
    EXPECT_EQ(r.start.year, 2024);
    EXPECT_EQ(r.start.hour, 10);
    EXPECT_EQ(r.end.minute, 5);
    EXPECT_EQ(r.end.second, 30);
    // The same value as in the record search, so a playback covers the record types which the
    // search lists.
    EXPECT_EQ(r.record_types, 31);
    EXPECT_EQ(r.transport, 1);
    EXPECT_EQ(r.download, 0);
    EXPECT_EQ(r.media_port, 0) << "no fixed media port: the one the device announced";
    EXPECT_EQ(adapter.PlaybackStreamCount(), 1u);

    // Frames reach the caller's callback under the library's stream id; a
    // new callback replaces it; the destroy forgets the stream.
    ASSERT_EQ(adapter.HistoryStreamCB(stream, OnFrame, &frames), 0);
    ASSERT_TRUE(lib->Fire(stream));
    EXPECT_EQ(frames.got, std::vector<int>{stream});
    Frames other;
    ASSERT_EQ(adapter.HistoryStreamCB(stream, OnFrame, &other), 0);
    ASSERT_TRUE(lib->Fire(stream));
    EXPECT_EQ(frames.got.size(), 1u);
    EXPECT_EQ(other.got.size(), 1u);

    lib->calls.clear();
    EXPECT_EQ(adapter.HistoryStreamControl(stream, 1), 0);
    // Command 2 switches playback off, unlike live streams and talks, where 0 does.
    EXPECT_EQ(adapter.HistoryStreamControl(stream, 2), 0);
    const HistoryTime at{2024, 2, 29, 10, 1, 2};
    EXPECT_EQ(adapter.HistoryStreamPosition(stream, &at), 0);
    EXPECT_EQ(int(lib->last_position.minute), 1);  // packed field: compare a copy
    EXPECT_EQ(int(lib->last_position.second), 2);
    lib->Script("Speed", {TARNLINK_ERR_BAD_ARG});
    // The adapter does not check the speed itself: 99 appears in the log below, and the refusal
    // comes from the library.
    EXPECT_EQ(adapter.HistoryStreamSetSpeed(stream, 99), 10001) << "translated like every other code";
    EXPECT_EQ(adapter.HistoryStreamDestroy(stream), 0);
    EXPECT_EQ(lib->Calls(), "On(100) Off(100) Position(100) Speed(100,99) Destroy(100)");
    EXPECT_EQ(adapter.PlaybackStreamCount(), 0u);
    // The entry went with the first destroy, so the id now counts as unknown.
    EXPECT_EQ(adapter.HistoryStreamDestroy(stream), 10009);

    // In the first two rows the library is given no error to return, so the 10001 has to come from
    // the adapter's own check of the times. The third row has a valid range and translates the
    // library's answer.
    struct Case {
        const char* name;
        HistoryTime start, end;
        int library, expect;
    } cases[] = {
        {"a year past the library's field", {70000, 1, 1, 0, 0, 0}, {2024, 1, 1, 0, 0, 0}, 0, 10001},
        {"a negative second", {2024, 1, 1, 0, 0, -1}, {2024, 1, 1, 0, 0, 0}, 0, 10001},
        {"nothing recorded in the range", {2024, 1, 1, 0, 0, 0}, {2024, 1, 1, 1, 0, 0}, TARNLINK_ERR_NO_DATA, 10212},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request.start = c.start;
        request.end = c.end;
        if (c.library)
            lib->Script("Create", {c.library});
        // Set to 5 each time, so the -1 below is known to be written by the failed create.
        stream = 5;
        EXPECT_EQ(adapter.HistoryStreamCreate(&stream, 7, &request), c.expect);
        EXPECT_EQ(stream, -1);
        EXPECT_EQ(adapter.PlaybackStreamCount(), 0u);
    }
}

// The library wants main type, two further values and then the sub type, while the request holds
// the sub type second. The adapter therefore reorders the values: 1,2,3,4 arrives as 1,3,4,2.
TEST_F(K2VAdapter, LogSearchPassesTheValuesInTheLibrarysOrderAndReadsBothTexts)
{
    LogSearchRequest request{};
    request.values[0] = 1;  // main type
    request.values[1] = 2;  // sub type
    request.values[2] = 3;
    request.values[3] = 4;
    request.start = {2024, 3, 1, 0, 0, 0};
    request.end = {2024, 3, 1, 23, 59, 59};
    int search = -1;
    ASSERT_EQ(adapter.HistoryLogQueryConnect(&search, 7, &request), 0);
    EXPECT_EQ(search, 44);
    EXPECT_EQ(lib->log_request.main_type, 1);
    EXPECT_EQ(lib->log_request.value1, 3);
    EXPECT_EQ(lib->log_request.value2, 4);
    EXPECT_EQ(lib->log_request.sub_type, 2);
    EXPECT_STREQ(lib->log_request.start, "20240301000000");
    EXPECT_STREQ(lib->log_request.end, "20240301235959");

    TarnlinkLogEntry& e = lib->log_answer;
    e.main_type = 3;
    e.sub_type = 102;
    e.channel = -1;
    // With no zero in the user, detail or time field, a plain string copy would run on into the
    // next field, so the adapter has to go by field sizes.
    std::memset(e.user, 'u', sizeof e.user);  // fills its field: no zero
    std::memcpy(e.detail, "DETAIL78", 8);     // fills its field too
    std::memcpy(e.time, "20240301123456", 14);
    LogSearchEntry entry;
    // The pattern leaves no zero in the entry, so the closing zeros of both texts have to come
    // from the adapter.
    std::memset(&entry, 0x5A, sizeof entry);
    ASSERT_EQ(adapter.HistoryLogQueryNext(search, &entry), 0);
    EXPECT_EQ(entry.values[0], 3);
    EXPECT_EQ(entry.values[1], 102);
    EXPECT_EQ(entry.values[2], -1);
    EXPECT_EQ(std::string(entry.text), std::string(31, 'u'));
    EXPECT_STREQ(entry.text2, "DETAIL78") << "the second text is the one at +48";
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    tm.tm_min = 34;
    tm.tm_sec = 56;
    // With -1, mktime decides itself whether daylight saving applies, so the expected value holds
    // in whatever time zone the test runs.
    tm.tm_isdst = -1;
    EXPECT_EQ(entry.time, int64_t(mktime(&tm))) << "the device's text read as local time";

    // The end of the entries: mapped, and the caller's entry untouched.
    lib->Script("LogNext", {TARNLINK_ERR_NO_MORE});
    std::memset(&entry, 0x5A, sizeof entry);
    EXPECT_EQ(adapter.HistoryLogQueryNext(search, &entry), 10210);
    // Unlike the record search, a failed log query does not clear the entry, so the result has to
    // be checked before the entry is read.
    EXPECT_EQ(entry.values[0], 0x5A5A5A5A);
    lib->Script("LogDisconnect", {TARNLINK_ERR_BAD_LOGIN});
    EXPECT_EQ(adapter.HistoryLogQueryDisconnect(search), 10008) << "translated, as every other code";
    // Five digits do not fit the four that the 14-digit time text has for the year, so the request
    // is refused.
    request.end.year = 12345;
    EXPECT_EQ(adapter.HistoryLogQueryConnect(&search, 7, &request), 10001);
}

TEST_F(K2VAdapter, UploadHandsTheRequestOverAsItIs)
{
    FileUploadRequest request{};
    request.kind = 3;
    std::strcpy(request.remote_name, "config.bin");
    std::strcpy(request.local_path, "/tmp/config.bin");
    int upload = -1;
    ASSERT_EQ(adapter.FileUploadConnect(&upload, 7, &request), 0);
    EXPECT_EQ(upload, 55);
    // Comparing the whole structure byte by byte holds just while both sides share one layout; a
    // field added to one of them would need a translation here.
    EXPECT_EQ(std::memcmp(&lib->upload_request, &request, sizeof request), 0);
    lib->calls.clear();
    EXPECT_EQ(adapter.FileUploadControl(upload, 1), 0);
    // Stopping is sent as 2, not 0, so the flag cannot be passed through unchanged.
    EXPECT_EQ(adapter.FileUploadControl(upload, 0), 0);
    EXPECT_EQ(lib->Calls(), "UploadControl(55,1) UploadControl(55,2)");
    lib->Script("UploadConnect", {TARNLINK_ERR_FILE});
    EXPECT_EQ(adapter.FileUploadConnect(&upload, 7, &request), 10211);
}

}  // namespace
