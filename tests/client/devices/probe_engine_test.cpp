// The LAN probe engine over a scripted probe source: what one cycle lists,
// merges and posts, refresh during a window, the filter, the auto-add
// hand-off, and address jobs over a fake neighbour prober.
#include "probe_engine.h"

#include "fake_device_access.h"
#include "recording_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace talvoro;
using client_test::RecordingPort;

namespace {

// Checks the engine's own rules without a network: a hook on DeviceProbeStartV2 hands scripted
// answers to the engine's callback, and the other hooks record what the engine asks for in lists
// guarded by mutex_. A test prepares answers_ and options_, calls Start(), then triggers cycles
// with Cycle() or SetFilter() and jobs with StartAddressJob(). It waits for the count of finished
// cycles or jobs before it reads the rows, the recorded lists and the messages in port_.
constexpr WindowId kPage = 51;

// Devices differ in the last MAC byte, which pairs each answer with Mac(mac_last). The channel
// count bears on the device type: with 8 the entry is expected to be a recorder.
ProbeRecord Answer(uint8_t mac_last, const char* ip, uint8_t channels = 1)
{
    ProbeRecord r{};
    const uint8_t mac[6] = {0, 1, 2, 3, 4, mac_last};
    std::memcpy(r.mac, mac, 6);
    std::strcpy(r.ip, ip);
    std::strcpy(r.netmask, "255.255.255.0");
    std::strcpy(r.gateway, "10.0.0.1");
    r.channels = channels;
    r.command_port = 6060;
    r.http_port = 80;
    r.probe_kind = 1;
    std::strcpy(r.firmware, "V1");
    return r;
}

// The MAC stays zero, which gives an entry with an empty MAC and the uuid as its serial; RowMacs()
// relies on that.
ProbeRecord OnvifAnswer(const char* uuid, const char* ip)
{
    ProbeRecord r{};
    std::strcpy(r.ip, ip);
    std::strcpy(r.uuid, uuid);
    r.kind = kProbeRecordOnvif;
    r.http_port = 8899;
    return r;
}

std::string Mac(uint8_t last)
{
    // Six two-digit groups and five dashes make 17 characters, so 18 leaves room for the
    // terminator. Mac(9) gives 00-01-02-03-04-09.
    char t[18];
    std::snprintf(t, sizeof t, "00-01-02-03-04-%02X", last);
    return t;
}

// Answers kFree for an address that has no entry in answers, and keeps the order of the questions
// in tried, which shows the addresses a job skipped without asking. Tests touch both members only
// between jobs.
class FakeProber final : public IArpProber {
public:
    ArpAnswer Probe(uint32_t address) override
    {
        std::lock_guard lock(mutex);
        tried.push_back(address);
        auto it = answers.find(address);
        return it == answers.end() ? ArpAnswer::kFree : it->second;
    }
    std::mutex mutex;
    std::map<uint32_t, ArpAnswer> answers;
    std::vector<uint32_t> tried;
};

class ProbeEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ready_.Set();
        access_.SetHook("DeviceProbeStartV2", [this](const client_test::DeviceCall& c) {
            auto proc = reinterpret_cast<DeviceProbeProc>(c.args.at(0));
            std::vector<ProbeRecord> answers;
            {
                // Copied under the lock, which is released before the callbacks run: mutex_ is not
                // recursive and the hooks below lock it too, so holding it would deadlock if the
                // engine called one of them from inside proc.
                std::lock_guard lock(mutex_);
                answers = answers_;
                ++starts_;
            }
            // Runs inside the start call, before the first answer, when the engine already counts
            // the window as open and refuses a refresh.
            if (during_window_)
                during_window_();
            for (const ProbeRecord& r : answers)
                proc(&r);
        });
        options_.access = &access_;
        options_.page = kPage;
        options_.library_ready = &ready_;
        options_.window_ms = 5;
        options_.flag_wait_ms = 20;
        options_.prober = &prober_;
        options_.device_exists = [this](const DeviceRecord& r) {
            std::lock_guard lock(mutex_);
            // As the registry: ONVIF answers by address, others by MAC.
            for (const auto& [mac, address] : registered_)
                if (r.protocol == kProtocolOnvif ? r.address == address : r.mac == mac)
                    return true;
            return false;
        };
        options_.merge_probed = [this](DeviceRecord& r) {
            std::lock_guard lock(mutex_);
            merged_.push_back(r.address);
            r.id = 7;
            return 1;
        };
        options_.update_conflict = [this](const DeviceRecord& r, bool resolved) {
            std::lock_guard lock(mutex_);
            conflicts_.push_back((resolved ? "gone " : "seen ") + r.address);
        };
        options_.change_ip = [this](const ProbeEntry& e, uint32_t a, uint32_t m, uint32_t g) {
            std::lock_guard lock(mutex_);
            changes_.push_back({e.record.mac, a, m, g, e.record.account, e.record.password});
            return change_result_;
        };
    }

    void SetAnswers(std::vector<ProbeRecord> a)
    {
        std::lock_guard lock(mutex_);
        answers_ = std::move(a);
    }
    // Starts hidden: a cycle at once, then only on demand.
    void Start()
    {
        engine_ = std::make_unique<ProbeEngine>(options_);
        engine_->SetShown(false);
        engine_->Start();
        ASSERT_TRUE(engine_->WaitCycles(1, 10000));
    }
    // The count is taken before the refresh, so the wait ends only with a further cycle. A refused
    // Refresh() fails the assertion, so call this between windows.
    void Cycle()
    {
        const uint64_t n = engine_->Cycles();
        ASSERT_TRUE(engine_->Refresh());
        ASSERT_TRUE(engine_->WaitCycles(n + 1, 10000));
    }
    std::vector<std::string> RowMacs()
    {
        std::vector<std::string> out;
        for (const ProbeEntry& e : engine_->Rows())
            out.push_back(e.record.mac.empty() ? e.record.serial : e.record.mac);
        return out;
    }

    struct Change {
        std::string mac;
        uint32_t address, netmask, gateway;
        std::string account, password;
    };

    RecordingPort port_;
    client_test::FakeDeviceAccess access_;
    ProcessFlag ready_;
    FakeProber prober_;
    ProbeEngineOptions options_;
    std::mutex mutex_;
    std::vector<ProbeRecord> answers_;
    std::map<std::string, std::string> registered_;  // MAC, address
    std::vector<std::string> merged_, conflicts_;
    std::vector<Change> changes_;
    int change_result_ = 0;
    int starts_ = 0;
    // The hook calls this without holding mutex_, so set or clear it only between cycles.
    std::function<void()> during_window_;
    // Declared last, so it is destroyed first, while the hooks, lists and mutex that its work uses
    // still exist.
    std::unique_ptr<ProbeEngine> engine_;
};

}  // namespace

