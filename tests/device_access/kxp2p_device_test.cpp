// KXP2P sessions end to end, through the exports and libKXP2PLink.so
// against the device simulator: logins and their refusals, events with the
// device going away and coming back, PTZ, the device description, command
// transfer judged by the answer's first line, uploads, the configuration
// file's download, and an attribute of
// the library set through DRSA_SetAttribute.
#include "kxp2p_devsim_fixture.h"
#include "service_access.h"

#include <sockets.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace kxp2p_test;

// The table runs while the device is online, so each refusal there comes from the login data
// alone. The last part then keeps good data and changes only the device's state.
TEST_F(Kxp2pDevsim, LoginsAreRefusedWithTranslatedCodes)
{
    struct Case {
        const char* name;
        DeviceLoginInfo info;
        int expect;
    } cases[] = {
        {"a wrong password", Info(kDeviceId, "wrong"), 10213},
        {"a device id the service does not know", Info("KXSIM-0000-0009-ZZZ"), 10245},
        {"no device id at all", Info(""), 10001},
    };
    // A fresh login and trace for each case, so a failure names its case and nothing carries over
    // from the one before.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        int login = 5;
        EXPECT_EQ(DRSA_UserLogin(&login, &c.info), c.expect);
    }
    device_->SetOnline(false);
    DeviceLoginInfo info = Info();
    // The same info is refused while the device is away and taken once it is back, which shows
    // that 10218 came from the device's absence and not from the id or password.
    int login = 5;
    EXPECT_EQ(DRSA_UserLogin(&login, &info), 10218) << "the device is away";
    device_->SetOnline(true);
    EXPECT_EQ(DRSA_UserLogin(&login, &info), 0);
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}

// Collects what a subscription delivers, one row a call in the order login, code, d1, d2, d3. The
// mutex and the condition variable come from Waiter; got is touched only under mu.
struct Events : Waiter {
    std::vector<std::vector<int>> got;
    // Static, to fit the export's plain function pointer; user must be the Events given at the
    // subscription. The row is stored before the notify, so a woken waiter finds it in got.
    static int Proc(int login, int code, int d1, int d2, int d3, void* user)
    {
        auto* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(e->mu);
        e->got.push_back({login, code, d1, d2, d3});
        e->cv.notify_all();
        return 0;
    }
    // Takes mu itself, so it must not be called by code that already holds it: a std::mutex cannot
    // be locked twice by one thread. The wait predicates therefore read got directly.
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
};

// Each step waits for its event before the next one is caused, which fixes the indexes checked
// afterwards: 0 the alarm, 1 the loss, 2 the return.
TEST_F(Kxp2pDevsim, EventsTellOfAlarmsAndOfTheDeviceGoingAndComing)
{
    const int login = Login();
    Events events;
    ASSERT_EQ(DRSA_SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &Events::Proc, &events), 0);
    device_->RaiseEvent(1, 1, 0, 1);
    ASSERT_TRUE(events.WaitFor([&] { return events.got.size() == 1; }));
    device_->SetOnline(false);
    ASSERT_TRUE(events.WaitFor([&] { return events.got.size() == 2; }));
    device_->SetOnline(true);
    ASSERT_TRUE(events.WaitFor([&] { return events.got.size() == 3; }));
    {
        std::lock_guard<std::mutex> lock(events.mu);
        // The four numbers given to RaiseEvent arrive unchanged behind the login: RaiseEvent(1, 1,
        // 0, 1) becomes {login, 1, 1, 0, 1}.
        EXPECT_EQ(events.got[0], (std::vector<int>{login, 1, 1, 0, 1})) << "the caller's LoginHandle";
        EXPECT_EQ(events.got[1], (std::vector<int>{login, DRSA_EVENT_OFFLINE, 0, 0, 0}));
        EXPECT_EQ(events.got[2], (std::vector<int>{login, DRSA_EVENT_ONLINE, 0, 0, 0}));
    }
    // Back online, the session works again.
    Frames frames;
    const int h = OpenLive(login, 0, DRSA_STREAM_SUB, &frames);
    ASSERT_TRUE(frames.WaitVideo(3));
    // The result is not checked. A stream opened without a player answers with
    // DRSA_ERR_STREAM_TABLE rather than 0, which the live stream test covers.
    DRSA_RealStreamDisconnect(h);

    // After the unsubscribe nothing comes; a second login that stays
    // subscribed shows what would have come.
    ASSERT_EQ(DRSA_UnSubscribeEvent(login, DRSA_EVENT_MASK_USUAL), 0);
    // Absence cannot be waited for directly. Once the witness holds its three events, the first
    // subscriber's had the same chance to arrive, so its count can be judged then.
    const int witness_login = Login();
    Events witness;
    ASSERT_EQ(DRSA_SubscribeEvent(witness_login, DRSA_EVENT_MASK_USUAL, &Events::Proc, &witness), 0);
    device_->RaiseEvent(1, 1, 0, 0);
    // Unlike above, the loss and the return follow each other with no wait between them; the
    // witness must still be told of both, which with the alarm makes three.
    device_->SetOnline(false);
    device_->SetOnline(true);
    ASSERT_TRUE(witness.WaitFor([&] { return witness.got.size() == 3; }));
    // These three are the rows from the first half of the test. Had the unsubscribe not taken
    // effect, the alarm, the loss and the return would raise the count towards six.
    EXPECT_EQ(events.Count(), 3u);
}

