// The state of KXP2PLink as a whole: started flag and rendezvous service,
// attributes, the tables of logins and of everything a login owns (streams,
// talks, searches, transfers, command replies), and the count of running
// library threads that KXP2PLink_Stop waits for.
//
// Lock order: Library::mu before a Session's mu before a Link's locks; an
// object's callback lock is taken with none of them held, and no callback
// runs with Library::mu or a Session's mu held.
#pragma once

#include "kxp2plink.h"

#include <linkcore/library_frame.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kxp2plink {

class Session;

struct Attributes : talvoro::linkcore::Timeouts {
    Attributes() : Timeouts(2000) {}
    std::atomic<int> header_room{28};
};
Attributes& Attrs();

// What a login owns besides its control connection.
enum class ObjectKind { Live, Playback, Talk, Search, Download, Upload };

class Object {
public:
    virtual ~Object() = default;
    virtual ObjectKind kind() const = 0;
    virtual int login() const = 0;
    // Ends the object: no callback of it after the return (unless called
    // from its own callback, which is then the last).
    virtual void Close() = 0;
};

struct Library {
    std::mutex mu;
    bool started = false;
    std::string service_host;
    uint16_t service_port = 0;
    int next_id = 1;
    std::map<int, std::shared_ptr<Session>> sessions;  // null while a login connects
    std::map<int, std::shared_ptr<Object>> objects;
    std::set<char*> cgi_replies;  // handed out, not yet given back

    // An id no login or object uses (ids grow and skip used ones on wrap).
    // Precondition: mu held.
    int NewId();
};
Library& Lib();

// The library frame's threads and clock (linkcore's, one copy per library).
using namespace talvoro::linkcore::frame;

std::shared_ptr<Session> FindSession(int id);
// The object of that id and kind, or null.
std::shared_ptr<Object> FindObject(int id, ObjectKind kind);
template <class T>
std::shared_ptr<T> Find(int id, ObjectKind kind)
{
    return std::static_pointer_cast<T>(FindObject(id, kind));
}
// Enters an object of a login under a new id; when the library stopped or
// the login ended meanwhile, closes it and answers BAD_LOGIN.
int AddObject(int login, const std::shared_ptr<Object>& object, int* id);
// Takes the object out of the table and closes it; BAD_HANDLE for an
// unknown id or another kind.
int RemoveObject(int id, ObjectKind kind);
// Takes every object of a login out of the table and closes them.
void CloseOwned(int login);

// The one channel of a channel-bit field; -1 unless exactly one bit is set.
inline int OnlyChannel(int32_t bits)
{
    const uint32_t b = uint32_t(bits);
    if (b == 0 || (b & (b - 1)) != 0)
        return -1;
    return __builtin_ctz(b);
}

// The rendezvous service of KXP2PLink_Start; NOT_STARTED when stopped.
int Service(std::string* host, uint16_t* port);

}  // namespace kxp2plink
