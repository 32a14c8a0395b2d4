/*
 * Runs commands through a background job queue and checks their order, their release and the ways
 * the queue ends. Counters in the sessions and payloads show whether a job gave back what it held,
 * whether it ran, was dropped or was refused. Where timing matters, a gate holds the first job
 * inside its executor, so that later posts are known to be queued behind it. Executors are
 * registered before the queue starts, and they capture locals of the test, so each test stops its
 * queue before those locals go away.
 */
#include "app_messages.h"
#include "background_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace talvoro;

namespace {

// Counts releases instead of destroying itself, so it can live on a test's stack and be read after
// the queue has stopped.
class CountedSession : public IJobSession {
public:
    void ReleaseRef() override { released.fetch_add(1); }
    std::atomic<int> released{0};
};

// A payload with a number to recognise it by. Its destructor raises the given counter, if there is
// one, so a payload lost or freed twice shows up in the total.
struct Tagged : CommandPayload {
    explicit Tagged(int v, std::atomic<int>* freed) : value(v), freed(freed) {}
    ~Tagged() override
    {
        if (freed)
            freed->fetch_add(1);
    }
    int value;
    std::atomic<int>* freed;
};

SessionCommand Job(int kind, int value, CountedSession* s, std::atomic<int>* freed = nullptr, bool payload = true)
{
    SessionCommand c;
    c.kind = kind;
    if (payload)
        c.payload = std::make_unique<Tagged>(value, freed);
    c.session = s;
    return c;
}

// A gate the first job waits on, so that a test can queue behind it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false;
    // Reports the entry and then blocks until Open. The wait gives up the mutex, which lets
    // WaitEntered and Open take it meanwhile.
    void Enter()
    {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lk(m);
        // The predicate covers an entry that came before this call, whose notification would
        // otherwise be missed.
        cv.wait(lk, [&] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(BackgroundJobs, RunsJobsOfAllSessionsInPostOrder)
{
    BackgroundJobQueue q(50);
    std::mutex m;
    std::vector<int> order;
    std::condition_variable done;
    for (int kind : {kJobPlay, kJobSeek, kJobSnapshot, kJobOpenPlayback, kJobQueryMonth}) {
        q.SetExecutor(kind, [&](SessionCommand& c) {
            std::lock_guard<std::mutex> lk(m);
            // The cast relies on Job having made the payload, so each job posted to these
            // executors must carry one.
            order.push_back(static_cast<Tagged*>(c.payload.get())->value);
            done.notify_all();
        });
    }
    ASSERT_TRUE(q.Start());
    CountedSession a, b;
    const int kinds[] = {kJobPlay, kJobSeek, kJobSnapshot, kJobOpenPlayback, kJobQueryMonth};
    std::vector<std::thread> posters;
    // Two posters; each one's jobs keep their order among themselves.
    for (int t = 0; t < 2; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                q.Post(Job(kinds[i % 5], t * 1000 + i, t ? &b : &a));
        });
    }
    for (auto& p : posters)
        p.join();
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(done.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() == 100; }));
    }
    // One below each poster's first value: poster 0 sends 0 to 49 and poster 1 sends 1000 to 1049,
    // so v / 1000 names the poster and its values must rise.
    int last[2] = {-1, 999};
    for (int v : order) {
        const int t = v / 1000;
        EXPECT_GT(v, last[t]);
        last[t] = v;
    }
    // The hundredth job signals from inside its executor, before its session is released; Stop
    // waits for it, so the counts below are final.
    q.Stop();
    EXPECT_EQ(a.released.load(), 50);
    EXPECT_EQ(b.released.load(), 50);
}

