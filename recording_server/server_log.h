// The recording server's log: one line per event that matters (start,
// stop, device and recorder state changes, errors), written to stderr with
// a local time stamp, so that a terminal or the systemd journal keeps it.
// Never log a password or other secret.
#pragma once

#include <functional>
#include <string>

namespace cantorel {

void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The meaning of a device access result code for a log line (beside the
// code): the shared table of drsa_result_text.h, "no known meaning" else.
const char* ResultWords(int code);

// Replaces the stderr writer (tests); an empty function restores it.
void SetLogSink(std::function<void(const std::string& line)> sink);

}  // namespace cantorel
