#include "mirror_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace MediaStream {

namespace {

struct Kept {
    uint8_t* base = nullptr;
    size_t size = 0;
};

// Released rings kept for reuse: enough for the few splitters a process
// runs at once, little memory otherwise.
constexpr int kKeep = 4;
std::mutex g_kept_mutex;
Kept g_kept[kKeep];

size_t PageRound(size_t n)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return n == 0 ? page : (n + page - 1) / page * page;
}

uint8_t* Map(size_t size)
{
    const int fd = memfd_create("talvoro-ring", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void* base = MAP_FAILED;
    bool ok = ftruncate(fd, off_t(size)) == 0;
    if (ok) {
        // Reserve both halves first, then put the same pages into each.
        base = mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ok = base != MAP_FAILED;
    }
    // Filled at once: a ring is written all round by any stream longer
    // than it, and the kernel fills it for a fraction of what a fault per
    // page in each half costs (the first conversion of a 10 MB recording
    // spent some 2 ms in them here).
    auto* b = static_cast<uint8_t*>(base);
    ok = ok && mmap(b, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED &&
         mmap(b + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED;
    const int saved = errno;
    close(fd);  // the mappings hold the memory
    if (!ok) {
        if (base != MAP_FAILED)
            munmap(base, 2 * size);
        errno = saved;
        return nullptr;
    }
    return b;
}

}  // namespace

bool MirrorRing::Acquire(size_t min_size)
{
    Release();
    const size_t size = PageRound(min_size);
    {
        std::lock_guard lock(g_kept_mutex);
        for (Kept& k : g_kept)
            if (k.base && k.size == size) {
                base_ = k.base;
                size_ = size;
                k = Kept{};
                return true;
            }
    }
    base_ = Map(size);
    if (!base_)
        return false;
    size_ = size;
    return true;
}

void MirrorRing::Release()
{
    if (!base_)
        return;
    Kept gone{base_, size_};
    base_ = nullptr;
    size_ = 0;
    {
        std::lock_guard lock(g_kept_mutex);
        for (Kept& k : g_kept)
            if (!k.base) {
                k = gone;
                return;
            }
        // All places taken: the oldest kind stays, this one goes.
    }
    munmap(gone.base, 2 * gone.size);
}

}  // namespace MediaStream
