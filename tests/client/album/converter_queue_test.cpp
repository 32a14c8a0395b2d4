// The converter's queue over a scripted conversion (no Muxwell): 16 at
// once and each completion starting the next, duplicates, failures and
// their texts, output names from one second, late progress reports.
#include "converter_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "test_support.h"

namespace talvoro {
namespace {

class ScriptedConverter : public IFileConverter {
public:
    int Create(int* handle, const std::string& source, const std::string& destination, Progress progress) override
    {
        if (fail.count(source))
            return fail[source];
        *handle = next_handle++ % 256;
        live[*handle] = std::move(progress);
        destinations.push_back(destination);
        return 0;
    }
    void Destroy(int handle) override
    {
        live.erase(handle);
        destroyed.push_back(handle);
    }
    std::map<std::string, int> fail;
    std::map<int, Progress> live;
    std::vector<int> destroyed;
    std::vector<std::string> destinations;
    int next_handle = 0;
};

class ConverterQueueTest : public ::testing::Test {
protected:
    ConverterQueueTest()
    {
        ConverterQueueEnv env;
        env.converter = &converter_;
        env.media_path = temp_.file("media");
        env.now = [this] { return now_; };
        env.post = [this](std::function<void()> call) { posted_.push_back(std::move(call)); };
        queue_ = std::make_unique<ConverterQueue>(std::move(env));
    }
    void RunPosted()
    {
        while (!posted_.empty()) {
            auto call = std::move(posted_.front());
            posted_.pop_front();
            call();
        }
    }
    ConvertJob Job(const std::string& name, const std::string& folder = "/rec", uint64_t size = 1000)
    {
        ConvertJob j;
        j.name = name;
        j.folder = folder;
        j.size = size;
        return j;
    }
    int Count(JobState s) const
    {
        int n = 0;
        for (const auto& j : queue_->Jobs())
            n += j.state == s;
        return n;
    }
    // The running conversion of a job reports percent.
    void Report(size_t row, double percent)
    {
        const int handle = queue_->Jobs()[row].conversion;
        ASSERT_TRUE(converter_.live.count(handle));
        converter_.live[handle](percent);
    }

    testsupport::TempDir temp_{"converter_queue"};
    ScriptedConverter converter_;
    int64_t now_ = 0x65B9F000;
    std::deque<std::function<void()>> posted_;
    std::unique_ptr<ConverterQueue> queue_;
};

TEST_F(ConverterQueueTest, SixteenAtOnceAndEachCompletionStartsTheNext)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(queue_->Add(Job("1_2024013112" + std::to_string(1000 + i) + ".prv")));
    EXPECT_EQ(queue_->Running(), 16);
    EXPECT_EQ(Count(JobState::Converting), 16);
    EXPECT_EQ(Count(JobState::Queued), 4);
    EXPECT_EQ(queue_->CountText(), "0 / 20");

    // Progress below the end only updates the row.
    Report(3, 42.5);
    RunPosted();
    EXPECT_EQ(queue_->Jobs()[3].hundredths, 4250);
    EXPECT_EQ(ConvertStatusText(queue_->Jobs()[3]), "42.50%");
    EXPECT_EQ(Count(JobState::Queued), 4);

    // One completion starts exactly one queued job (the first in the list).
    Report(5, 100.0);
    RunPosted();
    EXPECT_EQ(queue_->Jobs()[5].state, JobState::Done);
    EXPECT_EQ(ConvertStatusText(queue_->Jobs()[5]), "100.00%");
    EXPECT_EQ(queue_->Jobs()[16].state, JobState::Converting);
    EXPECT_EQ(Count(JobState::Queued), 3);
    EXPECT_EQ(queue_->Running(), 16);
    EXPECT_EQ(queue_->CountText(), "1 / 20");
    EXPECT_EQ(converter_.destroyed.size(), 1u);

