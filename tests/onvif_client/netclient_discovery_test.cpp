// WS-Discovery through the exports, inside a network namespace the test
// makes (loopback up with multicast, a route for 239.0.0.0/8 to it), with
// devsim's Probe responders as the devices: the records, two devices, a
// foreign RelatesTo, the address chosen from the XAddrs or the sender, a
// long uuid, no callback after stop; the devsim program found and used. Nothing leaves
// the namespace; where namespaces are refused the test fails with the reason.
#include "discovery.h"
#include "leftover_guard.h"
#include "netclient_support.h"
#include "onvif_probe_responder.h"
#include "private_network.h"
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Records {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<OnvifProbeRecord> got;

    static int Callback(const OnvifProbeRecord* record, void* user)
    {
        auto* r = static_cast<Records*>(user);
        {
            std::lock_guard<std::mutex> lock(r->mu);
            r->got.push_back(*record);
        }
        r->cv.notify_all();
        return 0;
    }
    bool WaitFor(size_t count, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return got.size() >= count; });
    }
    const OnvifProbeRecord* Find(const std::string& uuid)
    {
        for (const OnvifProbeRecord& r : got)
            if (uuid == r.uuid)
                return &r;
        return nullptr;
    }
};

class Discovery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        why_not_ = testsupport::EnterPrivateNetwork();
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        set_probe_endpoint(0, 3702, lo.s_addr);
    }
    void SetUp() override
    {
        if (why_not_.empty())
            return;
        FAIL() << "no network namespace (" << why_not_ << "): discovery cannot be tested";
    }
    void TearDown() override { netclient_probe_stop(); }

    static std::string why_not_;
};
std::string Discovery::why_not_;

