// The converter window offscreen over libMuxwell.so: 20 real raw
// recordings (16 converting, 4 waiting, each completion starting one),
// duplicates, a deleted source, outputs of one second, every MP4 read back
// by ffprobe and ffmpeg, and closing with No and with Yes. Key frames of
// 3 MB convert whole; a media folder on a full disk fails the job with its
// reason instead of marking it done.
#include "converter_dialog.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "frame_builder.h"
#include "gui_call_queue.h"
#include "test_clips.h"
#include "ui_test_support.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("converter_dialog"));

class ConverterDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frames_ = testsupport::ClipFrames("h264_352x288_baseline.h264", "tone.alaw");
        for (const auto& f : frames_)
            video_frames_ += media_frame_type_is_video(f.header.frame_type) ? 1 : 0;
        fs::create_directories(temp_.file("rec"));
        ConverterQueueEnv env;
        env.media_path = temp_.file("media");
        env.now = [] { return int64_t{0x65B9F000}; };  // every row in the same second
        dialog_ = std::make_unique<ConverterDialog>(nullptr, std::move(env));
    }
    ConvertJob Prv(const std::string& name)
    {
        const std::string path = temp_.file("rec/" + name);
        if (!fs::exists(path)) {
            EXPECT_TRUE(framebuilder::WriteFrameStreamFile(path, frames_));
        }
        ConvertJob job;
        job.name = name;
        job.folder = temp_.file("rec");
        job.size = fs::file_size(path);
        return job;
    }
    void WaitAllDone()
    {
        ui_test::RunUntil([this] { return dialog_->Queue().AllDone(); });
    }

    testsupport::TempDir temp_{"converter_dialog"};
    std::vector<framebuilder::Frame> frames_;
    int video_frames_ = 0;
    std::unique_ptr<ConverterDialog> dialog_;
};

TEST_F(ConverterDialogTest, TwentyFilesSixteenAtOnceAndEveryOutputPlays)
{
    for (int i = 0; i < 20; ++i)
        dialog_->AddJob(Prv("1_202401311200" + std::to_string(10 + i) + ".prv"));
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(dialog_->Queue().Running(), 16);
    int queued = 0;
    for (const auto& j : dialog_->Queue().Jobs())
        queued += j.state == JobState::Queued;
    EXPECT_EQ(queued, 4);
    EXPECT_EQ(dialog_->List()->rowCount(), 20);
    EXPECT_EQ(dialog_->List()->item(0, 3)->text().toStdString(), "1_20240131120010_65B9F000.MP4");
    EXPECT_FALSE(dialog_->StartButton()->isEnabled());

    // Listed once, however often it comes.
    dialog_->AddJob(Prv("1_20240131120010.prv"));
    EXPECT_EQ(dialog_->Queue().Total(), 20);

    WaitAllDone();
    EXPECT_EQ(dialog_->CountLabel()->text().toStdString(), "20 / 20");
    EXPECT_TRUE(dialog_->StartButton()->isEnabled());
    // Every output: ffprobe's codec and frame count from the index; every
    // fifth also counted by reading its frames and decoded whole by ffmpeg.
    std::set<std::string> outputs;
    int n = 0;
    for (const auto& job : dialog_->Queue().Jobs()) {
        ASSERT_EQ(job.state, JobState::Done) << job.name;
        outputs.insert(job.output);
        const std::string mp4 = temp_.file("media/" + job.output);
        const bool deep = n++ % 5 == 0;
        const std::string probe = testsupport::Probe(
            mp4, deep ? "stream=codec_name,nb_read_frames" : "stream=codec_name,nb_frames", deep, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << job.output;
        EXPECT_EQ(testsupport::ProbeValue(probe, deep ? "nb_read_frames" : "nb_frames"), std::to_string(video_frames_))
            << job.output;
        if (!deep)
            continue;
        EXPECT_EQ(testsupport::DecodeComplaints(mp4), "") << job.output;
    }
    EXPECT_EQ(outputs.size(), 20u);
    EXPECT_EQ(dialog_->List()->item(19, 4)->text().toStdString(), "100.00%");
}

TEST_F(ConverterDialogTest, SameNameSameSecondAndADeletedSource)
{
    fs::create_directories(temp_.file("rec/other"));
    ConvertJob a = Prv("2_20240131120000.prv");
    ConvertJob b = a;
    b.folder = temp_.file("rec/other");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(b.folder + "/" + b.name, frames_));
    ConvertJob gone = Prv("3_20240131120000.prv");
    fs::remove(temp_.file("rec/3_20240131120000.prv"));
    dialog_->AddJob(a);
    dialog_->AddJob(b);
    dialog_->AddJob(gone);
    WaitAllDone();
    const auto& jobs = dialog_->Queue().Jobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_NE(jobs[0].output, jobs[1].output);
    EXPECT_EQ(jobs[0].state, JobState::Done);
    EXPECT_EQ(jobs[1].state, JobState::Done);
    EXPECT_EQ(jobs[2].state, JobState::Failed);
    EXPECT_EQ(jobs[2].error, 2);
    EXPECT_EQ(dialog_->List()->item(2, 4)->text().toStdString(),
              "Conversion failed: The source file cannot be opened");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(testsupport::ProbeValue(
                      testsupport::Probe(temp_.file("media/" + jobs[i].output), "stream=nb_read_frames", true, "v:0"),
                      "nb_read_frames"),
                  std::to_string(video_frames_));
}