TEST(BackgroundJobs, KindsWithoutPayloadOrExecutorOnlyReleaseTheSession)
{
    BackgroundJobQueue q(20);
    std::atomic<int> runs{0}, freed{0};
    for (int kind : {kJobPlay, kJobPause, kJobSeek, kJobPlaybackSpeed, kJobClosePlayback})
        q.SetExecutor(kind, [&](SessionCommand&) { runs.fetch_add(1); });
    ASSERT_TRUE(q.Start());
    CountedSession s;
    struct Case {
        int kind;
        bool payload;
        int runs;
    } cases[] = {
        {kJobPlay, false, 0},         {kJobPause, false, 0}, {kJobSeek, false, 0},
        {kJobPlaybackSpeed, false, 0}, {kJobClosePlayback, false, 1},  // payload optional
        {kJobPlay, true, 1},          {99, true, 0},         // unknown kind: payload freed all the same
        {kJobQueryRecords, true, 0},  // no executor registered
    };
    int expect_runs = 0, expect_freed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        q.Post(Job(c.kind, 0, &s, &freed, c.payload));
        expect_runs += c.runs;
        // The flag adds 0 or 1. Over the eight cases this gives 2 runs and 3 freed payloads.
        expect_freed += c.payload;
    }
    // Every job releases its session once it is done.
    while (s.released.load() < int(std::size(cases)))
        std::this_thread::yield();
    q.Stop();
    EXPECT_EQ(runs.load(), expect_runs);
    EXPECT_EQ(freed.load(), expect_freed);
    EXPECT_EQ(s.released.load(), int(std::size(cases)));
}

TEST(BackgroundJobs, StopDropsQueuedJobsUnrunAndReleasesThem)
{
    BackgroundJobQueue q(20);
    Gate gate;
    std::atomic<int> runs{0}, freed{0};
    q.SetExecutor(kJobPlay, [&](SessionCommand&) {
        // Only the first run enters the gate. A queued job that ran by mistake would raise the
        // count to 2 rather than block.
        if (runs.fetch_add(1) == 0)
            gate.Enter();
    });
    ASSERT_TRUE(q.Start());
    CountedSession s;
    q.Post(Job(kJobPlay, 0, &s, &freed));
    gate.WaitEntered();
    for (int i = 1; i < 20; ++i)
        q.Post(Job(kJobPlay, i, &s, &freed));
    std::thread stopper([&] { q.Stop(); });
    // Stop waits for the job in hand; posts during the stop are refused.
    while (q.Post(Job(kJobPlay, 99, &s, &freed)))
        std::this_thread::yield();
    gate.Open();
    stopper.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(q.Pending(), 0u);
    EXPECT_EQ(freed.load(), s.released.load());
    // 20 jobs were accepted before the stop and at least one post was refused, which released its
    // session too.
    EXPECT_GE(s.released.load(), 21);
    EXPECT_FALSE(q.Post(Job(kJobPlay, 100, &s, &freed)));
    EXPECT_FALSE(q.Start());
}

TEST(BackgroundJobs, ClosingFlagEndsTheThreadAndRefusesNewJobs)
{
    BackgroundJobQueue q(10);
    Gate gate;
    std::atomic<int> runs{0};
    q.SetExecutor(kJobPause, [&](SessionCommand&) {
        runs.fetch_add(1);
        gate.Enter();
    });
    ASSERT_TRUE(q.Start());
    CountedSession s;
    q.Post(Job(kJobPause, 1, &s));
    gate.WaitEntered();
    q.Post(Job(kJobPause, 2, &s));
    // Set while job 1 is still in the gate, so the thread finds the flag before it can take job 2.
    // Job 1 runs, job 2 is dropped and job 3 is refused: one run, three releases.
    SetAppClosing(true);
    gate.Open();
    EXPECT_FALSE(q.Post(Job(kJobPause, 3, &s)));
    q.Stop();
    // Cleared only after Stop, when the thread can no longer see the flag change back and go on
    // with job 2.
    SetAppClosing(false);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(s.released.load(), 3);
}

TEST(BackgroundJobs, ProcessQueueStartsOnce)
{
    CountedSession s;
    std::atomic<int> runs{0};
    BackgroundJobs().SetExecutor(kJobQueryMonth, [&](SessionCommand&) { runs.fetch_add(1); });
    ASSERT_TRUE(StartBackgroundJobs());
    EXPECT_FALSE(StartBackgroundJobs());
    PostBackgroundJob(Job(kJobQueryMonth, 1, &s));
    // Waits for the release before stopping, because a stop could drop the job while it is still
    // queued.
    while (s.released.load() == 0)
        std::this_thread::yield();
    StopBackgroundJobs();
    EXPECT_EQ(runs.load(), 1);
}