TEST_F(Discovery, EachDeviceGivesOneRecordWithItsAddressPortsAndScopes)
{
    devsim::OnvifProbeOptions first;
    first.endpoint = "urn:uuid:1a2b3c4d-0000-4000-8000-00000000aaaa";
    first.xaddrs = "https://192.0.2.10/onvif/device_service http://192.0.2.10/onvif/device_service "
                   "http://[fe80::1]/onvif/device_service";
    devsim::OnvifProbeOptions second;
    second.endpoint = "urn:uuid:1a2b3c4d-0000-4000-8000-00000000bbbb";
    second.xaddrs = "http://192.0.2.11:8080/onvif/device_service";
    second.scopes = "onvif://www.onvif.org/name/Gate%20%231 onvif://www.onvif.org/hardware/" + std::string(80, 'h');
    // Before its real answer the first device sends one relating to
    // another Probe: read first on the same socket, it must be dropped.
    first.stray_endpoint = "urn:uuid:1a2b3c4d-0000-4000-8000-00000000cccc";
    devsim::OnvifProbeOptions foreign;
    foreign.endpoint = "urn:uuid:1a2b3c4d-0000-4000-8000-00000000dddd";
    foreign.relates_to = "urn:uuid:00000000-0000-4000-8000-000000000000";
    devsim::OnvifProbeResponder a(first), b(second), c(foreign);
    ASSERT_TRUE(a.Start() && b.Start() && c.Start());

    Records records;
    ASSERT_EQ(netclient_probe_device(&Records::Callback, &records), NETCLIENT_OK);
    ASSERT_TRUE(records.WaitFor(2));
    ASSERT_TRUE(c.WaitForProbes(1, 10000));
    netclient_probe_stop();

    std::lock_guard<std::mutex> lock(records.mu);
    EXPECT_EQ(records.got.size(), 2u) << "answers relating to other Probes are ignored";
    EXPECT_EQ(records.Find("1a2b3c4d-0000-4000-8000-00000000cccc"), nullptr);
    EXPECT_EQ(records.Find("1a2b3c4d-0000-4000-8000-00000000dddd"), nullptr);
    const OnvifProbeRecord* r = records.Find("1a2b3c4d-0000-4000-8000-00000000aaaa");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 1200u);
    EXPECT_STREQ(r->ip, "192.0.2.10") << "the first http address";
    EXPECT_EQ(r->http_port, 80) << "none named";
    EXPECT_EQ(r->port80, 80);
    EXPECT_EQ(r->rtsp_port, 554);
    EXPECT_EQ(r->port10000, 10000);
    EXPECT_EQ(r->one, 1u);
    EXPECT_STREQ(r->text1, "Devsim Camera");
    EXPECT_STREQ(r->text2, "Devsim");
    r = records.Find("1a2b3c4d-0000-4000-8000-00000000bbbb");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->ip, "192.0.2.11");
    EXPECT_EQ(r->http_port, 8080);
    EXPECT_EQ(std::string(r->text1), std::string(63, 'h'));
    EXPECT_STREQ(r->text2, "Gate #1");

    // The Probe as it went out: a fresh MessageID per Probe, the type
    // asked, a well-formed document.
    const std::vector<std::string> probes = a.Probes();
    ASSERT_FALSE(probes.empty());
    EXPECT_NE(probes[0].find(">dn:NetworkVideoTransmitter<"), std::string::npos);
    EXPECT_NE(probes[0].find("xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""), std::string::npos);
    EXPECT_NE(probes[0].find(":MessageID>urn:uuid:"), std::string::npos);
    EXPECT_EQ(testsupport::Run({"sh", "-c", "xmllint --noout - >/dev/null 2>&1 <<'EOF'\n" + probes[0] + "\nEOF"}).status,
              0);
}

// Cameras that list a link-local or IPv6 address first, or none a client
// can reach, are listed where they answered from (127.0.0.1 here) at the
// port they named; a camera serving https only is listed at its https port.
TEST_F(Discovery, UnreachableXAddrsGiveTheSenderAndHttpsOnlyCamerasAreListed)
{
    struct Case {
        const char* uuid;
        const char* xaddrs;
        const char* ip;
        int port;
    };
    const Case cases[] = {
        {"1a2b3c4d-0000-4000-8000-000000000001",
         "http://169.254.7.7:8081/onvif/device_service http://[fe80::7]:8081/onvif/device_service", "127.0.0.1",
         8081},
        {"1a2b3c4d-0000-4000-8000-000000000002",
         "http://[fe80::8]/onvif/device_service http://192.0.2.20:8000/onvif/device_service", "192.0.2.20", 8000},
        {"1a2b3c4d-0000-4000-8000-000000000003", "https://192.0.2.21/onvif/device_service", "192.0.2.21", 443},
        {"1a2b3c4d-0000-4000-8000-000000000004", "https://169.254.9.9:8443/onvif/device_service", "127.0.0.1", 8443},
    };
    std::vector<std::unique_ptr<devsim::OnvifProbeResponder>> devices;
    for (const Case& c : cases) {
        devsim::OnvifProbeOptions o;
        o.endpoint = std::string("urn:uuid:") + c.uuid;
        o.xaddrs = c.xaddrs;
        devices.push_back(std::make_unique<devsim::OnvifProbeResponder>(o));
        ASSERT_TRUE(devices.back()->Start());
    }
    Records records;
    ASSERT_EQ(netclient_probe_device(&Records::Callback, &records), NETCLIENT_OK);
    ASSERT_TRUE(records.WaitFor(std::size(cases))) << "every camera is listed";
    netclient_probe_stop();
    std::lock_guard<std::mutex> lock(records.mu);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xaddrs);
        const OnvifProbeRecord* r = records.Find(c.uuid);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->ip, c.ip);
        EXPECT_EQ(r->http_port, c.port);
    }
}

