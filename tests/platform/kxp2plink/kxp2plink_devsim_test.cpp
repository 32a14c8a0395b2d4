// libKXP2PLink against the device simulator's KXP2P side on 127.0.0.1:
// logins through the rendezvous service and their refusals, live frames
// with their codec letters, audio codes and microseconds, quality changes,
// playback with milliseconds and its end record, searches and the day map,
// talks, command transfer, file transfers, events and device loss.
#include "devsim.h"
#include "kxp2plink.h"
#include "test_support.h"

#include <waiter.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";
// Both the simulator's own id and the default of Login, so that a plain Login finds the device.
const char* kId = "KXSIM-0000-0001-ABC";

using Waiter = talvoro_test::WaiterOf<10000>;

// A copy of what one callback was given, so the tests can examine it after the callback has
// returned.
struct Frame {
    int kind = 0, codec = 0;
    uint32_t sequence = 0, seconds = 0, sub_second = 0;
    std::vector<uint8_t> payload;
    bool room_ok = false;
};

// Count takes no lock of its own. The tests call it inside a WaitFor predicate or while they hold
// mu.
struct Frames : Waiter {
    std::vector<Frame> got;
    size_t Count(int kind)
    {
        size_t n = 0;
        for (const Frame& f : got)
            n += f.kind == kind;
        return n;
    }
};

// Runs as the library's callback for live and playback streams alike; user must point to a Frames
// that outlives the stream's callbacks.
int OnFrame(int, KXP2PLinkFrame* f, void* user)
{
    auto* s = static_cast<Frames*>(user);
    Frame c;
    c.kind = f->kind;
    c.codec = f->codec;
    c.sequence = f->sequence;
    c.seconds = f->seconds;
    c.sub_second = f->sub_second;
    // The payload lies right behind 28 bytes of room in the same block, and payload_length does
    // not count that room.
    c.payload.assign(f->header + 28, f->header + 28 + f->payload_length);
    // The room in front is the library's to give: writable and zeroed.
    c.room_ok = std::all_of(f->header, f->header + 28, [](uint8_t b) { return b == 0; });
    // Dirties the room after the check. If the library handed out the same buffer again without
    // clearing it, the next frame would find 0xAB there and get room_ok false.
    std::memset(f->header, 0xAB, 28);
    // The copying is done before the lock, which guards just the shared vector that the test
    // thread reads.
    std::lock_guard<std::mutex> lock(s->mu);
    s->got.push_back(std::move(c));
    s->cv.notify_all();
    return 0;
}

class Kxp2pDevsim : public ::testing::Test {
protected:
    // The device has to start first, because the text that goes into the library's start block
    // comes from it. A failed assertion here keeps the test body from running, while TearDown
    // still runs.
    void SetUp() override
    {
        options_.port = 0;
        options_.probe = false;
        options_.web = false;
        options_.accounts = {{"admin", "secret"}};
        options_.clip_dir = kClips;
        options_.rate = 8;
        options_.io_timeout_ms = 2000;
        options_.upload_dir = uploads_.path();
        options_.p2p = true;
        options_.p2p_device_id = kId;
        device_ = std::make_unique<devsim::Device>(options_);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        KXP2PLinkStartBlock block{};
        const std::string access = device_->p2p_access();
        ASSERT_EQ(access.size(), 114u);
        // The copy brings no terminator along; whatever the field holds beyond the 114 characters
        // stays zero from the block's initialisation.
        std::memcpy(block.service, access.data(), access.size());
        block.mode = 1;
        ASSERT_EQ(KXP2PLink_Start(&block), KXP2PLINK_OK);
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_CONNECT_TIMEOUT_MS, 1000);
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS, 2000);
        // The short heartbeat and reconnect times let the device loss test see a lost and a
        // returned device within its waits.
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_HEARTBEAT_MS, 200);
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_RECONNECT_MS, 50);
    }
    // The library goes first, while its peer still exists. It is one instance for the whole
    // process, and a start while it runs is refused, so each test has to leave it stopped.
    void TearDown() override
    {
        KXP2PLink_Stop();
        device_->Stop();
    }
    // The user name is fixed, so a test can make just the id or the password wrong. The strings
    // are copied unbounded and must fit the block's fields.
    int Login(int* login, const char* id = kId, const char* password = "secret")
    {
        KXP2PLinkLoginBlock b{};
        std::strcpy(b.device_id, id);
        std::strcpy(b.user, "admin");
        std::strcpy(b.password, password);
        std::strcpy(b.role, "OWN");
        return KXP2PLink_UserLogin(login, &b);
    }

    // Declared before device_ and so destroyed after it: the device has been given this
    // directory's path.
    testsupport::TempDir uploads_{"kxp2p_uploads"};
    devsim::Options options_;
    std::unique_ptr<devsim::Device> device_;
};

