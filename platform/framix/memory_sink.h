// A VideoSink that keeps what it is shown: counts, sizes, a checksum of
// every picture's pixels and, on request, a copy of the last picture. For
// tests and benchmarks; any thread may read it while a port presents.
#pragma once

#include <framix.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace framix {

class MemorySink {
public:
    MemorySink();
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;

    // The sink to hand to Framix_Play; lives as long as this object.
    VideoSink* Sink() { return &sink_; }

    // Pictures wanted at this size (0 x 0: as decoded).
    void SetSize(int width, int height);
    // Skip the checksum (benchmarks: the sink then costs nothing).
    void SetChecksum(bool on);
    // Called on the presenting thread after each picture is recorded.
    void OnPresent(std::function<void(const FramixPicture&)> f);

    struct Stats {
        uint64_t pictures = 0;
        int width = 0, height = 0;  // of the last picture
        uint64_t checksum = 0;      // FNV-1a over the pixels of every picture, in order
        uint64_t draws = 0;         // draw contexts handed out
        uint64_t clears = 0;
        std::vector<uint32_t> frame_numbers;
        std::vector<int64_t> played_ms;
        std::vector<uint32_t> absolute_times;
    };
    Stats Snapshot() const;
    std::vector<uint8_t> LastPixels() const;  // BGRA, width x 4 bytes a row
    // Waits until at least count pictures arrived; false on time-out.
    bool WaitFor(uint64_t count, std::chrono::milliseconds timeout) const;
    void Reset();

private:
    static void GetSize(void* user, int* width, int* height);
    static void Present(void* user, const FramixPicture* picture);
    static DrawContext* BeginDraw(void* user);
    static void EndDraw(void* user, DrawContext* dc);
    static void Clear(void* user);

    VideoSink sink_{};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int want_width_ = 0, want_height_ = 0;
    bool checksum_on_ = true;
    std::function<void(const FramixPicture&)> on_present_;
    Stats stats_;
    std::vector<uint8_t> last_;
};

}  // namespace framix
