// Schedora over loopback against an in-process server:
//   BM_MixedOperates  - requests per second of a mix of list queries, a
//                       channel modify (to the settings it has: nothing to
//                       write), a record search and a month map,
//                       one keep-alive connection per client thread, with
//                       each request's latency (p50_us, p99_us: the mean of
//                       the client threads' percentiles); its search and
//                       month map repeat, as a client browsing does, and
//                       the server answers a repeat from what it read
//                       until it next commits a change;
//   BM_MixedFresh     - the same mix, each search and month map asking for
//                       a day or month not asked for in the last hundreds
//                       of requests: read from the database each time;
//   BM_StaticReply    - the reference: the same client loop (libcurl, the
//                       same requests) against a libmicrohttpd daemon of the
//                       same kind (its own polling threads on epoll, a pool
//                       of 4 threads as Schedora's) that answers every
//                       request with one fixed reply;
//   BM_SameBytesReply - the same daemon answering each request with the
//                       very bytes Schedora answered it with (taken once
//                       before the timing): the share of the replies' size;
//   BM_OneOperate     - each request of the mix alone;
//   BM_RecordSearch   - Operate 17 (one day of one channel) over a device
//                       file table of 100k and 1M rows;
//   BM_MonthMap       - Operate 19 (31 day counts) over the same tables.
// The servers of the first four run in processes of their own (this
// program with --serve=KIND, started once, ended with it) on the cores this
// one may use: the clients' work stays out of the server's figure,
// server_cpu_us_per_request, the server process's CPU (every thread, from
// /proc) per request answered. The rest run their server in this process.
// The servers listen on 127.0.0.1, on the first free ports from 39000 up
// (to 39999). The run ends with lines per client count: ours beside the
// static reply, the servers' CPU per request first, then the rates (the
// mix, then the fresh mix and the same bytes for reference); with
// --benchmark_repetitions=N and
// --benchmark_enable_random_interleaving=true (as bench/run runs it) the
// medians of the N runs of each side.
// Run: build/bin/schedora_bench [--benchmark_filter=...]
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cantorel_server.h"
#include "server_log.h"

#include <bench_env.h>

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
        fs::create_directories(dir_ / "rec");
        file_ = (dir_ / "rec" / "clip.mp4").string();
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
        AwaitSettledFolder();
    }
    ~Plan()
    {
        server_.reset();
        fs::remove_all(dir_);
    }
    uint16_t port() const { return server_->Port(); }

private:
    // The files of a past day lie in a folder that has not changed for a
    // while, and the server checks that they exist from its listing of
    // the folder kept since (a stat of the folder a search). A folder
    // changed less than 2 s ago is read again at every search: a bench
    // timed in that window would measure the hour a file was added, not
    // the browsing of recordings.
    void AwaitSettledFolder()
    {
        struct stat st{};
        if (stat((dir_ / "rec").c_str(), &st) != 0)
            return;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::seconds(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)) + std::chrono::seconds(1));
        std::this_thread::sleep_until(changed + std::chrono::milliseconds(2100));
    }

    void Start()
    {
        cantorel::ServerOptions o;
        o.program_dir = dir_.string();
        o.port = std::to_string(bench::FreePortInRange());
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

// utime + stime in clock ticks from a /proc stat file (a process's or a
// thread's); nothing when it cannot be read.
std::optional<unsigned long long> StatTicks(const fs::path& stat)
{
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name (which may hold spaces): state
    // is field 3, utime and stime fields 14 and 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::strtoull(field.c_str(), nullptr, 10);
    return ticks;
}

// CPU seconds of another process so far (every thread, those ended too),
// from /proc/PID/stat; < 0 when it cannot be read.
double CpuSecondsOf(pid_t pid)
{
    const auto ticks = StatTicks("/proc/" + std::to_string(pid) + "/stat");
    return ticks ? double(*ticks) / double(sysconf(_SC_CLK_TCK)) : -1;
}

// Each thread of another process: its CPU ticks (utime + stime) and how
// often it went to sleep (voluntary context switches), from
// /proc/PID/task; empty when they cannot be read.
struct TaskFigures {
    unsigned long long ticks = 0, sleeps = 0;
};
std::map<long, TaskFigures> TasksOf(pid_t pid)
{
    std::map<long, TaskFigures> tasks;
    std::error_code error;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto ticks = StatTicks(entry.path() / "stat");
        if (!ticks)
            continue;
        TaskFigures t;
        t.ticks = *ticks;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.sleeps = std::strtoull(line.c_str() + 24, nullptr, 10);
        tasks[std::strtol(entry.path().filename().c_str(), nullptr, 10)] = t;
    }
    return tasks;
}

