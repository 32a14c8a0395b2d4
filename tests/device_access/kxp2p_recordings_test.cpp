// KXP2P recordings end to end, through the exports and libKXP2PLink.so
// against the device simulator: the day map of a month, the search of a
// day, playback of a recording to its end (its frames in order, stamps from
// milliseconds, mu-law audio), position and speed, the frames as a raw
// recording read back by Sifton and converted by Muxwell; and downloads of
// device files through the downloader.
#include "kxp2p_devsim_fixture.h"
#include "media/frame_stream_file.h"

#include <muxwell.h>
#include <sifton.h>
#include <spandsp.h>
#include <system/event.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace kxp2p_test;

// Compares what the exports return with what the simulated device says it holds. The device's own
// list of recordings gives the expected values for the day map, the search and the playback, and
// files written to its upload directory do so for the downloads. Playback and download results
// arrive on library threads in collectors guarded by a mutex; a test registers the callback,
// starts delivery with a control call, waits on the collector, and ends the stream or download.
// The playback test then passes its frames on through a raw file, the parser and the converter,
// and counts them again at each stage.
std::vector<devsim::RecordingInfo> RecordingsOf(const devsim::Device& d, int channel)
{
    std::vector<devsim::RecordingInfo> out;
    for (const auto& r : d.Recordings())
        if (r.channel == channel)
            out.push_back(r);
    return out;
}

// Copies the fields in order from year to second; the search test compares the result as raw
// memory, so a field out of place would show.
HistoryTime Time(const TarnlinkTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

TEST_F(Kxp2pDevsim, TheDayMapAndASearchShowTheDevicesRecordings)
{
    const int login = Login();
    uint32_t days = 0x1;  // day 1 has none: its bit is cleared
    ASSERT_EQ(DRSA_DataExistCheck(login, 0, 0, 0, "202402", &days), 0);
    // Day n is bit n - 1, so the 28th is bit 27 and the 29th is bit 28.
    EXPECT_EQ(days, (1u << 27) | (1u << 28)) << "28 and 29 February";
    days = 0;
    ASSERT_EQ(DRSA_DataExistCheck(login, 1, 0, 0, "202403", &days), 0);
    EXPECT_EQ(days, 0u);

    const auto recorded = RecordingsOf(*device_, 1);
    RecordSearchRequest q{};
    q.channel = 1;
    q.year = 2024;
    q.month = 2;
    q.day = 29;
    int search = -1;
    ASSERT_EQ(DRSA_HistoryStreamQueryConnect(&search, login, &q), 0);
    std::vector<RecordSearchEntry> found;
    RecordSearchEntry e{};
    // The loop ends on the first non-zero answer, whether that means the end of the list or an
    // error; the size check below catches a list cut short.
    while (DRSA_HistoryStreamQueryNext(search, &e) == 0)
        found.push_back(e);
    EXPECT_EQ(DRSA_HistoryStreamQueryDisconnect(search), 0);
    std::vector<devsim::RecordingInfo> of_day;
    for (const auto& r : recorded)
        if (r.start.day == 29)
            of_day.push_back(r);
    // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(found.size(), of_day.size());
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].value0, 1) << "the channel";
        EXPECT_EQ(found[i].value1, of_day[i].type);
        EXPECT_GT(found[i].value2, 0) << "KiB";
        const HistoryTime s = Time(of_day[i].start), t = Time(of_day[i].end);
        EXPECT_EQ(std::memcmp(&found[i].start, &s, sizeof s), 0);
        EXPECT_EQ(std::memcmp(&found[i].end, &t, sizeof t), 0);
    }

    // A channel the library's bit field cannot name, before anything is sent.
    q.channel = 40;
    EXPECT_NE(DRSA_HistoryStreamQueryConnect(&search, login, &q), 0);
}

// What Sifton read of a raw file.
struct Parsed {
    std::mutex mu;
    platform::Event ended{true, false};
    int video = 0, audio = 0;
    // Whatever is not audio counts as video, so key frames and other video frames end up in one
    // number.
    static int OnFrame(int, uint64_t, uint64_t, const MediaFrameHeader* h, const uint8_t*, uint64_t, void* user)
    {
        auto* p = static_cast<Parsed*>(user);
        std::lock_guard<std::mutex> lk(p->mu);
        (h->frame_type == MEDIA_FRAME_TYPE_AUDIO ? p->audio : p->video)++;
        return 0;
    }
    static int OnEnd(int, const ParseEndInfo*, void* user)
    {
        static_cast<Parsed*>(user)->ended.Set();
        return 0;
    }
};

