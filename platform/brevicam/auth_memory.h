// What each device has shown of its authentication, for as long as the
// process runs. A password goes to a device in clear (Basic over a plain
// connection) only while that device has never offered Digest: one that
// offered Digest before and now asks for Basic is most likely something
// else that took its address, and is refused as a downgrade.
#pragma once

#include <string_view>

namespace brevicam {

// A device is its address and port (cameras behind one router share an
// address); service names the protocol ("http", "rtsp"): one device may
// offer Digest on one and not on the other.
void NoteDigestOffered(std::string_view service, std::string_view host, int port);
bool DigestOffered(std::string_view service, std::string_view host, int port);

// Basic authentication to the device: always over TLS, else only when it
// never offered Digest on service. A refusal is logged (on standard error)
// as a downgrade.
bool BasicAllowed(std::string_view service, std::string_view host, int port, bool tls);

}  // namespace brevicam