TEST_F(Kxp2pDevsim, LoginsAndTheirRefusals)
{
    int login = -1;
    // The refusals come before the good login, which thereby also shows that a refused login
    // leaves the library usable.
    EXPECT_EQ(Login(&login, kId, "wrong"), KXP2PLINK_ERR_BAD_PASSWORD);
    EXPECT_EQ(Login(&login, "KXSIM-0000-0009-ZZZ"), KXP2PLINK_ERR_UNKNOWN_DEVICE);
    ASSERT_EQ(Login(&login), KXP2PLINK_OK);
    KXP2PLinkSessionInfo info{};
    ASSERT_EQ(KXP2PLink_GetSessionInfo(login, &info), KXP2PLINK_OK);
    EXPECT_EQ(info.online, 1);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.port, device_->p2p_port());
    KXP2PLinkDeviceInfo d{};
    ASSERT_EQ(KXP2PLink_GetDeviceInfoBlock(login, &d), KXP2PLINK_OK);
    // Compared with the options the simulator was built from, so a changed default identity needs
    // no change here.
    EXPECT_STREQ(d.serial, options_.identity.serial.c_str());
    EXPECT_STREQ(d.mac, options_.identity.mac.c_str());
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(KXP2PLink_UserLogout(login), KXP2PLINK_OK);
}

