/*
 * Converts queued recordings to MP4 on the converter library's threads while keeping the job list
 * on one thread. Add names the output and StartQueued starts jobs in list order until
 * kMaxConversions run; each start gives the converter a callback that posts progress back to the
 * queue's thread. There OnProgress finds the job by id, and on completion or failure destroys the
 * conversion, frees its place and starts the next. running_ counts converting jobs and done_
 * counts finished and failed ones, so a state change has to keep them in step. env_.post has no
 * default and must be set.
 */
#include "converter_queue.h"

#include <muxwell.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "language.h"

namespace talvoro {

namespace {

// Each callback object sits in pending_ until the library has returned a handle, then in progress_
// under that handle. The mutex is not held during library calls, so a slow create does not block a
// Destroy.
class MuxwellConverter : public IFileConverter {
public:
    MuxwellConverter() { Converter_Initialize(); }
    int Create(int* handle, const std::string& source, const std::string& destination, Progress progress) override
    {
        // The callback's user value lives until the conversion is destroyed.
        auto owned = std::make_unique<Progress>(std::move(progress));
        // The raw pointer stays valid when the unique_ptr moves between containers, as the object
        // itself does not move.
        Progress* user = owned.get();
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(owned));
        }
        int h = -1;
        const int rc = Converter_CreateFile(&h, source.c_str(), destination.c_str(), CONVERTER_FORMAT_MP4, &Call, user);
        std::lock_guard lock(mutex_);
        std::unique_ptr<Progress> mine;
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->get() == user) {
                mine = std::move(*it);
                pending_.erase(it);
                break;
            }
        // On failure mine goes out of scope here and frees the callback.
        if (rc != CONVERTER_OK)
            return rc;
        progress_[h] = std::move(mine);
        *handle = h;
        return 0;
    }
    void Destroy(int handle) override
    {
        // The library lets go first: freeing the callback before that could leave Call running on
        // a deleted object.
        Converter_Destroy(handle);
        std::lock_guard lock(mutex_);
        progress_.erase(handle);
    }

private:
    static int Call(int, double percent, void* user)
    {
        (*static_cast<Progress*>(user))(percent);
        return 0;
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Progress>> pending_;
    std::map<int, std::unique_ptr<Progress>> progress_;
};

