#include "server_log.h"

#include <drsa_result_text.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace cantorel {

namespace {

std::mutex g_sink_mutex;
std::function<void(const std::string&)> g_sink;

}  // namespace

const char* ResultWords(int code)
{
    const char* text = drsa::ResultText(code);
    return *text ? text : "no known meaning";
}

void SetLogSink(std::function<void(const std::string& line)> sink)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void LogEvent(const char* format, ...)
{
    char stamp[32];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    // Names and addresses come from requests: keep each event on one line.
    for (char* c = message; *c; ++c)
        if (uint8_t(*c) < 0x20 || *c == 0x7F)
            *c = ' ';
    std::string line = std::string(stamp) + " cantorel: " + message + "\n";
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
    // One write per line, so that lines of different threads never mix.
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace cantorel
