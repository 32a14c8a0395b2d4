// The device simulator as the recording tests use it: two channels (0:
// H.264 with G.711 A-law, 1: H.265) from the fixture clips and one account;
// whether the real libraries record from it; the Schedora plan that records
// both channels as device 5; and the rows of that device's file table.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devsim.h"
#include "device_services.h"
#include "server_fixture.h"

namespace cantorel_test {

inline constexpr uint64_t kSimulatorDeviceId = 5;

inline std::unique_ptr<devsim::Device> StartRecordingSimulator(std::string* why)
{
    devsim::Options o;
    o.port = 0;
    o.probe = false;
    o.accounts = {{"admin", "secret"}};
    o.channel_count = 2;  // 0: H.264 + A-law, 1: H.265
    o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
    auto sim = std::make_unique<devsim::Device>(o);
    if (!sim->Start(why))
        return nullptr;
    return sim;
}

// Starts the device library and logs in to the simulator once: "" when it
// can, else why the recording tests fail.
inline std::string CannotLogInTo(cantorel::IDeviceAccess& devices, const devsim::Device& sim)
{
    devices.StartUp();
    cantorel::DeviceLogin login{"127.0.0.1", int32_t(sim.port()), "admin", "secret", 80, 0};
    int handle = -1;
    const int r = devices.UserLogin(login, &handle);
    if (r != 0)
        return "login to the simulator answers " + std::to_string(r);
    devices.UserLogout(handle);
    return "";
}

// The commands (Schedora documents) of the plan: strategy 1 recording, disk
// map drive A, the simulator as device 5, its channels 0 and 1 in files of
// duration seconds on the TimeSegment fields given.
inline std::vector<std::string> SimulatorPlan(uint16_t sim_port, int duration, const std::string& time_segments)
{
    std::vector<std::string> docs = {
        Doc(2, F("StrategyMode", 1) + F("StrategyName", "devsim")),
        Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)),
        Doc(6, F("DeviceId", (long long)kSimulatorDeviceId) + F("StrategyId", 1) + F("MediaPort", sim_port) +
                   F("CmdPort", sim_port) + F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", "") +
                   F("UserName", "admin") + F("Password", "secret") + F("Address", "127.0.0.1") +
                   F("SerialNum", "SIM0000001"))};
    for (int ch : {0, 1})
        docs.push_back(Doc(10, F("DeviceId", (long long)kSimulatorDeviceId) + F("StrategyId", 1) + F("Enable", 1) +
                                   F("Channel", ch) + F("Duration", duration) + F("RecordFormat", 1) + time_segments));
    return docs;
}

struct FileRow {
    int64_t id, start, end, duration, size;
    int channel, type;
    std::string path;
};

// The simulator's file rows matching where, by channel and start; none while
// the database is busy or the table does not exist yet.
inline std::vector<FileRow> SimulatorFileRows(const std::filesystem::path& database, const std::string& where)
{
    std::vector<FileRow> rows;
    try {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        SQLite::Statement table(db, "SELECT name FROM recordTables WHERE devId = ?1 ORDER BY id LIMIT 1");
        table.bind(1, int64_t(kSimulatorDeviceId));
        if (!table.executeStep() || !db.tableExists(table.getColumn(0).getString()))
            return rows;
        SQLite::Statement st(db, "SELECT id, startTime, endTime, duration, size, channel, type, path FROM \"" +
                                     table.getColumn(0).getString() + "\" WHERE " + where +
                                     " ORDER BY channel, startTime");
        while (st.executeStep())
            rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64(),
                            st.getColumn(3).getInt64(), st.getColumn(4).getInt64(), st.getColumn(5).getInt(),
                            st.getColumn(6).getInt(), st.getColumn(7).getString()});
    } catch (const SQLite::Exception&) {
        rows.clear();
    }
    return rows;
}

// Where a file of the simulator's row belongs below root: the local date
// of its start, the serial, its channel, type 1 and its start.
inline std::string SimulatorFilePath(const std::filesystem::path& root, const FileRow& r)
{
    const time_t start = time_t(r.start);
    tm local{};
    localtime_r(&start, &local);
    char date[32];
    std::snprintf(date, sizeof date, "%04d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return (root / "Schedora" / date / "SIM0000001" / std::to_string(r.channel) /
            ("1_" + std::to_string(r.start) + ".mp4"))
        .string();
}

}  // namespace cantorel_test
