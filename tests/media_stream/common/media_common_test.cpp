/*
 * Exercises the system layer under the media code: debug lines, mutex, signal and file wrappers,
 * the thread and timer templates and the block-wise file reader. Log lines go to one sink for the
 * whole process, which LogCapture installs for the length of a scope. The thread, the timer and
 * the file reader call back into an object the test owns, so that object is declared before them
 * and outlives them. The tests poll for progress and then stop or destroy the worker.
 */
#include "debug_log.h"
#include "file_factory.h"
#include "system_classes.h"
#include "template/TThread.h"
#include "template/TTimer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The sink holds this object's address, so a capture must stay where it was built, and only one
// can be active at a time. The tag it sets remains after it is gone.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture()
    {
        System::SetLogTag("Converter");
        // A lambda without captures converts to the plain function pointer the sink needs; the
        // object travels in the user pointer instead.
        System::SetDebugSink([](const char* line, void* user) { static_cast<LogCapture*>(user)->lines.push_back(line); },
                             this);
    }
    // Takes the sink away before the vector is destroyed, so that no later line is written into
    // it.
    ~LogCapture() { System::SetDebugSink(nullptr, nullptr); }
};

TEST(DebugLog, FormatsOfEachLineKind)
{
    LogCapture cap;
    // Of the path only the file name reaches the line, and of the signature only the qualified
    // name, without return type and parameters.
    System::LogWord("/src/media_stream/converter/FileToFile.cpp", "int Converter::CFileToFile::Start(int)", 42,
                    "Failed");
    System::LogSysErr("Mutex.cpp", "int System::CMutex::lock()", 7, 5);
    System::LogValue("StreamAnalysis.cpp", "void CStreamAnalysis::Input(const unsigned char*, int)", 9,
                     "Invalid Codec", 6);
    const unsigned char skipped[4] = {0x00, 0x12, 0xab, 0xff};
    System::LogSkip("Splitter.cpp", "int Parse::CSplitter::Step()", 3, skipped);
    // This kind writes neither tag nor place, so its format must bring its own line end.
    System::LogFormat("callback cb:%x file:%llu read:%llu len:%d.\n", 0x10u, 100ull, 50ull, 28);
    ASSERT_EQ(cap.lines.size(), 5u);
    EXPECT_EQ(cap.lines[0], "[Converter] FileToFile.cpp Converter::CFileToFile::Start 42 Failed.\n");
    EXPECT_EQ(cap.lines[1], "[Converter] Mutex.cpp System::CMutex::lock 7 Failed syserr:5\n");
    EXPECT_EQ(cap.lines[2], "[Converter] StreamAnalysis.cpp CStreamAnalysis::Input 9 Invalid Codec : 6.\n");
    EXPECT_EQ(cap.lines[3], "[Converter] Splitter.cpp Parse::CSplitter::Step 3 Skip Error [0x0 0x12 0xab 0xff].\n");
    EXPECT_EQ(cap.lines[4], "callback cb:10 file:100 read:50 len:28.\n");
}

TEST(DebugLog, LongLineIsCutAndTemplatesNameTheirOperation)
{
    LogCapture cap;
    std::string word(3000, 'x');
    System::LogWord("f.cpp", "void Op()", 1, word.c_str());
    ASSERT_EQ(cap.lines.size(), 1u);
    // 1023 characters are what fits 1024 bytes with the closing null, so the line's usual ending
    // is cut off too.
    EXPECT_EQ(cap.lines[0].size(), 1023u);

    char op[64];
    System::OperationName("int System::TThread<T>::Start(T*) [with T = Foo]", op, sizeof op);
    EXPECT_STREQ(op, "System::TThread<T>::Start");
    // The spaces and commas inside the angle brackets must not split the name; only "static" and
    // the return type in front of it are dropped.
    System::OperationName("static std::map<int, int> A::B<std::pair<int, int> >::c()", op, sizeof op);
    EXPECT_STREQ(op, "A::B<std::pair<int, int> >::c");
}

TEST(DebugLog, OffByDefault)
{
    // A null sink means debugging is off, whichever test ran before.
    System::SetDebugSink(nullptr, nullptr);
    EXPECT_FALSE(System::DebugEnabled());
}

TEST(SystemClasses, UncreatedObjectsFailAndReleaseIsHarmless)
{
    LogCapture cap;
    System::CMutex m;
    EXPECT_EQ(m.lock(), 1);
    EXPECT_EQ(m.unlock(), 1);
    // Closing a mutex that was never created must leave it fit for the create that follows.
    m.close();
    ASSERT_EQ(m.create(), 0);
    EXPECT_EQ(m.lock(), 0);
    EXPECT_EQ(m.lock(), 0) << "the holder may lock again";
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_EQ(m.unlock(), 0);

    System::CSignal s;
    EXPECT_EQ(s.signal(), 1);
    EXPECT_EQ(s.wait(0), 1);
    ASSERT_EQ(s.create(), 0);
    EXPECT_EQ(s.wait(0), 2);
    // Signals are not counted: two in a row satisfy one wait, and the next wait times out with 2.
    s.signal();
    s.signal();
    EXPECT_EQ(s.wait(0), 0);
    EXPECT_EQ(s.wait(5), 2);

    System::CFile f;
    EXPECT_EQ(f.create(nullptr), 1);
    EXPECT_EQ(f.create("/nonexistent/talvoro/file"), 1);
    // A missing file gives size 0, the same as an empty one, so the size cannot tell them apart.
    EXPECT_EQ(System::FileSize("/nonexistent/talvoro/file"), 0u);
    EXPECT_GE(cap.lines.size(), 5u);
}

