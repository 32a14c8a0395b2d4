// Downloads to file: the writer's splitting into raw FrameStreamFiles, its
// callback codes, and what it does when a target cannot be opened or loses
// bytes (seams: a raw target that fails the Nth write or its close, a
// callback that answers badly); and the download entries over a scripted
// K2V library: start, the stream table's limit, destroy whatever the
// library answers.
#include "application/service.h"
#include "media/download_writer.h"
#include "media/stream_table.h"
#include "scripted_tarnlink.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using DRSA_Media::CDownloadWriter;
using DRSA_Media::CK2VDownloads;
using DRSA_Media::FrameStreamItem;
using DRSA_Media::FrameStreamReader;

// A frame of the given type (video types key or not, or audio) whose
// payload bytes all hold fill.
std::vector<uint8_t> Frame(uint8_t type, size_t payload, uint8_t fill, uint32_t sequence = 0)
{
    MediaFrameHeader h{};
    h.frame_type = type;
    h.codec = type == MEDIA_FRAME_TYPE_AUDIO ? MEDIA_CODEC_G711A : MEDIA_CODEC_H264;
    h.sequence = sequence;
    // The length in the header agrees with the bytes that follow, so the frame is well formed; a
    // test that wants a malformed one alters the record afterwards.
    h.payload_length = uint32_t(payload);
    // The whole buffer is filled first and the encoder then overwrites the header part, so fill
    // remains in the payload alone.
    std::vector<uint8_t> out(MEDIA_FRAME_HEADER_SIZE + payload, fill);
    media_frame_header_encode(&h, out.data());
    return out;
}

MediaFrameRecord Record(const std::vector<uint8_t>& frame, int type)
{
    MediaFrameRecord r;
    media_frame_record_fill(&r, 0, frame.data(), type);
    // A recognisable time of 12 bytes, 0xA0 up to 0xAB. OnDownload checks the first and the last
    // of them to see that code 0 carries the time of a frame.
    for (int i = 0; i < 12; ++i)
        r.library_time[i] = uint8_t(0xA0 + i);
    return r;
}

// Builds records that carry no media frame, such as a stream header block or the end of the
// download; the other fields are zero.
MediaFrameRecord Special(int type, const uint8_t* data = nullptr, int length = 0)
{
    MediaFrameRecord r{};
    r.frame_type = type;
    r.data = data;
    r.length = length;
    return r;
}

// What the DownloadProc heard; it has no user value, so one at a time.
struct Heard {
    int stream, code;
    uint64_t bytes;
    std::string path;
    bool time_ok = false;  // code 0: value is the frame's library time
};

// Both fixtures share this state with OnDownload through g_cb. The mutex guards heard; the
// settings are changed by the test between feeds.
struct Callback {
    std::mutex mu;
    std::vector<Heard> heard;
    std::string dir;
    int answer = 1;            // what code 0 answers
    bool fill_whole = false;   // code 0 writes 256 bytes without a zero
    std::function<void(int code)> also;
    // Tests clear heard and paths between cases but leave this counter running, so a later case
    // never writes over a file of an earlier one.
    int files = 0;
    std::vector<std::string> paths;

    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<int> out;
        for (const Heard& h : heard)
            out.push_back(h.code);
        return out;
    }
    std::vector<Heard> Of(int code)
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Heard> out;
        for (const Heard& h : heard)
            if (h.code == code)
                out.push_back(h);
        return out;
    }
};
Callback* g_cb = nullptr;

