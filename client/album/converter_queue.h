// The converter's queue, GUI-free: local raw recordings converted into MP4
// files of the media folder, at most 16 at once, each completion starting
// the next queued job. The dialog (ui/converter_dialog.h) shows the rows and
// hands the conversions' progress over to its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvoro {

// libMuxwell.so's file-to-file conversion behind a seam. progress runs on
// the conversion's own thread (percent of the source, exactly 100.0 once
// it is all taken in and the file finished, or a failure's code negated);
// it is not called once Destroy has returned.
class IFileConverter {
public:
    using Progress = std::function<void(double percent)>;
    virtual ~IFileConverter() = default;
    // 0 and the handle, or Muxwell's result (1..5).
    virtual int Create(int* handle, const std::string& source, const std::string& destination, Progress progress) = 0;
    virtual void Destroy(int handle) = 0;
};
// Muxwell's (initialised on first use), format MP4.
IFileConverter& MuxwellFileConverter();

enum class JobState { New = 0, Done = 1, Failed = 2, Queued = 3, Converting = 4 };

// One file to convert; the album fills name, folder and size.
struct ConvertJob {
    std::string name;
    std::string folder;
    uint64_t size = 0;
    // Filled by the queue.
    JobState state = JobState::New;
    int conversion = -1;
    int id = 0;  // stable, names the job in progress messages
    int64_t added = 0;  // seconds; names the output
    std::string output;  // file name in the media folder
    int error = 0;  // Muxwell's result or failure code of a failed job
    int hundredths = 0;  // progress of a converting or done job
};

// The row's status text: "" new or queued, "%.2lf%%" converting or done,
// CTRLSTRINGTABLE 573 ": " and the error's text when failed.
std::string ConvertStatusText(const ConvertJob& job);
// The ERRORDESCRIPTION id of a Muxwell result: 1 568, 2 600, 3 570, 4 571, 5 601,
// and of a conversion's failure: 6 426, 7 602, 8 603; else 0.
int ConvertErrorTextId(int code);
// "<name without extension>_<added in upper-case hex>.MP4".
std::string ConvertOutputName(const std::string& name, int64_t added);

inline constexpr int kMaxConversions = 16;

struct ConverterQueueEnv {
    IFileConverter* converter = nullptr;  // null: Muxwell
    std::string media_path;
    std::function<int64_t()> now;  // seconds; null: time()
    // Hands a call over to the queue's thread (the dialog's call queue).
    // Every progress report of a conversion goes through it.
    std::function<void(std::function<void()>)> post;
    // A row's texts changed (index into Jobs()); the counts changed.
    std::function<void(size_t row)> row_changed;
    std::function<void()> counts_changed;
};

// All calls on one thread (the dialog's), but for the conversions' own
// progress, which comes back through env.post.
class ConverterQueue {
public:
    explicit ConverterQueue(ConverterQueueEnv env);
    ~ConverterQueue();  // stops every conversion

    // A new job, queued (its output named now); false and nothing else when
    // a job of the same folder and name (without case) is listed.
    bool Add(ConvertJob job);
    // The start button: new jobs queued, the counts taken again; the
    // media folder is made and the queued jobs start.
    void Start();
    // Starts queued jobs in list order while fewer than 16 run.
    void StartQueued();
    // A conversion's progress (from env.post): hundredths of a percent, or
    // a failure's code negated.
    void OnProgress(int job_id, int hundredths);
    // Stops every converting job (its MP4 finished as far as converted) and
    // empties the list.
    void Clear();

    const std::vector<ConvertJob>& Jobs() const { return jobs_; }
    int Running() const { return running_; }
    int Done() const { return done_; }
    int Total() const { return static_cast<int>(jobs_.size()); }
    bool AllDone() const { return done_ == Total(); }
    // "%d / %d" of done and total.
    std::string CountText() const;

private:
    std::string FreeOutputName(const std::string& name, int64_t added) const;
    void Finish(ConvertJob& job, size_t row, JobState state);

    ConverterQueueEnv env_;
    std::vector<ConvertJob> jobs_;
    int running_ = 0;
    int done_ = 0;
    int next_id_ = 1;
    // Shared with the progress reports in flight: false once the queue is gone.
    std::shared_ptr<bool> alive_;
};

}  // namespace talvoro
