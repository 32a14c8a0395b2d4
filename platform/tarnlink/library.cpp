#include "library.h"

#include "session.h"
#include "stream.h"

#include <cstdio>

namespace tarnlink {

Attributes& Attrs()
{
    static Attributes a;
    return a;
}

Library& Lib()
{
    static Library l;
    return l;
}

int Library::NewId()
{
    // Precondition: mu held.
    for (;;) {
        const int id = next_id;
        next_id = next_id == 0x7FFFFFFF ? 1 : next_id + 1;
        if (!sessions.count(id) && !streams.count(id) && !searches.count(id) && !transfers.count(id))
            return id;
    }
}

void Library::TakeOwned(int login, std::vector<std::shared_ptr<MediaStream>>* streams_out,
                        std::vector<std::shared_ptr<Search>>* searches_out,
                        std::vector<std::shared_ptr<Transfer>>* transfers_out)
{
    auto take = [login](auto& table, auto* out) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->second->login() == login) {
                out->push_back(it->second);
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    };
    take(streams, streams_out);
    take(searches, searches_out);
    take(transfers, transfers_out);
}

void CloseOwned(std::vector<std::shared_ptr<MediaStream>>& streams, std::vector<std::shared_ptr<Search>>& searches,
                std::vector<std::shared_ptr<Transfer>>& transfers)
{
    for (auto& t : transfers)
        t->Close();
    for (auto& s : streams)
        s->Close();
    for (auto& s : searches)
        s->Close();
}

namespace {
std::mutex g_threads_mu;
std::condition_variable g_threads_cv;
int g_threads = 0;
}  // namespace

void ThreadBegin()
{
    std::lock_guard<std::mutex> lock(g_threads_mu);
    ++g_threads;
}

void ThreadEnd()
{
    std::lock_guard<std::mutex> lock(g_threads_mu);
    --g_threads;
    g_threads_cv.notify_all();
}

void JoinOrDetach(std::thread& t)
{
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

bool WaitThreads(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_threads_mu);
    return g_threads_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_threads == 0; });
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<Session> FindSession(int id)
{
    std::lock_guard<std::mutex> lock(Lib().mu);
    auto it = Lib().sessions.find(id);
    return it == Lib().sessions.end() ? nullptr : it->second;
}

std::shared_ptr<MediaStream> FindStream(int id)
{
    std::lock_guard<std::mutex> lock(Lib().mu);
    auto it = Lib().streams.find(id);
    return it == Lib().streams.end() ? nullptr : it->second;
}

int AddStream(int login, int id, const std::shared_ptr<MediaStream>& s)
{
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        if (Lib().started && Lib().sessions.count(login) && !Lib().streams.count(id)) {
            Lib().streams[id] = s;
            return TARNLINK_OK;
        }
    }
    s->Close();
    return TARNLINK_ERR_BAD_LOGIN;
}

int RemoveStream(int id, StreamKind kind)
{
    std::shared_ptr<MediaStream> s;
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        auto it = Lib().streams.find(id);
        if (it == Lib().streams.end() || it->second->kind() != kind)
            return TARNLINK_ERR_BAD_STREAM;
        s = it->second;
        Lib().streams.erase(it);
    }
    s->Close();
    return TARNLINK_OK;
}

std::shared_ptr<Search> FindSearch(int id)
{
    std::lock_guard<std::mutex> lock(Lib().mu);
    auto it = Lib().searches.find(id);
    return it == Lib().searches.end() ? nullptr : it->second;
}

std::shared_ptr<Transfer> FindTransfer(int id)
{
    std::lock_guard<std::mutex> lock(Lib().mu);
    auto it = Lib().transfers.find(id);
    return it == Lib().transfers.end() ? nullptr : it->second;
}

}  // namespace tarnlink

// ---- Start and stop ---------------------------------------------------------------

#include "internal.h"

