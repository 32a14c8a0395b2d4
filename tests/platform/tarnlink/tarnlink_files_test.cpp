// File uploads and downloads, command transfer, the device's web port (with
// the device access library's HTTP client) and the probe configuration,
// against the device simulator.
#include "devsim.h"
#include "protocol/device_http.h"
#include "tarnlink.h"
#include "tarnlink_test_helpers.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarnlink_test::LoginInfo;
using tarnlink_test::Waiter;

// A path that cannot be opened gives an empty vector, the same as an empty file, so a comparison
// with an empty expected value does not prove that the file exists. The tests use Names for that.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates whatever is at the path. The stream closes when the function returns, so the bytes are
// in the file before a transfer opens it.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Fills n bytes so that misplaced or repeated pieces show up in a comparison. The factor 131 alone
// would repeat every 256 bytes; the i / 7 term shifts each such block against the one before. For
// example b[0] is 0 but b[256] is 36, and b[7] is 917 + 1 = 918, stored as 150. The whole sequence
// repeats after 1792 bytes, which does not divide 65536, so two neighbouring transfer pieces
// differ too.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 131 + i / 7);
    return b;
}

// Lists a folder's entries without "." and "..". The order of readdir is not defined, hence the
// sort, which lets callers compare with a literal list. A folder that cannot be opened gives an
// empty list, like one without entries.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a request from a zeroed struct. As strncpy copies at most size - 1 bytes, the last byte
// of both texts stays zero and they are terminated at any length; a longer text is cut without
// notice.
TarnlinkFileRequest FileRequest(int kind, const std::string& remote, const std::string& local)
{
    TarnlinkFileRequest r{};
    r.kind = kind;
    std::strncpy(r.remote_name, remote.c_str(), sizeof r.remote_name - 1);
    std::strncpy(r.local_path, local.c_str(), sizeof r.local_path - 1);
    return r;
}

// What a transfer's callback records and the test waits on. The inherited mu guards got and done,
// and cv wakes the waiter. The handle has to be filled in before the transfer starts, because the
// callbacks compare it with the one they are given.
struct Progress : Waiter {
    struct Report {
        int v1, v2, v3, v4;
    };
    std::vector<Report> got;
    bool done = false;
    // Set by the test once the disconnect call has returned; a callback that still comes after
    // that counts itself in late. Both are atomic because the callbacks touch them before they
    // take mu.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    // Counted from 1, as it is compared with the size of got after the new report was added. The
    // default -1 matches no report, so the transfer runs on.
    int stop_at = -1;  // stop the transfer from the callback at this report
    int handle = -1;
};

// Upload reports carry the bytes sent so far in v1, the status in v2, the file's size in v3 and
// the percentage in v4. Every report is kept in got; the first whose status is not RUNNING marks
// the end and releases WaitFor.
int OnUpload(int upload, int v1, int v2, int v3, int v4, int v5, void* user)
{
    auto* p = static_cast<Progress*>(user);
    if (p->closed)
        ++p->late;
    EXPECT_EQ(v5, 0);
    EXPECT_EQ(upload, p->handle);
    std::lock_guard<std::mutex> lock(p->mu);
    p->got.push_back({v1, v2, v3, v4});
    // The stop is requested from inside the callback and with mu held, so the control call must
    // return without waiting for this callback or for a further report, either of which would
    // deadlock. The report that confirms the stop comes later with a status of its own.
    if (int(p->got.size()) == p->stop_at) {
        EXPECT_EQ(Tarnlink_FileUploadControl(upload, 2), TARNLINK_OK);
    }
    p->done = v2 != TARNLINK_UPLOAD_RUNNING;
    p->cv.notify_all();
    return 0;
}