TEST_F(Kxp2pDevsim, PtzAndTheDeviceDescription)
{
    const int login = Login();
    // The fifth argument, 5, is what the simulator shows as pan afterwards, so the check below
    // covers the command number and its value on the way to the device, not just the return code.
    EXPECT_EQ(DRSA_PtzControl(login, 1, 24, 1, 5, 0, 0), 0);
    const devsim::PtzState ptz = device_->Ptz(1);
    EXPECT_EQ(ptz.last_command, 24);
    EXPECT_EQ(ptz.pan, 5);
    EXPECT_EQ(DRSA_PtzControl(login, 1, 42, 9, 0, 0, 0), 10249) << "a preset never set";
    EXPECT_EQ(DRSA_PtzControl(login, 7, 24, 1, 5, 0, 0), 10001) << "a channel the device lacks";

    DeviceInfo info{};
    ASSERT_EQ(DRSA_GetDeviceInfo(login, &info), 0);
    // The structure is read at byte offsets and not by member name, so the test holds the binary
    // layout that callers depend on. Moving or resizing a member breaks it even if all code still
    // compiles.
    const auto* b = reinterpret_cast<const uint8_t*>(&info);
    int32_t v = 0;
    // memcpy reads the four bytes as an int in the host's byte order without casting the byte
    // pointer to int, which would raise alignment and aliasing questions.
    std::memcpy(&v, b, 4);
    EXPECT_EQ(v, 3) << "+0: a recorder of two channels";
    std::memcpy(&v, b + 516, 4);
    EXPECT_EQ(v, 1) << "+516";
    std::memcpy(&v, b + 520, 4);
    EXPECT_EQ(v, 2) << "+520: channels";
    // The offsets bound each text: 4 to 100 leaves 96 bytes with the terminator, 100 to 356 leaves
    // 256, 356 to 420 and 420 to 484 leave 64 each, and 484 to 516 leaves 32. EXPECT_STREQ needs
    // the terminator within that room.
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 4), options_.identity.board_type.c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 100), "Talvoro device simulator");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 356), options_.identity.serial.c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 420), options_.identity.firmware.c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 484), "P2P");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 524), options_.identity.mac.c_str());
}

