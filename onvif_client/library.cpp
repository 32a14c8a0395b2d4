/*
 * Turns a login's address text into an IPv4 number, asking a replaceable resolver for names, and
 * holds the process-wide tuning values.
 */
#include "library.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace onvif {

namespace {

// Takes the first IPv4 address, already in network byte order.
bool ResolveByGetaddrinfo(const char* host, uint32_t* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            ok = true;
        }
    }
    freeaddrinfo(found);
    return ok;
}

std::atomic<Resolver> g_resolver{nullptr};

}  // namespace

Tuning& tuning()
{
    // Built on the first call, which C++ makes thread-safe.
    static Tuning t;
    return t;
}

void SetResolver(Resolver resolver) { g_resolver.store(resolver); }

uint32_t NumericAddress(const char* text)
{
    if (!text || !*text)
        return 0;
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) == 1)
        return a.s_addr;
    // Loaded once, so the pointer tested is the one called even if SetResolver runs meanwhile.
    const Resolver r = g_resolver.load();
    uint32_t address = 0;
    if (!(r ? r : ResolveByGetaddrinfo)(text, &address))
        return 0;
    return address;
}

}  // namespace onvif
