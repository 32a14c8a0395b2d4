// Block-wise reader of a source file on its own thread: reads 64 KB blocks
// and hands each to the receiver until the end of the file, or lets the
// receiver read each into room of its own. The receiver's DisposeFileBlock
// (or ReadFileInto) may block (the splitter does while its buffer is full);
// that paces the reading, and the owner must end such a wait before it
// destroys the factory.
#pragma once

#include "system_classes.h"
#include "template/TThread.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace System {

class CFileFactory {
public:
    class IFileBlock {
    public:
        virtual ~IFileBlock() = default;
        // The block is valid only during the call; the result is ignored.
        virtual int DisposeFileBlock(const uint8_t* block, int length, void* user) = 0;
        // A receiver with room of its own reads the source into it, at
        // most `most` bytes, saving the copy through the block: the bytes
        // it read (0 at the end of the file or on a read error, which
        // ferror tells). -1: it takes this block as a block instead.
        virtual int64_t ReadFileInto(std::FILE* source, size_t most, void* user)
        {
            (void)source;
            (void)most;
            (void)user;
            return -1;
        }
        // After the last block: the reader met the end of the file, or a
        // read error. Called once, on the reader thread.
        virtual void DisposeFileEnd(bool read_error, void* user)
        {
            (void)read_error;
            (void)user;
        }
    };

    static constexpr int kBlockSize = 65536;
    // Reads up to size bytes of the source (a FILE*) into room: a
    // receiver's filler for the splitter's InputFrom.
    static size_t Read(void* source, uint8_t* room, size_t size)
    {
        return std::fread(room, 1, size, static_cast<std::FILE*>(source));
    }

    CFileFactory() = default;
    ~CFileFactory() { Destroy(); }

    // 0 success; 1 already created; 2 the source cannot be opened or is
    // empty; 3 no memory for the block; 4 the reader cannot be started.
    int Create(const char* path, IFileBlock* receiver, void* user);
    int Destroy();

    uint64_t SourceSize() const { return size_; }
    uint64_t BytesRead() const { return read_; }
    // True once the reader has handed over its last block.
    bool Finished() const { return finished_; }

    int ThreadStep();

private:
    std::atomic<bool> created_{false};
    std::atomic<bool> finished_{false};
    TThread<CFileFactory> reader_;
    CFile source_;
    uint64_t size_ = 0;
    std::atomic<uint64_t> read_{0};
    std::unique_ptr<uint8_t[]> block_;
    IFileBlock* receiver_ = nullptr;
    void* user_ = nullptr;
};

}  // namespace System
