// The DRSA_ exports (the deliverable's shims, linked in) with the real K2V
// adapter against the device simulator: command transfer to the device's
// web port, the forwards with a LoginHandle (configuration read, file
// download), downloads in AVI format read by ffprobe, and a download whose
// login ends under it.
#include "devsim.h"
#include "test_support.h"

#include <waiter.h>

#include <omnivane.h>
#include <tarnlink.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";

using Waiter = talvoro_test::WaiterOf<20000>;

// The downloads' callback (it has no user value).
struct DownloadState : Waiter {
    std::string dir, extension;
    std::vector<std::string> paths;
    int ended = 0;
    uint64_t total = 0;  // of the last progress call
};
// The callback finds its state here. SetUp points it at the fixture's own member, and TearDown
// clears it only after the clean-up and the device's stop, because OnDownload follows the pointer
// without a null check.
DownloadState* g_download = nullptr;

// Each call works under the state's mutex, so a waiting test never reads a half-updated state. A
// new-file call is answered with 1 and a path made from the count of files so far: with extension
// ".avi" the first file is "/part0.avi" below dir, the second "/part1.avi".
int OnDownload(int, int code, char* path, void*, unsigned low, int high)
{
    DownloadState& d = *g_download;
    std::lock_guard<std::mutex> lk(d.mu);
    if (code == DRSA_DOWNLOAD_NEW_FILE) {
        const std::string p = d.dir + "/part" + std::to_string(d.paths.size()) + d.extension;
        // At most 255 characters and the terminator are written; a longer path would arrive cut,
        // while paths keeps the full one.
        std::snprintf(path, 256, "%s", p.c_str());
        d.paths.push_back(p);
        // Returning before the notify is enough: the tests wait on ended and total, and neither
        // changes here.
        return 1;
    }
    // The byte count comes as two 32-bit halves. The signed high half goes through uint32_t first,
    // so a set top bit is not spread over the upper bits; low 5 with high 1 gives 4294967301.
    if (code == DRSA_DOWNLOAD_PROGRESS)
        d.total = uint64_t(low) | uint64_t(uint32_t(high)) << 32;
    if (code == DRSA_DOWNLOAD_ENDED)
        ++d.ended;
    d.cv.notify_all();
    return 0;
}

struct FileDownload : Waiter {
    // Value pairs in order of arrival. DownloadConfig takes a second value of 0 as the end and the
    // first value of that last pair as the byte total.
    std::vector<std::pair<int, int>> got;
};

int OnFileDownload(int, int value1, int value2, void* user)
{
    auto* f = static_cast<FileDownload*>(user);
    std::lock_guard<std::mutex> lk(f->mu);
    f->got.emplace_back(value1, value2);
    f->cv.notify_all();
    return 0;
}

class DrsaDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One day with two short recordings per channel: the AVI test counts on exactly two files,
        // and Request() spans both. The day is a leap day.
        devsim::Options o;
        // No fixed port is asked for; the one in use is read back from device->port() once the
        // device has started.
        o.port = 0;
        o.probe = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = kClips;
        o.rate = 4;
        o.recordings.days = 1;
        o.recordings.per_day = 2;
        o.recordings.seconds = 2;
        o.recordings.year = 2024;
        o.recordings.month = 2;
        o.recordings.day = 29;
        device = std::make_unique<devsim::Device>(o);
        std::string err;
        // A fatal failure here skips the test's body, yet TearDown still runs; the device object
        // exists by then, so its Stop() has something to act on.
        ASSERT_TRUE(device->Start(&err)) << err;
        ASSERT_EQ(DRSA_StartUp(), 0);
        DeviceLoginInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        info.port = device->port();
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "secret");
        info.protocol_kind = DRSA_PROTOCOL_K2V;
        ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);
        download.dir = dir.path();
        g_download = &download;
    }
    void TearDown() override
    {
        // The library goes down before the device it talks to, and the callback's state is taken
        // away last.
        DRSA_CleanUp();
        device->Stop();
        g_download = nullptr;
    }
    // Both recordings of channel 0, unpaced.
    K2VHistoryRequest Request()
    {
        std::vector<devsim::RecordingInfo> r;
        for (const auto& x : device->Recordings())
            if (x.channel == 0)
                r.push_back(x);
        // The range runs from the first listed recording's start to the last one's end, so it
        // relies on Recordings() listing channel 0 in time order and holding at least one entry.
        // The times are copied as bytes, with the size of the request's field, so both time types
        // must share one layout.
        K2VHistoryRequest q{};
        q.mode = 1;
        q.channel = 0;
        std::memcpy(&q.start, &r.front().start, sizeof q.start);
        std::memcpy(&q.end, &r.back().end, sizeof q.end);
        q.transport = 1;
        q.download = 1;
        return q;
    }
    // The expected frame count for a download of Request()'s range: it sums over the same channel
    // 0 recordings.
    uint32_t VideoFrames()
    {
        uint32_t n = 0;
        for (const auto& x : device->Recordings())
            if (x.channel == 0)
                n += x.video_frames;
        return n;
    }

    // Downloads the device's configuration file to path, as the client's
    // device page fetches it; total: the bytes the library reported.
    void DownloadConfig(const std::string& path, int* total)
    {
        // The fatal assertions below need a function that returns void, hence the total through a
        // pointer. They also leave just this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        FileUploadRequest r{};
        r.kind = TARNLINK_FILE_CONFIG;
        // The request was zeroed and the copy stops one byte short of the field, so the path stays
        // terminated even when it is too long and gets cut.
        std::strncpy(r.local_path, path.c_str(), sizeof r.local_path - 1);
        int handle = -1;
        ASSERT_EQ(DRSA_FileDownloadConnect(&handle, login, &r), 0);
        // A local that the library holds a pointer to as the user value: the handle is
        // disconnected below before it goes out of scope.
        FileDownload progress;
        // Registered before the control call that sets the transfer going, so that no progress
        // call is missed, including the final one the wait depends on.
        ASSERT_EQ(DRSA_FileDownloadCB(handle, OnFileDownload, &progress), 0);
        ASSERT_EQ(DRSA_FileDownloadControl(handle, 1), 0);
        ASSERT_TRUE(progress.WaitFor([&] { return !progress.got.empty() && progress.got.back().second == 0; }));
        EXPECT_EQ(DRSA_FileDownloadDisconnect(handle), 0);
        *total = progress.got.back().first;
    }

    std::unique_ptr<devsim::Device> device;
    int login = -1;
    testsupport::TempDir dir{"drsa_devsim"};
    DownloadState download;
};