// The simulator is first given fixed replies for paths of the test's own; the other requests in
// the table go to what it answers by itself. One login serves them all, so a refused command must
// leave the session usable for the next.
TEST_F(Kxp2pDevsim, CommandTransferIsJudgedByTheAnswersFirstLine)
{
    const int login = Login();
    const std::string status105 = "<ResponseStatus><statusCode>105</statusCode></ResponseStatus>";
    // Content-Length is the length of status105: 16 + 12 + 3 + 13 + 17 = 61 bytes for the two
    // opening tags, the number and the two closing tags. Change the text and the number has to
    // follow.
    device_->SetP2pCgiReply("/cgi-bin/session.cgi", "HTTP/1.1 200 OK\r\nContent-Length: 61\r\n\r\n" + status105);
    device_->SetP2pCgiReply("/cgi-bin/guarded.cgi", "HTTP/1.1 401 Unauthorized\r\n\r\n");
    device_->SetP2pCgiReply("/cgi-bin/broken.cgi", "HTTP/1.1 500 Internal Server Error\r\n\r\n");
    device_->SetP2pCgiReply("/cgi-bin/future.cgi", "HTTP/1.1 501 Not Implemented\r\n\r\n");
    // The reply starts with a line break, so its first line is empty and the 200 stands on the
    // second. The table expects 10222 for it, not success.
    device_->SetP2pCgiReply("/cgi-bin/blank.cgi", "\r\nHTTP/1.1 200 OK\r\n\r\n<a/>");
    // A null body marks a request that must hand out no reply; otherwise body is text the reply
    // must contain. The first four cases show that a 200 is not enough for a result of 0: the
    // status code in the body, a device error and the method count as well.
    struct Case {
        const char* name;
        std::string request;
        int expect;
        const char* body;
    } cases[] = {
        {"200: the device information", "GET /cgi-bin/deviceInfo.cgi HTTP/1.1\r\nHost: x\r\n\r\n", 0,
         "<serialNumber>SIM0000001</serialNumber>"},
        {"200 with statusCode 105", "GET /cgi-bin/session.cgi HTTP/1.1\r\n\r\n", 10008, nullptr},
        {"a device error in the body", "GET /cgi-bin/channelName.cgi?channel=9 HTTP/1.1\r\n\r\n", 10001, nullptr},
        {"200 to a DELETE", "DELETE /cgi-bin/file.cgi?name=none.bin HTTP/1.1\r\n\r\n", 10222, nullptr},
        {"401", "GET /cgi-bin/guarded.cgi HTTP/1.1\r\n\r\n", 10221, nullptr},
        {"404", "GET /cgi-bin/none.cgi HTTP/1.1\r\n\r\n", 10240, nullptr},
        {"500", "GET /cgi-bin/broken.cgi HTTP/1.1\r\n\r\n", 10240, nullptr},
        {"501", "GET /cgi-bin/future.cgi HTTP/1.1\r\n\r\n", 10240, nullptr},
        {"an empty first line", "GET /cgi-bin/blank.cgi HTTP/1.1\r\n\r\n", 10222, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for every case, so that a null reply after a refusal says something about this
        // call and not about an earlier one.
        char* reply = nullptr;
        int length = -1;
        EXPECT_EQ(DRSA_TransferCGICommandV2(login, c.request.c_str(), int(c.request.size()), &reply, &length),
                  c.expect);
        if (!c.body) {
            EXPECT_EQ(reply, nullptr);
            continue;
        }
        // ASSERT and not EXPECT, because the next line reads through the pointer.
        ASSERT_NE(reply, nullptr);
        // The copy goes by the reported length and does not count on a terminator. It also keeps
        // the text apart from the library's buffer, which is released below.
        const std::string text(reply, size_t(length));
        // rfind with position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(text.rfind("HTTP/1.1 200 OK", 0), 0u) << "the whole answer in HTTP form";
        EXPECT_NE(text.find(c.body), std::string::npos);
        EXPECT_EQ(DRSA_ReleaseTransferCGIBufferV2(login, reply), 0);
    }
    // The first form hands the library's answer out as it is.
    char* reply = nullptr;
    int length = 0;
    const std::string get = "GET /cgi-bin/time.cgi HTTP/1.1\r\n\r\n";
    ASSERT_EQ(DRSA_TransferCGICommand(login, get.c_str(), int(get.size()), &reply, &length), 0);
    EXPECT_NE(std::string(reply, size_t(length)).find("<localTime>"), std::string::npos);
    // Each form has its own release call: this one belongs to DRSA_TransferCGICommand, the V2 one
    // above to DRSA_TransferCGICommandV2.
    EXPECT_EQ(DRSA_ReleaseTransferCGIBuffer(login, reply), 0);
}

// One row a call: the handle, then v1 to v5. The upload test reads index 1 as the bytes sent and
// index 2 as the state, which is 0 while the upload runs.
struct Progress : Waiter {
    std::vector<std::vector<int>> got;
    static int Proc(int handle, int v1, int v2, int v3, int v4, int v5, void* user)
    {
        auto* p = static_cast<Progress*>(user);
        std::lock_guard<std::mutex> lock(p->mu);
        p->got.push_back({handle, v1, v2, v3, v4, v5});
        p->cv.notify_all();
        return 0;
    }
};

TEST_F(Kxp2pDevsim, AnUploadLandsInTheDevicesFolder)
{
    const int login = Login();
    // The bytes run through all 256 values, since 13 is odd, and then repeat. Zeros and line
    // breaks are among them, so treating the content as text anywhere on the way would show in the
    // final comparison.
    std::string content(150000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 13);
    {
        // The inner scope closes the stream, which flushes the file to disk before the upload is
        // given its path.
        std::ofstream out(work_.file("firmware.bin"), std::ios::binary);
        out << content;
    }
    FileUploadRequest r{};
    r.kind = 1;
    // The folder in the remote name does not reach the device's disk: /update/firmware.bin is
    // looked for below as firmware.bin directly in the upload folder.
    std::strcpy(r.remote_name, "/update/firmware.bin");
    // r was zeroed, and the copy stops one byte short of the array, so the path stays terminated
    // even if it were cut.
    std::strncpy(r.local_path, work_.file("firmware.bin").c_str(), sizeof r.local_path - 1);
    int h = -1;
    ASSERT_EQ(DRSA_FileUploadConnect(&h, login, &r), 0);
    Progress progress;
    // The callback is set before Control starts the transfer, so the first progress calls are not
    // missed.
    ASSERT_EQ(DRSA_FileUploadCB(h, &Progress::Proc, &progress), 0);
    ASSERT_EQ(DRSA_FileUploadControl(h, 1), 0);
    // Waits for any state other than 0, so an upload that ends badly ends the wait too, and the
    // comparison with KXP2PLINK_UPLOAD_DONE below shows which state it was.
    ASSERT_TRUE(progress.WaitFor([&] { return !progress.got.empty() && progress.got.back()[2] != 0; }));
    ASSERT_EQ(DRSA_FileUploadDisconnect(h), 0);
    {
        // Locked only after the disconnect has returned. Holding mu across that call could block a
        // callback that is still on its way into Proc.
        std::lock_guard<std::mutex> lock(progress.mu);
        EXPECT_EQ(progress.got.back()[0], h) << "the caller's handle";
        EXPECT_EQ(progress.got.back()[1], int(content.size()));
        EXPECT_EQ(progress.got.back()[2], KXP2PLINK_UPLOAD_DONE);
        EXPECT_GE(progress.got.size(), 3u) << "progress on the way";
    }
    EXPECT_EQ(testsupport::ReadFileText(uploads_.file("firmware.bin")), content);

    std::strcpy(r.remote_name, "../escape.bin");
    std::strcpy(r.local_path, "/no/such/file");
    EXPECT_NE(DRSA_FileUploadConnect(&h, login, &r), 0);
}

// The calls of a configuration download: handle, value1, value2.
struct DownloadCalls : Waiter {
    std::vector<std::array<int, 3>> got;  // under mu
    // value2 works the other way round from the upload's state: the tests take 0 as the end of the
    // download, and value1 is then the size of the whole file.
    static int Proc(int handle, int value1, int value2, void* user)
    {
        auto* self = static_cast<DownloadCalls*>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->got.push_back({handle, value1, value2});
        self->cv.notify_all();
        return 0;
    }
};

// The configuration file as the device makes it, through the K2V
// library's calls: whole and in place once ended, nothing left behind when
// the caller disconnects first, refused where it cannot be written.
TEST_F(Kxp2pDevsim, TheConfigurationFileDownloadsWhole)
{
    const int login = Login();
    const std::vector<uint8_t> expected = device_->ConfigurationFile();
    ASSERT_FALSE(expected.empty());
    // starts has a meaning only where connects is true; a refused connect ends its case before it
    // is read.
    struct Case {
        const char* name;
        std::string path;
        bool connects, starts;
    };
    const Case cases[] = {
        {"whole", work_.file("device.cfg"), true, true},
        {"disconnected before the start", work_.file("early.cfg"), true, false},
        {"a folder that does not exist", work_.file("none/device.cfg"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileUploadRequest r{};
        r.kind = 3;
        std::strncpy(r.local_path, c.path.c_str(), sizeof r.local_path - 1);
        // Starts at -1 because the refused case also checks that the handle was left untouched.
        int h = -1;
        const int rc = DRSA_FileDownloadConnect(&h, login, &r);
        if (!c.connects) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(h, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // Lives for one round of the loop while the library holds its address, so the disconnect
        // has to come before the round ends.
        DownloadCalls calls;
        ASSERT_EQ(DRSA_FileDownloadCB(h, &DownloadCalls::Proc, &calls), 0);
        if (c.starts) {
            ASSERT_EQ(DRSA_FileDownloadControl(h, 1), 0);
            ASSERT_TRUE(calls.WaitFor([&] { return !calls.got.empty() && calls.got.back()[2] == 0; }));
        }
        ASSERT_EQ(DRSA_FileDownloadDisconnect(h), 0);
        std::lock_guard<std::mutex> lock(calls.mu);
        // An ifstream converts to false when the file could not be opened, which serves here as a
        // test that no such file exists.
        EXPECT_FALSE(std::ifstream(c.path + ".part")) << "no partial file is left";
        if (!c.starts) {
            EXPECT_TRUE(calls.got.empty()) << "no callback after the disconnect";
            EXPECT_FALSE(std::ifstream(c.path));
            continue;
        }
        // The last call carries the full size and 0. The file is then compared byte for byte with
        // what the device gave before the downloads, so the device must make the same file each
        // time.
        EXPECT_EQ(calls.got.back(), (std::array<int, 3>{h, int(expected.size()), 0}));
        const std::string file = testsupport::ReadFileText(c.path);
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), expected);
    }
    int h = -1;
    FileUploadRequest by_name{};
    by_name.kind = 4;
    std::strcpy(by_name.remote_name, "firmware.bin");
    std::strncpy(by_name.local_path, work_.file("by_name.bin").c_str(), sizeof by_name.local_path - 1);
    EXPECT_NE(DRSA_FileDownloadConnect(&h, login, &by_name), 0) << "files by name come over K2V only";
}

// The export's folder may be open to others, and its temporary name is
// easy to foresee: a link planted there is neither followed nor removed,
// and the export still arrives whole.
TEST_F(Kxp2pDevsim, AConfigurationExportLeavesALinkAtItsTemporaryNameAlone)
{
    const int login = Login();
    const std::vector<uint8_t> expected = device_->ConfigurationFile();
    const std::string victim = work_.file("victim.txt");
    // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
    // the link is made.
    std::ofstream(victim) << "keep me";
    const std::string target = work_.file("planted.cfg");
    // The planted name is the target with .part added, the same suffix the download test looks for
    // when it checks for leftovers.
    ASSERT_EQ(symlink(victim.c_str(), (target + ".part").c_str()), 0);
    FileUploadRequest r{};
    r.kind = 3;
    std::strncpy(r.local_path, target.c_str(), sizeof r.local_path - 1);
    int h = -1;
    ASSERT_EQ(DRSA_FileDownloadConnect(&h, login, &r), 0);
    DownloadCalls calls;
    ASSERT_EQ(DRSA_FileDownloadCB(h, &DownloadCalls::Proc, &calls), 0);
    ASSERT_EQ(DRSA_FileDownloadControl(h, 1), 0);
    ASSERT_TRUE(calls.WaitFor([&] { return !calls.got.empty() && calls.got.back()[2] == 0; }));
    ASSERT_EQ(DRSA_FileDownloadDisconnect(h), 0);
    EXPECT_EQ(testsupport::ReadFileText(victim), "keep me");
    char link[4096] = {};
    // readlink writes no terminator; the zeroed buffer and the one byte held back supply it. The
    // length returned is that of the path stored in the link, and it would be -1 if a plain file
    // had taken the link's place.
    EXPECT_EQ(readlink((target + ".part").c_str(), link, sizeof link - 1), ssize_t(victim.size()));
    EXPECT_EQ(std::string(link), victim);
    const std::string file = testsupport::ReadFileText(target);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), expected);
}