// The event is set on exactly 100.0 and earlier reports are ignored, so a waiter wakes on the
// final report.
int OnProgress(int, double percent, void* user)
{
    if (percent == 100.0)
        static_cast<platform::Event*>(user)->Set();
    return 0;
}

// Plays the first recording of channel 0, compares it frame by frame with the clip it was made
// from, and then sends the same frames through the writer, the parser and the converter. The
// counts of audio and video from the comparison are what the later stages are measured against.
TEST_F(Kxp2pDevsim, ARecordingPlaysToItsEndAsTheDeviceHoldsItAndConvertsToMp4)
{
    const int login = Login();
    const devsim::RecordingInfo rec = RecordingsOf(*device_, 0).front();
    HistoryStreamRequest q{};
    q.channel = 0;
    q.start = Time(rec.start);
    q.end = Time(rec.end);
    int h = -1;
    ASSERT_EQ(DRSA_HistoryStreamCreate(&h, login, &q), 0);
    Frames frames;
    ASSERT_EQ(DRSA_StreamMediaCB(h, &Frames::Proc, &frames), 0);
    ASSERT_EQ(DRSA_HistoryStreamControl(h, 1), 0);
    // Waits for at least the expected number; the equality check after the destroy then also
    // catches a frame too many.
    ASSERT_TRUE(frames.WaitFor([&] { return frames.got.size() >= rec.frames; }));
    // The stream is destroyed before the frames are taken, so the list is complete and a later
    // frame would be counted as late.
    ASSERT_EQ(DRSA_HistoryStreamDestroy(h), 0);
    frames.Close();
    const std::vector<Frame> got = frames.Take();
    ASSERT_EQ(got.size(), rec.frames) << "every frame of the recording, and no end record";

    // The recording is the channel's main clip, from its first frame.
    framebuilder::BuildOptions o;
    // The clip is built with zero times because its types and payloads alone are compared; the
    // expected times come from the recording.
    o.start_seconds = 0;
    o.start_stamp = 0;
    const auto clip = testsupport::ClipFrames("h264_640x360_high.h264", "tone.alaw", o);
    uint32_t last_video = 0, audio = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame& f = got[i];
        // The recording repeats the clip, so the index wraps: with a clip of 100 frames, frame 250
        // is compared with clip frame 50.
        const framebuilder::Frame& want = clip[i % clip.size()];
        ASSERT_EQ(f.header.frame_type, want.header.frame_type);
        EXPECT_EQ(f.header.sequence, i) << "the frame's place in the stream";
        EXPECT_LT(uint32_t(f.header.microseconds), 1000u) << "milliseconds, as the device sent them";
        // Here the microseconds field holds milliseconds. The sum is kept modulo 2^32, as is the
        // product with 90 below, so both wrap the same way as the 32-bit stamp.
        const uint32_t ms = f.header.seconds * 1000u + f.header.microseconds;
        if (f.header.frame_type == MEDIA_FRAME_TYPE_AUDIO) {
            ++audio;
            EXPECT_EQ(f.header.codec, MEDIA_CODEC_G711U);
            // The recorded A-law block, as mu-law (spandsp's G.711 tables).
            std::vector<uint8_t> mulaw;
            for (uint8_t a : want.payload)
                mulaw.push_back(alaw_to_ulaw(a));
            ASSERT_EQ(f.payload, mulaw);
            // Audio leaves last_video alone, so the step checked below runs from one video frame
            // to the next even with audio between them.
            continue;
        }
        ASSERT_EQ(f.payload, want.payload);
        EXPECT_EQ(f.header.codec, MEDIA_CODEC_H264);
        if (i == 0) {
            EXPECT_EQ(uint32_t(f.header.time_stamp), ms * 90u) << "the first stamp is 90 x its milliseconds";
        } else {
            // 40 ms at 90 ticks per millisecond is 3600. The unsigned subtraction also holds
            // across a wrap: from 4294965296 to 1600 is still 3600.
            EXPECT_EQ(uint32_t(f.header.time_stamp) - last_video, 3600u) << "40 ms steps of the recorded times";
        }
        last_video = f.header.time_stamp;
    }
    EXPECT_EQ(rec.frames - audio, rec.video_frames);
    EXPECT_EQ(frames.Late(), 0);

    // The frames as a raw recording: Sifton reads them all back, Muxwell
    // converts them, ffprobe counts the video.
    const std::string raw = work_.file("playback.raw"), mp4 = work_.file("playback.mp4");
    {
        DRSA_Media::FrameStreamWriter w;
        ASSERT_TRUE(w.Open(raw));
        for (const Frame& f : got)
            ASSERT_TRUE(w.WriteFrame(f.header, f.payload));
        // The file is closed before the parser and the converter open it by name.
        ASSERT_TRUE(w.Close());
    }
    Parse_Initialize();
    Parsed p;
    int ph = -1;
    ASSERT_EQ(Parse_CreateFileToStreamEx(&ph, raw.c_str(), 0, Parsed::OnFrame, Parsed::OnEnd, &p), 0);
    ASSERT_TRUE(p.ended.Wait(20000));
    // The parser is destroyed before p is read, and p has to outlive it because the parser holds
    // its address.
    Parse_Destroy(ph);
    EXPECT_EQ(uint32_t(p.video), rec.video_frames);
    EXPECT_EQ(uint32_t(p.audio), audio);
    Converter_Initialize();
    platform::Event done(true, false);
    int ch = -1;
    ASSERT_EQ(Converter_CreateFile(&ch, raw.c_str(), mp4.c_str(), CONVERTER_FORMAT_MP4, OnProgress, &done), 0);
    ASSERT_TRUE(done.Wait(20000));
    ASSERT_EQ(Converter_Destroy(ch), 0);
    const std::string probe = testsupport::Probe(mp4, "stream=codec_name,nb_read_frames", true, "v:0");
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
    // The video count is followed from the device's list through playback and parsing to the MP4,
    // so a frame lost at any of these stages shows up.
    EXPECT_EQ(testsupport::ProbeValue(probe, "nb_read_frames"), std::to_string(rec.video_frames));
    // The sound is expected to be mu-law still, so the converter has kept the codec that playback
    // delivered.
    const std::string sound = testsupport::Probe(mp4, "stream=codec_name", false, "a:0");
    EXPECT_EQ(testsupport::ProbeValue(sound, "codec_name"), "pcm_mulaw") << sound;
}

