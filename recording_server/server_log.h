// The recording server's log: one line per event that matters (start,
// stop, device and recorder state changes, errors), written to stderr with
// a local time stamp, so that a terminal or the systemd journal keeps it.
// Never log a password or other secret.
#pragma once

#include <functional>
#include <string>

namespace cantorel {

void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the stderr writer (tests); an empty function restores it.
void SetLogSink(std::function<void(const std::string& line)> sink);

}  // namespace cantorel
