/*
 * Holds the library's tables of sessions, streams, searches and transfers, and its start, stop and
 * attributes. A handle gets its number from NewId, is entered in a table once its connection is
 * up, and is looked up there by later calls. The tables and the started flag are shared under
 * Library::mu. Whatever leaves a table is closed only after that lock is released. The attributes
 * are atomics outside the lock, so they can be set and read at any time.
 */
#include "library.h"

#include "session.h"
#include "stream.h"

#include <cstdio>

namespace tarnlink {

Attributes& Attrs() { return talvoro::linkcore::One<Attributes>(); }
Library& Lib() { return talvoro::linkcore::One<Library>(); }

int Library::NewId()
{
    // Precondition: mu held.
    return talvoro::linkcore::NextId(next_id, [this](int id) {
        // All four tables share one number space, so a login and a stream in the tables never have
        // the same id.
        return sessions.count(id) || streams.count(id) || searches.count(id) || transfers.count(id);
    });
}

void Library::TakeOwned(int login, std::vector<std::shared_ptr<MediaStream>>* streams_out,
                        std::vector<std::shared_ptr<Search>>* searches_out,
                        std::vector<std::shared_ptr<Transfer>>* transfers_out)
{
    talvoro::linkcore::TakeOwned(streams, login, *streams_out);
    talvoro::linkcore::TakeOwned(searches, login, *searches_out);
    talvoro::linkcore::TakeOwned(transfers, login, *transfers_out);
}

// Call this without Library::mu held. Closing a live stream waits for its running frame callback,
// and that callback may itself be waiting for the mutex in FindStream, so holding it here would
// deadlock.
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

// Null for an unknown id. The returned pointer keeps the session alive when another thread removes
// it from the table, so a caller may still be using one that has just been logged out.
std::shared_ptr<Session> FindSession(int id) { return talvoro::linkcore::FindIn(Lib().mu, Lib().sessions, id); }

std::shared_ptr<MediaStream> FindStream(int id) { return talvoro::linkcore::FindIn(Lib().mu, Lib().streams, id); }

int AddStream(int login, int id, const std::shared_ptr<MediaStream>& s)
{
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        // The connect ran without the lock, so a logout or Stop may have come in between. The id
        // is checked again because it was in no table during the connect, and after a wrap NewId
        // could have given it out twice.
        if (Lib().started && Lib().sessions.count(login) && !Lib().streams.count(id)) {
            Lib().streams[id] = s;
            return TARNLINK_OK;
        }
    }
    // Reached only after the lock above is released, since Close may wait for a callback.
    s->Close();
    return TARNLINK_ERR_BAD_LOGIN;
}

int RemoveStream(int id, StreamKind kind)
{
    // The kind test keeps one kind's call off another's handle: a playback id given to
    // RealStreamDisconnect answers BAD_STREAM.
    return talvoro::linkcore::TakeAndClose(Lib().mu, Lib().streams, id, [kind](auto& e) { return e.kind() == kind; },
                                           TARNLINK_OK, TARNLINK_ERR_BAD_STREAM);
}

std::shared_ptr<Search> FindSearch(int id) { return talvoro::linkcore::FindIn(Lib().mu, Lib().searches, id); }

std::shared_ptr<Transfer> FindTransfer(int id) { return talvoro::linkcore::FindIn(Lib().mu, Lib().transfers, id); }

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
        // Cleared under the same lock that empties the tables, so a stream still connecting finds
        // started false in AddStream and is closed there. next_id is not reset, so old handle
        // numbers do not come back at once after a restart.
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
    // The local vectors now hold the objects, so they outlive their table entries until closed.
    // Sessions are logged out after everything that was opened under them.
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

// SetAttribute and GetAttribute both use this table, so they agree on which attributes are the
// common timeouts.
constexpr talvoro::linkcore::Timeouts::Codes kTimeouts = {
    TARNLINK_ATTR_CONNECT_TIMEOUT_MS, TARNLINK_ATTR_COMMAND_TIMEOUT_MS, TARNLINK_ATTR_HEARTBEAT_MS,
    TARNLINK_ATTR_RECONNECT_MS, TARNLINK_OK, TARNLINK_ERR_BAD_ARG};

int SetAttribute(int attribute, int value)
{
    Attributes& a = Attrs();
    int rc;
    // True means the attribute was one of the timeouts and rc is its result; the others go on to
    // the switch.
    if (a.Set(attribute, value, kTimeouts, &rc))
        return rc;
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
    case TARNLINK_ATTR_PROBE_RESEND_MS:
        // Zero would leave no pause between two probe requests.
        if (value < 1)
            return TARNLINK_ERR_BAD_ARG;
        a.probe_resend_ms = value;
        return TARNLINK_OK;
    default:
        return TARNLINK_OK;
    }
}

int GetAttribute(int attribute, int* value)
{
    if (!value)
        return TARNLINK_ERR_BAD_ARG;
    Attributes& a = Attrs();
    if (const auto* timeout = a.Named(attribute, kTimeouts)) {
        *value = *timeout;
        return TARNLINK_OK;
    }
    switch (attribute) {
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
    // Cuts the text to fit and still ends it with a zero: size 9 gives just "Tarnlink".
    std::snprintf(text, size_t(size), "Tarnlink %d.0 (K2V wire version %d)", 1, 1);
    return TARNLINK_OK;
}

}  // namespace tarnlink
