// The neighbour prober inside network namespaces made here: a veth pair
// from this test's namespace to a second one that holds one address. That
// address is taken, the next one free, an address off every local network
// an error. Nothing leaves the two namespaces. Fails where namespaces are
// refused (the test needs root).
#include "leftover_guard.h"
#include "neighbour_prober.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

using namespace talvoro;

namespace {

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Runs fn on a thread that has entered the namespace (network namespaces
// belong to threads, so the test's own thread stays where it was).
template <typename Fn>
auto InNamespace(const std::string& name, Fn fn)
{
    return std::async(std::launch::async, [name, fn] {
                const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                EXPECT_GE(fd, 0);
                EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);
                close(fd);
                return fn();
            })
        .get();
}

class NeighbourProberTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        a_ = namespaces_.Add("probe-a");
        ASSERT_NE(a_, "") << namespaces_.Why();
        b_ = namespaces_.Add("probe-b");
        ASSERT_NE(b_, "") << namespaces_.Why();
        const std::string setup = "ip -n " + a_ + " link add va type veth peer name vb netns " + b_ + " && ip -n " +
                                  a_ + " addr add 10.77.0.1/24 dev va && ip -n " + b_ +
                                  " addr add 10.77.0.2/24 dev vb && ip -n " + a_ + " link set va up && ip -n " + b_ +
                                  " link set vb up";
        ASSERT_EQ(Shell(setup), 0) << setup;
    }
    // Deleted when the fixture goes, or by the leftover guard.
    testsupport::NetworkNamespaces namespaces_;
    std::string a_, b_;
};

}  // namespace

TEST_F(NeighbourProberTest, TakenFreeAndOffNetwork)
{
    const auto answers = InNamespace(a_, [] {
        NeighbourProber prober(400);
        return std::vector<ArpAnswer>{prober.Probe(0x0A4D0002), prober.Probe(0x0A4D0003), prober.Probe(0x0A4E0002),
                                      prober.Probe(0x0A4D0001)};
    });
    EXPECT_EQ(answers[0], ArpAnswer::kTaken) << "10.77.0.2 answers from the other namespace";
    EXPECT_EQ(answers[1], ArpAnswer::kFree) << "10.77.0.3";
    EXPECT_EQ(answers[2], ArpAnswer::kError) << "10.78.0.2 is on no local network";
    EXPECT_EQ(answers[3], ArpAnswer::kTaken) << "this machine's own address";
}
