// The Cinevok_ functions: thin shims over a locked table of players and
// parses. No exception leaves a shim.
#include "cinevok.h"
#include "player.h"

#include <map>
#include <memory>
#include <mutex>

using cinevok::Parse;
using cinevok::Player;

namespace {

// Handles stay below 0x3FFFFFFD so that the client's tag (0xC0000000)
// never makes -1 or -3 of one.
constexpr int kMaxHandle = 0x3FFFFF00;

// Guards g_ready, both tables and g_next. It is held for table work only, not while a file is
// opened, a player does its work or a Close waits for a thread. Were it held there, a callback
// that calls a Cinevok_ function would wait for it while Close waits for that callback.
std::mutex g_mutex;
bool g_ready = false;
// Shared pointers, so that a call still running on a player keeps the object alive after
// Cinevok_Close has taken it out of the table.
std::map<int, std::shared_ptr<Player>> g_players;
std::map<int, std::shared_ptr<Parse>> g_parses;
// One counter serves both tables. It moves on with each handle given out, so a closed handle's
// number comes back only after the counter has gone round.
int g_next = 1;

// The caller holds g_mutex. The counter steps from 0x3FFFFF00 back to 1, so 0 and negative numbers
// are not given out; numbers still in the map are skipped, and -1 means that none is free.
template <class Map>
int NewHandle(const Map& map)
{
    for (int tries = 0; tries < kMaxHandle; ++tries) {
        const int h = g_next;
        g_next = g_next >= kMaxHandle ? 1 : g_next + 1;
        if (!map.count(h))
            return h;
    }
    return -1;
}

// Returns a counted reference, taken under the lock; *error is written only when the result is
// null.
std::shared_ptr<Player> FindPlayer(int handle, int* error)
{
    std::lock_guard<std::mutex> lk(g_mutex);
    if (!g_ready) {
        *error = CINEVOK_ERR_NOT_INITIALISED;
        return nullptr;
    }
    auto it = g_players.find(handle);
    if (it == g_players.end()) {
        *error = CINEVOK_ERR_HANDLE;
        return nullptr;
    }
    return it->second;
}

// Runs f on the player with g_mutex already released. The local p keeps the player alive for the
// length of the call, even if another thread closes the handle meanwhile.
template <class F>
int WithPlayer(int handle, F f)
{
    try {
        int e = 0;
        auto p = FindPlayer(handle, &e);
        return p ? f(*p) : e;
    } catch (const std::bad_alloc&) {
        return CINEVOK_ERR_MEMORY;
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
}

}  // namespace

extern "C" {

// Calls are not counted: a second Create changes nothing, and one Destroy ends them all.
CINEVOK_API int Cinevok_Create(void)
{
    std::lock_guard<std::mutex> lk(g_mutex);
    g_ready = true;
    return 0;
}

CINEVOK_API int Cinevok_Destroy(void)
{
    try {
        std::map<int, std::shared_ptr<Player>> players;
        std::map<int, std::shared_ptr<Parse>> parses;
        {
            // g_ready falls in the same locked step that empties the tables, so no open can add an
            // entry afterwards. The closing follows outside the lock because it joins threads.
            std::lock_guard<std::mutex> lk(g_mutex);
            g_ready = false;
            players.swap(g_players);
            parses.swap(g_parses);
        }
        for (auto& [h, p] : players)
            p->Close();
        for (auto& [h, p] : parses)
            p->Close();
        return 0;
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
}

CINEVOK_API int Cinevok_OpenFile(int* handle, const char* path)
{
    if (!handle || !path || !*path)
        return CINEVOK_ERR_ARGUMENT;
    try {
        // The player enters the table only once its file is open. Until then its number is
        // reserved by nothing but the counter, hence the second look at the table below.
        int h;
        std::shared_ptr<Player> p;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            if (!g_ready)
                return CINEVOK_ERR_NOT_INITIALISED;
            h = NewHandle(g_players);
            if (h < 0)
                return CINEVOK_ERR_MEMORY;
            p = std::make_shared<Player>(h);
        }
        // Outside the lock, as opening and probing a file can take long and would hold up the
        // calls on other handles. On failure p is the only reference, and its destructor cleans
        // up.
        const int e = p->Open(path);
        if (e != 0)
            return e;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            if (!g_ready || g_players.count(h))
                return CINEVOK_ERR_NOT_INITIALISED;  // destroyed meanwhile; p closes itself
            g_players[h] = p;
        }
        *handle = h;
        return 0;
    } catch (const std::bad_alloc&) {
        return CINEVOK_ERR_MEMORY;
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
}

CINEVOK_API int Cinevok_SetWindow(int handle, VideoSink* window)
{
    return WithPlayer(handle, [&](Player& p) { return p.SetWindow(window); });
}

CINEVOK_API int Cinevok_SetPosition(int handle, int mode, int64_t offset_ms)
{
    if (mode != CINEVOK_POS_MS)
        return CINEVOK_ERR_ARGUMENT;
    return WithPlayer(handle, [&](Player& p) { return p.SetPosition(offset_ms); });
}

CINEVOK_API int Cinevok_GetPosition(int handle, int mode, int64_t* position_ms)
{
    if (mode != CINEVOK_POS_MS || !position_ms)
        return CINEVOK_ERR_ARGUMENT;
    return WithPlayer(handle, [&](Player& p) {
        *position_ms = p.Position();
        return 0;
    });
}

CINEVOK_API int Cinevok_Control(int handle, int command)
{
    return WithPlayer(handle, [&](Player& p) { return p.Control(command); });
}

CINEVOK_API int Cinevok_SetSpeed(int handle, int, int speed)
{
    return WithPlayer(handle, [&](Player& p) { return p.SetSpeed(speed); });
}

CINEVOK_API int Cinevok_SetProgressCB(int handle, CinevokProgressProc proc, uint64_t user)
{
    return WithPlayer(handle, [&](Player& p) { return p.SetProgress(proc, user); });
}

CINEVOK_API int Cinevok_Close(int handle)
{
    try {
        std::shared_ptr<Player> p;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            if (!g_ready)
                return CINEVOK_ERR_NOT_INITIALISED;
            auto it = g_players.find(handle);
            if (it == g_players.end())
                return CINEVOK_ERR_HANDLE;
            // Tested before the erase, so a refused call from the player's own callback leaves the
            // handle valid.
            if (it->second->OnOwnThread())
                return CINEVOK_ERR_ORDER;
            p = it->second;
            // Erased before the wait in Close, so a second Cinevok_Close of the same handle gets
            // CINEVOK_ERR_HANDLE instead of closing twice.
            g_players.erase(it);
        }
        return p->Close();
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
}

CINEVOK_API int Cinevok_CaptureImageFile(int handle, int, const char* path)
{
    if (!path || !*path)
        return CINEVOK_ERR_ARGUMENT;
    return WithPlayer(handle, [&](Player& p) { return p.Capture(path); });
}

CINEVOK_API int Cinevok_GetFileTotalTime(const char* path, int64_t* duration_ms)
{
    if (!path || !*path || !duration_ms)
        return CINEVOK_ERR_ARGUMENT;
    try {
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            if (!g_ready)
                return CINEVOK_ERR_NOT_INITIALISED;
        }
        // Needs no handle: a temporary reader opens the file, and the lock was held only to check
        // g_ready.
        return cinevok::FileDurationMs(path, duration_ms);
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
}

CINEVOK_API int Cinevok_OpenFileParse(int* handle, const CinevokParseRequest* request, CinevokParseProc proc,
                                      void* user, int)
{
    if (!handle || !request || !proc)
        return CINEVOK_ERR_ARGUMENT;
    try {
        int h;
        std::shared_ptr<Parse> p;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            if (!g_ready)
                return CINEVOK_ERR_NOT_INITIALISED;
            h = NewHandle(g_parses);
            if (h < 0)
                return CINEVOK_ERR_MEMORY;
            p = std::make_shared<Parse>(h);
            // In the table before its thread runs, so that the first
            // callback's handle is already valid for CloseParse.
            g_parses[h] = p;
        }
        *handle = h;
        // *handle is set before this call because the first callback can run before Open returns.
        // If Open fails, the table entry is taken back and *handle becomes -1.
        const int e = p->Open(*request, proc, user);
        if (e != 0) {
            std::lock_guard<std::mutex> lk(g_mutex);
            g_parses.erase(h);
            *handle = -1;
        }
        return e;
    } catch (const std::bad_alloc&) {
        return CINEVOK_ERR_MEMORY;
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
}

CINEVOK_API int Cinevok_CloseParse(int handle)
{
    try {
        std::shared_ptr<Parse> p;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            if (!g_ready)
                return CINEVOK_ERR_NOT_INITIALISED;
            auto it = g_parses.find(handle);
            if (it == g_parses.end())
                return CINEVOK_ERR_HANDLE;
            if (it->second->OnOwnThread())
                return CINEVOK_ERR_ORDER;
            // The reference outlives the table entry, so the object still exists while Close waits
            // for its thread.
            p = it->second;
            g_parses.erase(it);
        }
        return p->Close();
    } catch (...) {
        return CINEVOK_ERR_INTERNAL;
    }
}

}  // extern "C"