TEST_F(Kxp2pDevsim, AnAttributeSetThroughTheLibraryExportReachesKxp2pLink)
{
    // A rendezvous service that takes the connection and never answers.
    uint16_t port = 0;
    // Port 0 lets the system choose a free port, which comes back in port. Nothing calls accept:
    // the kernel completes the connection for a listening socket by itself, and no answer ever
    // follows.
    const int fd = talvoro::sockets::ListenTcp("127.0.0.1", 0, &port);
    ASSERT_GE(fd, 0);
    // The fixture has already started the library with the simulator's service. It is shut down
    // first, so that the new start happens with the changed address in the environment; the
    // fixture's TearDown ends this second start.
    DRSA_CleanUp();
    std::array<uint8_t, 4> local = {127, 0, 0, 1};
    ::setenv("TALVORO_KXP2P_SERVICE", kxp2plink::wire::EncodeServiceAccess(local, port).c_str(), 1);
    ASSERT_EQ(DRSA_StartUp(), 0);
    // Without it the adapter's own 20 s would pass before the answer.
    DRSA_SetAttribute(2, 300);
    DeviceLoginInfo info = Info();
    int login = 5;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DRSA_UserLogin(&login, &info), 10209) << "the service did not answer in time";
    // 300 ms against a limit of 3 s leaves room for a slow machine, while the fixture's own 3000
    // ms for the same attribute would overrun it. The clock is the steady one, so a change of the
    // system time cannot disturb the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ::close(fd);
}

}  // namespace