int OnDownload(int stream, int code, char* path, void* value, unsigned low, int high)
{
    Callback& c = *g_cb;
    // The byte count arrives in two 32-bit halves. Casting high to uint32_t first prevents a
    // negative value from spreading sign bits over the upper half; for 4.5 GiB, high is 1 and low
    // holds the remaining half GiB.
    Heard h{stream, code, uint64_t(low) | uint64_t(uint32_t(high)) << 32, path ? path : "", false};
    int answer = 0;
    if (code == DRSA_DOWNLOAD_NEW_FILE) {
        const auto* t = static_cast<const uint8_t*>(value);
        h.time_ok = t && t[0] == 0xA0 && t[11] == 0xAB;
        if (c.fill_whole) {
            // Leaves no terminating zero in the buffer, so a writer that trusted it as a string
            // would read past its end.
            std::memset(path, 'x', CDownloadWriter::kPathSize);
        } else {
            const std::string p = c.dir + "/part" + std::to_string(c.files++) + ".raw";
            std::snprintf(path, CDownloadWriter::kPathSize, "%s", p.c_str());
            h.path = p;
            c.paths.push_back(p);
        }
        // Only code 0 takes the configured answer; the other codes are answered with 0.
        answer = c.answer;
    }
    {
        std::lock_guard<std::mutex> lk(c.mu);
        c.heard.push_back(h);
    }
    // Runs after the lock is released and the call is on record, so the hook may close the writer,
    // and a nested callback could take the mutex without deadlock.
    if (c.also)
        c.also(code);
    return answer;
}

// Items of a raw file: 'B' header block, 'K' key frame, 'P' other video,
// 'A' audio; payload fill bytes alongside.
std::string Layout(const std::string& path, std::vector<uint8_t>* fills = nullptr)
{
    // Turns a file into one letter per item, so a test can compare the split with a short string
    // such as "BKPP".
    const std::vector<uint8_t> bytes = DRSA_Media::ReadWholeFile(path);
    FrameStreamReader reader(bytes);
    FrameStreamItem item;
    std::string out;
    while (reader.Next(item)) {
        if (item.kind == FrameStreamItem::HeaderBlock) {
            out += 'B';
            continue;
        }
        out += item.header.frame_type == MEDIA_FRAME_TYPE_KEY     ? 'K'
               : item.header.frame_type == MEDIA_FRAME_TYPE_AUDIO ? 'A'
                                                                  : 'P';
        if (fills)
            fills->push_back(item.payload.empty() ? 0 : item.payload[0]);
    }
    // Bytes that the reader had to skip would mean a torn or stray frame between the items, which
    // the letters alone would not show.
    EXPECT_EQ(reader.SkippedBytes(), 0u) << path;
    return out;
}

// Raw targets that fail: the Nth write (counted over all files, the header
// block included), or every close.
struct FailingTargets {
    int fail_write = -1;
    bool fail_close = false;
    // Kept here and not in the target, so the count runs on when the writer opens a further file.
    int writes = 0;
    DRSA_Media::RawTargetFactory Factory()
    {
        // The factory and the targets it makes refer back to this object, so it must outlive the
        // writer that uses them.
        return [this] {
            class Target : public DRSA_Media::IRawTarget {
            public:
                explicit Target(FailingTargets& f) : f_(f) {}
                bool Open(const char* path, std::span<const uint8_t> block) override
                {
                    // Opening counts as a write because it puts the header block in the file: with
                    // fail_write 4, the block is write 1 and the third frame is the one that
                    // fails. If the real open fails, the count does not move.
                    return real_->Open(path, block) && ++f_.writes != f_.fail_write;
                }
                bool Write(std::span<const uint8_t> frame) override
                {
                    // A short write: part of the frame reaches the file.
                    if (++f_.writes == f_.fail_write) {
                        real_->Write(frame.first(frame.size() / 2));
                        return false;
                    }
                    return real_->Write(frame);
                }
                // The real file is closed first, so its contents are complete on disk even when
                // the failure is then reported.
                bool Close() override { return real_->Close() && !f_.fail_close; }

            private:
                FailingTargets& f_;
                std::unique_ptr<DRSA_Media::IRawTarget> real_ = DRSA_Media::NewRawFileTarget();
            };
            return std::make_unique<Target>(*this);
        };
    }
};

class DownloadWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        cb.dir = dir.path();
        // OnDownload gets no user pointer and finds its state through this global. The writers are
        // locals of the test bodies, so they are gone before TearDown clears it.
        g_cb = &cb;
    }
    void TearDown() override { g_cb = nullptr; }

    std::unique_ptr<CDownloadWriter> Writer(int64_t limit, DRSA_Media::RawTargetFactory raw = nullptr,
                                            int format = DRSA_Media::kDownloadRaw,
                                            const DRSA_Media::CRuntimeLibrary* avi = nullptr)
    {
        return std::make_unique<CDownloadWriter>(7, OnDownload, limit, format, raw, avi);
    }
    // Feeds the records of a pattern: K key, P other video, A audio, each
    // with a 1000-byte payload filled with its position in the pattern.
    void Feed(CDownloadWriter& w, const std::string& pattern)
    {
        // The frame buffer lives for one pass of the loop, so the writer has to finish with the
        // bytes before OnRecord returns. The position counter runs on over several calls within a
        // test.
        for (char c : pattern) {
            const uint8_t type = c == 'K' ? MEDIA_FRAME_TYPE_KEY : c == 'A' ? MEDIA_FRAME_TYPE_AUDIO : MEDIA_FRAME_TYPE_VIDEO;
            const auto f = Frame(type, 1000, uint8_t(fed++));
            w.OnRecord(Record(f, type));
        }
    }

    testsupport::TempDir dir{"download_writer"};
    Callback cb;
    int fed = 0;
};

// The sizes on disk of one frame from Feed and of the block that starts each file; the expected
// byte counts below are sums of these two.
constexpr uint64_t kFrame = MEDIA_FRAME_HEADER_SIZE + 1000;
constexpr uint64_t kBlock = STREAM_HEADER_BLOCK_SIZE;

// With limit 2000, "KPPKPAPKP" is past the limit by the second frame, but the file also takes the
// third because it is no key frame; the K after it opens the next file. With limit 5000, the fifth
// frame of "KPKPKP" passes the limit and only a P follows, so one file results.
TEST_F(DownloadWriter, SplitsAtTheFirstKeyFramePastTheLimitAndEachFileStartsWithBlockAndKeyFrame)
{
    struct Case {
        const char* name;
        int64_t limit;
        const char* frames;
        std::vector<std::string> files;
    } cases[] = {
        {"past the limit after two frames", 2000, "KPPKPAPKP", {"BKPP", "BKPAP", "BKP"}},
        {"frames before the first key frame are not written", 2000, "PAPKPP", {"BKPP"}},
        {"the limit is checked after each frame: a key frame before it stays", 5000, "KPKPKP", {"BKPKPKP"}},
        {"limit 0: a file per key frame", 0, "KPKAK", {"BKP", "BKA", "BK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty record, or the indexes into paths and opened would point
        // at files of the case before.
        cb.heard.clear();
        cb.paths.clear();
        fed = 0;
        auto w = Writer(c.limit);
        Feed(*w, c.frames);
        EXPECT_TRUE(w->Close());
        ASSERT_EQ(cb.paths.size(), c.files.size());
        uint64_t total = 0;
        // Every code 0 call in this test supplies one path, so opened[i] and paths[i] describe the
        // same file.
        const auto opened = cb.Of(DRSA_DOWNLOAD_NEW_FILE);
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(Layout(cb.paths[i]), c.files[i]) << cb.paths[i];
            const uint64_t size = DRSA_Media::ReadWholeFile(cb.paths[i]).size();
            total += size;
            EXPECT_TRUE(opened[i].time_ok) << "code 0 carries the frame's library time";
            EXPECT_EQ(opened[i].stream, 7);
            // Code 0 names the bytes of the file it follows (none for the first).
            EXPECT_EQ(opened[i].bytes, i == 0 ? 0 : DRSA_Media::ReadWholeFile(cb.paths[i - 1]).size());
        }
        // Progress totals run on over all files, header blocks included, unlike the count in code
        // 0, which covers just the previous file.
        const auto progress = cb.Of(DRSA_DOWNLOAD_PROGRESS);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().bytes, total) << "progress counts every byte of every file";
        // A plain Close is not the end of the stream: code 1 is not sent unless an end record or a
        // failure causes it.
        EXPECT_TRUE(cb.Of(DRSA_DOWNLOAD_ENDED).empty());
    }
}