TEST_F(Kxp2pDevsim, LiveFramesCarryLettersAudioCodesAndMicroseconds)
{
    int login = -1;
    ASSERT_EQ(Login(&login), KXP2PLINK_OK);
    struct Case {
        int channel, stream_type;
        // The codec is expected as a letter and differs between the two cases, so a mixed-up
        // channel or stream would show.
        int letter;
    } cases[] = {{0, KXP2PLINK_STREAM_MAIN, 'N'}, {1, KXP2PLINK_STREAM_SUB, 'P'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        KXP2PLinkLiveRequest r{};
        r.channel = c.channel;
        r.stream_type = c.stream_type;
        int stream = -1;
        ASSERT_EQ(KXP2PLink_RealStreamConnect(&stream, login, &r), KXP2PLINK_OK);
        Frames frames;
        ASSERT_EQ(KXP2PLink_StreamMediaCB(stream, &OnFrame, &frames), KXP2PLINK_OK);
        // Audio is opened after the callback is set, so the collected frames can include sound as
        // well as pictures.
        ASSERT_EQ(KXP2PLink_OpenAudio(stream), KXP2PLINK_OK);
        // Counts kinds 1 and 2 only, so audio frames do not help to reach the 30. Thirty pictures
        // span 29 steps of 40 ms, or 1160 ms of stream time.
        ASSERT_TRUE(frames.WaitFor([&] { return frames.Count(1) + frames.Count(2) >= 30; }));
        // Disconnected before the lock is taken, since OnFrame needs mu too, and before frames
        // goes out of scope at the end of the loop body.
        ASSERT_EQ(KXP2PLink_RealStreamDisconnect(stream), KXP2PLINK_OK);
        std::lock_guard<std::mutex> lock(frames.mu);
        EXPECT_EQ(frames.got.front().kind, 1) << "starts at a key frame";
        uint64_t last_us = 0;
        for (const Frame& f : frames.got) {
            EXPECT_TRUE(f.room_ok);
            EXPECT_LT(f.sub_second, 1000000u);
            if (f.kind == 8) {
                EXPECT_EQ(f.codec, KXP2PLINK_AUDIO_G711A);
                // G.711 has one byte a sample at 8000 samples a second, so 320 bytes are 40 ms of
                // sound, the same step as the video.
                EXPECT_EQ(f.payload.size(), 320u);
            } else {
                EXPECT_EQ(f.codec, c.letter);
                // Seconds and microseconds are joined before subtracting, so a step across a full
                // second comes out right: 10 s and 980000 to 11 s and 20000 is 11020000 - 10980000
                // = 40000.
                const uint64_t us = uint64_t(f.seconds) * 1000000 + f.sub_second;
                // Zero stands for no picture yet, so the first one has nothing to be compared
                // with. Audio frames do not touch last_us, and the step is measured from picture
                // to picture.
                if (last_us) {
                    EXPECT_EQ(us - last_us, 40000u) << "video steps of 40 ms";
                }
                last_us = us;
            }
        }
        if (c.channel == 0) {
            EXPECT_GT(frames.Count(8), 10u);
        }
    }
    // A quality change: the channel's streams carry the named stream.
    KXP2PLinkQualityBlock q{};
    // The block is read first and one field is changed, so the other settings go back as the
    // device reported them.
    ASSERT_EQ(KXP2PLink_GetDeviceVideoQulityBlock(login, 0, &q), KXP2PLINK_OK);
    EXPECT_EQ(q.stream_type, KXP2PLINK_STREAM_MAIN);
    q.stream_type = KXP2PLINK_STREAM_SUB;
    ASSERT_EQ(KXP2PLink_SetDeviceVideoQulityBlock(login, 0, &q), KXP2PLINK_OK);
    // Asked of the simulator directly, which shows that the change reached the device and was not
    // just accepted by the library.
    EXPECT_EQ(device_->P2pQuality(0).stream_type, KXP2PLINK_STREAM_SUB);
    q.stream_type = 4;
    // A stream type outside the range is refused with its own code, and not as a general bad
    // argument.
    EXPECT_EQ(KXP2PLink_SetDeviceVideoQulityBlock(login, 0, &q), KXP2PLINK_ERR_BAD_PARAMETER);
    KXP2PLinkLiveRequest bad{};
    // The device has two channels, so 5 does not exist on it.
    bad.channel = 5;
    bad.stream_type = KXP2PLINK_STREAM_MAIN;
    int stream = -1;
    EXPECT_EQ(KXP2PLink_RealStreamConnect(&stream, login, &bad), KXP2PLINK_ERR_BAD_CHANNEL);
}

TEST_F(Kxp2pDevsim, PlaybackSearchAndDayMap)
{
    int login = -1;
    ASSERT_EQ(Login(&login), KXP2PLINK_OK);
    const auto recs = device_->Recordings();
    ASSERT_FALSE(recs.empty());
    const devsim::RecordingInfo& rec = recs.front();
    // Day map of the recording's month, one character a day.
    char request[16];
    // Year and month are padded to a fixed width: March 2024 gives "202403".
    std::snprintf(request, sizeof request, "%04u%02u", rec.start.year, rec.start.month);
    char days[32];
    ASSERT_EQ(KXP2PLink_DataExistCHeck(login, rec.channel, request, days), KXP2PLINK_OK);
    // Day 1 sits at index 0, so the 15th is read from days[14].
    EXPECT_EQ(days[rec.start.day - 1], '1');
    // Seven digits are no year and month, so the request is refused as an argument.
    EXPECT_EQ(KXP2PLink_DataExistCHeck(login, rec.channel, "2024013", days), KXP2PLINK_ERR_BAD_ARG);

    KXP2PLinkSearchRequest sr{};
    // Channels are given as a bit mask: channel 0 is 1, channel 1 is 2.
    sr.channels = 1 << rec.channel;
    sr.record_types = 255;
    sr.year = rec.start.year;
    sr.month = rec.start.month;
    sr.day = rec.start.day;
    int search = -1;
    ASSERT_EQ(KXP2PLink_HistoryStreamQueryConnect(&search, login, &sr), KXP2PLINK_OK);
    KXP2PLinkSearchAnswer a{};
    int found = 0;
    while (KXP2PLink_HistoryStreamQueryNext(search, &a) == KXP2PLINK_OK)
        ++found;
    // The loop stops at any result but OK. Asking once more tells the proper end of the list from
    // an error, and shows that the end is reported again.
    EXPECT_EQ(KXP2PLink_HistoryStreamQueryNext(search, &a), KXP2PLINK_ERR_NO_MORE);
    EXPECT_GE(found, 1);
    EXPECT_EQ(KXP2PLink_HistoryStreamQueryDisconnect(search), KXP2PLINK_OK);

    KXP2PLinkPlaybackRequest pr{};
    pr.channels = 1 << rec.channel;
    pr.record_types = 255;
    // The range is exactly that of the one recording, which is what lets the frame count below be
    // compared with rec.frames.
    pr.start = {rec.start.year, rec.start.month, rec.start.day, rec.start.hour, rec.start.minute, rec.start.second};
    pr.end = {rec.end.year, rec.end.month, rec.end.day, rec.end.hour, rec.end.minute, rec.end.second};
    int stream = -1;
    ASSERT_EQ(KXP2PLink_HistoryStreamCreate(&stream, login, &pr, 0), KXP2PLINK_OK);
    ASSERT_EQ(KXP2PLink_HistoryStreamSetSpeed(stream, 16), KXP2PLINK_OK);
    Frames frames;
    ASSERT_EQ(KXP2PLink_HistoryStreamCB(stream, &OnFrame, &frames), KXP2PLINK_OK);
    // Comes after the speed and the callback are set, because the checks below need every frame
    // from sequence 0 on.
    ASSERT_EQ(KXP2PLink_HistoryStreamControl(stream, 1), KXP2PLINK_OK);
    // This kind marks the end record. The wait has its own limit of 30 s because the whole
    // recording has to pass first, even at speed 16.
    ASSERT_TRUE(frames.WaitFor([&] { return frames.Count(0x4000000) == 1; }, 30000ms));
    ASSERT_EQ(KXP2PLink_HistoryStreamDestroy(stream), KXP2PLINK_OK);
    std::lock_guard<std::mutex> lock(frames.mu);
    // One entry more than the recording has frames, for the end record: 100 frames give 101
    // entries.
    EXPECT_EQ(frames.got.size(), rec.frames + 1);
    // Leaves out the last entry, the end record. Written with i + 1 so that an empty list ends the
    // loop at once, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < frames.got.size(); ++i) {
        const Frame& f = frames.got[i];
        // Numbers run from 0 without a gap, so a lost, doubled or reordered frame shows here.
        EXPECT_EQ(f.sequence, i);
        // Playback counts the part below a second in milliseconds, while live frames count it in
        // microseconds: the same field has two units.
        EXPECT_LT(f.sub_second, 1000u) << "milliseconds";
        if (f.kind == 8) {
            // Recorded sound is mu-law here, while the live stream of the first channel carries
            // A-law.
            EXPECT_EQ(f.codec, KXP2PLINK_AUDIO_G711U);
        }
    }
    EXPECT_TRUE(frames.got.back().payload.empty());

    // The same request moved to a year without recordings: the refusal comes from the create call,
    // not from a stream that ends at once.
    pr.start.year = pr.end.year = 2001;
    EXPECT_EQ(KXP2PLink_HistoryStreamCreate(&stream, login, &pr, 0), KXP2PLINK_ERR_NO_DATA);
}

