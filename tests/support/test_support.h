// Small helpers for tests: a temporary folder removed at the end, a time
// zone fixed for a scope, a loopback port that refuses connections, and
// running an outside tool (ffprobe, ffmpeg)
// with an argument vector.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempDir {
public:
    // guarded: held by the leftover guard (leftover_guard.h), so that it
    // goes, with what is mounted below it, also when the test is killed;
    // path() is "" when the guard cannot start.
    explicit TempDir(const std::string& tag, bool guarded = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool guarded_ = false;
};

// Fixes TZ for a scope (local-time conversions follow it), then restores it.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone);
    ~ZoneScope();
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// A 127.0.0.1 port bound but never listening, for the test's life:
// connections to it are refused at once. port() is 0 when none was free.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The whole file as bytes; "" when it cannot be read.
std::string ReadFileText(const std::string& path);
// The files under folder (at any depth) whose names end in suffix.
std::vector<std::string> FilesEnding(const std::string& folder, const std::string& suffix);

struct RunResult {
    int status = -1;  // exit status, or -1 when the program could not run
    std::string out;  // stdout
    std::string err;  // stderr
};

// Runs argv[0] (looked up in PATH) with the arguments, no shell involved;
// in the folder cwd when one is given.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = {});

// ffprobe -v error -show_entries <entries> -of default=nw=1 [-count_frames] path,
// as key=value lines; empty on failure.
std::string Probe(const std::string& path, const std::string& entries, bool count_frames = false,
                  const std::string& select_streams = {});
// The value of key in Probe's output (first occurrence), or "".
std::string ProbeValue(const std::string& probe_output, const std::string& key);

// What ffmpeg says while decoding the file's streams (those of map, e.g.
// "0:v", when given): "" when the file is sound. Decoded frames keep the
// file's own time base: by default ffmpeg stamps them in 1/(its guess of
// the frame rate), and that guess, misled by a gap, makes it complain of
// its own stamps.
std::string DecodeComplaints(const std::string& path, const std::string& map = {});

}  // namespace testsupport