TEST_F(DownloadWriter, AHeaderBlockStartsTheNextFileWithItself)
{
    // 1 MiB is far more than the few frames fed here, so the switch of files can come only from
    // the header block.
    auto w = Writer(1 << 20);
    Feed(*w, "KP");
    uint8_t block[STREAM_HEADER_BLOCK_SIZE];
    const uint8_t description[7] = {1, 1, 0, 0x80, 2, 0x68, 1};  // a 640 x 360 picture
    stream_header_block_encode(description, block);
    w->OnRecord(Special(MEDIA_RECORD_HEADER_BLOCK, block, sizeof block));
    // The first P still belongs to the old file. The K then opens the second file, which begins
    // with the block just received instead of the default one.
    Feed(*w, "PKP");
    EXPECT_TRUE(w->Close());
    ASSERT_EQ(cb.paths.size(), 2u);
    EXPECT_EQ(Layout(cb.paths[0]), "BKPP") << "frames after the block stay in the file until a key frame";
    EXPECT_EQ(Layout(cb.paths[1]), "BKP");
    const auto first = DRSA_Media::ReadWholeFile(cb.paths[0]);
    const auto second = DRSA_Media::ReadWholeFile(cb.paths[1]);
    uint8_t def[STREAM_HEADER_BLOCK_SIZE];
    stream_header_block_default(def);
    EXPECT_EQ(std::memcmp(first.data(), def, sizeof def), 0) << "the default block before the stream sent one";
    EXPECT_EQ(std::memcmp(second.data(), block, sizeof block), 0);
}

TEST_F(DownloadWriter, TheEndRecordIsReportedAndTheFileStaysUntilTheClose)
{
    auto w = Writer(1 << 20);
    Feed(*w, "KPA");
    w->OnRecord(Special(MEDIA_RECORD_DOWNLOAD_END));
    // One code 0 for the new file, a -1 of progress for each of the three frames, then code 1 for
    // the end.
    EXPECT_EQ(cb.Codes(), (std::vector<int>{0, -1, -1, -1, 1}));
    EXPECT_EQ(cb.Of(1)[0].bytes, kBlock + 3 * kFrame);
    EXPECT_TRUE(w->Close());
    EXPECT_EQ(Layout(cb.paths[0]), "BKPA");
    // After the close nothing is written or reported.
    Feed(*w, "KP");
    EXPECT_EQ(cb.Codes().size(), 5u);
}