// Download reports have two values: value2 is nonzero while the transfer runs and 0 at its end,
// and value1 is the byte count or, after a failure, a negated error code. They go into the same
// Report type as uploads, with v3 and v4 left at 0.
int OnDownload(int handle, int value1, int value2, void* user)
{
    auto* p = static_cast<Progress*>(user);
    if (p->closed)
        ++p->late;
    EXPECT_EQ(handle, p->handle);
    std::lock_guard<std::mutex> lock(p->mu);
    p->got.push_back({value1, value2, 0, 0});
    p->done = value2 == 0;
    p->cv.notify_all();
    return 0;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both ports are given as 0 and the real ones read back from the running device, so that
        // no fixed port has to be free on the test machine.
        devsim::Options o;
        o.port = 0;
        o.probe_port = 0;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.upload_dir = uploads_.path();
        // 307200 bytes. The tests choose their sizes around it: 250 KiB fits, 400 KiB does not.
        o.upload_limit = 300 * 1024;
        // The recordings lie on a leap day; the record searches further down ask for 29 February
        // and for the day before.
        o.recordings.year = 2024;
        o.recordings.month = 2;
        o.recordings.day = 29;
        o.recordings.seconds = 2;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        ASSERT_EQ(Tarnlink_Start(), TARNLINK_OK);
        // Short time-outs, set before the login so that they are in force for it, keep a failing
        // test from hanging for long.
        Tarnlink_SetAttribute(TARNLINK_ATTR_CONNECT_TIMEOUT_MS, 1000);
        Tarnlink_SetAttribute(TARNLINK_ATTR_COMMAND_TIMEOUT_MS, 2000);
        // The port is known only after the device has started, so the login info cannot be built
        // earlier.
        const TarnlinkLoginInfo info = LoginInfo(device_->port());
        ASSERT_EQ(Tarnlink_UserLogin(&login_, &info), TARNLINK_OK);
    }
    void TearDown() override
    {
        // The library stops first, while the device still runs, so its connections are closed from
        // this side instead of being lost. GoogleTest calls TearDown even after a fatal failure in
        // SetUp; device_ is set by then, since it is created before the first assertion.
        Tarnlink_Stop();
        device_->Stop();
    }
    // Runs an upload to its end; the final report.
    Progress::Report Upload(const TarnlinkFileRequest& req, Progress* p)
    {
        // The order matters: connecting yields the handle that OnUpload checks, the callback is
        // registered next, and only then does control code 1 start the transfer, so no report can
        // come before its receiver is in place.
        EXPECT_EQ(Tarnlink_FileUploadConnect(&p->handle, login_, &req), TARNLINK_OK);
        EXPECT_EQ(Tarnlink_FileUploadCB(p->handle, OnUpload, p), TARNLINK_OK);
        EXPECT_EQ(Tarnlink_FileUploadControl(p->handle, 1), TARNLINK_OK);
        EXPECT_TRUE(p->WaitFor([&] { return p->done; }));
        EXPECT_EQ(Tarnlink_FileUploadDisconnect(p->handle), TARNLINK_OK);
        // Set after the disconnect has returned and not before, so that reports delivered during
        // the disconnect do not count as late.
        p->closed = true;
        std::lock_guard<std::mutex> lock(p->mu);
        // A transfer without any report gives -1 in all four fields, which makes the caller's
        // status check fail instead of reading back() of an empty vector.
        return p->got.empty() ? Progress::Report{-1, -1, -1, -1} : p->got.back();
    }
    // Goes through the same steps in the same order as Upload, with OnDownload as the receiver. In
    // the report returned, v2 is 0 after success and failure alike, so the caller has to look at
    // v1 to tell them apart.
    Progress::Report Download(const TarnlinkFileRequest& req, Progress* p)
    {
        EXPECT_EQ(Tarnlink_FileDownloadConnect(&p->handle, login_, &req), TARNLINK_OK);
        EXPECT_EQ(Tarnlink_FileDownloadCB(p->handle, OnDownload, p), TARNLINK_OK);
        EXPECT_EQ(Tarnlink_FileDownloadControl(p->handle, 1), TARNLINK_OK);
        EXPECT_TRUE(p->WaitFor([&] { return p->done; }));
        EXPECT_EQ(Tarnlink_FileDownloadDisconnect(p->handle), TARNLINK_OK);
        p->closed = true;
        std::lock_guard<std::mutex> lock(p->mu);
        return p->got.empty() ? Progress::Report{-1, -1, -1, -1} : p->got.back();
    }

    // The folders are declared before device_. Members are destroyed in reverse order, so the
    // device is gone before the folder it stores uploads in is removed.
    testsupport::TempDir uploads_{"devsim_uploads"};
    testsupport::TempDir local_{"tarnlink_local"};
    std::unique_ptr<devsim::Device> device_;
    int login_ = -1;
};