TEST_F(DrsaDevsim, CommandTransferGoesToTheDevicesWebPortWithTheSessionsAccount)
{
    // The body text is looked for just in rows that expect 0; for the others the reply pointer
    // must still be null.
    struct Case {
        const char* name;
        std::string request;
        int expect;
        const char* body;
    } cases[] = {
        {"device information", "GET /cgi-bin/deviceInfo.cgi HTTP/1.1\r\nHost: x\r\n\r\n", 0,
         "<serialNumber>SIM0000001</serialNumber>"},
        {"a device error in the body", "GET /cgi-bin/channelName.cgi?channel=9 HTTP/1.1\r\n\r\n", 10001, ""},
        {"a path the device lacks", "GET /cgi-bin/none.cgi HTTP/1.1\r\n\r\n", 10240, ""},
        {"a method the library does not send", "OPTIONS /cgi-bin/deviceInfo.cgi HTTP/1.1\r\n\r\n", 10220, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh values for each row, so a reply left from the row before cannot pass for this
        // one's.
        char* reply = nullptr;
        int length = -1;
        EXPECT_EQ(DRSA_TransferCGICommandV2(login, c.request.c_str(), int(c.request.size()), &reply, &length), c.expect);
        if (c.expect != 0) {
            EXPECT_EQ(reply, nullptr);
            continue;
        }
        ASSERT_NE(reply, nullptr);
        // The reply is cut by its reported length and not read as a terminated string.
        EXPECT_NE(std::string(reply, size_t(length)).find(c.body), std::string::npos);
        // The reply buffer is the library's and goes back through its own release call, with the
        // login it was made for.
        EXPECT_EQ(DRSA_ReleaseTransferCGIBufferV2(login, reply), 0);
    }
    char* reply = nullptr;
    int length = 0;
    const std::string get = "GET /cgi-bin/deviceInfo.cgi HTTP/1.1\r\n\r\n";
    EXPECT_EQ(DRSA_TransferCGICommandV2(-1, get.c_str(), int(get.size()), &reply, &length), 10008);
}

TEST_F(DrsaDevsim, ForwardsTakeTheLoginHandleAndHandBackTheLibrarysIdsAndCodes)
{
    auto request = std::make_unique<TarnlinkConfigRequest>();
    request->block = TARNLINK_BLOCK_DESCRIPTION;
    request->channel = -1;
    request->length = TARNLINK_BLOCK123_SIZE;
    ASSERT_EQ(DRSA_GetConfigV3(login, request.get()), 0);
    TarnlinkDeviceDescription d;
    // The answer lies as raw bytes in the request's data field; copying it into a typed struct
    // avoids reading it through a cast pointer of unknown alignment.
    std::memcpy(&d, request->data, sizeof d);
    EXPECT_STREQ(d.serial, "SIM0000001");
    EXPECT_EQ(DRSA_AlarmClear(login, 0), TARNLINK_ERR_NOT_SUPPORTED) << "the library's code, untranslated";

    // The configuration file.
    int total = 0;
    // On success total holds what the last progress call reported, which is then held against the
    // file's real size.
    ASSERT_NO_FATAL_FAILURE(DownloadConfig(dir.file("device.cfg"), &total));
    EXPECT_GT(total, 0);
    EXPECT_EQ(std::filesystem::file_size(dir.file("device.cfg")), uintmax_t(total));
}

// The configuration export writes into a folder the operator chose, which
// others may write too: a link planted at the temporary name beside the
// target (its name is easy to foresee) is neither followed nor removed;
// the file it names keeps its bytes, and the export still arrives whole.
TEST_F(DrsaDevsim, ALinkPlantedAtTheExportsTemporaryNameIsLeftUntouched)
{
    namespace fs = std::filesystem;
    const std::string victim = dir.file("victim.txt");
    std::ofstream(victim) << "keep me";
    const std::string target = dir.file("export.cfg");
    // Planted before the export starts. Writing through it would change victim.txt, and clearing
    // the name first would remove the link; the checks below tell these two outcomes apart.
    fs::create_symlink(victim, target + ".part");

    int total = 0;
    ASSERT_NO_FATAL_FAILURE(DownloadConfig(target, &total));

    EXPECT_EQ(testsupport::ReadFileText(victim), "keep me");
    ASSERT_TRUE(fs::is_symlink(target + ".part"));
    EXPECT_EQ(fs::read_symlink(target + ".part"), victim);
    EXPECT_GT(total, 0);
    EXPECT_EQ(fs::file_size(target), uintmax_t(total));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no set order, so the names are sorted before the
    // comparison. The exact list also shows that no further temporary file was left in the folder.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"export.cfg", "export.cfg.part", "victim.txt"}));
}

TEST_F(DrsaDevsim, AviDownloadsAreFilesFfprobeReads)
{
    // Set before the download starts, since OnDownload reads it at the first new-file call.
    download.extension = ".avi";
    const K2VHistoryRequest request = Request();
    int stream = -1;
    ASSERT_EQ(DRSA_HistoryStreamDownloadFormat(&stream, login, &request, OnDownload, 1 << 20, 1), 0);
    ASSERT_TRUE(download.WaitFor([&] { return download.ended > 0; }));
    // The download is destroyed before ffprobe opens the files, so the probe reads finished files.
    EXPECT_EQ(DRSA_HistoryStreamDownloadDestory(stream), 0);
    ASSERT_EQ(download.paths.size(), 2u) << "a file per recording: each starts with its header block";
    int frames = 0;
    for (const std::string& p : download.paths) {
        SCOPED_TRACE(p);
        const std::string probe = testsupport::Probe(p, "stream=codec_name,nb_read_frames", true, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
        // An answer that is no number counts as 0 here, so a file that could not be read shows up
        // in the sum compared below.
        frames += std::atoi(testsupport::ProbeValue(probe, "nb_read_frames").c_str());
    }
    EXPECT_EQ(uint32_t(frames), VideoFrames());
}

TEST_F(DrsaDevsim, ADownloadWhoseLoginEndsStillClosesItsFileAtTheDestroy)
{
    download.extension = ".raw";
    K2VHistoryRequest request = Request();
    request.download = 0;  // paced: still running at the logout
    int stream = -1;
    ASSERT_EQ(DRSA_HistoryStreamDownload(&stream, login, &request, OnDownload, 0), 0);
    // Waiting for more than 20000 bytes makes sure that a file is open and partly written when the
    // login ends.
    ASSERT_TRUE(download.WaitFor([&] { return download.total > 20000; }));
    // The logout comes before the destroy on purpose: the destroy then finds no stream in the
    // library, but the export still has its open file to finish.
    ASSERT_EQ(DRSA_UserLogout(login), 0);
    EXPECT_EQ(DRSA_HistoryStreamDownloadDestory(stream), TARNLINK_ERR_BAD_STREAM)
        << "the library's code: its stream ended with the login";
    // A repeated destroy gives the same code, so the code alone does not tell whether a file was
    // closed; the sizes below do.
    EXPECT_EQ(DRSA_HistoryStreamDownloadDestory(stream), TARNLINK_ERR_BAD_STREAM);
    // The last file was closed: every byte the progress counted is on disk.
    uint64_t on_disk = 0;
    for (const std::string& p : download.paths)
        on_disk += std::filesystem::file_size(p);
    EXPECT_EQ(on_disk, download.total);
    const std::vector<uint8_t> bytes = [&] {
        std::ifstream f(download.paths.back(), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }();
    // Guards the two index reads below: the second one looks at the fourth byte after the header
    // block.
    ASSERT_GE(bytes.size(), size_t(STREAM_HEADER_BLOCK_SIZE + MEDIA_FRAME_HEADER_SIZE));
    EXPECT_EQ(bytes[3], 0xB6) << "the header block first";
    EXPECT_EQ(bytes[STREAM_HEADER_BLOCK_SIZE + 3], 0xB7) << "then a frame";
}

}  // namespace