// The devsim program as a camera on this (private) network: an ONVIF
// device on a fixed port with its WS-Discovery responder. Stopped (SIGTERM)
// and reaped at the end of the scope.
class DevsimProgram {
public:
    explicit DevsimProgram(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {DEVSIM_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, DEVSIM_PROGRAM, &fa, nullptr, raw.data(), environ) != 0)
            pid_ = -1;
        else
            testsupport::HoldProcess(pid_);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DevsimProgram()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        testsupport::DropProcess(pid_);
    }
    DevsimProgram(const DevsimProgram&) = delete;
    DevsimProgram& operator=(const DevsimProgram&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// What a user does with the devsim program started as an ONVIF camera
// (--onvif-discovery): the probe lists it where it answers, a login to that
// address works, and its snapshots are JPEGs of its clips' pictures.
TEST_F(Discovery, TheDevsimProgramIsFoundAndItsSnapshotsFetchedAtTheFoundAddress)
{
    DevsimProgram devsim({"--port", "0", "--probe-port", "0", "--no-web", "--onvif", "--onvif-port", "18899",
                          "--onvif-profiles", "2", "--onvif-discovery"});
    ASSERT_TRUE(devsim.running()) << DEVSIM_PROGRAM;
    Records records;
    ASSERT_EQ(netclient_probe_device(&Records::Callback, &records), NETCLIENT_OK);
    // The first Probe may go out before devsim has joined; the next one is
    // answered.
    ASSERT_TRUE(records.WaitFor(1, 20000)) << "devsim --onvif-discovery never answered";
    netclient_probe_stop();
    OnvifProbeRecord r;
    {
        std::lock_guard<std::mutex> lock(records.mu);
        r = records.got.front();
    }
    EXPECT_STREQ(r.ip, "127.0.0.1");
    EXPECT_EQ(r.http_port, 18899);
    EXPECT_EQ(std::string(r.uuid).size(), 36u) << r.uuid;
    EXPECT_STREQ(r.text1, "ONVIF-SIM") << "the hardware scope";
    EXPECT_STREQ(r.text2, "Talvoro Labs") << "the name scope";

    nctest::StartFastLibrary();
    nctest::StatusLog log;
    int slot = -1;
    ASSERT_EQ(netclient_login(&slot, r.ip, r.http_port, "admin", "admin", NETCLIENT_KIND_ONVIF,
                              &nctest::StatusLog::Callback, &log, 0),
              NETCLIENT_OK);
    ASSERT_TRUE(log.WaitFor(NETCLIENT_STATUS_READY)) << "login at the found address";
    struct Case {
        int stream;
        const char* size;  // of the clip that stream plays
    };
    testsupport::TempDir dir("devsim_snapshot");
    for (const Case c : {Case{1, "640x360"}, Case{0, "352x288"}}) {
        SCOPED_TRACE(c.stream);
        std::vector<char> buffer(1 << 20);
        int length = int(buffer.size());
        ASSERT_EQ(netclient_snapshot(slot, c.stream, buffer.data(), &length), NETCLIENT_OK);
        const std::string jpeg(buffer.data(), size_t(length));
        ASSERT_GT(jpeg.size(), 4u);
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
        const std::string file = dir.file("stream" + std::to_string(c.stream) + ".jpg");
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
        const std::string probe = testsupport::Probe(file, "stream=codec_name,width,height", true);
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "mjpeg") << probe;
        EXPECT_EQ(testsupport::ProbeValue(probe, "width") + "x" + testsupport::ProbeValue(probe, "height"), c.size);
    }
    netclient_logout(slot);
}

TEST_F(Discovery, ALongUuidIsCutAndNoCallbackFollowsStop)
{
    devsim::OnvifProbeOptions o;
    o.endpoint = "urn:uuid:" + std::string(200, 'u');
    devsim::OnvifProbeResponder device(o);
    ASSERT_TRUE(device.Start());

    // The callback is still running when stop is asked: stop waits for it.
    struct Slow {
        Records records;
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0};
        std::atomic<bool> entered{false};
    } slow;
    auto cb = [](const OnvifProbeRecord* record, void* user) {
        auto* s = static_cast<Slow*>(user);
        s->late += s->stopped.load();
        s->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow receiver, not a wait
        Records::Callback(record, &s->records);
        s->late += s->stopped.load();
        return 0;
    };
    ASSERT_EQ(netclient_probe_device(cb, &slow), NETCLIENT_OK);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!slow.entered.load() && Clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(slow.entered.load());
    netclient_probe_stop();
    slow.stopped = true;
    EXPECT_EQ(slow.late.load(), 0);
    std::lock_guard<std::mutex> lock(slow.records.mu);
    ASSERT_EQ(slow.records.got.size(), 1u) << "the call under way ended before stop returned";
    EXPECT_EQ(std::string(slow.records.got[0].uuid), std::string(127, 'u'));
}

}  // namespace
