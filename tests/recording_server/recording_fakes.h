// Stand-ins for what the recorders and managers use: a scripted device
// library, a converter that hands its input back as output, a clock the
// test sets, a disk whose free space the test decides, a fixed storage
// root. Frames are made from the fixture clips by the frame builder.
#pragma once

#include <frame_builder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel_recorder.h"
#include "device_services.h"
#include "server_log.h"
#include "system_services.h"

namespace cantorel_test {

// The server's log lines while it lives (the fixture's TearDown lets go).
class LogLines {
public:
    LogLines()
    {
        cantorel::SetLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { cantorel::SetLogSink({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    // Lines holding every one of the texts.
    size_t Count(std::initializer_list<std::string> texts)
    {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return std::all_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return l.find(t) != std::string::npos; });
        }));
    }
    // The first line holding the text, empty when none does.
    std::string First(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        for (const std::string& line : lines_)
            if (line.find(text) != std::string::npos)
                return line;
        return {};
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Waits (bounded) until pred holds; pred is checked whenever Notify runs,
// and every 20 ms for state that changes without a Notify.
class Signal {
public:
    void Notify()
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        cond_.notify_all();
    }
    template <typename Pred>
    bool WaitFor(Pred pred, int timeout_ms = 10000)
    {
        // pred runs without this lock: it may take locks Notify is called under.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = generation_;
            }
            if (pred())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::unique_lock lock(mutex_);
            cond_.wait_for(lock, std::chrono::milliseconds(20), [&] { return generation_ != seen; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t generation_ = 0;
};

class FakeDevices final : public cantorel::IDeviceAccess {
public:
    struct Login {
        cantorel::DeviceLogin values;
        int handle = -1;
    };

    // Result of the next logins (0: success).
    std::atomic<int> login_result{0};
    std::atomic<int> connect_result{0};
    // Handles as the device library gives them: the lowest free one, and a
    // logout closes the streams of its login.
    std::atomic<bool> library_handles{false};

    int StartUp() override { return 0; }
    int UserLogin(const cantorel::DeviceLogin& login, int* handle) override
    {
        std::lock_guard lock(mutex_);
        const int r = login_result;
        logins.push_back({login, r == 0 ? next_login_ : -1});
        if (r == 0) {
            *handle = next_login_++;
            live_logins.insert(*handle);
        }
        changed.Notify();
        return r;
    }
    int UserLogout(int login) override
    {
        std::lock_guard frame_lock(frame_mutex_);  // no frame of its streams after this returns
        std::lock_guard lock(mutex_);
        logouts.push_back(login);
        live_logins.erase(login);
        if (library_handles)
            std::erase_if(streams, [&](const auto& s) { return s.second.login == login; });
        changed.Notify();
        return 0;
    }
    int SubscribeEvent(int login, uint32_t mask, cantorel::DeviceEventProc proc, void* user) override
    {
        std::lock_guard lock(mutex_);
        subscriptions[login] = {proc, user};
        subscribed_masks.push_back(mask);
        return 0;
    }
    int UnSubscribeEvent(int login, uint32_t) override
    {
        std::lock_guard lock(event_mutex_);  // no event after this returns
        std::lock_guard l2(mutex_);
        subscriptions.erase(login);
        return 0;
    }
    int RealStreamConnect(int login, int32_t channel, uint16_t media_port, int32_t stream_type, int* media) override
    {
        std::lock_guard lock(mutex_);
        connects.push_back({login, channel, media_port, stream_type});
        if (connect_result != 0)
            return connect_result;
        *media = next_media_++;
        if (library_handles)
            for (*media = 100; streams.count(*media); ++*media) {
            }
        streams[*media] = Stream{login, channel};
        changed.Notify();
        return 0;
    }
    int RealStreamDisconnect(int media) override
    {
        std::lock_guard lock(mutex_);
        disconnects.push_back(media);
        streams.erase(media);
        changed.Notify();
        return 0;
    }
    int StreamMediaCB(int media, cantorel::StreamFrameProc proc, void* user) override
    {
        std::lock_guard frame_lock(frame_mutex_);  // no frame after this returns
        std::lock_guard lock(mutex_);
        auto it = streams.find(media);
        if (it == streams.end())
            return 10002;
        it->second.proc = proc;
        it->second.user = user;
        return 0;
    }
    int StreamMediaControl(int media, int command) override
    {
        std::lock_guard lock(mutex_);
        auto it = streams.find(media);
        if (it != streams.end())
            it->second.flowing = command == cantorel::kStreamStart;
        return 0;
    }
    int ForceIFrame(int, int32_t) override { return 0; }

    // Delivers a frame to every flowing stream of the channel, as the
    // library's frame thread would. False when none took it.
    bool Push(int32_t channel, const std::vector<uint8_t>& frame)
    {
        std::lock_guard frame_lock(frame_mutex_);
        std::vector<std::pair<int, Stream>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [media, s] : streams)
                if (s.channel == channel && s.flowing && s.proc)
                    targets.emplace_back(media, s);
        }
        for (auto& [media, s] : targets)
            s.proc(media, frame.data(), frame.size(), s.user);
        return !targets.empty();
    }
    // An event of the device, as the library's event thread would give it.
    void Raise(int32_t event, int32_t value1 = 0, int32_t value3 = 0)
    {
        std::lock_guard event_lock(event_mutex_);
        std::map<int, std::pair<cantorel::DeviceEventProc, void*>> subs;
        {
            std::lock_guard lock(mutex_);
            subs = subscriptions;
        }
        for (auto& [login, s] : subs)
            s.first(login, event, value1, 0, value3, s.second);
    }

    size_t Count(const std::vector<int>& v)
    {
        std::lock_guard lock(mutex_);
        return v.size();
    }
    size_t LoginCount()
    {
        std::lock_guard lock(mutex_);
        return logins.size();
    }
    Login LastLogin()
    {
        std::lock_guard lock(mutex_);
        return logins.empty() ? Login{} : logins.back();
    }
    size_t LiveLogins()
    {
        std::lock_guard lock(mutex_);
        return live_logins.size();
    }
    size_t OpenStreams()
    {
        std::lock_guard lock(mutex_);
        return streams.size();
    }
    size_t ConnectCount()
    {
        std::lock_guard lock(mutex_);
        return connects.size();
    }
    size_t LogoutCount()
    {
        std::lock_guard lock(mutex_);
        return logouts.size();
    }
    size_t SubscriptionCount()
    {
        std::lock_guard lock(mutex_);
        return subscribed_masks.size();
    }
    uint32_t LastSubscribedMask()
    {
        std::lock_guard lock(mutex_);
        return subscribed_masks.empty() ? 0 : subscribed_masks.back();
    }

    struct Connect {
        int login;
        int32_t channel;
        uint16_t media_port;
        int32_t stream_type;
    };
    struct Stream {
        int login = -1;
        int32_t channel = 0;
        bool flowing = false;
        cantorel::StreamFrameProc proc = nullptr;
        void* user = nullptr;
    };

    Signal changed;
    std::mutex mutex_;
    std::vector<Login> logins;
    std::vector<int> logouts;
    std::set<int> live_logins;
    std::map<int, std::pair<cantorel::DeviceEventProc, void*>> subscriptions;
    std::vector<uint32_t> subscribed_masks;
    std::vector<Connect> connects;
    std::vector<int> disconnects;
    std::map<int, Stream> streams;

private:
    std::mutex frame_mutex_;
    std::mutex event_mutex_;
    int next_login_ = 7;
    int next_media_ = 100;
};

// Output = input: a recorded file holds exactly the frames passed in, as a
// raw recording the frame stream reader walks.
class EchoConverter final : public cantorel::IMediaConverter {
public:
    std::atomic<int> create_result{0};
    std::atomic<bool> takes_journaled{false};  // else only format 0, as an older library
    std::atomic<int> last_format{-1};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    // Runs first in every Destroy (set before the conversions start).
    std::function<void()> before_destroy;

