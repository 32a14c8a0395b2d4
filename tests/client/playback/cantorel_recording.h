// The real recording server recording an in-process device simulator, for
// tests of what it writes: cantorel started in a folder of the test (also
// its runtime folder, so IsCantorelRunning sees its lock), the simulator as
// device 5, and the plan put through the client's Schedora calls.
#pragma once

#include "cantorel_daemon.h"
#include "devsim.h"
#include "registry_schedora.h"
#include "schedora_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cantorel_test {

class RecordingServer {
public:
    static constexpr uint32_t kDeviceId = 5;
    static constexpr int kChannel = 0;

    // Recordings go to folder/rec; the server's runtime folder is folder.
    explicit RecordingServer(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~RecordingServer() { Stop(); }

    // Starts the simulator with options, then the server. Call under
    // ASSERT_NO_FATAL_FAILURE.
    void Start(devsim::Options options)
    {
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved_runtime_ = old ? old : "";
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        runtime_set_ = true;
        std::filesystem::create_directories(folder_ / "rec");
        std::ofstream(folder_ / "config.ini")
            << "[Cantorel]\nVolumeFree=1\nSyncSeconds=1\n[Storage]\nA=" << (folder_ / "rec").string() << "\n";

        std::string why;
        sim_ = std::make_unique<devsim::Device>(options);
        ASSERT_TRUE(sim_->Start(&why)) << why;
        daemon_ = std::make_unique<testsupport::CantorelDaemon>(folder_);
        talvoro::SchedoraEndpoint e;
        e.port = daemon_->WaitStarted();
        e.connect_timeout_ms = 1000;
        e.transfer_timeout_ms = 5000;
        ASSERT_NE(e.port, 0) << daemon_->Log();
        endpoint_ = e;
        talvoro::SetSchedoraEndpoint(e);
        talvoro::InstallRecordingServerSeam([] { return talvoro::CurrentSchedoraEndpoint(); });
    }

    // Ends the server (Operate 18) and the simulator.
    void Stop()
    {
        if (daemon_ && !daemon_->Exited())
            talvoro::SchedoraSetGlobalFlag(endpoint_, {2, 0});
        daemon_.reset();
        if (sim_)
            sim_->Stop();
        sim_.reset();
        talvoro::SetRecordingServerSeam({});
        if (runtime_set_) {
            if (saved_runtime_.empty())
                unsetenv("XDG_RUNTIME_DIR");
            else
                setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
            runtime_set_ = false;
        }
    }

    // The plan: strategy 1, drive A, the simulator as device 5, channel 0
    // every hour of the week in files of seconds.
    void PutPlan(int seconds)
    {
        schedora::StrategyRow strategy;
        strategy.StrategyMode = 1;
        strategy.StrategyName = "devsim";
        ASSERT_EQ(talvoro::SchedoraAddStrategy(endpoint_, strategy), 0);
        // The strategy's id comes from its row, stored on the server's own
        // thread: the commands that name it wait for it.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                std::optional<std::vector<schedora::StrategyRow>> rows;
                return talvoro::SchedoraListStrategies(endpoint_, rows) == 0 && rows &&
                       std::any_of(rows->begin(), rows->end(), [](const auto& s) { return s.UniqueId == 1; });
            },
            20));
        schedora::DiskMapRow disk;
        disk.DiskMap = 1;
        disk.StrategyId = 1;
        disk.StorageStrategy = 2;
        ASSERT_EQ(talvoro::SchedoraAddDiskMap(endpoint_, disk), 0);
        talvoro::SchedoraDevice device;
        device.id = kDeviceId;
        device.strategy = 1;
        device.cmd_port = device.media_port = sim_->port();
        device.http_port = 80;
        device.account = "admin";
        device.password = "secret";
        device.address = "127.0.0.1";
        device.serial = "SIM0000001";
        ASSERT_EQ(talvoro::SchedoraAddDevice(endpoint_, device), 0);
        schedora::RecordChannelRow channel;
        channel.Enable = 1;
        channel.Channel = kChannel;
        channel.Duration = seconds;
        channel.RecordFormat = 1;
        channel.DeviceId = kDeviceId;
        channel.StrategyId = 1;
        channel.TimeSegment.fill(std::string(24, 'A'));
        ASSERT_EQ(talvoro::SchedoraAddChannel(endpoint_, channel), 0);
    }

    // The server's finished files of the channel, oldest first.
    std::vector<schedora::RecordFileRow> Finished()
    {
        schedora::RecordSearchRequest q;
        q.DeviceId = kDeviceId;
        q.Channel = kChannel;
        q.RecordFormat = 1;
        q.StrategyId = 1;
        q.StartTime = uint64_t(time(nullptr) - 86400);
        q.EndTime = uint64_t(time(nullptr) + 3600);
        std::optional<std::vector<schedora::RecordFileRow>> out;
        std::vector<schedora::RecordFileRow> done;
        if (talvoro::SchedoraListRecordFiles(endpoint_, q, out) == 0 && out)
            for (const auto& row : *out)
                if (row.EndTime != 0)
                    done.push_back(row);
        std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.StartTime < b.StartTime; });
        return done;
    }

    devsim::Device& sim() { return *sim_; }
    testsupport::CantorelDaemon& daemon() { return *daemon_; }
    const talvoro::SchedoraEndpoint& endpoint() const { return endpoint_; }

private:
    std::filesystem::path folder_;
    std::string saved_runtime_;
    bool runtime_set_ = false;
    std::unique_ptr<devsim::Device> sim_;
    std::unique_ptr<testsupport::CantorelDaemon> daemon_;
    talvoro::SchedoraEndpoint endpoint_;
};

}  // namespace cantorel_test
