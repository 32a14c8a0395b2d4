// Scripted devices for the firmware upgrade table and dialog: each device's
// description and a session whose firmware text and upgrade stage the test
// sets and whose queued uploads and closes it reads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware_upgrade.h"

namespace client_test {

using talvoro::DeviceSession;
using talvoro::UpgradeDevice;
using talvoro::kProtocolK2V;

inline constexpr talvoro::WindowId kUpgradeWindow = 90;

struct FakeUpgradeSession : talvoro::IUpgradeSession {
    DeviceSession::UpgradeView view;
    std::vector<std::string> queued;  // "upload <row> <path>", "close"
    talvoro::WindowId window_seen = talvoro::kNoWindow;
    DeviceSession::UpgradeView View() const override { return view; }
    void QueueUpload(int32_t row, talvoro::WindowId window, const std::string& path) override
    {
        window_seen = window;
        queued.push_back("upload " + std::to_string(row) + " " + path);
    }
    void QueueClose() override { queued.push_back("close"); }
};

struct FakeUpgradeDevices : talvoro::IUpgradeDevices {
    std::map<int32_t, UpgradeDevice> devices;
    std::map<int32_t, std::shared_ptr<FakeUpgradeSession>> sessions;

    UpgradeDevice& Add(int32_t id, int protocol = kProtocolK2V, bool online = true,
                       std::optional<std::string> entry = std::string("true"))
    {
        UpgradeDevice d;
        d.id = id;
        d.protocol = protocol;
        d.alias = "dev" + std::to_string(id);
        d.where = "10.0.0." + std::to_string(id);
        d.firmware = "1.0";
        d.online = online;
        d.upgrade_entry = entry;
        sessions[id] = std::make_shared<FakeUpgradeSession>();
        sessions[id]->view = {"1.0", 0};
        return devices[id] = d;
    }
    std::optional<UpgradeDevice> Describe(int32_t id) override
    {
        const auto d = devices.find(id);
        return d == devices.end() ? std::nullopt : std::optional<UpgradeDevice>(d->second);
    }
    std::shared_ptr<talvoro::IUpgradeSession> Session(int32_t id) override { return sessions.at(id); }
};

}  // namespace client_test