    int Initialize() override { return 0; }
    int CreateStream(int* handle, int format, DataProc proc, void* user) override
    {
        const bool known = format == cantorel::kConverterFormatMp4 ||
                           (takes_journaled && format == cantorel::kConverterFormatMp4Journaled);
        if (create_result != 0 || !known)
            return create_result != 0 ? int(create_result) : 1;
        last_format = format;
        std::lock_guard lock(mutex_);
        *handle = next_++;
        conversions_[*handle] = {proc, user};
        ++created;
        return 0;
    }
    int Input(int handle, const uint8_t* data, size_t length) override
    {
        Conversion c;
        {
            std::lock_guard lock(mutex_);
            auto it = conversions_.find(handle);
            if (it == conversions_.end())
                return 1;
            c = it->second;
        }
        c.proc(handle, 0.0, data, length, 0, c.user);
        return 0;
    }
    int Destroy(int handle) override
    {
        if (before_destroy)
            before_destroy();
        std::lock_guard lock(mutex_);
        ++destroyed;
        return conversions_.erase(handle) ? 0 : 1;
    }

private:
    struct Conversion {
        DataProc proc = nullptr;
        void* user = nullptr;
    };
    std::mutex mutex_;
    std::map<int, Conversion> conversions_;
    int next_ = 0;
};

// UTC serves as local time, so that tests do not depend on the zone.
class FakeClock final : public cantorel::IClock {
public:
    explicit FakeClock(int64_t now = 0) : now_(now) {}
    int64_t Now() override { return now_ + wall_step_; }
    // The time the tests set and advance, without the wall clock's steps.
    int64_t Monotonic() override { return now_; }
    tm Local(int64_t t) override
    {
        const time_t v = time_t(t);
        tm out{};
        gmtime_r(&v, &out);
        return out;
    }
    int64_t FromLocal(tm local) override { return int64_t(timegm(&local)); }
    void Set(int64_t t) { now_ = t; }
    void Advance(int64_t s) { now_ += s; }
    // Steps the wall clock alone, as a time service's correction does.
    void StepWall(int64_t s) { wall_step_ += s; }

private:
    std::atomic<int64_t> now_;
    std::atomic<int64_t> wall_step_{0};
};

inline int64_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return int64_t(timegm(&t));
}

