#include "auth_memory.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace brevicam {

namespace {

// A process meets a few hundred devices at most; the cap only keeps a
// hostile network from growing the set without end (past it, nothing new
// is noted, and those devices keep the first-sight rule).
constexpr size_t kMaxDevices = 65536;

std::mutex g_mutex;
std::set<std::string, std::less<>>& Seen()
{
    static auto* seen = new std::set<std::string, std::less<>>;
    return *seen;
}

std::string Key(std::string_view service, std::string_view host, int port)
{
    std::string key(service);
    key += ' ';
    for (char c : host)
        key += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return key + ' ' + std::to_string(port);
}

}  // namespace

void NoteDigestOffered(std::string_view service, std::string_view host, int port)
{
    std::lock_guard lock(g_mutex);
    if (Seen().size() < kMaxDevices)
        Seen().insert(Key(service, host, port));
}

bool DigestOffered(std::string_view service, std::string_view host, int port)
{
    std::lock_guard lock(g_mutex);
    return Seen().count(Key(service, host, port)) != 0;
}

bool BasicAllowed(std::string_view service, std::string_view host, int port, bool tls)
{
    if (tls || !DigestOffered(service, host, port))
        return true;
    std::fprintf(stderr,
                 "brevicam: %.*s device %.*s port %d asks for Basic after it offered Digest: refused as a downgrade\n",
                 int(service.size()), service.data(), int(host.size()), host.data(), port);
    return false;
}

}  // namespace brevicam