// cpu_us_per_request: this process. client_cpu_us_per_request: the client
// threads' own share (curl, and the kernel's work on their sends).
// server_cpu_us_per_request: the server's process, when it runs in one of
// its own (server > 0), per request answered; beside it, how often its
// threads went to sleep a request (server_sleeps_per_request) and the
// busiest thread's share of its CPU (server_busiest_thread): how the
// daemon spread its connections over its threads.
class CpuPerRequest {
public:
    explicit CpuPerRequest(benchmark::State& state, pid_t server = 0)
        : state_(state),
          server_(server),
          start_(bench::ProcessCpuSeconds()),
          thread_start_(bench::ThreadCpuSeconds()),
          server_start_(server > 0 && state.thread_index() == 0 ? CpuSecondsOf(server) : 0)
    {
        if (server > 0 && state.thread_index() == 0)
            tasks_start_ = TasksOf(server);
    }
    // After the loop (every thread's requests answered): the process
    // figures from the first thread only, for all of them; each thread adds
    // its own client share (the counters of the threads are summed).
    void Report()
    {
        const double requests = double(state_.iterations()) * state_.threads();
        if (requests <= 0)
            return;
        const double client = bench::ThreadCpuSeconds() - thread_start_;
        const bool first = state_.thread_index() == 0;
        state_.counters["cpu_us_per_request"] = first ? (bench::ProcessCpuSeconds() - start_) * 1e6 / requests : 0.0;
        state_.counters["client_cpu_us_per_request"] = client * 1e6 / requests;
        if (server_ > 0)
            state_.counters["server_cpu_us_per_request"] =
                first ? (CpuSecondsOf(server_) - server_start_) * 1e6 / requests : 0.0;
        if (server_ > 0 && first) {
            unsigned long long ticks = 0, busiest = 0, sleeps = 0;
            for (const auto& [tid, now] : TasksOf(server_)) {
                const auto before = tasks_start_.find(tid);
                const TaskFigures then = before == tasks_start_.end() ? TaskFigures{} : before->second;
                ticks += now.ticks - then.ticks;
                busiest = std::max(busiest, now.ticks - then.ticks);
                sleeps += now.sleeps - then.sleeps;
            }
            state_.counters["server_sleeps_per_request"] = double(sleeps) / requests;
            state_.counters["server_busiest_thread"] = ticks > 0 ? double(busiest) / double(ticks) : 0.0;
        }
    }

private:
    benchmark::State& state_;
    pid_t server_;
    double start_;
    double thread_start_;
    double server_start_;
    std::map<long, TaskFigures> tasks_start_;
};

std::string DaySearch(int year, int month, int day)
{
    return Doc(17, F("Channel", 0) + F("DeviceId", 5) + F("StrategyId", 1) + F("StartTime", Local(year, month, day)) +
                       F("EndTime", Local(year, month, day + 1)));
}

std::string MonthMap(int year, int month, int channel = 0)
{
    return Doc(19, F("Channel", channel) + F("Year", year) + F("Month", month) + F("DeviceId", 5) +
                       F("StrategyId", 1));
}

