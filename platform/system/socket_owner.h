// Who holds the other end of a loopback TCP connection. Both ends of such
// a connection live on this machine, and the kernel tells the user that
// made each socket (the listener's user for an accepted one), so a local
// server and its client can each make sure the other is their own account
// before anything is read or sent: the port alone proves nothing, as any
// account may bind a free loopback port.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace platform {

// The user that owns the TCP socket whose own address is local and whose
// peer is remote (IPv4 or IPv6, ports included). Asked through sock_diag,
// else read from /proc/net/tcp(6); nullopt when no such socket is found.
std::optional<uid_t> TcpSocketOwner(const sockaddr* local, const sockaddr* remote);

// The same with numeric address texts ("127.0.0.1", "::1") and ports, as
// libcurl reports a connection's two ends.
std::optional<uid_t> TcpSocketOwner(const char* local_ip, int local_port, const char* remote_ip, int remote_port);

// The owner of the socket at the other end of the connected TCP socket fd.
std::optional<uid_t> PeerOwner(int fd);

// True when the other end of fd is held by this process's user.
bool PeerIsOwnAccount(int fd);

}  // namespace platform
