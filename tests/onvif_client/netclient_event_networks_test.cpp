// Pushed events from cameras on two networks, as on a computer with a
// camera LAN and an office LAN. The test program runs in a network
// namespace of its own; a veth pair leads from it to each of two
// namespaces made here, each holding one devsim ONVIF camera that sees
// motion every second. The cameras have no route beyond their own
// network, so each reaches the computer only on the address facing it.
// Motion from both must reach the receiver. Needs root (namespaces); fails
// saying so without it.
#include "camera_events.h"
#include "child_process.h"
#include "leftover_guard.h"
#include "netclient_support.h"
#include "private_network.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Entered before any thread starts, so that every thread of the library
// lives in it; it goes with the process.
const std::string g_network_error = testsupport::EnterPrivateNetwork();

struct MotionLog {
    std::mutex mu;
    std::condition_variable cv;
    std::set<int> slots;  // slots that reported motion
};
MotionLog g_motion;

int OnAsync(int slot, int event, int value, void*)
{
    if (event == 8 && value == 1) {
        std::lock_guard<std::mutex> lock(g_motion.mu);
        g_motion.slots.insert(slot);
    }
    g_motion.cv.notify_all();
    return 0;
}

struct Camera {
    std::string net;  // "10.201.N", the camera's network
    std::string ns;   // its namespace
    std::unique_ptr<testsupport::ChildProcess> program;
    int port = 0;
    nctest::StatusLog log;
    int slot = -1;
    std::string host() const { return net + ".2"; }
    std::string facing() const { return net + ".1"; }
};

}  // namespace

TEST(NetclientEventNetworks, CamerasOnTwoNetworksEachPostToTheAddressFacingThem)
{
    ASSERT_EQ(g_network_error, "") << "the test needs root for its network namespaces";
    Camera cameras[2];
    cameras[0].net = "10.201.1";
    cameras[1].net = "10.201.2";
    // Declared after the cameras: the logins end before the programs and
    // namespaces go, on every way out.
    testsupport::NetworkNamespaces namespaces;
    nctest::LogoutAtEnd logout_at_end;
    for (int i = 0; i < 2; ++i) {
        Camera& c = cameras[i];
        c.ns = namespaces.Add("events-" + std::to_string(i));
        ASSERT_NE(c.ns, "") << namespaces.Why();
        const std::string link = "ev" + std::to_string(i);
        const std::string setup = "ip link add " + link + " type veth peer name cam netns " + c.ns +
                                  " && ip addr add " + c.facing() + "/24 dev " + link + " && ip link set " + link +
                                  " up && ip -n " + c.ns + " addr add " + c.host() + "/24 dev cam && ip -n " + c.ns +
                                  " link set cam up && ip -n " + c.ns + " link set lo up";
        const testsupport::RunResult made = testsupport::Run({"sh", "-c", setup});
        ASSERT_EQ(made.status, 0) << setup << "\n" << made.err;
        c.program = std::make_unique<testsupport::ChildProcess>(
            "/usr/bin/env", std::vector<std::string>{"ip", "netns", "exec", c.ns, DEVSIM_PROGRAM, "--addr", c.host(),
                                                     "--port", "0", "--probe-port", "0", "--no-web", "--onvif",
                                                     "--onvif-port", "0", "--onvif-motion-s", "1"});
        ASSERT_TRUE(c.program->Started());
        ASSERT_TRUE(c.program->WaitOutput("/onvif/device_service", 20)) << c.program->Output();
        std::smatch m;
        const std::string out = c.program->Output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("http://" + c.net + "\\.2:(\\d+)/onvif/device_service")))
            << out;
        c.port = std::stoi(m[1]);
    }

    nctest::StartFastLibrary();
    // The address facing each camera, any free port.
    onvif::SetNotificationEndpoint(0, 0);
    netclient_async_event(&OnAsync);
    for (Camera& c : cameras) {
        SCOPED_TRACE(c.host());
        ASSERT_EQ(netclient_login(&c.slot, c.host().c_str(), c.port, "admin", "admin", NETCLIENT_KIND_ONVIF,
                                  &nctest::StatusLog::Callback, &c.log, 0),
                  NETCLIENT_OK);
        ASSERT_TRUE(c.log.WaitFor(NETCLIENT_STATUS_READY)) << c.program->Output();
        ASSERT_EQ(netclient_event_subscribe(c.slot), NETCLIENT_OK);
        in_addr camera{};
        inet_pton(AF_INET, c.host().c_str(), &camera);
        EXPECT_TRUE(onvif::NotificationAddress(camera.s_addr).starts_with("http://" + c.facing() + ":"))
            << onvif::NotificationAddress(camera.s_addr);
    }
    {
        std::unique_lock<std::mutex> lock(g_motion.mu);
        g_motion.cv.wait_for(lock, std::chrono::seconds(15), [&] {
            return g_motion.slots.count(cameras[0].slot) && g_motion.slots.count(cameras[1].slot);
        });
        for (const Camera& c : cameras)
            EXPECT_TRUE(g_motion.slots.count(c.slot)) << "no motion from the camera at " << c.host();
    }
    netclient_async_event(nullptr);
}
