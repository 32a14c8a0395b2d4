// The background job queue: one thread that runs the stream commands of
// local-file players (Play, Pause, Seek, Snapshot, playback open/close and
// speed, record and month queries) away from the device sessions' workers,
// strictly in the order they were posted.
//
// A job holds a reference on its session, taken by whoever posts it; the
// queue lowers it once the job ran, or when the job is dropped unrun at
// shut-down, together with its payload. Executors are registered per
// command kind by the parts that own them; a kind without an executor
// (or kinds 2, 3, 4 and 18 without a payload) runs nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace talvoro {

// Command kinds run by the queue.
enum JobKind : int {
    kJobPlay = 2,
    kJobPause = 3,
    kJobSeek = 4,
    kJobSnapshot = 5,
    kJobOpenPlayback = 16,
    kJobClosePlayback = 17,
    kJobPlaybackSpeed = 18,
    kJobQueryRecords = 19,
    kJobQueryMonth = 20,
};

// The heap payload of a command; the command owns it.
struct CommandPayload {
    virtual ~CommandPayload() = default;
};

// What the queue needs of a device session: its reference count.
class IJobSession {
public:
    virtual ~IJobSession() = default;
    virtual void ReleaseRef() = 0;
};

struct SessionCommand {
    int kind = 0;
    std::unique_ptr<CommandPayload> payload;  // may be null
    IJobSession* session = nullptr;           // its reference is the job's
    intptr_t value = 0;                       // a plain value (TalkStart's), nothing to free
};

// Runs one command on the job thread; may take the payload.
using JobExecutor = std::function<void(SessionCommand&)>;

class BackgroundJobQueue {
public:
    // poll_ms: the longest wait between looks at the closing flag.
    explicit BackgroundJobQueue(int poll_ms = 200);
    ~BackgroundJobQueue();  // Stop()
    BackgroundJobQueue(const BackgroundJobQueue&) = delete;
    BackgroundJobQueue& operator=(const BackgroundJobQueue&) = delete;

    // Before Start.
    void SetExecutor(int kind, JobExecutor executor);
    // Starts the thread; false when it is running or cannot be started.
    bool Start();
    // Any thread. After Stop, or while closing, the job is dropped at once
    // (payload freed, session released) and false returned.
    bool Post(SessionCommand command);
    // Ends the thread after the job in hand; jobs still queued are dropped
    // unrun. Not from an executor.
    void Stop();
    size_t Pending() const;

private:
    void Run();
    static void Drop(SessionCommand& command);

    const int poll_ms_;
    std::map<int, JobExecutor> executors_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SessionCommand> jobs_;  // the front stays queued while it runs
    bool stop_ = false;
    bool accepting_ = true;
    std::thread thread_;
};

// The client's queue: StartBackgroundJobs once at start-up (executors
// registered before), PostBackgroundJob from any thread, StopBackgroundJobs
// at exit (after the closing flag is set).
BackgroundJobQueue& BackgroundJobs();
bool StartBackgroundJobs();
bool PostBackgroundJob(SessionCommand command);
void StopBackgroundJobs();

}  // namespace talvoro
