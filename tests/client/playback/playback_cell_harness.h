// A playback cell for tests without widgets: its pictures go to a memory
// sink, a session on the scripted device access library (local files need
// no device), and the worker's and players' messages handed to the cell as
// the hub would. The local players (and the searches) run on the job
// queue, which JobsEnvironment starts once for the run.
#pragma once

#include "background_jobs.h"
#include "fake_device_access.h"
#include "memory_sink.h"
#include "playback_cell.h"
#include "playback_executors.h"
#include "record_executors.h"
#include "recording_port.h"

#include <cinevok.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace playback_test {

// A job that sets the flag its value points at: queued behind the others,
// it tells when they are done and have let go of their sessions.
inline constexpr int kFlushJob = 1001;

class JobsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        talvoro::RegisterPlaybackJobExecutors(talvoro::BackgroundJobs());
        talvoro::RegisterRecordJobExecutors(talvoro::BackgroundJobs());
        talvoro::BackgroundJobs().SetExecutor(kFlushJob, [](talvoro::SessionCommand& c) {
            reinterpret_cast<talvoro::ProcessFlag*>(c.value)->Set();
        });
        ASSERT_TRUE(talvoro::StartBackgroundJobs());
        ASSERT_EQ(Cinevok_Create(), 0);
    }
    void TearDown() override
    {
        talvoro::StopBackgroundJobs();
        Cinevok_Destroy();
    }
};

struct SinkView : talvoro::PlaybackCellView {
    VideoSink* Surface() override { return sink.Sink(); }
    void SurfaceSize(int* w, int* h) override { *w = 352, *h = 288; }
    talvoro::Rect SurfaceScreenRect() override { return talvoro::Rect{0, 0, 352, 288}; }
    void GrabPointer(bool) override {}
    void Repaint() override {}
    framix::MemorySink sink;
};

// Hands cell the messages to its window recorded after the first
// delivered ones, as the hub would, until pred holds (20 s at most).
inline bool DeliverUntil(client_test::RecordingPort& port, size_t& delivered, talvoro::WindowId window,
                         talvoro::PlaybackCell& cell, const std::function<bool()>& pred)
{
    for (int i = 0; i < 400; ++i) {
        port.WaitFor([&](const auto& m) { return m.size() > delivered; }, 50);
        const auto m = port.Messages();
        for (; delivered < m.size(); ++delivered) {
            const auto& x = m[delivered];
            if (x.relay || x.window != window)
                continue;
            if (x.message == talvoro::kUmSessionEvent)
                cell.OnSessionEvent(x.wparam, x.lparam, x.payload);
            else if (x.message == talvoro::kUmPlayFileEnd)
                cell.OnFileEnd();
        }
        if (pred())
            return true;
    }
    return false;
}

class CellHarness {
public:
    // record: the session's device; record_path: the client's own
    // recordings ("" : the default settings).
    CellHarness(talvoro::DeviceRecord record, std::string record_path, talvoro::WindowId window)
        : window_(window)
    {
        library_.Set();
        panels_.Set();
        auto context = std::make_shared<talvoro::DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        if (!record_path.empty())
            context->app_settings = [record_path] {
                talvoro::AppSettings s;
                s.record_path = record_path;
                return s;
            };
        session_ = std::make_unique<talvoro::DeviceSession>(std::move(record), context);
        session_->StartWorker();
        cell_ = std::make_unique<talvoro::PlaybackCell>(talvoro::PlaybackCellEnv{});
        cell_->Attach(&view_, window);
    }
    // A stream still open is closed before the surface goes; the session
    // goes once no job holds it.
    ~CellHarness()
    {
        if (cell_->Handle() != talvoro::kNoStream && cell_->CloseStream(true, false) == 0)
            Pump([&] { return cell_->Handle() == talvoro::kNoStream; });
        cell_.reset();
        // (The flag outlives the job thread's last touch of it.)
        static talvoro::ProcessFlag* const flushed = new talvoro::ProcessFlag;
        flushed->Clear();
        talvoro::SessionCommand flush{kFlushJob, nullptr, nullptr, intptr_t(flushed)};
        if (talvoro::PostBackgroundJob(std::move(flush))) {
            EXPECT_TRUE(flushed->Wait(nullptr, 20000));
        }
        session_->Stop();
    }

    talvoro::PlaybackCell& cell() { return *cell_; }
    talvoro::DeviceSession* session() { return session_.get(); }
    framix::MemorySink& sink() { return view_.sink; }
    client_test::RecordingPort& port() { return port_; }

    // Hands the cell its messages until pred holds (20 s at most).
    bool Pump(const std::function<bool()>& pred) { return DeliverUntil(port_, delivered_, window_, *cell_, pred); }
    // Whether the page was told of event (UM_PLAYBACK_EVENT).
    bool Reported(int event) const
    {
        for (const auto& x : port_.Posts(talvoro::kMainWindow, talvoro::kUmPlaybackEvent))
            if ((x.wparam & 0xFFFF) == event)
                return true;
        return false;
    }
    // Forgets the messages so far.
    void ClearMessages()
    {
        port_.Clear();
        delivered_ = 0;
    }

    // The day's local search of a channel into the cell.
    bool Search(int year, int month, int day, int channel)
    {
        cell_->ClearRecords();
        if (cell_->QueueSearch(true, year, month, day, channel, session_.get()) != 0)
            return false;
        return Pump([&] { return cell_->SearchFinished(); });
    }

private:
    const talvoro::WindowId window_;
    client_test::RecordingPort port_;
    size_t delivered_ = 0;
    client_test::FakeDeviceAccess fake_;
    talvoro::ProcessFlag library_, panels_;
    std::unique_ptr<talvoro::DeviceSession> session_;
    SinkView view_;
    std::unique_ptr<talvoro::PlaybackCell> cell_;
};

}  // namespace playback_test