TEST_F(Files, UploadLandsInTheFolderWithProgress)
{
    // The stored name is the last part of the remote name, with either kind of slash as separator;
    // a remote name ending in a slash has no last part, and the local file's name is used in its
    // place.
    struct Case {
        const char* name;
        int kind;
        std::string remote, local_name, stored_name;
        size_t size;
    } cases[] = {
        {"firmware into the device's folder: the local name", TARNLINK_FILE_FIRMWARE, "/root/edvr/", "fw_1.2.bin",
         "fw_1.2.bin", 200 * 1024 + 17},
        {"a file named by a full local path", TARNLINK_FILE_OTHER, "C:\\configs\\dev-1.cfg", "x.cfg", "dev-1.cfg",
         3000},
        {"an empty file", TARNLINK_FILE_OTHER, "empty.dat", "empty.dat", "empty.dat", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = Pattern(c.size);
        WriteFile(local_.file(c.local_name), bytes);
        Progress p;
        const auto last = Upload(FileRequest(c.kind, c.remote, local_.file(c.local_name)), &p);
        EXPECT_EQ(last.v2, TARNLINK_UPLOAD_DONE);
        EXPECT_EQ(last.v1, int(c.size));
        EXPECT_EQ(last.v3, int(c.size));
        // This holds for the empty file as well, where 0 of 0 bytes must still be reported as 100
        // percent.
        EXPECT_EQ(last.v4, 100);
        EXPECT_EQ(ReadFile(uploads_.file(c.stored_name)), bytes);
        std::lock_guard<std::mutex> lock(p.mu);
        // Looks at the reports before the final one. Written as i + 1 < size because size() - 1
        // would wrap around for an empty vector.
        for (size_t i = 0; i + 1 < p.got.size(); ++i) {
            EXPECT_EQ(p.got[i].v2, TARNLINK_UPLOAD_RUNNING);
            EXPECT_EQ(p.got[i].v3, int(c.size));
            if (i > 0) {
                // The byte count must grow with every report, while the percentage may stay the
                // same between two of them.
                EXPECT_GT(p.got[i].v1, p.got[i - 1].v1);
                EXPECT_GE(p.got[i].v4, p.got[i - 1].v4);
            }
        }
        // For the firmware case, 204817 / 65536 = 3, so three running reports and the final one
        // make 4. The files of 3000 and 0 bytes fit in one piece and give just the final report.
        EXPECT_EQ(p.got.size(), c.size > 65536 ? size_t(c.size / 65536) + 1 : 1u) << "a report per piece, then the end";
        EXPECT_EQ(p.late.load(), 0);
    }
    // Nothing but the three files: no temporary file left behind.
    EXPECT_EQ(Names(uploads_.path()), (std::vector<std::string>{"dev-1.cfg", "empty.dat", "fw_1.2.bin"}));
}

TEST_F(Files, UploadsRefuseBadNamesAndMissingFiles)
{
    WriteFile(local_.file("ok.bin"), Pattern(10));
    // In all but the last two cases the local file exists, so the refusal can come only from the
    // remote name or the kind. The last two have a good name and lack the local file or its path.
    struct Case {
        const char* name;
        TarnlinkFileRequest req;
        int expect;
    } cases[] = {
        {"space in the name", FileRequest(TARNLINK_FILE_OTHER, "bad name.bin", local_.file("ok.bin")),
         TARNLINK_ERR_BAD_ARG},
        {"hidden name", FileRequest(TARNLINK_FILE_OTHER, ".profile", local_.file("ok.bin")), TARNLINK_ERR_BAD_ARG},
        {"name of 65 bytes", FileRequest(TARNLINK_FILE_OTHER, std::string(65, 'a'), local_.file("ok.bin")),
         TARNLINK_ERR_BAD_ARG},
        {"'..' as the last part", FileRequest(TARNLINK_FILE_OTHER, "x/..", local_.file("ok.bin")), TARNLINK_ERR_BAD_ARG},
        {"shell characters", FileRequest(TARNLINK_FILE_OTHER, "a;rm -rf", local_.file("ok.bin")), TARNLINK_ERR_BAD_ARG},
        {"unknown kind", FileRequest(2, "x.bin", local_.file("ok.bin")), TARNLINK_ERR_BAD_ARG},
        {"no local file", FileRequest(TARNLINK_FILE_OTHER, "x.bin", local_.file("none.bin")), TARNLINK_ERR_FILE},
        {"no local path", FileRequest(TARNLINK_FILE_OTHER, "x.bin", ""), TARNLINK_ERR_BAD_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that is neither a valid result here nor -1, so the check below shows
        // that a refused connect resets the handle itself.
        int upload = 5;
        EXPECT_EQ(Tarnlink_FileUploadConnect(&upload, login_, &c.req), c.expect);
        EXPECT_EQ(upload, -1);
    }
    int upload = -1;
    const auto ok = FileRequest(TARNLINK_FILE_OTHER, "x.bin", local_.file("ok.bin"));
    // The real login plus 999 stands for a login that was not handed out, and 777 likewise for an
    // upload handle. The request is a good one, so the login is what gets refused.
    EXPECT_EQ(Tarnlink_FileUploadConnect(&upload, login_ + 999, &ok), TARNLINK_ERR_BAD_LOGIN);
    EXPECT_EQ(Tarnlink_FileUploadControl(777, 1), TARNLINK_ERR_BAD_STREAM);
    EXPECT_EQ(Tarnlink_FileUploadDisconnect(777), TARNLINK_ERR_BAD_STREAM);
    // The refusals came before anything was stored: not even an empty file was created on the
    // device.
    EXPECT_TRUE(Names(uploads_.path()).empty());
}

TEST_F(Files, UploadFailuresAndStopsEndWithTheirStatus)
{
    WriteFile(local_.file("big.bin"), Pattern(400 * 1024));  // over the device's 300 KiB
    Progress big;
    EXPECT_EQ(Upload(FileRequest(TARNLINK_FILE_FIRMWARE, "/root/edvr/", local_.file("big.bin")), &big).v2,
              TARNLINK_UPLOAD_NO_SPACE);

    // 256000 bytes are below the device's limit, so the stop is what ends this transfer. At 65536
    // bytes per report the first one comes with most of the file still to send, which leaves v1
    // short of the full size.
    WriteFile(local_.file("mid.bin"), Pattern(250 * 1024));
    Progress stopped;
    stopped.stop_at = 1;  // the callback stops it at the first report
    const auto last = Upload(FileRequest(TARNLINK_FILE_OTHER, "mid.bin", local_.file("mid.bin")), &stopped);
    EXPECT_EQ(last.v2, TARNLINK_UPLOAD_CANCELLED);
    EXPECT_LT(last.v1, 250 * 1024);

    // Disconnect while it runs: no report after the return.
    Progress cut;
    // Sends the same local file under another remote name, so a leftover in the folder would tell
    // which of the transfers caused it.
    const auto cut_req = FileRequest(TARNLINK_FILE_OTHER, "cut.bin", local_.file("mid.bin"));
    ASSERT_EQ(Tarnlink_FileUploadConnect(&cut.handle, login_, &cut_req), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_FileUploadCB(cut.handle, OnUpload, &cut), TARNLINK_OK);
    ASSERT_EQ(Tarnlink_FileUploadControl(cut.handle, 1), TARNLINK_OK);
    // A handle can be started once; the repeated start is refused and leaves the running transfer
    // alone, as the disconnect after it still succeeds.
    EXPECT_EQ(Tarnlink_FileUploadControl(cut.handle, 1), TARNLINK_ERR_ALREADY_STARTED);
    ASSERT_EQ(Tarnlink_FileUploadDisconnect(cut.handle), TARNLINK_OK);
    cut.closed = true;
    EXPECT_EQ(cut.late.load(), 0);

    // None of them left a file, whole or partial, once the device saw the end.
    Waiter w;
    // The device clears away a partial file in its own time after the connection ends, so an empty
    // folder is awaited for up to 3 s and not expected at once.
    EXPECT_TRUE(w.WaitFor([&] { return Names(uploads_.path()).empty(); }, 3000ms));
}

TEST_F(Files, DownloadsFetchTheConfigurationAndUploadedFiles)
{
    const auto bytes = Pattern(150 * 1024);
    WriteFile(local_.file("clip.bin"), bytes);
    Progress up;
    ASSERT_EQ(Upload(FileRequest(TARNLINK_FILE_OTHER, "clip.bin", local_.file("clip.bin")), &up).v2,
              TARNLINK_UPLOAD_DONE);

    Progress config;
    const auto c = Download(FileRequest(TARNLINK_FILE_CONFIG, "", local_.file("device.cfg")), &config);
    EXPECT_EQ(c.v2, 0);
    const auto cfg = ReadFile(local_.file("device.cfg"));
    // Fatal when it fails, because the prefix comparison and back() below need these bytes to be
    // there.
    ASSERT_GT(cfg.size(), 8u);
    EXPECT_EQ(std::string(cfg.begin(), cfg.begin() + 7), "K2VCFG1");
    EXPECT_EQ(c.v1, int(cfg.size()));

    // A configuration upload replaces the device's blocks: the next
    // download returns it. A file that is no configuration changes nothing.
    auto changed = cfg;
    // Flipping bits of the last byte guarantees a difference from the original while the length
    // and the leading K2VCFG1 stay as the device sent them, so the device still accepts the file.
    changed.back() ^= 0x55;
    WriteFile(local_.file("changed.cfg"), changed);
    Progress put;
    EXPECT_EQ(Upload(FileRequest(TARNLINK_FILE_CONFIG, "", local_.file("changed.cfg")), &put).v2, TARNLINK_UPLOAD_DONE);
    // Pattern starts with a zero byte and so lacks the leading K2VCFG1. The upload itself runs to
    // its end, and the refusal arrives as the final status.
    WriteFile(local_.file("junk.cfg"), Pattern(100));
    Progress junk;
    EXPECT_EQ(Upload(FileRequest(TARNLINK_FILE_CONFIG, "", local_.file("junk.cfg")), &junk).v2,
              TARNLINK_UPLOAD_WRITE_FAILED);
    // Downloads over the earlier device.cfg. Its content must now equal the changed file, which
    // shows both that the good upload took effect and that the junk after it did not.
    Progress again;
    EXPECT_EQ(Download(FileRequest(TARNLINK_FILE_CONFIG, "", local_.file("device.cfg")), &again).v2, 0);
    EXPECT_EQ(ReadFile(local_.file("device.cfg")), changed);
    EXPECT_FALSE(std::filesystem::exists(uploads_.file("changed.cfg"))) << "not a file of the folder";
    // Removed so that the listing of the local folder near the end of the test can name exactly
    // the files the downloads should leave.
    std::filesystem::remove(local_.file("changed.cfg"));
    std::filesystem::remove(local_.file("junk.cfg"));

    Progress file;
    // The folder part of the remote name does not count: /mnt/clip.bin finds the clip.bin uploaded
    // at the start.
    const auto f = Download(FileRequest(TARNLINK_FILE_OTHER, "/mnt/clip.bin", local_.file("back.bin")), &file);
    EXPECT_EQ(f.v2, 0);
    EXPECT_EQ(f.v1, int(bytes.size()));
    EXPECT_EQ(ReadFile(local_.file("back.bin")), bytes);
    {
        std::lock_guard<std::mutex> lock(file.mu);
        // 153600 bytes hold two full pieces of 65536, reported at 65536 and 131072; the remaining
        // 22528 bytes are covered by the final report.
        ASSERT_EQ(file.got.size(), 3u) << "two reports while running, then the end";
        EXPECT_EQ(file.got[0].v2, 1);
        EXPECT_EQ(file.got[0].v1, 65536);
    }

    // A file the device lacks: the end reports the device's refusal, and a
    // file already at the local path stays as it was.
    WriteFile(local_.file("keep.bin"), {1, 2, 3});
    Progress missing;
    const auto m = Download(FileRequest(TARNLINK_FILE_OTHER, "none.bin", local_.file("keep.bin")), &missing);
    EXPECT_EQ(m.v2, 0);
    // The end of a failed download looks like any other in v2. The negative v1 marks the failure,
    // and its absolute value is the error code.
    EXPECT_EQ(m.v1, -TARNLINK_ERR_DEVICE);
    EXPECT_EQ(ReadFile(local_.file("keep.bin")), (std::vector<uint8_t>{1, 2, 3}));
    // Neither the failed download nor the finished ones left a temporary file beside their
    // targets.
    EXPECT_EQ(Names(local_.path()), (std::vector<std::string>{"back.bin", "clip.bin", "device.cfg", "keep.bin"}));

    int handle = -1;
    const auto bad = FileRequest(TARNLINK_FILE_OTHER, "x/..", local_.file("y"));
    EXPECT_EQ(Tarnlink_FileDownloadConnect(&handle, login_, &bad), TARNLINK_ERR_BAD_ARG);
    // The folder of the local path does not exist. This is noticed at connect, before a transfer
    // starts, and so comes as a return value and not in a report.
    const auto no_folder = FileRequest(TARNLINK_FILE_CONFIG, "", local_.file("none/y"));
    EXPECT_EQ(Tarnlink_FileDownloadConnect(&handle, login_, &no_folder), TARNLINK_ERR_FILE);
    // Firmware is a kind for uploads; a download of it is refused as a bad argument.
    const auto firmware = FileRequest(TARNLINK_FILE_FIRMWARE, "", local_.file("y"));
    EXPECT_EQ(Tarnlink_FileDownloadConnect(&handle, login_, &firmware), TARNLINK_ERR_BAD_ARG);
}

// The device access library's HTTP client against the web port.
class WebPort : public Files {
protected:
    // Builds a request ready to send. The URL must be complete before SplitUrl takes it apart, and
    // null credentials leave the authorization header out altogether, which is not the same as
    // sending wrong ones.
    Protocol::DeviceHttpRequest Request(const std::string& path, const char* credentials = "admin:secret")
    {
        Protocol::DeviceHttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(device_->web_port()) + path;
        EXPECT_TRUE(Protocol::SplitUrl(r));
        if (credentials)
            Protocol::SetBasicAuthorization(r, credentials);
        r.timeouts.receive_ms = 3000;
        return r;
    }
    // Sends a raw HTTP request text through the library's command transfer and returns its result
    // code. When there is no reply, body keeps what an earlier call put there, so look at it only
    // after a call that is expected to return one.
    int Cgi(const std::string& text, std::string* body, const char* password = "secret")
    {
        Protocol::CgiLogin login;
        login.address = "127.0.0.1";
        login.http_port = device_->web_port();
        login.user = "admin";
        login.password = password;
        char* reply = nullptr;
        int length = 0;
        // The lambda translates the device's statusCode: 0 stays 0 and any other code is moved up
        // by 20000, so the tests can tell a refusal by the device from the client's own codes such
        // as kCgiNotFound.
        const int rc = Protocol::CgiTransferV2OverHttp(
            login, text.c_str(), int(text.size()), &reply, &length, [](int code) { return code == 0 ? 0 : 20000 + code; },
            {2000, 3000});
        // The reply buffer belongs to the caller and is released with free, after its bytes were
        // copied by length.
        if (reply) {
            body->assign(reply, size_t(length));
            free(reply);
        }
        return rc;
    }
};

TEST_F(WebPort, AnswersCgiRequestsOfItsAccountsOnly)
{
    ASSERT_NE(device_->web_port(), 0);
    // Channels count from 0 in the query but from 1 in the default names, so channel=1 is "Channel
    // 02". An error of the device itself, such as channel 9, still comes with HTTP status 200 and
    // shows in the body's statusCode.
    struct Case {
        const char* name;
        std::string path;
        const char* credentials;
        int status;
        const char* contains;
    } cases[] = {
        {"device information", "/cgi-bin/deviceInfo.cgi", "admin:secret", 200, "<serialNumber>SIM0000001</serialNumber>"},
        {"wrong password", "/cgi-bin/deviceInfo.cgi", "admin:wrong", 401, ""},
        {"unknown user", "/cgi-bin/deviceInfo.cgi", "root:secret", 401, ""},
        {"no authorization", "/cgi-bin/deviceInfo.cgi", nullptr, 401, ""},
        {"unknown path", "/cgi-bin/none.cgi", "admin:secret", 404, ""},
        {"path outside the CGI folder", "/../etc/passwd", "admin:secret", 404, ""},
        {"channel name with a query", "/cgi-bin/channelName.cgi?channel=1", "admin:secret", 200, "<name>Channel 02</name>"},
        {"device error as statusCode", "/cgi-bin/channelName.cgi?channel=9", "admin:secret", 200,
         "<statusCode>4</statusCode>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = Request(c.path, c.credentials);
        Protocol::DeviceHttpReply reply;
        std::string body;
        Protocol::DeviceHttpGet(req, reply, body);
        EXPECT_EQ(reply.status, c.status);
        // An empty contains is found in any text, so cases without an expected body pass here and
        // are judged by their status.
        EXPECT_NE(body.find(c.contains), std::string::npos) << body;
        if (c.status == 401) {
            EXPECT_EQ(reply.headers["WWW-Authenticate"], "Basic realm=\"K2V device\"");
        }
    }
}

TEST_F(WebPort, CommandTransferOverHttpAndThroughTheLibraryAgree)
{
    std::string body;
    // A write answers with a statusCode (no body for the caller), then a read shows it.
    EXPECT_EQ(Cgi("PUT /cgi-bin/channelName.cgi?channel=0 HTTP/1.1\r\nHost: d\r\n\r\n"
                  "<ChannelName><name>Gate &amp; yard</name></ChannelName>",
                  &body),
              0);
    // The name was sent with &amp;amp; in the XML and is stored unescaped; reading it back below
    // escapes it again.
    EXPECT_EQ(device_->ChannelName(0), "Gate & yard");
    EXPECT_EQ(Cgi("GET /cgi-bin/channelName.cgi?channel=0 HTTP/1.1\r\n\r\n", &body), 0);
    EXPECT_NE(body.find("<name>Gate &amp; yard</name>"), std::string::npos) << body;
    // The device refuses a channel it does not have, and a body without the expected element, with
    // its own error code, hence the offset of 20000. The unknown path and the wrong password
    // further down give the client's codes without it.
    EXPECT_EQ(Cgi("GET /cgi-bin/channelName.cgi?channel=7 HTTP/1.1\r\n\r\n", &body), 20000 + TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Cgi("PUT /cgi-bin/channelName.cgi?channel=0 HTTP/1.1\r\n\r\n<Nothing/>", &body),
              20000 + TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Cgi("GET /cgi-bin/none.cgi HTTP/1.1\r\n\r\n", &body), Protocol::kCgiNotFound);
    EXPECT_EQ(Cgi("GET /cgi-bin/deviceInfo.cgi HTTP/1.1\r\n\r\n", &body, "wrong"), Protocol::kCgiUnauthorized);
    EXPECT_EQ(Cgi("POST /cgi-bin/recordSearch.cgi HTTP/1.1\r\n\r\n<RecordSearch><channel>1</channel>"
                  "<start>20240229000000</start><end>20240229235959</end></RecordSearch>",
                  &body),
              0);
    EXPECT_NE(body.find("<count>4</count>"), std::string::npos) << body;

    // The same requests over the control connection, with the login's rights.
    struct Case {
        const char* name;
        std::string text;
        int expect;
        const char* contains;
    } cases[] = {
        {"read", "GET /cgi-bin/channelName.cgi?channel=0 HTTP/1.1\r\nHost: d\r\n\r\n", TARNLINK_OK,
         "<name>Gate &amp; yard</name>"},
        {"write", "PUT /cgi-bin/channelName.cgi?channel=1 HTTP/1.1\r\n\r\n<ChannelName><name>Door</name></ChannelName>",
         TARNLINK_OK, "<statusCode>0</statusCode>"},
        {"search", "POST /cgi-bin/recordSearch.cgi HTTP/1.1\r\n\r\n<RecordSearch><channel>0</channel>"
                   "<start>20240228000000</start><end>20240228235959</end><types>1</types></RecordSearch>",
         TARNLINK_OK, "<count>1</count>"},
        {"unknown path", "GET /cgi-bin/none.cgi HTTP/1.1\r\n\r\n", TARNLINK_ERR_DEVICE_UNSUPPORTED, ""},
        {"method a path does not take", "DELETE /cgi-bin/deviceInfo.cgi HTTP/1.1\r\n\r\n", TARNLINK_ERR_DEVICE, ""},
        {"no request line", "\r\n\r\n", TARNLINK_ERR_BAD_ARG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start at values a call would not leave behind, so the failing cases prove
        // that reply is set to null and length to 0.
        void* reply = reinterpret_cast<void*>(1);
        int length = -1;
        EXPECT_EQ(Tarnlink_TransparentDataV2(login_, c.text.data(), int(c.text.size()), &reply, &length), c.expect);
        if (c.expect == TARNLINK_OK) {
            ASSERT_NE(reply, nullptr);
            const std::string got(static_cast<const char*>(reply), size_t(length));
            // The terminating zero is not counted in length, so reading the byte at that index
            // stays within the buffer.
            EXPECT_EQ(static_cast<const char*>(reply)[length], 0) << "ended by a zero byte";
            EXPECT_NE(got.find(c.contains), std::string::npos) << got;
            // The library allocated this buffer and takes it back through its own call, not free;
            // everything needed from it was read or copied before.
            EXPECT_EQ(Tarnlink_ReleaseTransparentDataV2Buffer(reply), TARNLINK_OK);
        } else {
            EXPECT_EQ(reply, nullptr);
            EXPECT_EQ(length, 0);
        }
    }
    // The write case of the loop went over the control connection and really changed the device.
    EXPECT_EQ(device_->ChannelName(1), "Door");
    void* reply = nullptr;
    int length = 0;
    // A length of 0 is refused even though the text pointer is good. The 18 in the next call is
    // the exact length of its text, 14 characters and two line ends.
    EXPECT_EQ(Tarnlink_TransparentDataV2(login_, "GET", 0, &reply, &length), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_TransparentDataV2(login_ + 999, "GET / HTTP/1.1\r\n\r\n", 18, &reply, &length),
              TARNLINK_ERR_BAD_LOGIN);
}

class ProbeConfig : public Files {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since the probe port is read from the started device.
        Files::SetUp();
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_ADDRESS, int(INADDR_LOOPBACK));
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_PORT, device_->probe_port());
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_RESEND_MS, 50);
        // Replaces the 2000 ms of the base fixture. Two of the cases below wait for this time-out
        // in both calls, which takes 4 x 600 ms = 2.4 s, and the resend interval of 50 ms still
        // leaves room for several tries.
        Tarnlink_SetAttribute(TARNLINK_ATTR_COMMAND_TIMEOUT_MS, 600);
    }
    static std::string Credentials(const char* user, const char* password)
    {
        // The user name fills a field of 32 bytes padded with zeros, and the password follows at
        // offset 32 with a closing zero: "admin" and "secret" give 32 + 6 + 1 = 39 bytes. The user
        // name must be shorter than the field, as memcpy does not check it.
        std::string c(32, '\0');
        std::memcpy(c.data(), user, std::strlen(user));
        return c + password + std::string(1, '\0');
    }
    // Has to match the MAC of the simulated device's first interface, because the device answers
    // only requests that carry its own.
    const uint8_t mac_[6] = {0x02, 0, 0, 0, 0, 0x01};
};