namespace tarnlink {

int Start()
{
    std::lock_guard<std::mutex> lock(Lib().mu);
    if (Lib().started)
        return TARNLINK_ERR_ALREADY_STARTED;
    Lib().started = true;
    return TARNLINK_OK;
}

int Stop()
{
    std::map<int, std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<MediaStream>> streams;
    std::vector<std::shared_ptr<Search>> searches;
    std::vector<std::shared_ptr<Transfer>> transfers;
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        Lib().started = false;
        sessions.swap(Lib().sessions);
        for (auto& [id, s] : Lib().streams)
            streams.push_back(s);
        for (auto& [id, s] : Lib().searches)
            searches.push_back(s);
        for (auto& [id, t] : Lib().transfers)
            transfers.push_back(t);
        Lib().streams.clear();
        Lib().searches.clear();
        Lib().transfers.clear();
    }
    ProbeStop();
    CloseOwned(streams, searches, transfers);
    for (auto& [id, s] : sessions)
        if (s)
            s->Logout();
    // Threads that a callback ended from inside finish on their own.
    WaitThreads(Attrs().command_ms);
    return TARNLINK_OK;
}

}  // namespace tarnlink

namespace tarnlink {

int SetAttribute(int attribute, int value)
{
    Attributes& a = Attrs();
    switch (attribute) {
    case TARNLINK_ATTR_PROBE_ADDRESS:
        a.probe_address = uint32_t(value);
        return TARNLINK_OK;
    case TARNLINK_ATTR_PROBE_PORT:
        if (value < 1 || value > 65535)
            return TARNLINK_ERR_BAD_ARG;
        a.probe_port = value;
        return TARNLINK_OK;
    case TARNLINK_ATTR_RECEIVE_GATHER_MS:
        if (value < 0 || value > 1000)
            return TARNLINK_ERR_BAD_ARG;
        a.receive_gather_ms = value;
        return TARNLINK_OK;
    case TARNLINK_ATTR_CONNECT_TIMEOUT_MS:
    case TARNLINK_ATTR_COMMAND_TIMEOUT_MS:
    case TARNLINK_ATTR_HEARTBEAT_MS:
    case TARNLINK_ATTR_RECONNECT_MS:
    case TARNLINK_ATTR_PROBE_RESEND_MS:
        if (value < 1)
            return TARNLINK_ERR_BAD_ARG;
        break;
    default:
        return TARNLINK_OK;
    }
    (attribute == TARNLINK_ATTR_CONNECT_TIMEOUT_MS   ? a.connect_ms
     : attribute == TARNLINK_ATTR_COMMAND_TIMEOUT_MS ? a.command_ms
     : attribute == TARNLINK_ATTR_HEARTBEAT_MS       ? a.heartbeat_ms
     : attribute == TARNLINK_ATTR_RECONNECT_MS       ? a.reconnect_ms
                                                     : a.probe_resend_ms) = value;
    return TARNLINK_OK;
}

int GetAttribute(int attribute, int* value)
{
    if (!value)
        return TARNLINK_ERR_BAD_ARG;
    const Attributes& a = Attrs();
    switch (attribute) {
    case TARNLINK_ATTR_CONNECT_TIMEOUT_MS: *value = a.connect_ms; break;
    case TARNLINK_ATTR_COMMAND_TIMEOUT_MS: *value = a.command_ms; break;
    case TARNLINK_ATTR_HEARTBEAT_MS: *value = a.heartbeat_ms; break;
    case TARNLINK_ATTR_RECONNECT_MS: *value = a.reconnect_ms; break;
    case TARNLINK_ATTR_PROBE_ADDRESS: *value = int(a.probe_address.load()); break;
    case TARNLINK_ATTR_PROBE_RESEND_MS: *value = a.probe_resend_ms; break;
    case TARNLINK_ATTR_PROBE_PORT: *value = a.probe_port; break;
    case TARNLINK_ATTR_RECEIVE_GATHER_MS: *value = a.receive_gather_ms; break;
    default: return TARNLINK_ERR_BAD_ARG;
    }
    return TARNLINK_OK;
}

int GetSdkVersion(char* text, int size)
{
    if (!text || size <= 0)
        return TARNLINK_ERR_BAD_ARG;
    std::snprintf(text, size_t(size), "Tarnlink %d.0 (K2V wire version %d)", 1, 1);
    return TARNLINK_OK;
}

}  // namespace tarnlink
