/*
 * Wraps a recursive mutex, an event and a stdio file whose lifetime runs from create to close,
 * where a null pointer marks the uncreated state and makes lock, unlock, signal and wait log and
 * return 1.
 */
#include "system_classes.h"

#include "debug_log.h"

#include <sys/stat.h>

#include <cerrno>

namespace System {

int CMutex::create()
{
    if (mutex_)
        MEDIA_LOG_WORD("Warning");
    mutex_ = std::make_unique<std::recursive_mutex>();
    return 0;
}

int CMutex::lock()
{
    if (!mutex_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    mutex_->lock();
    return 0;
}

int CMutex::unlock()
{
    if (!mutex_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    mutex_->unlock();
    return 0;
}

void CMutex::close() { mutex_.reset(); }

int CSignal::create()
{
    if (event_)
        MEDIA_LOG_WORD("Warning");
    event_ = std::make_unique<platform::Event>(false, false);
    return 0;
}

int CSignal::signal()
{
    if (!event_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    event_->Set();
    return 0;
}

int CSignal::wait(int timeout_ms)
{
    if (!event_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    // The separate 2 lets TTimer::ThreadStep take an elapsed period as normal and log only a
    // missing event.
    return event_->Wait(timeout_ms) ? 0 : 2;
}

void CSignal::close() { event_.reset(); }

int CFile::create(const char* path, const char* mode)
{
    // Closing first means a failed reopen leaves no file open, not the old one.
    close();
    if (!path) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    file_ = std::fopen(path, mode);
    if (!file_) {
        MEDIA_LOG_SYSERR(errno);
        return 1;
    }
    return 0;
}

void CFile::close()
{
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

uint64_t FileSize(const char* path)
{
    struct stat st;
    // Directories and devices give 0 too, so CFileMethod::MeasureSource refuses them like an empty
    // file.
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return uint64_t(st.st_size);
}

}  // namespace System