// Free space per root: fixed, or capacity less the bytes of the files below
// the root; a root that "fills with other data" keeps its free space
// whatever is deleted. The capacity is the filesystem's size (0: unknown).
class FakeDisk final : public cantorel::IFreeSpace {
public:
    struct Root {
        uint64_t capacity = 0;
        bool measure_files = false;  // free = capacity - bytes of the files below
        uint64_t fixed_free = 0;  // else this
        uint64_t filesystem = 0;
        bool fails = false;
    };
    void Set(const std::string& root, Root r)
    {
        std::lock_guard lock(mutex_);
        roots_[root] = r;
    }
    bool Query(const std::string& folder, cantorel::FreeSpace* out) override
    {
        std::lock_guard lock(mutex_);
        auto it = roots_.find(folder);
        if (it == roots_.end() || it->second.fails)
            return false;
        ++queries;
        const Root& r = it->second;
        out->filesystem = r.filesystem;
        out->total = r.capacity;
        if (!r.measure_files) {
            out->bytes = r.fixed_free;
            return true;
        }
        uint64_t used = 0;
        std::error_code ec;
        for (auto e = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && e != std::filesystem::recursive_directory_iterator(); e.increment(ec))
            if (e->is_regular_file(ec))
                used += e->file_size(ec);
        out->bytes = used >= r.capacity ? 0 : r.capacity - used;
        return true;
    }
    int queries = 0;

private:
    std::mutex mutex_;
    std::map<std::string, Root> roots_;
};

class FixedRoot final : public cantorel::IRecordingRoot {
public:
    explicit FixedRoot(std::string root) : root_(std::move(root)) {}
    std::string CurrentRoot() override
    {
        std::lock_guard lock(mutex_);
        return root_;
    }
    void Set(std::string root)
    {
        std::lock_guard lock(mutex_);
        root_ = std::move(root);
    }

private:
    std::mutex mutex_;
    std::string root_;
};

// Frames of a fixture clip with its audio, 25 per second, key frame first
// in each second (GOP 25), looped; the bytes each frame has on the wire.
struct ClipFrames {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<bool> key;
    std::vector<bool> video;
};

inline ClipFrames LoadClipFrames(const std::string& clip, const std::string& format, const std::string& audio,
                                 int loops, uint8_t video_codec)
{
    ClipFrames out;
    std::vector<framebuilder::AccessUnit> units;
    std::string err;
    const std::string dir = std::string(TALVORO_FIXTURE_DIR) + "/clips/";
    EXPECT_TRUE(framebuilder::ReadAnnexB(dir + clip, format, units, &err)) << err;
    std::vector<std::vector<uint8_t>> blocks;
    if (!audio.empty())
        blocks = framebuilder::ReadG711Blocks(dir + audio);
    framebuilder::BuildOptions opt;
    opt.video_codec = video_codec;
    opt.loops = loops;
    for (const framebuilder::Frame& f : framebuilder::BuildFrames(units, blocks, opt)) {
        std::vector<uint8_t> bytes(MEDIA_FRAME_HEADER_SIZE + f.payload.size());
        MediaFrameHeader h = f.header;
        h.payload_length = uint32_t(f.payload.size());
        media_frame_header_encode(&h, bytes.data());
        std::copy(f.payload.begin(), f.payload.end(), bytes.begin() + MEDIA_FRAME_HEADER_SIZE);
        out.frames.push_back(std::move(bytes));
        out.key.push_back(h.frame_type == MEDIA_FRAME_TYPE_KEY);
        out.video.push_back(h.frame_type != MEDIA_FRAME_TYPE_AUDIO);
    }
    return out;
}

}  // namespace cantorel_test