struct Statuses : Waiter {
    std::vector<int> got;
};

int OnStatus(int, int status, void* user)
{
    auto* s = static_cast<Statuses*>(user);
    std::lock_guard<std::mutex> lock(s->mu);
    s->got.push_back(status);
    s->cv.notify_all();
    return 0;
}

// Keeps only the event code; the other values passed to OnEvent are dropped.
struct EventsSeen : Waiter {
    std::vector<int> codes;
};

int OnEvent(int, int code, int, int, int, void* user)
{
    auto* s = static_cast<EventsSeen*>(user);
    std::lock_guard<std::mutex> lock(s->mu);
    s->codes.push_back(code);
    s->cv.notify_all();
    return 0;
}

TEST_F(Kxp2pDevsim, EventsAndDeviceLoss)
{
    int login = -1;
    ASSERT_EQ(Login(&login), KXP2PLINK_OK);
    Statuses statuses;
    EventsSeen events;
    ASSERT_EQ(KXP2PLink_SetDeviceStatusCB(login, &OnStatus, &statuses), KXP2PLINK_OK);
    ASSERT_EQ(KXP2PLink_SubscribeEvent(login, 3, &OnEvent, &events), KXP2PLINK_OK);
    device_->RaiseEvent(1, 1, 0, 1);
    // Waits for the event to arrive before the device is taken offline, so that the loss cannot
    // swallow it.
    ASSERT_TRUE(events.WaitFor([&] { return events.codes.size() == 1; }));
    device_->SetOnline(false);
    ASSERT_TRUE(statuses.WaitFor([&] { return statuses.got.size() == 1; }));
    int stream = -1;
    KXP2PLinkLiveRequest r{};
    r.stream_type = KXP2PLINK_STREAM_MAIN;
    // The login handle stays known while the device is away; a new stream on it is refused as
    // offline.
    EXPECT_EQ(KXP2PLink_RealStreamConnect(&stream, login, &r), KXP2PLINK_ERR_OFFLINE);
    device_->SetOnline(true);
    // The test does not log in again: the library restores the login by itself, and the same
    // handle goes on working.
    ASSERT_TRUE(statuses.WaitFor([&] { return statuses.got.size() == 2; }));
    EXPECT_EQ(statuses.got, (std::vector<int>{0, 1}));
    // The subscription came back with the login.
    device_->RaiseEvent(1, 1, 0, 0);
    ASSERT_TRUE(events.WaitFor([&] { return events.codes.size() == 2; }));
    ASSERT_EQ(KXP2PLink_UnSubscribeEvent(login, 3), KXP2PLINK_OK);
    ASSERT_EQ(KXP2PLink_SetDeviceStatusCB(login, nullptr, nullptr), KXP2PLINK_OK);
    // From here on nothing may be reported: an event, a loss and a return are caused after both
    // callbacks have been taken back.
    device_->RaiseEvent(1, 1, 0, 1);
    device_->SetOnline(false);
    device_->SetOnline(true);
    // The logout comes before the counts, and both receivers are still alive at that point, as the
    // library was given their addresses.
    KXP2PLink_UserLogout(login);
    std::lock_guard<std::mutex> lock(events.mu);
    EXPECT_EQ(events.codes.size(), 2u);
    EXPECT_EQ(statuses.got.size(), 2u);
}

