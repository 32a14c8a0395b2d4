// A network namespace of the test's own for multicast tests: loopback up
// with multicast and a route for 239.0.0.0/8 to it, so that nothing a
// test sends leaves the computer.
#pragma once

#include <string>

namespace testsupport {

// Moves the calling process (while it has one thread) into a fresh network
// namespace; "" on success, else why not (no right to make one, ...).
// default_route: the default route goes to the loopback too, so that code
// that looks for the default interface finds 127.0.0.1.
std::string EnterPrivateNetwork(bool default_route = false);

}  // namespace testsupport