// Opens one playback over several recordings with a player attached, speeds it up, and jumps
// ahead. The frames' own times tell which side of the jump they belong to.
TEST_F(Kxp2pDevsim, PositionAndSpeedOfAPlaybackWithItsPlayer)
{
    const int login = Login();
    const auto recs = RecordingsOf(*device_, 1);
    // With one recording there would be nothing to jump over.
    ASSERT_GE(recs.size(), 2u);
    HistoryStreamRequest q{};
    q.channel = 1;
    q.start = Time(recs[0].start);
    q.end = Time(recs.back().end);
    int h = -1;
    ASSERT_EQ(DRSA_HistoryStreamCreate(&h, login, &q), 0);
    framix::MemorySink sink;
    ASSERT_EQ(DRSA_StreamOpen(h, 1, 1, 0xFFFFFF, 2, nullptr, nullptr), 0);
    ASSERT_EQ(DRSA_StreamPlay(h, sink.Sink()), 0);
    Frames frames;
    ASSERT_EQ(DRSA_StreamMediaCB(h, &Frames::Proc, &frames), 0);
    ASSERT_EQ(DRSA_HistoryStreamControl(h, 1), 0);
    ASSERT_TRUE(frames.WaitVideo(5));
    EXPECT_EQ(DRSA_HistoryStreamFast(h), 0);
    EXPECT_EQ(DRSA_HistoryStreamFast(h), 0) << "the second step asks the device for 4 times the pace";

    // A jump into the last recording: delivery goes on from its key frame,
    // and nothing of before the jump follows the first frame after it.
    const HistoryTime at = Time(recs.back().start);
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2024 becomes 124 and February becomes
    // 1.
    tm.tm_year = at.year - 1900;
    tm.tm_mon = at.month - 1;
    tm.tm_mday = at.day;
    tm.tm_hour = at.hour;
    tm.tm_min = at.minute;
    tm.tm_sec = at.second;
    // -1 lets mktime work out daylight saving itself; the time is taken as local time.
    tm.tm_isdst = -1;
    const int64_t at_seconds = std::mktime(&tm);
    size_t mark;
    {
        std::lock_guard<std::mutex> lock(frames.mu);
        // Frames from before the jump may still come in after this point, so mark is just a lower
        // bound for the search below.
        mark = frames.got.size();
    }
    ASSERT_EQ(DRSA_HistoryStreamPosition(h, 2, &at), 0);
    // Asks for at least four frames past mark, the last of them at or after the target. The size
    // is tested first, so back() is not called on an empty list.
    ASSERT_TRUE(frames.WaitFor([&] {
        return frames.got.size() > mark + 3 && int64_t(frames.got.back().header.seconds) >= at_seconds;
    }));
    const std::vector<Frame> got = frames.Take();
    size_t jump = mark;
    // Skips old frames that arrived between mark and the jump taking effect.
    while (jump < got.size() && int64_t(got[jump].header.seconds) < at_seconds)
        ++jump;
    ASSERT_LT(jump, got.size());
    // Delivery has to resume on a key frame, because a decoder cannot start on a frame that refers
    // to earlier ones.
    EXPECT_EQ(got[jump].header.frame_type, MEDIA_FRAME_TYPE_KEY);
    // Starts at the first frame after the jump, so an old frame mixed in behind it fails the test.
    for (size_t i = jump; i < got.size(); ++i)
        EXPECT_GE(int64_t(uint32_t(got[i].header.seconds)), at_seconds) << i;
    EXPECT_EQ(DRSA_HistoryStreamDestroy(h), 0);
}