struct MixEntry {
    const char* name;
    const char* method;
    std::string doc;
    // For the fresh mix: the k-th request of its kind, never the same as
    // the last hundreds (null: the same document each time).
    std::string (*fresh)(int64_t k) = nullptr;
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
            // The plan's 69 days of files, in a stride that visits each.
            {"search a day", "POST", DaySearch(2020, 2, 3),
             [](int64_t k) { return DaySearch(2020, 1, 1 + int(k * 7919 % 69)); }},
            // 4 channels and 120 months (only 3 of them with files).
            {"month map", "POST", MonthMap(2020, 2),
             [](int64_t k) { return MonthMap(2020 + int(k / 12 % 10), 1 + int(k % 12), int(k / 120 % 4)); }},
        };
    }();
    return mix;
}

// The latency of each request of a client thread; p50_us and p99_us are
// its percentiles, averaged over the threads of the run.
class Latencies {
public:
    void Reserve(size_t n) { us_.reserve(n); }
    void Add(std::chrono::steady_clock::duration d)
    {
        us_.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    void Report(benchmark::State& state)
    {
        if (us_.empty())
            return;
        std::sort(us_.begin(), us_.end());
        auto at = [&](double q) { return us_[std::min(us_.size() - 1, size_t(q * double(us_.size())))]; };
        state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    }

private:
    std::vector<double> us_;
};

// The mix, request after request, from one client thread to the port
// (of a server in the process `server`, when not in this one). The server
// answers a search or month map asked again from what it read, until it
// next commits a change; with fresh, each asks for a day or month that no
// client asked for in the last hundreds of requests, so each is read from
// the database.
void ClientLoop(benchmark::State& state, uint16_t port, pid_t server = 0, bool fresh = false)
{
    Client c(port);
    const auto& mix = Mix();
    size_t i = 0;
    int64_t k = int64_t(state.thread_index()) * 1009;
    std::string doc;
    Latencies latencies;
    latencies.Reserve(1 << 20);
    CpuPerRequest cpu(state, server);
    for (auto _ : state) {
        const MixEntry& e = mix[i++ % mix.size()];
        if (fresh && e.fresh)
            doc = e.fresh(k++);
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(c.Send(e.method, fresh && e.fresh ? doc : e.doc));
        latencies.Add(std::chrono::steady_clock::now() - t0);
        if (!c.ok())
            state.SkipWithError("request failed");
    }
    cpu.Report();
    latencies.Report(state);
    state.SetItemsProcessed(state.iterations());
}

// A server in a process of its own (this program with --serve=KIND),
// started once and ended when this program ends (its standard input, a
// pipe from here, closes): the clients' work and the server's are then
// counted apart, and they share the cores they are pinned to.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& kind)
    {
        const std::string port_file = (fs::temp_directory_path() / ("schedora_bench_port_" + kind + "_" +
                                                                    std::to_string(getpid())))
                                          .string();
        fs::remove(port_file);
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            std::abort();
        const std::string exe = (bench::ExeDir() / "schedora_bench").string();
        const std::string serve = "--serve=" + kind;
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(serve.c_str()),
                        const_cast<char*>(port_file.c_str()), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        keep_ = in[1];
        for (int i = 0; i < 600 && !port_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            port_ = uint16_t(std::atoi(bench::ReadAll(port_file).c_str()));
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                break;
        }
        fs::remove(port_file);
        if (!port_) {
            std::fprintf(stderr, "schedora_bench: the %s server did not start\n", kind.c_str());
            std::abort();
        }
    }
    ~ServerProcess()
    {
        close(keep_);
        waitpid(pid_, nullptr, 0);
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int keep_ = -1;
    uint16_t port_ = 0;
};

ServerProcess& ServerOf(const std::string& kind)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<ServerProcess>> servers;
    std::lock_guard lock(mutex);
    auto& s = servers[kind];
    if (!s)
        s = std::make_unique<ServerProcess>(kind);
    return *s;
}

