/*
 * Reads a source file block by block on a reader thread and passes the bytes to a receiver. Create
 * prepares the file and block before it starts the thread, ThreadStep moves one block per call and
 * reports the end, and Destroy stops the thread before releasing what it uses.
 */
#include "file_factory.h"

#include "debug_log.h"

#include <new>

namespace System {

int CFileFactory::Create(const char* path, IFileBlock* receiver, void* user)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    if (source_.create(path, "rb") != 0) {
        MEDIA_LOG_FAILED();
        return 2;
    }
    // Blocks are read whole, straight into the block: a stream buffer
    // would be allocated by the reader thread, which would then make a
    // malloc arena of its own (a 64 MiB reservation and fresh pages).
    std::setvbuf(source_.get(), nullptr, _IONBF, 0);
    size_ = FileSize(path);
    if (size_ == 0) {
        source_.close();
        MEDIA_LOG_FAILED();
        return 2;
    }
    read_ = 0;
    finished_ = false;
    block_.reset(new (std::nothrow) uint8_t[kBlockSize]);
    if (!block_) {
        source_.close();
        size_ = 0;
        MEDIA_LOG_FAILED();
        return 3;
    }
    // Set before Start, because the new thread may enter ThreadStep at once and that returns 1
    // while created_ is false.
    receiver_ = receiver;
    user_ = user;
    created_ = true;
    if (reader_.Start(this) != 0) {
        created_ = false;
        block_.reset();
        source_.close();
        size_ = 0;
        receiver_ = nullptr;
        user_ = nullptr;
        MEDIA_LOG_FAILED();
        return 4;
    }
    return 0;
}

int CFileFactory::ThreadStep()
{
    if (!created_)
        return 1;
    // Only a negative result falls back to the block; 0 already means the end or a read error.
    const int64_t in_place = receiver_ ? receiver_->ReadFileInto(source_.get(), kBlockSize, user_) : -1;
    const size_t n = in_place >= 0 ? size_t(in_place) : std::fread(block_.get(), 1, kBlockSize, source_.get());
    if (n == 0) {
        const bool error = std::ferror(source_.get()) != 0;
        // Set before the notice, so Finished() is already true inside DisposeFileEnd.
        finished_ = true;
        if (receiver_)
            receiver_->DisposeFileEnd(error, user_);
        return 1;
    }
    read_ += n;
    if (receiver_ && in_place < 0)
        receiver_->DisposeFileBlock(block_.get(), int(n), user_);
    return 0;
}

int CFileFactory::Destroy()
{
    created_ = false;
    // The reader uses source_ and block_, so it is stopped before they go.
    reader_.Stop();
    source_.close();
    block_.reset();
    size_ = 0;
    read_ = 0;
    receiver_ = nullptr;
    user_ = nullptr;
    return 0;
}

}  // namespace System
