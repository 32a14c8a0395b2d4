/*
 * Records what a stream session delivers and what the simulated camera was asked, so that tests
 * can check both afterwards. The callback stores each frame under a mutex and wakes the waiters,
 * whose predicates look at the stored frames under that same mutex. The other functions set up the
 * camera or derive counts, NAL types, tokens and faults from the frames and the device's request
 * log.
 */
#include "netclient_stream_support.h"

#include "soap_support.h"


namespace nctest {

int FrameLog::Callback(FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame, int length, void* user)
{
    auto* log = static_cast<FrameLog*>(user);
    // A late frame is counted here and still stored below, so size() grows with after_stop().
    if (log->stopped_.load())
        log->after_stop_.fetch_add(1);
    ReceivedFrame f;
    f.header = Aligned(*header);
    f.length = length;
    // A frame shorter than a header keeps an empty block and a default in_block; payload() would
    // throw on it.
    if (length >= MEDIA_FRAME_HEADER_SIZE) {
        MediaFrameHeader in{};
        f.start_code = media_is_frame_start(frame, size_t(length)) != 0;
        if (media_frame_header_decode(frame, size_t(length), &in) == 0)
            f.in_block = Aligned(in);
        f.block.assign(reinterpret_cast<const char*>(frame), size_t(length));
    }
    f.info = *info;
    // Must be compared before the copied pointer is cleared.
    f.info_points_at_frame = info->data == frame;
    f.info.data = nullptr;  // valid during the call only
    {
        std::lock_guard<std::mutex> lock(log->mu_);
        log->frames_.push_back(std::move(f));
    }
    log->cv_.notify_all();
    return 0;
}

bool FrameLog::WaitUntil(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                         std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    // pred runs with mu_ held, and mu_ is not recursive, so pred must use its argument and not
    // call frames() or size() on this log.
    return cv_.wait_for(lock, timeout, [&] { return pred(frames_); });
}

bool FrameLog::WaitFrames(size_t video, size_t audio, std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&](const std::vector<ReceivedFrame>& all) { return CountVideo(all) >= video && CountAudio(all) >= audio; },
        timeout);
}

std::vector<ReceivedFrame> FrameLog::frames() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

size_t FrameLog::size() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
}

size_t CountVideo(const std::vector<ReceivedFrame>& frames)
{
    size_t n = 0;
    for (const ReceivedFrame& f : frames)
        n += f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO;
    return n;
}

size_t CountAudio(const std::vector<ReceivedFrame>& frames) { return frames.size() - CountVideo(frames); }

std::vector<int> NalTypes(const std::string& payload, bool h265)
{
    std::vector<int> types;
    // The bound keeps payload[i + 4] readable; a start code that ends the payload yields no type.
    for (size_t i = 0; i + 4 < payload.size(); ++i) {
        if (payload.compare(i, 4, std::string("\0\0\0\1", 4)) != 0)
            continue;
        const uint8_t b = uint8_t(payload[i + 4]);
        // H.264 keeps the low five bits, so 0x67 gives 7; H.265 keeps the six bits above the
        // lowest, so 0x42 gives 33.
        types.push_back(h265 ? (b >> 1) & 0x3F : b & 0x1F);
        i += 3;
    }
    return types;
}

std::unique_ptr<devsim::OnvifDevice> StartCamera(const std::vector<std::string>& uris, bool media2)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifCameraProfiles(int(uris.size()));
    for (size_t i = 0; i < uris.size(); ++i)
        o.profiles[i].stream_uri = uris[i];
    o.media2 = media2;
    return soaptest::StartDevice(o);
}

std::vector<std::string> StreamUriTokens(const devsim::OnvifDevice& device)
{
    std::vector<std::string> out;
    for (const devsim::OnvifRequestLog& e : device.Requests()) {
        if (e.operation != "GetStreamUri")
            continue;
        std::string token;
        const size_t at = e.body.find("ProfileToken");
        // "ProfileToken" has 12 characters, so the value starts at 13, after the '>'. An element
        // closed at once, as in "ProfileToken/>", leaves the token empty.
        if (at != std::string::npos && at + 12 < e.body.size() && e.body[at + 12] == '>') {
            const size_t end = e.body.find('<', at);
            token = e.body.substr(at + 13, end - at - 13);
        }
        out.push_back(token);
    }
    return out;
}

int CountOperation(const devsim::OnvifDevice& device, const std::string& operation)
{
    int n = 0;
    for (const devsim::OnvifRequestLog& e : device.Requests())
        n += e.operation == operation;
    return n;
}

std::string DocumentFaults(const devsim::OnvifDevice& device)
{
    std::string faults;
    std::vector<std::string> documents;
    for (const devsim::OnvifRequestLog& e : device.Requests()) {
        faults += soaptest::NamespaceMismatch(e);
        if (e.body.find(soaptest::kPassword) != std::string::npos)
            faults += e.operation + " carries the password\n";
        documents.push_back(e.body);
        // An empty answer is left out because an empty document is not well-formed XML.
        if (!e.answer.empty())
            documents.push_back(e.answer);
    }
    return faults + soaptest::Xmllint(documents);
}

}  // namespace nctest
