// Schedora over loopback against an in-process server:
//   BM_MixedOperates  - requests per second of a mix of list queries, a
//                       channel change, a record search and a month map,
//                       one keep-alive connection per client thread;
//   BM_RecordSearch   - Operate 17 (one day of one channel) over a device
//                       file table of 100k and 1M rows;
//   BM_MonthMap       - Operate 19 (31 day counts) over the same tables.
// Run: build/bin/schedora_bench [--benchmark_filter=...]
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "cantorel_server.h"
#include "server_log.h"

namespace fs = std::filesystem;

namespace {

std::string Doc(int op, const std::string& fields = "")
{
    return "<Schedora><Operate>" + std::to_string(op) + "</Operate>" + fields + "</Schedora>";
}

std::string F(const char* name, long long v)
{
    return std::string("<") + name + ">" + std::to_string(v) + "</" + name + ">";
}

std::string F(const char* name, const std::string& v) { return std::string("<") + name + ">" + v + "</" + name + ">"; }

int64_t Local(int year, int month, int day)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;
    return int64_t(mktime(&t));
}

// One keep-alive HTTP client.
class Client {
public:
    explicit Client(uint16_t port) : url_("http://127.0.0.1:" + std::to_string(port) + "/Schedora")
    {
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 60000L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~Client() { curl_easy_cleanup(curl_); }
    const std::string& Send(const char* method, const std::string& doc)
    {
        body_.clear();
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, doc.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, long(doc.size()));
        ok_ = curl_easy_perform(curl_) == CURLE_OK;
        return body_;
    }
    bool ok() const { return ok_; }

private:
    static size_t Collect(char* d, size_t s, size_t n, void* u)
    {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    }
    std::string url_;
    CURL* curl_;
    std::string body_;
    bool ok_ = false;
};

// A server whose device 5 ("CAM1", strategy 1, channels 0..3) has `rows`
// recorded files of 10 minutes, the channels in turn, from 2020-01-01 on.
class Plan {
public:
    explicit Plan(int rows)
    {
        cantorel::SetLogSink([](const std::string&) {});
        dir_ = fs::temp_directory_path() / ("schedora_bench_" + std::to_string(getpid()) + "_" + std::to_string(rows));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = (dir_ / "clip.mp4").string();
        std::ofstream(file_) << std::string(4096, 'x');
        Start();
        Client c(server_->Port());
        c.Send("PUT", Doc(2, F("StrategyMode", 1) + F("StrategyName", std::string("bench"))));
        c.Send("PUT", Doc(6, F("DeviceId", 5) + F("StrategyId", 1) + F("Address", std::string("10.0.0.5")) +
                                 F("UserName", std::string("admin")) + F("SerialNum", std::string("CAM1"))));
        for (int ch = 0; ch < 4; ++ch) {
            std::string f = F("DeviceId", 5) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", ch) +
                            F("Duration", 600);
            for (int d = 0; d < 7; ++d)
                f += F(("TimeSegment" + std::to_string(d)).c_str(), std::string(24, 'A'));
            c.Send("PUT", Doc(10, f));
        }
        server_.reset();  // closes and writes everything out

        SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction tx(db);
        SQLite::Statement st(db, "INSERT INTO \"_CAM1\" (devId, channel, startTime, endTime, type, format, duration, "
                                 "size, path, strategy) VALUES (5, ?, ?, ?, 1, 1, 600, 4096, ?, 1)");
        const int64_t t0 = Local(2020, 1, 1);
        for (int i = 0; i < rows; ++i) {
            st.bind(1, i % 4);
            st.bind(2, t0 + int64_t(i) * 600);
            st.bind(3, t0 + int64_t(i) * 600 + 590);
            st.bind(4, file_);
            st.exec();
            st.reset();
        }
        tx.commit();
        Start();
    }
    ~Plan()
    {
        server_.reset();
        fs::remove_all(dir_);
    }
    uint16_t port() const { return server_->Port(); }

private:
    void Start()
    {
        cantorel::ServerOptions o;
        o.program_dir = dir_.string();
        o.port = "0";
        server_ = std::make_unique<cantorel::CCantorelServer>(o);
        if (!server_->Start())
            std::abort();
    }
    fs::path dir_;
    std::string file_;
    std::unique_ptr<cantorel::CCantorelServer> server_;
};

// The threads of a multi-threaded run all ask for their plan at once.
Plan& PlanOf(int rows)
{
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<Plan>> plans;
    std::lock_guard lock(mutex);
    auto& p = plans[rows];
    if (!p)
        p = std::make_unique<Plan>(rows);
    return *p;
}