void BM_MixedOperates(benchmark::State& state)
{
    ServerProcess& server = ServerOf("schedora");
    ClientLoop(state, server.port(), server.pid());
}

void BM_MixedFresh(benchmark::State& state)
{
    ServerProcess& server = ServerOf("schedora");
    ClientLoop(state, server.port(), server.pid(), true);
}

// A libmicrohttpd daemon set up as Schedora's (internal polling threads on
// epoll, a pool of 4) answering every request, once its body is in: with
// the same short XML reply (what the HTTP path alone costs), or, given a
// table, with the very bytes Schedora answered that request with (what the
// HTTP path costs for replies of Schedora's sizes: an 18 KB day search
// costs both sides more to send and to take in).
class StaticReply {
public:
    using Replies = std::map<std::string, std::string>;  // request body -> reply
    explicit StaticReply(Replies replies = {}) : replies_(std::move(replies))
    {
        port_ = bench::FreePortInRange();
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, port_, nullptr,
                                   nullptr, &Answer, this, MHD_OPTION_THREAD_POOL_SIZE, 4u,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_SOCK_ADDR, Loopback(port_),
                                   MHD_OPTION_NOTIFY_COMPLETED, &Completed, this, MHD_OPTION_END);
        if (!daemon_)
            std::abort();
    }
    ~StaticReply() { MHD_stop_daemon(daemon_); }
    uint16_t port() const { return port_; }