// ---- Downloads of device files -----------------------------------------------------

struct Fetched : Waiter {
    std::vector<uint8_t> bytes;
    std::vector<int> statuses;  // every non-data status, in order
    // The latest value passed to the callback; after a complete download it is expected to be the
    // file's size.
    int value = 0;
    int pieces = 0;
    bool closed = false;
    int late = 0;
    std::function<void()> on_first;  // runs on the first piece

    // Data pieces have status 0 and are appended in order of arrival; another status is only
    // recorded. The waiter is woken in both cases.
    static int Proc(int, const uint8_t* data, int length, int value, int status, void* user)
    {
        auto* f = static_cast<Fetched*>(user);
        // on_first is copied under the lock but called after it is released, because the function
        // the stop test installs locks the same mutex and would otherwise deadlock.
        std::function<void()> first;
        {
            std::lock_guard<std::mutex> lock(f->mu);
            if (f->closed)
                ++f->late;
            f->value = value;
            if (status == 0) {
                f->bytes.insert(f->bytes.end(), data, data + length);
                // The old value of pieces is compared, so the function is picked up on the first
                // piece alone.
                if (f->pieces++ == 0)
                    first = f->on_first;
            } else {
                f->statuses.push_back(status);
            }
            f->cv.notify_all();
        }
        if (first)
            first();
        return 0;
    }
};