// Only the last extension goes: "a.b.dav" gives "a.b", and a name with no dot is kept whole.
std::string Stem(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

IFileConverter& MuxwellFileConverter()
{
    static MuxwellConverter converter;
    return converter;
}

int ConvertErrorTextId(int code)
{
    switch (code) {
    case 1:
        return 568;
    case 2:
        return 600;
    case 3:
        return 570;
    case 4:
        return 571;
    case 5:
        return 601;
    case CONVERTER_WRITE_ERROR:
        return 426;
    case CONVERTER_FRAME_ERROR:
        return 602;
    case CONVERTER_NOTHING_CONVERTED:
        return 603;
    default:
        return 0;
    }
}

std::string ConvertOutputName(const std::string& name, int64_t added)
{
    char suffix[40];
    // added 255 and "clip.dav" give "clip_FF.MP4".
    std::snprintf(suffix, sizeof suffix, "_%" PRIX64 ".MP4", static_cast<uint64_t>(added));
    return Stem(name) + suffix;
}

std::string ConvertStatusText(const ConvertJob& job)
{
    switch (job.state) {
    case JobState::Converting:
    case JobState::Done: {
        char text[32];
        // hundredths 1234 shows as 12.34%.
        std::snprintf(text, sizeof text, "%.2lf%%", job.hundredths / 100.0);
        return text;
    }
    case JobState::Failed:
    {
        std::string error;
        GetLanguageText(kErrorDescription, ConvertErrorTextId(job.error), error);
        return CtrlText(573) + ": " + error;
    }
    default:
        return {};
    }
}

ConverterQueue::ConverterQueue(ConverterQueueEnv env) : env_(std::move(env)), alive_(std::make_shared<bool>(true))
{
    if (!env_.converter)
        env_.converter = &MuxwellFileConverter();
    if (!env_.now)
        env_.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    if (!env_.row_changed)
        env_.row_changed = [](size_t) {};
    if (!env_.counts_changed)
        env_.counts_changed = [] {};
}

// alive_ is cleared so that reports still waiting to be run by the post queue skip this object;
// destruction and those reports belong on the same thread.
ConverterQueue::~ConverterQueue()
{
    *alive_ = false;
    for (auto& job : jobs_)
        if (job.state == JobState::Converting)
            env_.converter->Destroy(job.conversion);
}

std::string ConverterQueue::FreeOutputName(const std::string& name, int64_t added) const
{
    // Two files of one name added in the same second would share an output,
    // and the writer truncates an existing file: a counter keeps them apart.
    const std::string first = ConvertOutputName(name, added);
    // Strips ".MP4" so the counter goes before it: "clip_FF.MP4" taken leads to "clip_FF_1.MP4".
    // Listed outputs are checked as well as the disk, since a queued job has no file yet.
    const std::string base = first.substr(0, first.size() - 4);
    std::string candidate = first;
    for (int n = 1;; ++n) {
        bool taken = false;
        for (const auto& job : jobs_)
            taken |= SameText(job.output, candidate);
        std::error_code ec;
        taken |= std::filesystem::exists(std::filesystem::path(env_.media_path) / candidate, ec);
        if (!taken)
            return candidate;
        candidate = base + "_" + std::to_string(n) + ".MP4";
    }
}

bool ConverterQueue::Add(ConvertJob job)
{
    for (const auto& j : jobs_)
        if (SameText(j.folder, job.folder) && SameText(j.name, job.name))
            return false;
    job.state = JobState::Queued;
    job.conversion = -1;
    // Ids are not reused, even after Clear, so a late report cannot hit a newer job.
    job.id = next_id_++;
    job.added = env_.now();
    job.output = FreeOutputName(job.name, job.added);
    job.hundredths = 0;
    job.error = 0;
    jobs_.push_back(std::move(job));
    env_.row_changed(jobs_.size() - 1);
    env_.counts_changed();
    StartQueued();
    return true;
}

void ConverterQueue::Start()
{
    done_ = 0;
    running_ = 0;
    for (auto& job : jobs_) {
        if (job.state == JobState::New)
            job.state = JobState::Queued;
        done_ += job.state == JobState::Done || job.state == JobState::Failed;
        running_ += job.state == JobState::Converting;
    }
    env_.counts_changed();
    StartQueued();
}

void ConverterQueue::StartQueued()
{
    bool folder_made = false;
    for (size_t row = 0; row < jobs_.size() && running_ < kMaxConversions; ++row) {
        ConvertJob& job = jobs_[row];
        if (job.state != JobState::Queued)
            continue;
        int code = 2;  // an empty source cannot be converted
        if (job.size != 0) {
            if (!folder_made) {
                std::error_code ec;
                std::filesystem::create_directories(env_.media_path, ec);
                folder_made = true;
            }
            const std::string source = (std::filesystem::path(job.folder) / job.name).string();
            const std::string destination = (std::filesystem::path(env_.media_path) / job.output).string();
            const int id = job.id;
            // Copied into the callback, so the conversion's thread does not touch the queue; this
            // is used only once the posted call has seen alive.
            auto post = env_.post;
            auto alive = alive_;
            // Truncating keeps 99.999 at 9999, below the finish mark, while 100.0 gives 10000; a
            // failure of -6 stays -6.
            code = env_.converter->Create(&job.conversion, source, destination, [this, id, post, alive](double p) {
                // A failure comes as its code negated.
                const int hundredths = p < 0 ? static_cast<int>(p) : static_cast<int>(p * 100);
                post([this, id, hundredths, alive] {
                    if (*alive)
                        OnProgress(id, hundredths);
                });
            });
        }
        // A job that failed to start was not added to running_, so the free place goes to the next
        // queued row in this same loop.
        if (code != 0) {
            job.error = code;
            job.conversion = -1;
            Finish(job, row, JobState::Failed);
            continue;
        }
        job.state = JobState::Converting;
        job.hundredths = 0;
        ++running_;
        env_.row_changed(row);
    }
}

void ConverterQueue::Finish(ConvertJob& job, size_t row, JobState state)
{
    job.state = state;
    ++done_;
    env_.row_changed(row);
    env_.counts_changed();
}

void ConverterQueue::OnProgress(int job_id, int hundredths)
{
    for (size_t row = 0; row < jobs_.size(); ++row) {
        ConvertJob& job = jobs_[row];
        // Reports for a job that has been cleared or has already ended find no match and are
        // dropped.
        if (job.id != job_id || job.state != JobState::Converting)
            continue;
        if (hundredths < 0) {
            // The file is not what the source holds: never shown as done.
            env_.converter->Destroy(job.conversion);
            job.conversion = -1;
            job.error = -hundredths;
            // Lowered before StartQueued, which would otherwise see no free place when 16 were
            // running.
            --running_;
            Finish(job, row, JobState::Failed);
            StartQueued();
        } else if (hundredths > 9999) {
            // Destroy runs here rather than in the callback, as it ends the conversion whose
            // thread makes the callback.
            env_.converter->Destroy(job.conversion);
            job.conversion = -1;
            job.hundredths = 10000;
            --running_;
            Finish(job, row, JobState::Done);
            StartQueued();
        } else {
            job.hundredths = hundredths;
            env_.row_changed(row);
        }
        return;
    }
}

void ConverterQueue::Clear()
{
    for (auto& job : jobs_)
        if (job.state == JobState::Converting)
            env_.converter->Destroy(job.conversion);
    jobs_.clear();
    running_ = 0;
    done_ = 0;
    env_.counts_changed();
}

std::string ConverterQueue::CountText() const
{
    return std::to_string(done_) + " / " + std::to_string(Total());
}

}  // namespace talvoro