// CPU of the whole process (clients, server and database thread) per
// request, in microseconds: steadier than the rate on a shared machine.
double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// cpu_us_per_request: the whole process. client_cpu_us_per_request: the
// client threads' own share (curl, and the kernel's work on their sends);
// the difference is the server's.
class CpuPerRequest {
public:
    explicit CpuPerRequest(benchmark::State& state)
        : state_(state), start_(ProcessCpuSeconds()), thread_start_(ThreadCpuSeconds())
    {
    }
    // After the loop: the process figure from the first thread only, for
    // all of them; each thread adds its own client share (the counters of
    // the threads are summed).
    void Report()
    {
        const double requests = double(state_.iterations()) * state_.threads();
        if (requests <= 0)
            return;
        const double client = ThreadCpuSeconds() - thread_start_;
        state_.counters["cpu_us_per_request"] =
            state_.thread_index() == 0 ? (ProcessCpuSeconds() - start_) * 1e6 / requests : 0.0;
        state_.counters["client_cpu_us_per_request"] = client * 1e6 / requests;
    }

private:
    benchmark::State& state_;
    double start_;
    double thread_start_;
};

std::string DaySearch(int year, int month, int day)
{
    return Doc(17, F("Channel", 0) + F("DeviceId", 5) + F("StrategyId", 1) + F("StartTime", Local(year, month, day)) +
                       F("EndTime", Local(year, month, day + 1)));
}

std::string MonthMap(int year, int month)
{
    return Doc(19, F("Channel", 0) + F("Year", year) + F("Month", month) + F("DeviceId", 5) + F("StrategyId", 1));
}

struct MixEntry {
    const char* name;
    const char* method;
    std::string doc;
};

const std::vector<MixEntry>& Mix()
{
    static const std::vector<MixEntry> mix = [] {
        std::string modify =
            F("DeviceId", 5) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", 1) + F("Duration", 600);
        for (int d = 0; d < 7; ++d)
            modify += F(("TimeSegment" + std::to_string(d)).c_str(), std::string(24, 'A'));
        return std::vector<MixEntry>{
            {"list strategies", "POST", Doc(1)},       {"list devices", "POST", Doc(5)},
            {"list channels", "POST", Doc(9)},         {"list disk maps", "POST", Doc(14)},
            {"modify channel", "PUT", Doc(11, modify)}, {"list channels", "POST", Doc(9)},
            {"search a day", "POST", DaySearch(2020, 2, 3)}, {"month map", "POST", MonthMap(2020, 2)},
        };
    }();
    return mix;
}

void BM_MixedOperates(benchmark::State& state)
{
    Plan& plan = PlanOf(10000);
    Client c(plan.port());
    const auto& mix = Mix();
    size_t i = 0;
    CpuPerRequest cpu(state);
    for (auto _ : state) {
        const MixEntry& e = mix[i++ % mix.size()];
        benchmark::DoNotOptimize(c.Send(e.method, e.doc));
        if (!c.ok())
            state.SkipWithError("request failed");
    }
    cpu.Report();
    state.SetItemsProcessed(state.iterations());
}

// Each request of the mix alone (argument: its place in the mix).
void BM_OneOperate(benchmark::State& state)
{
    Plan& plan = PlanOf(10000);
    Client c(plan.port());
    const MixEntry& e = Mix()[size_t(state.range(0))];
    state.SetLabel(e.name);
    CpuPerRequest cpu(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.Send(e.method, e.doc));
    cpu.Report();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneOperate)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(BM_MixedOperates)->Threads(1)->Threads(4)->UseRealTime();

void BM_RecordSearch(benchmark::State& state)
{
    Plan& plan = PlanOf(int(state.range(0)));
    Client c(plan.port());
    // Days spread over the table: 10 minutes a file, 4 channels in turn.
    const int64_t days = state.range(0) * 600 / 86400;
    int64_t n = 0, found = 0;
    for (auto _ : state) {
        const int64_t day = (n++ * 7919) % days;
        const time_t t = time_t(Local(2020, 1, 1) + day * 86400 + 43200);
        tm d{};
        localtime_r(&t, &d);
        const std::string& body = c.Send("POST", DaySearch(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday));
        size_t pos = 0;
        while ((pos = body.find("<RecordFile>", pos)) != std::string::npos) {
            ++found;
            ++pos;
        }
    }
    state.counters["files_per_search"] = benchmark::Counter(double(found) / double(n ? n : 1));
}
BENCHMARK(BM_RecordSearch)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MonthMap(benchmark::State& state)
{
    Plan& plan = PlanOf(int(state.range(0)));
    Client c(plan.port());
    const int months = int(state.range(0) * 600 / 86400 / 31);
    int n = 0;
    for (auto _ : state) {
        const int m = (n++ * 7) % (months ? months : 1);
        benchmark::DoNotOptimize(c.Send("POST", MonthMap(2020 + m / 12, 1 + m % 12)));
    }
}
BENCHMARK(BM_MonthMap)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