private:
    static const sockaddr* Loopback(uint16_t port)
    {
        static sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return reinterpret_cast<const sockaddr*>(&a);
    }
    static MHD_Result Answer(void* cls, MHD_Connection* c, const char*, const char*, const char*,
                             const char* upload, size_t* upload_size, void** request)
    {
        static const char kReply[] =
            "<?xml version=\"1.0\"?><Schedora><Operate>1</Operate><Result>0</Result></Schedora>";
        auto* self = static_cast<StaticReply*>(cls);
        if (!*request) {
            // The headers are in; the body follows (kept only to pick a reply).
            *request = self->replies_.empty() ? static_cast<void*>(c) : new std::string;
            return MHD_YES;
        }
        if (*upload_size) {
            if (!self->replies_.empty())
                static_cast<std::string*>(*request)->append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        const char* body = kReply;
        size_t length = sizeof kReply - 1;
        if (!self->replies_.empty()) {
            const auto it = self->replies_.find(*static_cast<std::string*>(*request));
            if (it != self->replies_.end()) {
                body = it->second.data();
                length = it->second.size();
            }
        }
        MHD_Response* r =
            MHD_create_response_from_buffer(length, const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/xml");
        const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ok;
    }
    static void Completed(void* cls, MHD_Connection*, void** request, MHD_RequestTerminationCode)
    {
        if (!static_cast<StaticReply*>(cls)->replies_.empty())
            delete static_cast<std::string*>(*request);
        *request = nullptr;
    }
    const Replies replies_;  // read only once the daemon runs
    uint16_t port_ = 0;
    MHD_Daemon* daemon_ = nullptr;
};

// Each request of the mix with Schedora's own reply to it, from a plan's
// server (closed again before the timing).
StaticReply::Replies SchedoraReplies()
{
    Plan plan(10000);
    Client c(plan.port());
    StaticReply::Replies replies;
    for (const MixEntry& e : Mix()) {
        const std::string& reply = c.Send(e.method, e.doc);
        if (!c.ok())
            std::abort();
        replies[e.doc] = reply;
    }
    return replies;
}

// --serve=schedora|static|same-bytes PORT_FILE: one server in this process
// (the plan's Schedora, the static reply, or the static daemon answering
// each request of the mix with Schedora's reply to it), its port written
// to PORT_FILE, until standard input closes.
int Serve(const std::string& kind, const std::string& port_file)
{
    std::unique_ptr<Plan> plan;
    std::unique_ptr<StaticReply> reply;
    uint16_t port = 0;
    if (kind == "schedora") {
        plan = std::make_unique<Plan>(10000);
        port = plan->port();
    } else if (kind == "static" || kind == "same-bytes") {
        reply = std::make_unique<StaticReply>(kind == "static" ? StaticReply::Replies{} : SchedoraReplies());
        port = reply->port();
    } else {
        return 2;
    }
    const std::string part = port_file + ".part";
    if (!(std::ofstream(part) << port << "\n") || std::rename(part.c_str(), port_file.c_str()) != 0)
        return 1;
    for (;;) {
        char c;
        const ssize_t n = read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
    }
}

void BM_StaticReply(benchmark::State& state)
{
    ServerProcess& server = ServerOf("static");
    ClientLoop(state, server.port(), server.pid());
}
BENCHMARK(BM_StaticReply)->Threads(1)->Threads(4)->UseRealTime();

void BM_SameBytesReply(benchmark::State& state)
{
    ServerProcess& server = ServerOf("same-bytes");
    ClientLoop(state, server.port(), server.pid());
}
BENCHMARK(BM_SameBytesReply)->Threads(1)->Threads(4)->UseRealTime();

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
BENCHMARK(BM_MixedFresh)->Threads(1)->Threads(4)->UseRealTime();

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
        // Each of the 4 channels in turn: more months than the server keeps
        // answers for, so that each is read from the database.
        const int m = (n / 4 * 7) % (months ? months : 1);
        benchmark::DoNotOptimize(c.Send("POST", MonthMap(2020 + m / 12, 1 + m % 12, n % 4)));
        ++n;
    }
}
BENCHMARK(BM_MonthMap)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each run's rate and latencies for the closing lines. Run with
// repetitions interleaved (as bench/run does), a benchmark's figures are
// the medians of its runs: on a shared machine one run of either side can
// land in a busy moment, and the two sides' runs alternate.
class Keeper : public benchmark::ConsoleReporter {
public:
    // Plain text: the output mostly goes to logs.
    Keeper() : ConsoleReporter(OO_Tabular) {}
    struct Figures {
        double rate = 0, p50 = 0, p99 = 0;
        double server_us = 0, client_us = 0;  // CPU per request
        double sleeps = 0, busiest = 0;  // the server's sleeps a request, its busiest thread's share
        double low = 0, high = 0;  // the runs' lowest and highest rate
        size_t runs = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            Samples& s = samples_[r.benchmark_name()];
            auto value = [&](const char* name) {
                const auto it = r.counters.find(name);
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            s.rate.push_back(value("items_per_second"));
            s.p50.push_back(value("p50_us"));
            s.p99.push_back(value("p99_us"));
            s.server_us.push_back(value("server_cpu_us_per_request"));
            s.client_us.push_back(value("cpu_us_per_request"));
            s.sleeps.push_back(value("server_sleeps_per_request"));
            s.busiest.push_back(value("server_busiest_thread"));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<Figures> Find(const std::string& name) const
    {
        const auto it = samples_.find(name);
        if (it == samples_.end() || it->second.rate.empty())
            return std::nullopt;
        const Samples& s = it->second;
        Figures f;
        f.rate = Median(s.rate);
        f.p50 = Median(s.p50);
        f.p99 = Median(s.p99);
        f.server_us = Median(s.server_us);
        f.client_us = Median(s.client_us);
        f.sleeps = Median(s.sleeps);
        f.busiest = Median(s.busiest);
        f.low = *std::min_element(s.rate.begin(), s.rate.end());
        f.high = *std::max_element(s.rate.begin(), s.rate.end());
        f.runs = s.rate.size();
        if (f.rate <= 0)
            return std::nullopt;
        return f;
    }

private:
    struct Samples {
        std::vector<double> rate, p50, p99, server_us, client_us, sleeps, busiest;
    };
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::map<std::string, Samples> samples_;
};

std::string Range(const Keeper::Figures& f)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f-%.0f", f.low, f.high);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--serve=", 8) == 0)
        return Serve(argv[1] + 8, argv[2]);
    benchmark::Initialize(&argc, argv);
    Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    std::printf("\n");
    for (int clients : {1, 4}) {
        const std::string suffix = "/real_time/threads:" + std::to_string(clients);
        const auto ours = keeper.Find("BM_MixedOperates" + suffix);
        const auto ref = keeper.Find("BM_StaticReply" + suffix);
        if (!ours || !ref)
            continue;
        const std::string runs =
            ours->runs > 1 ? "medians of " + std::to_string(std::min(ours->runs, ref->runs)) +
                                 " runs of each side, interleaved (rates: ours " + Range(*ours) + ", static " +
                                 Range(*ref) + "); "
                           : "one run of each side; ";
        double load[3] = {};
        getloadavg(load, 3);
        std::printf("Schedora (%d client%s): server CPU per request ours %.1f us vs a static libmicrohttpd reply %.1f "
                    "us = %.2fx of its efficiency; rate ours %.0f requests/s vs %.0f = %.2fx; latency p50 %.0f us, "
                    "p99 %.0f us (static: %.0f, %.0f); %sthe same libcurl keep-alive loop of the mixed Operates on "
                    "each side (its channel modify changes nothing), the same kind of daemon (epoll, 4 threads); "
                    "each server in a process of its own, started before the timing, its CPU (every thread) from "
                    "/proc per request answered; the clients' process %.1f us a request (static %.1f); the server's "
                    "threads went to sleep %.2f times a request (static %.2f), its busiest thread did %.0f %% of its "
                    "CPU (static %.0f %%); load average %.2f\n",
                    clients, clients > 1 ? "s" : "", ours->server_us, ref->server_us,
                    ours->server_us > 0 ? ref->server_us / ours->server_us : 0.0, ours->rate, ref->rate,
                    ours->rate / ref->rate, ours->p50, ours->p99, ref->p50, ref->p99, runs.c_str(), ours->client_us,
                    ref->client_us, ours->sleeps, ref->sleeps, 100 * ours->busiest, 100 * ref->busiest, load[0]);
        if (const auto fresh = keeper.Find("BM_MixedFresh" + suffix))
            std::printf("Schedora, every search and month map new (%d client%s): server CPU per request ours %.1f "
                        "us vs the static reply %.1f us = %.2fx; rate ours %.0f requests/s vs %.0f = %.2fx; latency "
                        "p50 %.0f us, p99 %.0f us; for reference: the mix above asks for the same day and month "
                        "again, and the server answers a repeat from what it read until it next commits a change; "
                        "here each search asks for a day and each month map for a month that no client asked for "
                        "in the last hundreds of requests, read from the database each time\n",
                        clients, clients > 1 ? "s" : "", fresh->server_us, ref->server_us,
                        fresh->server_us > 0 ? ref->server_us / fresh->server_us : 0.0, fresh->rate, ref->rate,
                        fresh->rate / ref->rate, fresh->p50, fresh->p99);
        if (const auto same = keeper.Find("BM_SameBytesReply" + suffix))
            std::printf("Schedora beside the same bytes (%d client%s): server CPU per request ours %.1f us vs a "
                        "static libmicrohttpd reply of the very bytes ours sent to each request %.1f us = %.2fx; "
                        "rate ours %.0f requests/s vs %.0f = %.2fx; latency p50 %.0f us, p99 %.0f us; for "
                        "reference: how much of the gap is the replies' size on both sides\n",
                        clients, clients > 1 ? "s" : "", ours->server_us, same->server_us,
                        ours->server_us > 0 ? same->server_us / ours->server_us : 0.0, ours->rate, same->rate,
                        ours->rate / same->rate, same->p50, same->p99);
    }
    benchmark::Shutdown();
    return 0;
}
