// State of the library as a whole: the started flag, the attributes, the
// tables of logins and streams, and the count of running library threads
// that Tarnlink_Stop waits for.
//
// Lock order: Library::mu before a Session's mu before a Link's locks.
// No callback runs with Library::mu or a Session's mu held.
#pragma once

#include "tarnlink.h"

#include <linkcore/library_frame.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnlink {

class Session;
class MediaStream;
enum class StreamKind;
class Search;
class Transfer;

struct Attributes : talvoro::linkcore::Timeouts {
    Attributes() : Timeouts(5000) {}
    std::atomic<int> probe_resend_ms{300};
    std::atomic<uint32_t> probe_address{0xFFFFFFFFu};
    std::atomic<int> probe_port{5555};
    std::atomic<int> receive_gather_ms{0};
};
Attributes& Attrs();

struct Library {
    std::mutex mu;
    bool started = false;
    int next_id = 1;
    std::map<int, std::shared_ptr<Session>> sessions;
    std::map<int, std::shared_ptr<MediaStream>> streams;
    std::map<int, std::shared_ptr<Search>> searches;
    std::map<int, std::shared_ptr<Transfer>> transfers;
    // A handle id that is not in use (ids grow and skip used ones on wrap).
    int NewId();
    // Takes every stream, search and transfer of the login out of the
    // tables (precondition: mu held); the caller closes them unlocked.
    void TakeOwned(int login, std::vector<std::shared_ptr<MediaStream>>* streams_out,
                   std::vector<std::shared_ptr<Search>>* searches_out,
                   std::vector<std::shared_ptr<Transfer>>* transfers_out);
};
Library& Lib();

// The library frame's threads and clock (linkcore's, one copy per library).
using namespace talvoro::linkcore::frame;

std::shared_ptr<Session> FindSession(int id);
std::shared_ptr<MediaStream> FindStream(int id);
// Enters a stream that has connected under the id NewId gave; when its
// login ended meanwhile, closes it and answers BAD_LOGIN.
int AddStream(int login, int id, const std::shared_ptr<MediaStream>& s);
// The common tail of every stream connect: make(id) builds the stream under
// a new id, open(stream) connects it (a TARNLINK_ code), then it is entered
// and *out gets the id.
template <class Make, class Open>
int ConnectStream(int* out, int login, Make make, Open open)
{
    int id;
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        id = Lib().NewId();
    }
    auto s = make(id);
    int rc = open(*s);
    if (rc == TARNLINK_OK)
        rc = AddStream(login, id, s);
    if (rc == TARNLINK_OK)
        *out = id;
    return rc;
}
// Takes a stream of the kind out of the table and closes it; BAD_STREAM for
// an unknown id or another kind.
int RemoveStream(int id, StreamKind kind);
std::shared_ptr<Search> FindSearch(int id);
std::shared_ptr<Transfer> FindTransfer(int id);
// Closes what TakeOwned took.
void CloseOwned(std::vector<std::shared_ptr<MediaStream>>& streams, std::vector<std::shared_ptr<Search>>& searches,
                std::vector<std::shared_ptr<Transfer>>& transfers);

}  // namespace tarnlink