struct Download : Waiter {
    std::vector<uint8_t> bytes;
    // 99 means that no end has been reported yet; the tests wait for it to change, so it must
    // differ from the end codes.
    int end = 99;
    int value = 0;
};

// Pieces are appended in the order they come, and any status other than data is kept as the end.
// The last value tells the outcome: the file's size when done, the error code when failed.
int OnDownload(int, const uint8_t* data, int length, int value, int status, void* user)
{
    auto* d = static_cast<Download*>(user);
    std::lock_guard<std::mutex> lock(d->mu);
    if (status == KXP2PLINK_DOWNLOAD_DATA)
        d->bytes.insert(d->bytes.end(), data, data + length);
    else
        d->end = status;
    d->value = value;
    d->cv.notify_all();
    return 0;
}

struct UploadSeen : Waiter {
    int status = -1;
    int percent = 0;
    std::string name;
};

// Each call overwrites the one before, so the test sees the latest state and not the steps on the
// way.
int OnUpload(int, int, int status, KXP2PLinkUploadBlock block, void* user)
{
    auto* u = static_cast<UploadSeen*>(user);
    std::lock_guard<std::mutex> lock(u->mu);
    u->status = status;
    u->percent = block.percent;
    u->name = block.name;
    u->cv.notify_all();
    return 0;
}