TEST_F(ProbeEngineTest, CycleListsMergesAndPosts)
{
    registered_[Mac(9)] = "10.0.0.9";
    SetAnswers({OnvifAnswer("uuid-1", "10.0.0.5"), Answer(1, "10.0.0.5"), Answer(2, "10.0.255.6"),
                Answer(3, "10.0.0.255"), Answer(9, "10.0.0.9"), OnvifAnswer("uuid-9", "10.0.0.9"),
                Answer(4, "10.0.0.7", 8)});
    Start();
    EXPECT_EQ(RowMacs(), (std::vector<std::string>{Mac(1), Mac(2), Mac(4)}))
        << "K2V over ONVIF, .255 in the middle kept, broadcast dropped, registered not listed";
    const auto rows = engine_->Rows();
    EXPECT_EQ(rows[2].record.device_type, kDeviceRecorder);
    EXPECT_NE(rows[0].self, rows[1].self);
    EXPECT_EQ(merged_, (std::vector<std::string>{"10.0.0.9"})) << "an ONVIF answer of a registered address merges nothing";
    EXPECT_EQ(port_.Posts(kPage, kUmProbeDeviceMerged).size(), 1u);
    const auto replaced = port_.Posts(kPage, kUmDeviceListChanged);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].wparam, kDeviceListProbeReplaced);
    EXPECT_EQ(dynamic_cast<const ProbeRowMessage&>(*replaced[0].payload).entry.record.mac, Mac(1));
    EXPECT_EQ(port_.Posts(kPage, kUmProbeRow).size(), 3u);
    EXPECT_EQ(port_.Posts(kPage, kUmProbeCycleDone).size(), 1u);

    port_.Clear();
    conflicts_.clear();
    SetAnswers({Answer(2, "10.0.0.8"), Answer(4, "10.0.0.7", 8)});
    Cycle();
    EXPECT_EQ(RowMacs(), (std::vector<std::string>{Mac(2), Mac(4)}));
    EXPECT_EQ(engine_->Rows()[0].record.address, "10.0.0.8") << "the row follows its device";
    EXPECT_EQ(conflicts_,
              (std::vector<std::string>{"gone 10.0.0.5", "seen 10.0.0.8", "seen 10.0.0.7", "gone 10.0.255.6"}))
        << "the moved device's old address is no longer checked";
    std::vector<int> changes;
    for (const auto& m : port_.Posts(kPage, kUmProbeRow))
        changes.push_back(int(m.wparam));
    // The row of MAC 1, which no longer answers, gives 3. The two that remain give 2 each, also
    // MAC 4, whose answer is the same as before.
    EXPECT_EQ(changes, (std::vector<int>{3, 2, 2})) << "posted in order";
}

