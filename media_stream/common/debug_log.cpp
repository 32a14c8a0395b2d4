/*
 * Formats failure and event reports as single lines of text and passes them to one process-wide
 * sink. Each log function asks DebugEnabled first, so that disabled logging costs no formatting,
 * then builds its line in a stack buffer and hands it to Emit. Whether output is on stays unknown
 * until SetDebugSink is called or the first DebugEnabled reads the environment.
 */
#include "debug_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace System {

namespace {

// A longer line is cut by snprintf, which also loses the newline that closes it.
constexpr unsigned kLineCap = 1024;  // including the terminating NUL

char g_tag[32] = "Media";
std::mutex g_sink_mutex;
DebugSink g_sink = nullptr;
void* g_sink_user = nullptr;
std::atomic<int> g_state{-1};  // -1 unknown, 0 off, 1 on

void StderrSink(const char* line, void*) { std::fputs(line, stderr); }

// The sink runs with g_sink_mutex held, so lines from several threads reach it one at a time. A
// sink must not log or call SetDebugSink itself: the mutex is not recursive.
void Emit(const char* line)
{
    std::lock_guard lock(g_sink_mutex);
    if (g_sink)
        g_sink(line, g_sink_user);
}

const char* BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

void SetLogTag(const char* tag) { std::snprintf(g_tag, sizeof g_tag, "%s", tag); }

void SetDebugSink(DebugSink sink, void* user)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = sink;
    g_sink_user = user;
    g_state = sink ? 1 : 0;
}

bool DebugEnabled()
{
    int s = g_state.load(std::memory_order_relaxed);
    if (s < 0) {
        // Read only while the state is unknown, so an earlier SetDebugSink call, even with a null
        // sink, overrides the environment. Unset, empty and "0" all mean off.
        const char* env = std::getenv("TALVORO_DEBUG_OUTPUT");
        if (env && *env && std::strcmp(env, "0") != 0)
            SetDebugSink(StderrSink, nullptr);
        else
            g_state = 0;
        s = g_state.load();
    }
    return s == 1;
}

// Takes the text between the return type and the first '('; without a '(' the whole string is
// copied. "void T<int, 4>::Run()" gives "T<int, 4>::Run": the blank after the comma is met at
// depth 1 and passed over, the one before T at depth 0 ends the walk.
void OperationName(const char* pretty, char* out, unsigned cap)
{
    if (cap == 0)
        return;
    const char* paren = std::strchr(pretty, '(');
    if (!paren) {
        std::snprintf(out, cap, "%s", pretty);
        return;
    }
    // Walk back from the '(' to the blank that ends the return type,
    // stepping over template argument lists.
    const char* begin = paren;
    int depth = 0;
    while (begin > pretty) {
        char c = begin[-1];
        if (c == '>')
            ++depth;
        else if (c == '<')
            --depth;
        else if (c == ' ' && depth == 0)
            break;
        --begin;
    }
    unsigned n = unsigned(paren - begin);
    // A name that is too long keeps its first cap - 1 characters, leaving room for the NUL.
    if (n >= cap)
        n = cap - 1;
    std::memcpy(out, begin, n);
    out[n] = '\0';
}

void LogWord(const char* file, const char* pretty, int line, const char* word)
{
    if (!DebugEnabled())
        return;
    char op[256], buf[kLineCap];
    OperationName(pretty, op, sizeof op);
    std::snprintf(buf, sizeof buf, "[%s] %s %s %d %s.\n", g_tag, BaseName(file), op, line, word);
    Emit(buf);
}

void LogSysErr(const char* file, const char* pretty, int line, int err)
{
    if (!DebugEnabled())
        return;
    char op[256], buf[kLineCap];
    OperationName(pretty, op, sizeof op);
    std::snprintf(buf, sizeof buf, "[%s] %s %s %d Failed syserr:%d\n", g_tag, BaseName(file), op, line, err);
    Emit(buf);
}

void LogValue(const char* file, const char* pretty, int line, const char* word, int value)
{
    if (!DebugEnabled())
        return;
    char op[256], buf[kLineCap];
    OperationName(pretty, op, sizeof op);
    std::snprintf(buf, sizeof buf, "[%s] %s %s %d %s : %d.\n", g_tag, BaseName(file), op, line, word, value);
    Emit(buf);
}

void LogSkip(const char* file, const char* pretty, int line, const unsigned char b[4])
{
    if (!DebugEnabled())
        return;
    char op[256], buf[kLineCap];
    OperationName(pretty, op, sizeof op);
    std::snprintf(buf, sizeof buf, "[%s] %s %s %d Skip Error [0x%x 0x%x 0x%x 0x%x].\n", g_tag, BaseName(file), op,
                  line, b[0], b[1], b[2], b[3]);
    Emit(buf);
}

void LogFormat(const char* fmt, ...)
{
    if (!DebugEnabled())
        return;
    char buf[kLineCap];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Emit(buf);
}

}  // namespace System
