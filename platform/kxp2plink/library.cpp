/*
 * Keeps the process-wide tables of logins and their objects behind one mutex, and starts and stops
 * the library around them. Start decodes the service text into a host and port, which Service
 * hands out until Stop. AddObject files an object under a login, and the object then stays in the
 * table until RemoveObject, CloseOwned or Stop takes it out. Those paths share one pattern:
 * entries leave the table under the lock, and slow work such as Close or Logout follows.
 */
#include "library.h"

#include "internal.h"
#include "session.h"
#include "wire.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>

namespace kxp2plink {

Attributes& Attrs() { return talvoro::linkcore::One<Attributes>(); }
Library& Lib() { return talvoro::linkcore::One<Library>(); }

int Library::NewId()
{
    // Logins and objects share one id space, so a number in use in either map is skipped.
    return talvoro::linkcore::NextId(next_id, [this](int id) { return sessions.count(id) || objects.count(id); });
}

std::shared_ptr<Session> FindSession(int id) { return talvoro::linkcore::FindIn(Lib().mu, Lib().sessions, id); }

std::shared_ptr<Object> FindObject(int id, ObjectKind kind)
{
    std::lock_guard<std::mutex> lock(Lib().mu);
    auto it = Lib().objects.find(id);
    // A wrong kind gives null just like an unknown id; the unchecked static cast in Find relies on
    // this.
    return it == Lib().objects.end() || it->second->kind() != kind ? nullptr : it->second;
}

int AddObject(int login, const std::shared_ptr<Object>& object, int* id)
{
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        auto s = Lib().sessions.find(login);
        // A login that is still connecting has a null entry and can't own objects yet.
        if (Lib().started && s != Lib().sessions.end() && s->second) {
            *id = Lib().NewId();
            Lib().objects[*id] = object;
            return KXP2PLINK_OK;
        }
    }
    // Reached only after the inner block has released the mutex, since Close may wait for a
    // callback that needs it. *id stays unwritten.
    object->Close();
    return KXP2PLINK_ERR_BAD_LOGIN;
}

int RemoveObject(int id, ObjectKind kind)
{
    return talvoro::linkcore::TakeAndClose(Lib().mu, Lib().objects, id, [kind](auto& e) { return e.kind() == kind; },
                                           KXP2PLINK_OK, KXP2PLINK_ERR_BAD_HANDLE);
}

void CloseOwned(int login)
{
    std::vector<std::shared_ptr<Object>> owned;
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        talvoro::linkcore::TakeOwned(Lib().objects, login, owned);
    }
    for (auto& o : owned)
        o->Close();
}

int Service(std::string* host, uint16_t* port)
{
    std::lock_guard<std::mutex> lock(Lib().mu);
    if (!Lib().started)
        return KXP2PLINK_ERR_NOT_STARTED;
    *host = Lib().service_host;
    *port = Lib().service_port;
    return KXP2PLINK_OK;
}

// ---- Start, stop and attributes -----------------------------------------------------

int Start(const KXP2PLinkStartBlock* block)
{
    if (!block)
        return KXP2PLINK_ERR_BAD_ARG;
    // A service field filled to its last byte has no terminator, so the length is bounded by the
    // field size.
    const std::string text(block->service, strnlen(block->service, sizeof block->service));
    std::array<uint8_t, 4> address{};
    uint16_t port = 0;
    if (!wire::DecodeServiceAccess(text, &address, &port))
        return KXP2PLINK_ERR_BAD_SERVICE;
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.data(), host, sizeof host);
    std::lock_guard<std::mutex> lock(Lib().mu);
    // A second Start leaves the running service's host and port untouched.
    if (Lib().started)
        return KXP2PLINK_ERR_ALREADY_STARTED;
    Lib().started = true;
    Lib().service_host = host;
    Lib().service_port = port;
    return KXP2PLINK_OK;
}

int Stop()
{
    // Swapping the tables into locals lets everything below run unlocked; with started already
    // false, AddObject refuses latecomers.
    std::map<int, std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Object>> objects;
    std::set<char*> replies;
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        Lib().started = false;
        sessions.swap(Lib().sessions);
        for (auto& [id, o] : Lib().objects)
            objects.push_back(o);
        Lib().objects.clear();
        replies.swap(Lib().cgi_replies);
    }
    for (auto& o : objects)
        o->Close();
    // Null entries are logins still connecting, with no session to log out.
    for (auto& [id, s] : sessions)
        if (s)
            s->Logout();
    for (char* r : replies)
        delete[] r;
    // Threads that a callback ended from inside finish on their own.
    WaitThreads(Attrs().command_ms);
    return KXP2PLINK_OK;
}

constexpr talvoro::linkcore::Timeouts::Codes kTimeouts = {
    KXP2PLINK_ATTR_CONNECT_TIMEOUT_MS, KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS, KXP2PLINK_ATTR_HEARTBEAT_MS,
    KXP2PLINK_ATTR_RECONNECT_MS, KXP2PLINK_OK, KXP2PLINK_ERR_BAD_ARG};

int SetAttribute(int attribute, int value)
{
    Attributes& a = Attrs();
    int rc;
    if (a.Set(attribute, value, kTimeouts, &rc))
        return rc;
    if (attribute == KXP2PLINK_ATTR_HEADER_ROOM) {
        // The frame record promises the 28 bytes of a frame header.
        if (value < 0 || value > 4096)
            return KXP2PLINK_ERR_BAD_ARG;
        // For example, 10 is stored as 28, 100 stays 100, and 4097 was refused above.
        a.header_room = std::max(value, 28);
    }
    return KXP2PLINK_OK;
}

}  // namespace kxp2plink