TEST_F(ProbeEngineTest, RefreshDuringWindowAndFilter)
{
    std::vector<int> saved;
    options_.save_filter = [&](int f) { saved.push_back(f); };
    SetAnswers({Answer(1, "10.0.0.5"), OnvifAnswer("uuid-2", "10.0.0.6")});
    std::atomic<int> refused{0};
    Start();
    during_window_ = [&] { refused += engine_->Refresh() ? 0 : 1; };
    Cycle();
    EXPECT_EQ(refused.load(), 1) << "refresh during a window does nothing";
    during_window_ = nullptr;
    EXPECT_EQ(engine_->Rows().size(), 2u);

    // Counting from n, the ONVIF filter brings cycle n + 1, repeating it brings none, and 7, saved
    // as the all filter, brings n + 2.
    const uint64_t n = engine_->Cycles();
    engine_->SetFilter(kProbeFilterOnvif);  // refreshes
    ASSERT_TRUE(engine_->WaitCycles(n + 1, 10000));
    EXPECT_EQ(RowMacs(), (std::vector<std::string>{"uuid-2"}));
    engine_->SetFilter(kProbeFilterOnvif);  // the same: nothing
    engine_->SetFilter(7);                  // any other value: all
    ASSERT_TRUE(engine_->WaitCycles(n + 2, 10000));
    // uuid-2 kept its row throughout, so MAC 1 now comes second although it answers first.
    EXPECT_EQ(RowMacs(), (std::vector<std::string>{"uuid-2", Mac(1)}));
    EXPECT_EQ(saved, (std::vector<int>{kProbeFilterOnvif, kProbeFilterAll}));
}

TEST_F(ProbeEngineTest, AutoAddHandOffAndStartWaitsForTheLibrary)
{
    ready_.Clear();
    bool auto_login = true, idle = true;
    std::vector<std::vector<DeviceRecord>> handed;
    int wakes = 0;
    options_.auto_login = [&] { return auto_login; };
    options_.auto_add = [&](const std::vector<DeviceRecord>& r) {
        if (!idle)
            return false;
        handed.push_back(r);
        return true;
    };
    options_.wake_auto_add = [&] { ++wakes; };
    SetAnswers({Answer(1, "10.0.0.5")});
    // The fixture's Start() does not fit here: it waits for a first cycle that must not happen
    // yet.
    engine_ = std::make_unique<ProbeEngine>(options_);
    engine_->SetShown(false);
    engine_->Start();
    // The 50 ms are longer than two flag_wait_ms periods of 20, and no cycle may finish in them.
    EXPECT_FALSE(engine_->WaitCycles(1, 50));
    EXPECT_EQ(access_.Count("DeviceProbeStartV2"), 0) << "no probe before the library is ready";
    ready_.Set();
    ASSERT_TRUE(engine_->WaitCycles(1, 10000));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0][0].mac, Mac(1));
    auto_login = false;
    Cycle();
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(wakes, 1);
}