TEST_F(Kxp2pDevsim, DeviceFilesComeThroughTheDownloaderByteForByte)
{
    const int login = Login();
    // i * 31 repeats its low byte every 256 bytes, and the shifted term changes every 512, so
    // neighbouring blocks differ: byte 0 is 0 and byte 512 is 1. Blocks swapped or sent twice
    // would therefore show.
    std::vector<uint8_t> content(300000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t((i * 31) ^ (i >> 9));
    const std::string name = "20240229_0600.mp4";
    {
        // The inner scope closes the file, so its content is written out before the device is
        // asked for it.
        std::ofstream out(uploads_.file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }

    Fetched f;
    int handle = -1, value = 7;
    ASSERT_EQ(DRSA_FileDownloaderConnect(&handle, login, ("record/" + name).c_str(), &value, &Fetched::Proc, &f), 0);
    ASSERT_EQ(DRSA_FileDownloaderControl(login, handle, 1), 0);
    ASSERT_TRUE(f.WaitFor([&] { return !f.statuses.empty(); }));
    ASSERT_EQ(DRSA_FileDownloaderDisconnect(login, handle), 0);
    {
        std::lock_guard<std::mutex> lock(f.mu);
        f.closed = true;
        // Exactly one status is expected, so a completion reported twice would fail as well.
        EXPECT_EQ(f.statuses, std::vector<int>{1}) << "then complete";
        EXPECT_EQ(f.bytes, content);
        EXPECT_EQ(f.value, int(content.size()));
    }
    // The bytes as a file, compared with cmp.
    {
        std::ofstream out(work_.file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
    }
    // cmp exits with 0 when the two files are identical.
    EXPECT_EQ(testsupport::Run({"cmp", uploads_.file(name), work_.file(name)}).status, 0);

    // A file the device does not have: status -1.
    Fetched missing;
    ASSERT_EQ(DRSA_FileDownloaderConnect(&handle, login, "record/none.mp4", &value, &Fetched::Proc, &missing), 0);
    ASSERT_EQ(DRSA_FileDownloaderControl(login, handle, 1), 0);
    ASSERT_TRUE(missing.WaitFor([&] { return !missing.statuses.empty(); }));
    // One status and no bytes: the missing file is reported through the callback, while connect
    // and start both succeed.
    EXPECT_EQ(missing.statuses, std::vector<int>{-1});
    EXPECT_TRUE(missing.bytes.empty());
    ASSERT_EQ(DRSA_FileDownloaderDisconnect(login, handle), 0);

    // A stop after the first piece ends delivery; none after it returned.
    std::vector<uint8_t> large(8 << 20, 0x5A);
    {
        std::ofstream out(uploads_.file("large.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(large.data()), std::streamsize(large.size()));
    }
    Fetched stopped;
    std::atomic<int> stop_result{-1};
    int stopping = -1;
    // Runs on the thread that delivers the first piece. It reads stopping, which connect has
    // filled in before the control call starts delivery.
    stopped.on_first = [&] {
        // From the downloader's own thread: the stop cannot wait for itself.
        stop_result = DRSA_FileDownloaderControl(login, stopping, 2);
        // closed is set once the stop has returned, so the piece being delivered is not late but a
        // following one would be.
        std::lock_guard<std::mutex> lock(stopped.mu);
        stopped.closed = true;
    };
    ASSERT_EQ(DRSA_FileDownloaderConnect(&stopping, login, "record/large.bin", &value, &Fetched::Proc, &stopped), 0);
    ASSERT_EQ(DRSA_FileDownloaderControl(login, stopping, 1), 0);
    // closed is the last thing on_first sets, so stop_result is final when this wait ends.
    ASSERT_TRUE(stopped.WaitFor([&] { return stopped.closed; }));
    ASSERT_EQ(DRSA_FileDownloaderDisconnect(login, stopping), 0);
    EXPECT_EQ(stop_result.load(), 0);
    std::lock_guard<std::mutex> lock(stopped.mu);
    EXPECT_EQ(stopped.late, 0) << "nothing after the stop";
    EXPECT_EQ(stopped.pieces, 1);
    // The file has 8388608 bytes, so a single piece is expected to leave part of it unsent.
    EXPECT_LT(stopped.bytes.size(), large.size());
    // A stopped download reports no status at all, neither complete nor failed.
    EXPECT_TRUE(stopped.statuses.empty());
}

TEST_F(Kxp2pDevsim, TheDownloaderIsKxp2pOnly)
{
    DeviceLoginInfo k2v{};
    std::strcpy(k2v.address, "127.0.0.1");
    k2v.port = device_->port();
    std::strcpy(k2v.user, "admin");
    std::strcpy(k2v.password, "secret");
    k2v.protocol_kind = DRSA_PROTOCOL_K2V;
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &k2v), 0) << "the same simulated device, over K2V";
    Fetched f;
    int handle = 5, value = 0;
    // The login itself works, so the refusal comes from the protocol and not from the connection.
    // The exact code is checked, as another error would hide the reason.
    EXPECT_EQ(DRSA_FileDownloaderConnect(&handle, login, "record/a.mp4", &value, &Fetched::Proc, &f),
              DRSA_ERR_NOT_SUPPORTED);
}

}  // namespace