TEST_F(ProbeConfig, AddressChangeReadsAndWritesTheConfigurationWithTheAccount)
{
    auto buf = std::make_unique<TarnlinkProbeConfigBuffer>();
    *buf = {};
    // The command is 17 for reading and 18 for writing, and the length is that of the
    // configuration, 252 bytes; a write with 251 is refused at the end of the test.
    buf->command = 17;
    buf->version = 1;
    buf->length = 252;
    const std::string creds = Credentials("admin", "secret");
    ASSERT_EQ(Tarnlink_DeviceProbeGetConfig(mac_, 1, creds.data(), buf.get()), TARNLINK_OK);
    EXPECT_EQ(buf->length, 252);
    TarnlinkProbeConfig c;
    // The buffer holds plain bytes, so the configuration is copied into a struct and back again
    // instead of being accessed through a cast pointer.
    std::memcpy(&c, buf->data, sizeof c);
    EXPECT_EQ(std::memcmp(c.interfaces[0].mac, mac_, 6), 0);
    EXPECT_STREQ(c.interfaces[0].ip, "127.0.0.1");
    EXPECT_EQ(c.probe_port, 5555) << "what a client checks before it writes";
    EXPECT_NE(c.command_port, 0);
    EXPECT_NE(c.http_port, 0);

    // As the client changes an address: new texts in the device's entry, flags 0.
    std::strcpy(c.interfaces[0].ip, "10.1.2.3");
    std::strcpy(c.interfaces[0].netmask, "255.255.0.0");
    std::strcpy(c.interfaces[0].gateway, "10.1.0.1");
    c.flags = 0;
    buf->command = 18;
    std::memcpy(buf->data, &c, sizeof c);
    ASSERT_EQ(Tarnlink_DeviceProbeSetConfig(mac_, 1, creds.data(), buf.get()), TARNLINK_OK);
    // Checked on the device itself and not by another read, so the result does not depend on the
    // call under test.
    EXPECT_STREQ(device_->ProbeConfig().interfaces[0].ip, "10.1.2.3");
    EXPECT_STREQ(device_->ProbeConfig().interfaces[0].gateway, "10.1.0.1");

    // A bad address is refused and changes nothing.
    std::strcpy(c.interfaces[0].ip, "10.1.2.300");
    // Apart from the address, c still holds what was accepted a moment ago, so the number 300 is
    // the sole reason for the refusal.
    std::memcpy(buf->data, &c, sizeof c);
    EXPECT_EQ(Tarnlink_DeviceProbeSetConfig(mac_, 1, creds.data(), buf.get()), TARNLINK_ERR_BAD_ARG);
    EXPECT_STREQ(device_->ProbeConfig().interfaces[0].ip, "10.1.2.3");

    // A device that is addressed but given a wrong account answers with an error, while one that
    // is not addressed stays silent, so the caller sees a time-out. The value 1 in mac5 is the
    // device's own last byte.
    struct Case {
        const char* name;
        std::string credentials;
        uint8_t mac5;
        int kind;
        int expect;
    } cases[] = {
        {"wrong password", Credentials("admin", "wrong"), 1, 1, TARNLINK_ERR_BAD_PASSWORD},
        {"unknown user", Credentials("guest", "secret"), 1, 1, TARNLINK_ERR_BAD_PASSWORD},
        {"another device's MAC: nobody answers", creds, 9, 1, TARNLINK_ERR_TIMEOUT},
        {"another probe kind: nobody answers", creds, 1, 3, TARNLINK_ERR_TIMEOUT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint8_t mac[6];
        std::memcpy(mac, mac_, 6);
        mac[5] = k.mac5;
        // Set again for every case, as the buffer is passed to the calls as an output too and
        // their failures should not depend on what the previous case left.
        buf->length = 252;
        EXPECT_EQ(Tarnlink_DeviceProbeGetConfig(mac, k.kind, k.credentials.data(), buf.get()), k.expect);
        EXPECT_EQ(Tarnlink_DeviceProbeSetConfig(mac, k.kind, k.credentials.data(), buf.get()), k.expect);
    }
    // Still the address from the one accepted write, so none of the refused or unanswered writes
    // took effect.
    EXPECT_STREQ(device_->ProbeConfig().interfaces[0].ip, "10.1.2.3");
    buf->length = 251;
    EXPECT_EQ(Tarnlink_DeviceProbeSetConfig(mac_, 1, creds.data(), buf.get()), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(Tarnlink_DeviceProbeGetConfig(nullptr, 1, creds.data(), buf.get()), TARNLINK_ERR_BAD_ARG);
}

}  // namespace
