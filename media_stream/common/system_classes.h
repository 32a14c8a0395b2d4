// Small system classes of the media libraries. Each reports failure by a
// result (0 success) and one debug line, never by an exception. Objects are
// created explicitly after construction; releasing twice, or releasing what
// was never created, is harmless.
#pragma once

#include <system/event.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

namespace System {

// Re-entrant: the holder may lock again (the callers rely on it).
class CMutex {
public:
    int create();
    int lock();    // 0 acquired, 1 not created
    int unlock();  // 0, or 1 when not created
    void close();
    bool created() const { return mutex_ != nullptr; }

private:
    std::unique_ptr<std::recursive_mutex> mutex_;
};

// Auto-reset event: one wait consumes one signal; signals given while
// nobody waits coalesce into one.
class CSignal {
public:
    int create();
    int signal();                   // 0, or 1 when not created
    int wait(int timeout_ms = -1);  // 0 set, 2 time-out, 1 not created
    void close();
    bool created() const { return event_ != nullptr; }

private:
    std::unique_ptr<platform::Event> event_;
};

class CGuard {
public:
    explicit CGuard(CMutex& m) : m_(m) { m_.lock(); }
    ~CGuard() { m_.unlock(); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    CMutex& m_;
};

class CFile {
public:
    CFile() = default;
    ~CFile() { close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // 0, or 1 for a null path or a failed open.
    int create(const char* path, const char* mode = "rb");
    void close();
    std::FILE* get() const { return file_; }
    bool opened() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
};

// Size of the file at path; 0 when it cannot be opened or measured.
uint64_t FileSize(const char* path);

}  // namespace System
