// The frame of a device link library: the count of its running threads
// (its stop waits for them), joining a thread that may be the caller, its
// clock, and the handle tables' ids. Each shared library links its own copy,
// so each counts only its own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace talvoro::linkcore {

// Threads of the library register here while they run.
void ThreadBegin();
void ThreadEnd();
// True when every library thread has ended within timeout_ms.
bool WaitThreads(int timeout_ms);
// Joins t, or detaches it when called on t itself (an object closed from
// its own callback: the thread ends after the callback returns).
void JoinOrDetach(std::thread& t);
// Starts a library thread that holds self while it runs.
template <class T, class F>
std::thread StartThread(std::shared_ptr<T> self, F body)
{
    ThreadBegin();
    return std::thread([self = std::move(self), body = std::move(body)] {
        body(*self);
        ThreadEnd();
    });
}

int64_t NowMs();

// The time-outs of a link library, set through its SetAttribute (1 ms at
// the least) and read at each use: its connections' LinkRules point here.
struct Timeouts {
    // The attribute codes a library names them with, and its results.
    struct Codes {
        int connect, command, heartbeat, reconnect;
        int ok, bad_arg;
    };

    explicit Timeouts(int reconnect) : reconnect_ms(reconnect) {}
    // The time-out that attribute names, or null.
    std::atomic<int>* Named(int attribute, const Codes& c)
    {
        return attribute == c.connect     ? &connect_ms
               : attribute == c.command   ? &command_ms
               : attribute == c.heartbeat ? &heartbeat_ms
               : attribute == c.reconnect ? &reconnect_ms
                                          : nullptr;
    }
    // Sets the time-out that attribute names: true with ok, or bad_arg
    // under 1 ms, in *rc; false when it names none.
    bool Set(int attribute, int value, const Codes& c, int* rc)
    {
        std::atomic<int>* t = Named(attribute, c);
        if (!t)
            return false;
        if (value < 1) {
            *rc = c.bad_arg;
        } else {
            *t = value;
            *rc = c.ok;
        }
        return true;
    }

    std::atomic<int> connect_ms{5000};
    std::atomic<int> command_ms{10000};
    std::atomic<int> heartbeat_ms{5000};
    std::atomic<int> reconnect_ms;
};

// The library's one T (its attributes, its tables), made on first use.
template <class T>
T& One()
{
    static T t;
    return t;
}

// The next handle id that used(id) does not claim: ids grow and skip used
// ones on wrap. Precondition: the tables' lock held.
template <class Used>
int NextId(int& next, Used used)
{
    for (;;) {
        const int id = next;
        next = next == 0x7FFFFFFF ? 1 : next + 1;
        if (!used(id))
            return id;
    }
}

// The entry of id in a table of shared handles, or null.
template <class T>
std::shared_ptr<T> FindIn(std::mutex& mu, const std::map<int, std::shared_ptr<T>>& table, int id)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
}

// Moves every entry of a login out of a table into out (precondition: the
// tables' lock held); the caller closes them unlocked.
template <class T, class Out>
void TakeOwned(std::map<int, std::shared_ptr<T>>& table, int login, Out& out)
{
    for (auto it = table.begin(); it != table.end();) {
        if (it->second->login() == login) {
            out.push_back(it->second);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes the entry of id out of a table when fits(entry) holds; null when
// there is none (or only its reservation) or it does not fit.
template <class T, class Fits>
std::shared_ptr<T> TakeOut(std::mutex& mu, std::map<int, std::shared_ptr<T>>& table, int id, Fits fits)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = table.find(id);
    if (it == table.end() || !it->second || !fits(*it->second))
        return nullptr;
    auto entry = std::move(it->second);
    table.erase(it);
    return entry;
}

// Takes the entry of id out of its table and closes it (unlocked): ok, or
// missing when there is none or it does not fit.
template <class T, class Fits>
int TakeAndClose(std::mutex& mu, std::map<int, std::shared_ptr<T>>& table, int id, Fits fits, int ok, int missing)
{
    auto entry = TakeOut(mu, table, id, fits);
    if (!entry)
        return missing;
    entry->Close();
    return ok;
}

// The result codes the login calls answer with.
struct LoginCodes {
    int ok, not_started, bad_login;
};

// A login of the C face: reserves an id in the library's sessions while
// make(id) builds the session and its Login() connects, then enters it.
// When the login fails, or the library stopped meanwhile, the session is
// logged out again and the id freed. *login is the id on ok.
template <class L, class Make>
int EnterLogin(L& lib, const LoginCodes& c, int* login, Make make)
{
    int id;
    {
        std::lock_guard<std::mutex> lock(lib.mu);
        if (!lib.started)
            return c.not_started;
        id = lib.NewId();
        lib.sessions[id] = nullptr;  // reserves the id while connecting
    }
    auto s = make(id);
    int rc = s->Login();
    {
        std::lock_guard<std::mutex> lock(lib.mu);
        auto it = lib.sessions.find(id);
        if (rc == c.ok && it != lib.sessions.end()) {
            it->second = s;
        } else {
            if (it != lib.sessions.end())
                lib.sessions.erase(it);
            if (rc == c.ok)
                rc = c.not_started;  // the library stopped meanwhile
        }
    }
    if (rc != c.ok) {
        s->Logout();
        return rc;
    }
    *login = id;
    return c.ok;
}

// A logout of the C face: takes the session out and logs it out.
template <class L>
int LeaveLogin(L& lib, const LoginCodes& c, int login)
{
    auto s = TakeOut(lib.mu, lib.sessions, login, [](auto&) { return true; });
    if (!s)
        return c.bad_login;
    s->Logout();
    return c.ok;
}

// What a library takes in with one using-directive.
namespace frame {
using linkcore::JoinOrDetach;
using linkcore::NowMs;
using linkcore::ThreadBegin;
using linkcore::ThreadEnd;
using linkcore::WaitThreads;
}  // namespace frame

}  // namespace talvoro::linkcore
