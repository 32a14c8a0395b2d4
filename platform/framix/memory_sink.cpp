/*
 * Records what a port presents instead of showing it. The constructor fills a VideoSink with
 * static callbacks that find the object again through the user pointer. Present, BeginDraw and
 * Clear update the statistics on the port's side, while other threads set options, take copies or
 * wait for a picture count. One mutex guards statistics, options, hook and last pixels, so the
 * object must stay alive as long as a port holds its sink.
 */
#include "memory_sink.h"

#include <cstring>

namespace framix {

namespace {
// The draw context a memory sink hands out: a marker, never read.
DrawContext* const kMemoryDrawContext = reinterpret_cast<DrawContext*>(uintptr_t{0x1});
}  // namespace

MemorySink::MemorySink()
{
    // picture_memory and pixel_format stay zero, so pictures come as BGRA in Framix's own memory;
    // Present counts on those four bytes a pixel.
    sink_.user = this;
    sink_.get_size = &GetSize;
    sink_.present = &Present;
    sink_.begin_draw = &BeginDraw;
    sink_.end_draw = &EndDraw;
    sink_.clear = &Clear;
    Reset();
}

void MemorySink::SetSize(int width, int height)
{
    std::lock_guard<std::mutex> lk(mutex_);
    want_width_ = width;
    want_height_ = height;
}

void MemorySink::SetChecksum(bool on)
{
    std::lock_guard<std::mutex> lk(mutex_);
    checksum_on_ = on;
}

void MemorySink::OnPresent(std::function<void(const FramixPicture&)> f)
{
    std::lock_guard<std::mutex> lk(mutex_);
    on_present_ = std::move(f);
}

MemorySink::Stats MemorySink::Snapshot() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return stats_;
}

std::vector<uint8_t> MemorySink::LastPixels() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return last_;
}

bool MemorySink::WaitFor(uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, timeout, [&] { return stats_.pictures >= count; });
}

void MemorySink::Reset()
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Size, checksum switch and hook survive a reset. WaitFor counts from zero again, and the hash
    // needs its seed back because Stats{} leaves it 0.
    stats_ = Stats{};
    stats_.checksum = 1469598103934665603ull;  // FNV-1a offset basis
    last_.clear();
}

void MemorySink::GetSize(void* user, int* width, int* height)
{
    auto* self = static_cast<MemorySink*>(user);
    std::lock_guard<std::mutex> lk(self->mutex_);
    *width = self->want_width_;
    *height = self->want_height_;
}

void MemorySink::Present(void* user, const FramixPicture* p)
{
    auto* self = static_cast<MemorySink*>(user);
    std::function<void(const FramixPicture&)> hook;
    {
        std::lock_guard<std::mutex> lk(self->mutex_);
        Stats& s = self->stats_;
        ++s.pictures;
        s.width = p->width;
        s.height = p->height;
        s.frame_numbers.push_back(p->frame_number);
        s.played_ms.push_back(p->played_ms);
        s.absolute_times.push_back(p->absolute_time);
        const size_t row = static_cast<size_t>(p->width) * 4;
        // Hashes width x 4 bytes a row, so stride padding has no effect. With the checksum off,
        // last_ keeps its older content.
        if (self->checksum_on_) {
            uint64_t h = s.checksum;
            self->last_.resize(row * static_cast<size_t>(p->height));
            for (int y = 0; y < p->height; ++y) {
                const uint8_t* src = p->data + static_cast<size_t>(y) * static_cast<size_t>(p->stride);
                std::memcpy(self->last_.data() + row * static_cast<size_t>(y), src, row);
                for (size_t x = 0; x < row; ++x) {
                    h ^= src[x];
                    h *= 1099511628211ull;
                }
            }
            s.checksum = h;
        }
        // Copied under the lock but called after its release, so the hook may call Snapshot or
        // SetSize without deadlocking. Waiters are woken first, so WaitFor can return before the
        // hook ran.
        hook = self->on_present_;
    }
    self->changed_.notify_all();
    if (hook)
        hook(*p);
}

DrawContext* MemorySink::BeginDraw(void* user)
{
    auto* self = static_cast<MemorySink*>(user);
    std::lock_guard<std::mutex> lk(self->mutex_);
    ++self->stats_.draws;
    return kMemoryDrawContext;
}

void MemorySink::EndDraw(void*, DrawContext*) {}

void MemorySink::Clear(void* user)
{
    auto* self = static_cast<MemorySink*>(user);
    std::lock_guard<std::mutex> lk(self->mutex_);
    ++self->stats_.clears;
}

}  // namespace framix
