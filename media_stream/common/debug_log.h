// Debug output of the media libraries: one line per failure or notable
// event, in fixed formats, cut at 1,023 characters. Off by default; a
// program or test installs a sink, or TALVORO_DEBUG_OUTPUT=1 in the
// environment sends the lines to stderr.
#pragma once

#include <cstdarg>

namespace System {

using DebugSink = void (*)(const char* line, void* user);

// The tag in brackets at the start of each line: "Converter" or "Parse".
void SetLogTag(const char* tag);
void SetDebugSink(DebugSink sink, void* user);
bool DebugEnabled();

// "[Tag] <file> <operation> <line> <word>.\n"
void LogWord(const char* file, const char* pretty_function, int line, const char* word);
// "[Tag] <file> <operation> <line> Failed syserr:<err>\n"
void LogSysErr(const char* file, const char* pretty_function, int line, int err);
// "[Tag] <file> <operation> <line> <word> : <value>.\n"
void LogValue(const char* file, const char* pretty_function, int line, const char* word, int value);
// "[Tag] <file> <operation> <line> Skip Error [0x.. 0x.. 0x.. 0x..].\n"
void LogSkip(const char* file, const char* pretty_function, int line, const unsigned char bytes[4]);
// A free-form line with printf formatting, no tag added.
void LogFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "int System::CMutex::lock()" -> "System::CMutex::lock".
void OperationName(const char* pretty_function, char* out, unsigned cap);

}  // namespace System

#define MEDIA_LOG_WORD(word) ::System::LogWord(__FILE__, __PRETTY_FUNCTION__, __LINE__, (word))
#define MEDIA_LOG_FAILED() MEDIA_LOG_WORD("Failed")
#define MEDIA_LOG_SYSERR(err) ::System::LogSysErr(__FILE__, __PRETTY_FUNCTION__, __LINE__, (err))
#define MEDIA_LOG_VALUE(word, v) ::System::LogValue(__FILE__, __PRETTY_FUNCTION__, __LINE__, (word), (v))
#define MEDIA_LOG_SKIP(bytes) ::System::LogSkip(__FILE__, __PRETTY_FUNCTION__, __LINE__, (bytes))