TEST_F(Kxp2pDevsim, UploadsDownloadsAndCommands)
{
    int login = -1;
    ASSERT_EQ(Login(&login), KXP2PLINK_OK);
    testsupport::TempDir local("kxp2p_local");
    std::vector<uint8_t> content(200000);
    // 7 * i alone repeats every 256 bytes. Adding i / 300 shifts the pattern, so blocks put in the
    // wrong place are noticed: byte 0 is 0, while byte 512 is 3584 + 1, which is 1 after the cut
    // to eight bits.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7 + i / 300);
    {
        // The inner scope closes the stream, so the whole file is on disk before the upload opens
        // it.
        std::ofstream out(local.file("clip.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    KXP2PLinkUploadRequest ur{};
    ur.kind = KXP2PLINK_FILE_OTHER;
    std::strcpy(ur.remote_name, "record/clip.bin");
    std::strcpy(ur.local_path, local.file("clip.bin").c_str());
    int upload = -1;
    ASSERT_EQ(KXP2PLink_FileUploadConnect(&upload, login, &ur), KXP2PLINK_OK);
    UploadSeen up;
    ASSERT_EQ(KXP2PLink_FileUploadCB(upload, &OnUpload, &up), KXP2PLINK_OK);
    ASSERT_EQ(KXP2PLink_FileUploadControl(upload, 1), KXP2PLINK_OK);
    ASSERT_TRUE(up.WaitFor([&] { return up.status == KXP2PLINK_UPLOAD_DONE; }));
    EXPECT_EQ(up.percent, 100);
    // The name is reported without the "record/" in front, and the file is stored under that short
    // name in the upload directory.
    EXPECT_EQ(up.name, "clip.bin");
    ASSERT_EQ(KXP2PLink_FileUploadDisconnect(upload), KXP2PLINK_OK);
    EXPECT_EQ(testsupport::ReadFileText(uploads_.file("clip.bin")),
              std::string(content.begin(), content.end()));

    Download d;
    // Starts at 7 so that the zero expected below proves the connect call wrote it.
    int handle = -1, value = 7;
    // Fetches the name that was just uploaded, so the content makes the full way out and back.
    ASSERT_EQ(KXP2PLink_DownloadConnect(&handle, login, "record/clip.bin", &value, &OnDownload, &d), KXP2PLINK_OK);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(KXP2PLink_FileDownloadControlNoblock(handle, 1), KXP2PLINK_OK);
    ASSERT_TRUE(d.WaitFor([&] { return d.end != 99; }));
    EXPECT_EQ(d.end, KXP2PLINK_DOWNLOAD_DONE);
    EXPECT_EQ(d.value, int(content.size()));
    EXPECT_EQ(d.bytes, content);
    ASSERT_EQ(KXP2PLink_DownloadDisconnectNoblock(handle), KXP2PLINK_OK);

    Download missing;
    // A missing file does not fail the connect. The error comes through the callback once the
    // transfer is started, as a failed end with the code in value.
    ASSERT_EQ(KXP2PLink_DownloadConnect(&handle, login, "record/none.bin", nullptr, &OnDownload, &missing),
              KXP2PLINK_OK);
    ASSERT_EQ(KXP2PLink_FileDownloadControlNoblock(handle, 1), KXP2PLINK_OK);
    ASSERT_TRUE(missing.WaitFor([&] { return missing.end != 99; }));
    EXPECT_EQ(missing.end, KXP2PLINK_DOWNLOAD_FAILED);
    EXPECT_EQ(missing.value, KXP2PLINK_ERR_NO_DATA);
    ASSERT_EQ(KXP2PLink_DownloadDisconnectNoblock(handle), KXP2PLINK_OK);

    const std::string get = "GET /cgi-bin/deviceInfo.cgi HTTP/1.1\r\nHost: device\r\n\r\n";
    char* reply = nullptr;
    int reply_length = 0;
    ASSERT_EQ(KXP2PLink_TransferCGICommand(login, get.c_str(), int(get.size()), &reply, &reply_length),
              KXP2PLINK_OK);
    // Built from the returned length, and a copy, so it stays usable after the reply is released.
    const std::string text(reply, size_t(reply_length));
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("<serialNumber>SIM0000001</serialNumber>"), std::string::npos);
    // The library puts a zero behind the reply which reply_length does not count.
    EXPECT_EQ(reply[reply_length], 0);
    // The reply belongs to the library's allocation and has to go back through this call, once.
    EXPECT_EQ(KXP2PLink_ReleaseTransferCGIBuf(reply), KXP2PLINK_OK);
    EXPECT_EQ(KXP2PLink_ReleaseTransferCGIBuf(reply), KXP2PLINK_ERR_BAD_ARG) << "given back twice";

    EXPECT_EQ(KXP2PLink_PTZControl(login, 0, 21, 1, 5, 0, 0), KXP2PLINK_OK);
    EXPECT_EQ(device_->Ptz(0).last_command, 21);
    EXPECT_EQ(KXP2PLink_PTZControl(login, 0, 42, 9, 0, 0, 0), KXP2PLINK_ERR_NO_DATA) << "a preset never set";
}

}  // namespace