// A refusal by the callback is final for that key frame, so there is one request and then code 1.
// An unusable path or a failed open is retried until four requests have been made. The P that
// follows causes no call in any of the three cases.
TEST_F(DownloadWriter, TargetsThatCannotBeOpenedAreAskedForAgainAndThenReported)
{
    struct Case {
        const char* name;
        int answer;
        bool fill_whole;
        std::string dir;
        std::vector<int> codes;  // for "KP"
    } cases[] = {
        {"the callback declines", 0, false, "", {0, 1}},
        {"a path that does not end within 256 bytes is no path", 1, true, "", {0, 0, 0, 0, 1}},
        {"a folder that does not exist", 1, false, "/nonexistent/folder", {0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cb.heard.clear();
        cb.answer = c.answer;
        cb.fill_whole = c.fill_whole;
        cb.dir = c.dir.empty() ? dir.path() : c.dir;
        auto w = Writer(1 << 20);
        Feed(*w, "KP");
        EXPECT_EQ(cb.Codes(), c.codes) << "nothing written while no file is open";
        // The next key frame asks again.
        cb.answer = 1;
        // Failing to open does not end the writer: the same object gets a usable path at the next
        // key frame and records normally, in contrast to a failed write.
        cb.fill_whole = false;
        cb.dir = dir.path();
        cb.heard.clear();
        Feed(*w, "KP");
        EXPECT_EQ(cb.Codes(), (std::vector<int>{0, -1, -1}));
        EXPECT_TRUE(w->Close());
        // paths also holds names handed out in failed attempts, so only the last one belongs to
        // the file that was written.
        EXPECT_EQ(Layout(cb.paths.back()), "BKP");
    }
}

// In the first case the block, K and P succeed and write 4 stops halfway; the reported total
// leaves out the partial frame and stays at the block plus two frames. In the second the limit is
// passed within three frames, so the following K makes the writer close the file; that close fails
// and no second file is requested.
TEST_F(DownloadWriter, AShortWriteOrALossyCloseIsReportedAndEndsTheWriting)
{
    struct Case {
        const char* name;
        int fail_write;
        bool fail_close;
        std::vector<int> codes;  // for "KPPKP" with a limit of one frame
        uint64_t reported;       // bytes of the code 1 call
        size_t files;
    } cases[] = {
        {"the third frame", 4, false, {0, -1, -1, 1}, kBlock + 2 * kFrame, 1},
        {"the close at the switch", -1, true, {0, -1, -1, -1, 1}, kBlock + 3 * kFrame, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cb.heard.clear();
        cb.paths.clear();
        FailingTargets targets;
        targets.fail_write = c.fail_write;
        targets.fail_close = c.fail_close;
        auto w = Writer(int64_t(kFrame), targets.Factory());
        Feed(*w, "KPPKP");
        EXPECT_EQ(cb.Codes(), c.codes);
        EXPECT_EQ(cb.Of(1).back().bytes, c.reported);
        EXPECT_EQ(cb.paths.size(), c.files);
        cb.heard.clear();
        // The pattern contains two key frames, which would open files again if the writer had
        // merely lost its current one.
        Feed(*w, "KPK");
        EXPECT_TRUE(cb.Codes().empty()) << "nothing follows the failure";
        w->Close();
    }
}

TEST_F(DownloadWriter, TotalsPastFourGibibytesComeAsTwoHalves)
{
    // Targets that keep nothing: frames that claim 1.5 GiB of payload are
    // never read past their header.
    struct Sink : DRSA_Media::IRawTarget {
        bool Open(const char*, std::span<const uint8_t>) override { return true; }
        bool Write(std::span<const uint8_t>) override { return true; }
        bool Close() override { return true; }
    };
    // The limit of 1 TiB keeps all three frames in one file, even though each of them is a key
    // frame and could start a new one.
    auto w = Writer(int64_t(1) << 40, [] { return std::make_unique<Sink>(); });
    const uint32_t payload = 3u << 29;  // 1.5 GiB
    MediaFrameHeader h{};
    h.frame_type = MEDIA_FRAME_TYPE_KEY;
    h.payload_length = payload;
    std::vector<uint8_t> header(MEDIA_FRAME_HEADER_SIZE);
    media_frame_header_encode(&h, header.data());
    for (int i = 0; i < 3; ++i) {
        MediaFrameRecord r = Record(header, MEDIA_RECORD_KEY);
        // The record must claim header plus payload, since a length that disagrees with the header
        // would be rejected. 1.5 GiB still fits in an int.
        r.length = int(MEDIA_FRAME_HEADER_SIZE + payload);
        w->OnRecord(r);
    }
    const auto progress = cb.Of(DRSA_DOWNLOAD_PROGRESS);
    ASSERT_EQ(progress.size(), 3u);
    // Three frames of 1.5 GiB make 4.5 GiB, so the expected total needs the upper half; a 32-bit
    // sum would have wrapped round.
    EXPECT_EQ(progress.back().bytes, kBlock + 3 * (MEDIA_FRAME_HEADER_SIZE + uint64_t(payload)));
    EXPECT_GT(progress.back().bytes, uint64_t(1) << 32);
}

TEST_F(DownloadWriter, MalformedFramesAndRecordsThatAreNoMediaNeverReachTheFile)
{
    auto w = Writer(1 << 20);
    // A file is open before the bad records arrive, so the zeros below come from the records
    // themselves and not from waiting for a key frame.
    Feed(*w, "K");
    auto lying = Frame(MEDIA_FRAME_TYPE_VIDEO, 100, 9);
    MediaFrameRecord r = Record(lying, MEDIA_RECORD_VIDEO);
    r.length -= 10;  // shorter than its header says
    EXPECT_EQ(w->OnRecord(r), 0);
    auto empty = Frame(MEDIA_FRAME_TYPE_VIDEO, 0, 0);
    EXPECT_EQ(w->OnRecord(Record(empty, MEDIA_RECORD_VIDEO)), 0);
    auto zero_type = Frame(0, 100, 1);
    EXPECT_EQ(w->OnRecord(Record(zero_type, 0)), 0);
    auto fine = Frame(MEDIA_FRAME_TYPE_VIDEO, 100, 2);
    // The frame itself is valid here and only the record's type is wrong. The next line passes the
    // same frame with a proper type, and the result is its full size.
    EXPECT_EQ(w->OnRecord(Record(fine, 0x10000)), 0) << "a type above 0xFFFF is no media";
    EXPECT_EQ(w->OnRecord(Record(fine, MEDIA_RECORD_VIDEO)), int(fine.size()));
    EXPECT_TRUE(w->Close());
    // The file holds the first key frame and the one valid video frame, with no trace of the four
    // rejected records.
    EXPECT_EQ(Layout(cb.paths[0]), "BKP");
    EXPECT_EQ(cb.paths.size(), 1u);
}

TEST_F(DownloadWriter, TheCallbackMayCloseItsOwnDownload)
{
    for (int code : {DRSA_DOWNLOAD_NEW_FILE, DRSA_DOWNLOAD_PROGRESS}) {
        SCOPED_TRACE(code);
        // Closing at code 0 leaves that single call; closing at the first progress call leaves
        // two, the 0 and the -1.
        const size_t calls = code == DRSA_DOWNLOAD_NEW_FILE ? 1 : 2;
        cb.heard.clear();
        auto w = Writer(0);
        CDownloadWriter* self = w.get();
        // Close is entered here from inside OnRecord, so the writer must cope with being closed
        // while one of its own calls is still running.
        cb.also = [&](int c) {
            if (c == code)
                self->Close();
        };
        // With limit 0 the last K would ask for another file if the close from inside had not
        // taken effect.
        Feed(*w, "KPK");
        // The hook refers to variables of this loop pass and must be gone before they are.
        cb.also = nullptr;
        EXPECT_EQ(cb.Codes().size(), calls) << "nothing after the close from inside";
    }
}

TEST_F(DownloadWriter, AviWithoutTheWriterLibraryOpensNothingAndSaysSoAtEachKeyFrame)
{
    // No such library exists, so loading finds nothing. The object is declared before the writer,
    // which keeps a pointer to it valid for the writer's whole life.
    DRSA_Media::CRuntimeLibrary missing("libKX_AVI_missing.so", DRSA_Media::KxAviFunctionNames());
    missing.Load();
    auto w = Writer(1 << 20, nullptr, DRSA_Media::kDownloadAvi, &missing);
    Feed(*w, "KPKP");
    // The callback supplies a usable path each time, yet each K leads to four requests and a code
    // 1. The P frames add nothing because no file is open.
    EXPECT_EQ(cb.Codes(), (std::vector<int>{0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    w->Close();
}

// Download entries over a scripted library.

class Downloads : public ::testing::Test {
protected:
    Downloads()
        : framix("libFramix_missing.so", DRSA_Media::FramixFunctionNames()), table(service, framix),
          lib(std::make_shared<omnivane_test::ScriptedTarnlink>())
    {
        // The table and the test share the library object, so the test can script its answers and
        // read back the calls made on it.
        table.Downloads().SetLibrary(lib);
        g_cb = &cb;
        cb.dir = dir.path();
    }
    ~Downloads() override { g_cb = nullptr; }

    K2VHistoryRequest Request()
    {
        K2VHistoryRequest r{};
        r.mode = 1;
        r.channel = 1;
        r.start = {2024, 2, 29, 10, 0, 0};
        r.end = {2024, 2, 29, 10, 1, 0};
        r.transport = 1;
        r.download = 1;
        return r;
    }
    // Adds up what the library returns for each record. That is the number of frame bytes taken
    // while the download is registered, or a negative code once the callback is gone.
    int Fire(int stream, const std::string& pattern)
    {
        int written = 0;
        for (char c : pattern) {
            const uint8_t type = c == 'K' ? MEDIA_FRAME_TYPE_KEY : MEDIA_FRAME_TYPE_VIDEO;
            auto f = Frame(type, 1000, 1);
            MediaFrameRecord r = Record(f, type);
            written += lib->FireRecord(stream, &r);
        }
        return written;
    }

    // Members are constructed in the order of declaration, and table is built from service and
    // framix, so those two have to come first.
    DRSA_ApplicationLayer::CDeviceAccessService service;
    DRSA_Media::CRuntimeLibrary framix;
    DRSA_Media::CStreamTable table;
    std::shared_ptr<omnivane_test::ScriptedTarnlink> lib;
    testsupport::TempDir dir{"downloads"};
    Callback cb;
};

TEST_F(Downloads, StartRegistersTheWriterAndDestroyClosesItWhateverTheLibrarySays)
{
    const K2VHistoryRequest request = Request();
    int stream = -1;
    ASSERT_EQ(table.Downloads().Start(&stream, 7, &request, CK2VDownloads::Kind::MultiType, OnDownload, 0,
                                      DRSA_Media::kDownloadRaw),
              0);
    EXPECT_EQ(stream, 100);
    // The callback is registered before the media is turned on, so the first key frame already has
    // a receiver.
    EXPECT_EQ(lib->Calls(), "Create(1) PlaybackCallback(100) On(100)");
    EXPECT_TRUE(lib->last_multi_type);
    EXPECT_EQ(lib->playbacks.at(100).download, 1) << "the caller's request as it is";
    EXPECT_EQ(table.EntriesInUse(), 1);
    // The sum covers the four frames alone; the header blocks of the two files are not part of
    // what OnRecord returns.
    EXPECT_EQ(Fire(stream, "KPKP"), int(4 * kFrame));
    EXPECT_EQ(cb.paths.size(), 2u) << "limit 0 of the multi-type download: a file per key frame";

    // The library lost the stream (its login ended): the destroy answers the
    // library's code, and the file and the entry are closed all the same.
    lib->Script("Destroy", {TARNLINK_ERR_BAD_STREAM});
    EXPECT_EQ(table.Downloads().Destroy(stream), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(table.EntriesInUse(), 0);
    EXPECT_EQ(Layout(cb.paths[1]), "BKP") << "the last file was finished";
    EXPECT_EQ(Fire(stream, "K"), -2) << "the scripted library dropped the callback";
    EXPECT_EQ(table.Downloads().Destroy(stream), 10101) << "a second destroy finds no download";
    // Stream 55 exists in the library but was not started as a download, so Destroy must refuse it
    // instead of closing someone else's playback.
    lib->playbacks[55] = {};
    EXPECT_EQ(table.Downloads().Destroy(55), 10101) << "a stream that is no download";

    // The plain download reads a limit of 0 as 500 MiB: one file.
    cb.paths.clear();
    ASSERT_EQ(table.Downloads().Start(&stream, 7, &request, CK2VDownloads::Kind::Plain, OnDownload, 0,
                                      DRSA_Media::kDownloadRaw),
              0);
    EXPECT_FALSE(lib->last_multi_type);
    // The same limit of 0 gave the multi-type download a file per key frame; here three key frames
    // end up in a single file.
    Fire(stream, "KPKPKP");
    EXPECT_EQ(table.Downloads().Destroy(stream), 0);
    ASSERT_EQ(cb.paths.size(), 1u);
    EXPECT_EQ(Layout(cb.paths[0]), "BKPKPKP");
}

// The call lists show how far each start got. When Create fails there is nothing to undo, but once
// stream 100 exists, a failure in either later step must end with Destroy(100).
TEST_F(Downloads, StartFailuresLeaveNeitherStreamNorEntry)
{
    const K2VHistoryRequest request = Request();
    struct Case {
        const char* name;
        std::string op;
        int library;
        int expect;
        const char* calls;
    } cases[] = {
        {"nothing recorded", "Create", TARNLINK_ERR_NO_DATA, TARNLINK_ERR_NO_DATA, "Create(1)"},
        {"the callback refused", "PlaybackCallback", TARNLINK_ERR_BAD_STREAM, TARNLINK_ERR_BAD_STREAM,
         "Create(1) PlaybackCallback(100) Destroy(100)"},
        {"the media refused", "Media", TARNLINK_ERR_DEVICE, TARNLINK_ERR_DEVICE,
         "Create(1) PlaybackCallback(100) On(100) Destroy(100)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib->calls.clear();
        lib->next_stream = 100;
        lib->playbacks.clear();
        lib->Script(c.op, {c.library});
        // Starts from a value that is no result, so the check for -1 shows that a failed start
        // writes to the output.
        int stream = 5;
        EXPECT_EQ(table.Downloads().Start(&stream, 7, &request, CK2VDownloads::Kind::Plain, OnDownload, 0,
                                          DRSA_Media::kDownloadRaw),
                  c.expect);
        EXPECT_EQ(stream, -1);
        EXPECT_EQ(lib->Calls(), c.calls);
        EXPECT_EQ(table.EntriesInUse(), 0);
        EXPECT_TRUE(lib->playbacks.empty());
    }
    int stream = 5;
    // Arguments are refused with 10001, here for an unknown format and then for a missing
    // callback, which differs from the library codes passed through above.
    EXPECT_EQ(table.Downloads().Start(&stream, 7, &request, CK2VDownloads::Kind::Plain, OnDownload, 0, 2), 10001);
    EXPECT_EQ(table.Downloads().Start(&stream, 7, &request, CK2VDownloads::Kind::Plain, nullptr, 0, 0), 10001);
}

TEST_F(Downloads, AFullStreamTableRefusesTheDownloadAndClosesItsStream)
{
    const K2VHistoryRequest request = Request();
    std::vector<int> streams;
    for (int i = 0; i < DRSA_Media::CStreamTable::kEntries; ++i) {
        int s = -1;
        ASSERT_EQ(table.Downloads().Start(&s, 7, &request, CK2VDownloads::Kind::Plain, OnDownload, 0, 0), 0);
        streams.push_back(s);
    }
    // Drops the calls of the successful starts, so the comparison below covers the refused one
    // alone.
    lib->calls.clear();
    int s = 5;
    EXPECT_EQ(table.Downloads().Start(&s, 7, &request, CK2VDownloads::Kind::Plain, OnDownload, 0, 0), 10101);
    EXPECT_EQ(s, -1);
    // Streams are numbered from 100, so 128 entries use 100 to 227 and the refused start gets 228.
    // The stream is created before the full table is noticed, and must be destroyed again; no
    // callback is registered for it.
    EXPECT_EQ(lib->Calls(), "Create(1) Destroy(228)");
    // The library's clean-up ends every download.
    table.CleanUp();
    EXPECT_EQ(table.EntriesInUse(), 0);
    EXPECT_TRUE(lib->playbacks.empty());
}

}  // namespace