    // Every other completion, until all are done.
    for (int round = 0; round < 5 && !queue_->AllDone(); ++round) {
        for (size_t row = 0; row < queue_->Jobs().size(); ++row)
            if (queue_->Jobs()[row].state == JobState::Converting)
                Report(row, 100.0);
        RunPosted();
    }
    EXPECT_TRUE(queue_->AllDone());
    EXPECT_EQ(queue_->Running(), 0);
    EXPECT_EQ(converter_.destroyed.size(), 20u);
    EXPECT_TRUE(converter_.live.empty());
}

TEST_F(ConverterQueueTest, ProgressOfAFinishedConversionDoesNotEndTheNextOnItsHandle)
{
    converter_.next_handle = 7;
    ASSERT_TRUE(queue_->Add(Job("a.prv")));
    const int handle = queue_->Jobs()[0].conversion;
    auto progress = converter_.live[handle];
    progress(100.0);
    progress(100.0);  // the timer's repeat, still on its way
    RunPosted();
    // The next job gets the same handle back from the converter.
    converter_.next_handle = 7;
    ASSERT_TRUE(queue_->Add(Job("b.prv")));
    ASSERT_EQ(queue_->Jobs()[1].conversion, handle);
    RunPosted();
    EXPECT_EQ(queue_->Jobs()[1].state, JobState::Converting);
}

TEST_F(ConverterQueueTest, DuplicatesFailuresAndNames)
{
    ASSERT_TRUE(queue_->Add(Job("1_20240131120000.prv", "/rec/a")));
    EXPECT_FALSE(queue_->Add(Job("1_20240131120000.PRV", "/REC/A"))) << "the same file, other case";
    // The same name from another folder within the same second, and one
    // whose name is taken by a file already in the media folder.
    ASSERT_TRUE(queue_->Add(Job("1_20240131120000.prv", "/rec/b")));
    std::filesystem::create_directories(temp_.file("media"));
    std::ofstream(temp_.file("media/2_65B9F000.MP4")) << "keep";
    ASSERT_TRUE(queue_->Add(Job("2.prv")));
    ASSERT_EQ(queue_->Total(), 3);
    EXPECT_EQ(queue_->Jobs()[0].output, "1_20240131120000_65B9F000.MP4");
    EXPECT_EQ(queue_->Jobs()[1].output, "1_20240131120000_65B9F000_1.MP4");
    EXPECT_EQ(queue_->Jobs()[2].output, "2_65B9F000_1.MP4");
    EXPECT_EQ(converter_.destinations[1], temp_.file("media") + "/1_20240131120000_65B9F000_1.MP4");

    // An empty source fails with code 2 without a conversion; so does a
    // source the converter cannot open; others go on.
    converter_.fail["/rec/gone.prv"] = 2;
    converter_.fail["/rec/bad.prv"] = 5;
    ASSERT_TRUE(queue_->Add(Job("empty.prv", "/rec", 0)));
    ASSERT_TRUE(queue_->Add(Job("gone.prv")));
    ASSERT_TRUE(queue_->Add(Job("bad.prv")));
    for (size_t row : {3u, 4u, 5u})
        EXPECT_EQ(queue_->Jobs()[row].state, JobState::Failed) << row;
    EXPECT_EQ(queue_->Jobs()[3].error, 2);
    EXPECT_EQ(queue_->Jobs()[4].error, 2);
    EXPECT_EQ(queue_->Jobs()[5].error, 5);
    EXPECT_EQ(queue_->Running(), 3);
    EXPECT_EQ(queue_->CountText(), "3 / 6");
    EXPECT_EQ(converter_.destinations.size(), 3u);

    const struct {
        int code, text;
    } texts[] = {{1, 568}, {2, 600}, {3, 570}, {4, 571}, {5, 601}, {6, 426}, {7, 602}, {8, 603}, {9, 0}, {-1, 0}};
    for (const auto& t : texts)
        EXPECT_EQ(ConvertErrorTextId(t.code), t.text) << t.code;

    // Clearing stops the running conversions and empties the list.
    queue_->Clear();
    EXPECT_EQ(converter_.destroyed.size(), 3u);
    EXPECT_EQ(queue_->Total(), 0);
    EXPECT_EQ(queue_->CountText(), "0 / 0");
    RunPosted();
}

}  // namespace
}  // namespace talvoro