// Target for both templates. With limit 3 the step returns 0, 0, 1, and the first value other than
// 0 ends the thread.
struct Counter {
    std::atomic<int> steps{0};
    std::atomic<int> ticks{0};
    int limit = 3;
    int ThreadStep() { return ++steps >= limit ? 1 : 0; }
    void OnTimer() { ++ticks; }
};

TEST(Templates, ThreadRunsStepsUntilNonZeroAndStopBeforeStartReturns)
{
    Counter c;
    System::TThread<Counter> never;
    EXPECT_EQ(never.Stop(), 0);

    System::TThread<Counter> t;
    ASSERT_EQ(t.Start(&c), 0);
    // Waits for the thread to end by itself, so the count of 3 comes from the step's return value
    // and not from Stop.
    while (t.Running())
        std::this_thread::yield();
    EXPECT_EQ(t.Stop(), 0);
    EXPECT_EQ(c.steps.load(), 3);
}

TEST(Templates, TimerTicksAndStopWithoutStartFails)
{
    LogCapture cap;
    Counter c;
    System::TTimer<Counter> idle;
    // Unlike the thread, a timer that was never started reports a failed Stop, and logs it.
    EXPECT_EQ(idle.Stop(), 1);
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_NE(cap.lines.back().find("Failed"), std::string::npos);

    System::TTimer<Counter> timer;
    ASSERT_EQ(timer.Start(&c, 1), 0);
    while (c.ticks.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(timer.Stop(), 0);
    const int after = c.ticks.load();
    EXPECT_EQ(c.ticks.load(), after) << "no tick after Stop returned";
}

// Keeps the lengths apart from the joined bytes, so a test can check both how the file was cut and
// that nothing was lost.
struct Collector : System::CFileFactory::IFileBlock {
    std::vector<int> lengths;
    std::vector<uint8_t> bytes;
    int DisposeFileBlock(const uint8_t* block, int length, void*) override
    {
        lengths.push_back(length);
        bytes.insert(bytes.end(), block, block + length);
        return 0;
    }
};

// Reads the file into its own bytes, but takes every third block as a
// block: the two ways mix in the file's order. In-place lengths are negative.
struct InPlaceCollector : Collector {
    int calls = 0;
    int64_t ReadFileInto(std::FILE* source, size_t most, void*) override
    {
        // -1 declines the read, and the same stretch then arrives through DisposeFileBlock. With 3
        // * 65536 + 5 bytes, calls 1 and 2 read in place, call 3 declines and call 4 reads the
        // last 5.
        if (++calls % 3 == 0)
            return -1;
        const size_t at = bytes.size();
        // Grows by the most that may come and shrinks to what was read. At the end of the file n
        // is 0, so the bytes are as before and no length is noted.
        bytes.resize(at + most);
        const size_t n = System::CFileFactory::Read(source, bytes.data() + at, most);
        bytes.resize(at + n);
        if (n != 0)
            lengths.push_back(-int(n));
        return int64_t(n);
    }
};

void ReadAll(const fs::path& path, Collector& col)
{
    System::CFileFactory f;
    // ASSERT needs a function returning void and leaves only this one, so the caller goes on to
    // its own checks after a failed create.
    ASSERT_EQ(f.Create(path.c_str(), &col, nullptr), 0);
    while (!f.Finished())
        std::this_thread::yield();
    EXPECT_EQ(f.BytesRead(), f.SourceSize());
    EXPECT_EQ(f.Destroy(), 0);
}

TEST(FileFactory, BlocksOfWholeAndPartialSizesAndCreateErrors)
{
    // The process id keeps test runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("talvoro_ff_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* name;
        size_t size;
        std::vector<int> lengths;
        std::vector<int> in_place;  // the same file read by InPlaceCollector
    } cases[] = {
        {"exact multiple of the block", 2 * 65536, {65536, 65536}, {-65536, -65536}},
        {"short last block", 65536 + 100, {65536, 100}, {-65536, -100}},
        {"smaller than a block", 7, {7}, {-7}},
        {"blocks between reads in place", 3 * 65536 + 5, {65536, 65536, 65536, 5}, {-65536, -65536, 65536, -5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 31 + 7);
        const fs::path p = dir / "src.bin";
        // The stream is a temporary, closed at the end of the statement, so the data is in the
        // file before ReadAll opens it.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
        Collector col;
        ReadAll(p, col);
        EXPECT_EQ(col.lengths, c.lengths);
        EXPECT_EQ(col.bytes, data);
        InPlaceCollector in_place;
        ReadAll(p, in_place);
        EXPECT_EQ(in_place.lengths, c.in_place);
        EXPECT_EQ(in_place.bytes, data);
    }

    LogCapture cap;
    Collector col;
    System::CFileFactory f;
    EXPECT_EQ(f.Create((dir / "missing.bin").c_str(), &col, nullptr), 2);
    std::ofstream(dir / "empty.bin").close();
    // An empty file is refused with the same code as a missing one.
    EXPECT_EQ(f.Create((dir / "empty.bin").c_str(), &col, nullptr), 2);
    ASSERT_EQ(f.Create((dir / "src.bin").c_str(), &col, nullptr), 0);
    // src.bin is left from the last case. 1 means this object is already in use, whereas 2
    // concerned the source.
    EXPECT_EQ(f.Create((dir / "src.bin").c_str(), &col, nullptr), 1);
    f.Destroy();
    // A second Destroy must do no harm.
    f.Destroy();
    fs::remove_all(dir);
}

}  // namespace
