// Helpers of the stream-session tests: a receiver of frame callbacks that
// keeps every frame with what came with it and that tests wait on, and the
// simulated camera whose stream addresses point at an RTSP server.
#pragma once

#include "rtsp_live/aligned_header.h"

#include <netclient.h>

#include <onvif_device.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nctest {

struct ReceivedFrame {
    AlignedHeader header;    // the copy handed to the callback
    AlignedHeader in_block;  // the header at the start of the frame
    bool start_code = false; // the frame begins 00 00 01 B7
    FrameInfo info{};        // data points at the frame (checked on arrival)
    bool info_points_at_frame = false;
    int length = 0;          // the callback's frame length
    std::string block;       // header and payload as the callback got them
    std::string payload() const { return block.substr(MEDIA_FRAME_HEADER_SIZE); }
    int reserved() const { return uint8_t(block[22]) | uint8_t(block[23]) << 8; }
};

class FrameLog {
public:
    // The frame callback to give netclient_start, with this log as user value.
    static int Callback(FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame, int length, void* user);

    // Waits until pred holds for the frames so far; false on time-out.
    bool WaitUntil(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for at least video video frames and audio audio frames.
    bool WaitFrames(size_t video, size_t audio = 0, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<ReceivedFrame> frames() const;
    size_t size() const;

    // From here on every frame counts as one after a stop.
    void MarkStopped() { stopped_.store(true); }
    int after_stop() const { return after_stop_.load(); }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ReceivedFrame> frames_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> after_stop_{0};
};

size_t CountVideo(const std::vector<ReceivedFrame>& frames);
size_t CountAudio(const std::vector<ReceivedFrame>& frames);

// NAL unit types of an Annex-B payload.
std::vector<int> NalTypes(const std::string& payload, bool h265);

// A device with the profiles of OnvifCameraProfiles (main H.264 with
// mu-law, sub H.265 with A-law, a third H.264), one per address in uris.
std::unique_ptr<devsim::OnvifDevice> StartCamera(const std::vector<std::string>& uris, bool media2 = true);

// The stream requests a device received, in order: the profile token each
// named ("" for none).
std::vector<std::string> StreamUriTokens(const devsim::OnvifDevice& device);
int CountOperation(const devsim::OnvifDevice& device, const std::string& operation);
// "" when every request the device got and every answer is well-formed
// (xmllint), each operation is in its service's namespace and no request
// carries the password; else what is wrong.
std::string DocumentFaults(const devsim::OnvifDevice& device);

}  // namespace nctest
