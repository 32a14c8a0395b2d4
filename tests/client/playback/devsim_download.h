// A recording of a device simulator downloaded with
// DRSA_HistoryStreamDownload (libOmnivane.so) into one raw (PRV) file, as
// fast as the connection takes it. Tests that include this link Omnivane.
#pragma once

#include "devsim.h"

#include <omnivane.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace devsim_download {

// The download's callback has no user value.
struct Download {
    std::mutex m;
    std::condition_variable cv;
    std::string path;  // the file the library is to write
    int files = 0;
    bool ended = false;
};
inline Download* g_download = nullptr;

inline int OnDownload(int, int code, char* path, void*, unsigned, int)
{
    Download& d = *g_download;
    std::lock_guard lock(d.m);
    if (code == DRSA_DOWNLOAD_NEW_FILE) {
        std::snprintf(path, 256, "%s", d.path.c_str());
        ++d.files;
        return 1;
    }
    if (code == DRSA_DOWNLOAD_ENDED)
        d.ended = true;
    d.cv.notify_all();
    return 0;
}

// Downloads recording of the simulator on port (account admin/secret) to
// path; files: how many files the library asked for. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void DownloadRecording(uint16_t port, const devsim::RecordingInfo& recording, const std::string& path,
                              int* files)
{
    ASSERT_EQ(DRSA_StartUp(), 0);
    DeviceLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    info.port = port;
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "secret");
    info.protocol_kind = DRSA_PROTOCOL_K2V;
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);
    Download download;
    download.path = path;
    g_download = &download;
    K2VHistoryRequest request{};
    request.mode = 1;
    request.channel = recording.channel;
    std::memcpy(&request.start, &recording.start, sizeof request.start);
    std::memcpy(&request.end, &recording.end, sizeof request.end);
    request.transport = 1;
    request.download = 1;
    int stream = -1;
    ASSERT_EQ(DRSA_HistoryStreamDownload(&stream, login, &request, OnDownload, 0), 0);
    bool ended = false;
    {
        std::unique_lock lock(download.m);
        ended = download.cv.wait_for(lock, std::chrono::seconds(20), [&] { return download.ended; });
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(DRSA_HistoryStreamDownloadDestory(stream), 0);
    *files = download.files;
    g_download = nullptr;
    DRSA_UserLogout(login);
    DRSA_CleanUp();
}

}  // namespace devsim_download