TEST_F(ProbeEngineTest, AddressJobs)
{
    SetAnswers({Answer(1, "10.0.0.5"), Answer(2, "10.0.0.6"), OnvifAnswer("uuid-3", "10.0.0.7")});
    Start();
    const std::vector<ProbeEntry> rows = engine_->Rows();
    ASSERT_EQ(rows.size(), 3u);
    const uint32_t base = 0xC0A80100;  // 192.168.1.0
    prober_.answers[base | 253] = ArpAnswer::kTaken;
    // The job starts at .253, which is taken. The gateway .254, then .255, .0 and .1 are passed
    // over without a question to the prober, and .2 is free; the second device goes on from there
    // with .3. The list in tried confirms the skips.
    AddressJobRequest req{base | 253, 0xFFFFFF00, base | 254, "admin", "pw"};
    port_.Clear();
    ASSERT_TRUE(engine_->StartAddressJob(req, rows));
    ASSERT_TRUE(engine_->WaitJobsDone(1, 10000));
    ASSERT_EQ(changes_.size(), 2u) << "the ONVIF row is left out";
    EXPECT_EQ(changes_[0].mac, Mac(1));
    EXPECT_EQ(changes_[0].address, base | 2) << ".253 taken, gateway .254 passed over";
    EXPECT_EQ(changes_[1].address, base | 3) << "the next device continues after the address found";
    EXPECT_EQ(changes_[1].netmask, 0xFFFFFF00u);
    EXPECT_EQ(changes_[1].gateway, base | 254);
    EXPECT_EQ(changes_[1].password, "pw");
    EXPECT_EQ(prober_.tried, (std::vector<uint32_t>{base | 253, base | 2, base | 3}));
    const auto results = port_.Posts(kPage, kUmLanScanResult);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].wparam, 0);
    EXPECT_EQ(uint64_t(results[0].lparam), rows[0].self);
    EXPECT_EQ(uint64_t(results[1].lparam), rows[1].self);

    // A prober fault ends the job: every row not done says network error.
    changes_.clear();
    port_.Clear();
    // The next job starts at this very address, so the fault comes before any device is changed,
    // and both K2V rows get a result with text 463.
    prober_.answers[base | 10] = ArpAnswer::kError;
    req.first_address = base | 10;
    ASSERT_TRUE(engine_->StartAddressJob(req, rows));
    ASSERT_TRUE(engine_->WaitJobsDone(2, 10000));
    EXPECT_TRUE(changes_.empty());
    const auto faults = port_.Posts(kPage, kUmLanScanResult);
    ASSERT_EQ(faults.size(), 2u);
    for (const auto& m : faults)
        EXPECT_EQ(LanScanResultTextId(int(m.wparam)), 463);

    // No free address in 255 tries: nothing is touched.
    for (uint32_t last = 0; last < 256; ++last)
        prober_.answers[base | last] = ArpAnswer::kTaken;
    // The loop also replaced the fault at .10, where req still starts. The job ends without a
    // single result message, yet it counts as finished, so WaitJobsDone(3) returns.
    port_.Clear();
    ASSERT_TRUE(engine_->StartAddressJob(req, rows));
    ASSERT_TRUE(engine_->WaitJobsDone(3, 10000));
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(port_.Posts(kPage, kUmLanScanResult).empty());

    EXPECT_FALSE(engine_->StartAddressJob(req, {rows[2]})) << "only ONVIF rows: no job";
}