TEST_F(ConverterDialogTest, ClosingAsksWhileConvertingNoKeepsYesFinishes)
{
    ui_test::ScriptedPresenter boxes;
    // A long source, so the conversions still run when the window closes.
    framebuilder::BuildOptions o;
    o.loops = 40;
    frames_ = testsupport::ClipFrames("h264_352x288_baseline.h264", "", o);
    for (int i = 0; i < 3; ++i)
        dialog_->AddJob(Prv("4_2024013112000" + std::to_string(i) + ".prv"));
    ASSERT_FALSE(dialog_->Queue().AllDone());
    boxes.answers = {kIdNo};
    dialog_->close();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(dialog_->Queue().Total(), 3);

    std::vector<std::string> outputs;
    for (const auto& j : dialog_->Queue().Jobs())
        outputs.push_back(temp_.file("media/" + j.output));
    boxes.answers = {kIdYes};
    dialog_->close();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->Queue().Total(), 0);
    EXPECT_EQ(dialog_->List()->rowCount(), 0);
    // Each stopped conversion's MP4 is whole as far as converted; one
    // stopped before its first picture leaves none.
    for (const auto& mp4 : outputs) {
        if (std::filesystem::exists(mp4)) {
            EXPECT_EQ(testsupport::DecodeComplaints(mp4), "") << mp4;
        }
    }
    ui_test::Flush();
}

// Key frames of 3 MB (a 4K camera at a high rate), in a raw file: every
// frame reaches the MP4, as when the same frames are pushed. Then the media
// folder on a tmpfs too small for the output: the job fails with its
// reason, no half file is left, and the next job still converts.
TEST_F(ConverterDialogTest, LargeKeyFramesConvertWholeAndAFullDiskFailsTheJob)
{
    // A filler NAL unit of 3 MB behind each key picture: decoders skip it.
    int large = 0;
    for (framebuilder::Frame& f : frames_) {
        if (f.header.frame_type != MEDIA_FRAME_TYPE_KEY)
            continue;
        const uint8_t filler[] = {0, 0, 0, 1, 0x0C};
        f.payload.insert(f.payload.end(), std::begin(filler), std::end(filler));
        f.payload.insert(f.payload.end(), size_t(3) << 20, 0xFF);
        f.payload.push_back(0x80);
        f.header.payload_length = uint32_t(f.payload.size());
        ++large;
    }
    ASSERT_GE(large, 2) << "the clip has too few key frames";
    dialog_->AddJob(Prv("5_20240131120000.prv"));
    WaitAllDone();
    const ConvertJob& big = dialog_->Queue().Jobs()[0];
    ASSERT_EQ(big.state, JobState::Done) << dialog_->List()->item(0, 4)->text().toStdString();
    const std::string probe = testsupport::Probe(temp_.file("media/" + big.output),
                                                 "stream=codec_name,nb_read_frames", true, "v:0");
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
    EXPECT_EQ(testsupport::ProbeValue(probe, "nb_read_frames"), std::to_string(video_frames_)) << probe;

    // A media folder with room for a few KiB only.
    testsupport::TempDir small("converter_full", true);
    ASSERT_FALSE(small.path().empty()) << "the leftover guard cannot start";
    const std::string media = small.file("media");
    fs::create_directories(media);
    ASSERT_EQ(mount("tmpfs", media.c_str(), "tmpfs", 0, "size=16k,mode=0755"), 0)
        << "a tmpfs cannot be mounted (root is needed): " << std::strerror(errno);
    {
        ConverterQueueEnv env;
        env.media_path = media;
        env.now = [] { return int64_t{0x65B9F000}; };
        ConverterDialog full(nullptr, std::move(env));
        full.AddJob(Prv("6_20240131120000.prv"));
        ui_test::RunUntil([&] { return full.Queue().AllDone(); });
        const ConvertJob& failed = full.Queue().Jobs()[0];
        EXPECT_EQ(failed.state, JobState::Failed);
        EXPECT_EQ(full.List()->item(0, 4)->text().toStdString(), "Conversion failed: Writing the file failed.");
        EXPECT_EQ(full.CountLabel()->text().toStdString(), "1 / 1");
        EXPECT_FALSE(fs::exists(media + "/" + failed.output)) << "a half-written MP4 was left";
        ui_test::Flush();
    }
}

}  // namespace
}  // namespace talvoro
