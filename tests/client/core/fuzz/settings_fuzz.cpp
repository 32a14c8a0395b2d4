// Feeds arbitrary bytes as config.ini to the settings reader. Whatever the
// file holds, every value must come out inside its range, the lists within
// their bounds, and once written back the file must read back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_settings.h"

namespace {

using talvoro::AppSettings;
using talvoro::ClientSettings;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void CheckRanges(const AppSettings& s)
{
    Check(s.record_length >= 300 && s.record_length <= 1800);
    Check(s.loop_interval >= 300000 && s.loop_interval <= 1800000);
    Check(s.applog_alive == 1 || s.applog_alive == 3 || s.applog_alive == 6);
    Check(s.time_sync == -1 || (s.time_sync >= 1800 && s.time_sync <= 7200));
    Check((s.app_layouttype >= 1 && s.app_layouttype <= 6) || s.app_layouttype == 8);
    Check(s.k2v_stream == 3 || s.k2v_stream == 6);
    Check(s.p2p_stream == 3 || s.p2p_stream == 5 || s.p2p_stream == 6);
    for (const std::string* p : {&s.snap_path, &s.record_path, &s.media_path})
        Check(!p->empty() && p->front() == '/');
}

// The folder of the file under test, removed when the process ends.
struct Folder {
    Folder()
        : path((std::filesystem::temp_directory_path() / ("settings_fuzz_" + std::to_string(getpid()))).string())
    {
        std::filesystem::create_directories(path);
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    const std::string path;
};

const std::string& Dir()
{
    static const Folder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    talvoro::SettingsEnvironment env;
    env.config_dir = Dir();
    env.home = "/home/fuzz";
    // No autostart folder: the reader writes nothing outside config.ini.
    env.folder_usable = [](const std::string& f) {
        return !f.empty() && f.front() == '/' && f.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
    };
    std::ofstream(Dir() + "/config.ini", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));

    AppSettings read[3];
    for (AppSettings& r : read) {
        ClientSettings settings(env);
        settings.ReadSettings();
        r = settings.Settings();
        CheckRanges(r);
        settings.ReadDefaultUsers();
        Check(settings.DefaultUsers().size() <= talvoro::kMaxDefaultLogins);
        settings.ReadOnvifBindExclusions();
        Check(settings.OnvifBindExclusions().size() <= talvoro::kMaxBindExclusions);
        settings.ReadAlarmColors();
        for (uint32_t bit = 1; bit <= 16; bit <<= 1)
            Check(settings.GetAlarmTypeColor(bit) <= 0xFFFFFF);
        settings.ReadUpdateIdentity();
        Check(settings.GetUpdateIdentity().BoardId.size() <= talvoro::kUpdateIdentityBytes);
        settings.ReadCloudSettings();
        const talvoro::CloudServiceSettings cloud = settings.CloudSettings();
        Check(cloud.app_key.empty() ||
              (cloud.app_key.size() == 32 &&
               cloud.app_key.find_first_not_of("0123456789ABCDEF") == std::string::npos));
        Check(cloud.scheme == "http" || cloud.scheme == "https");
        Check(!cloud.hosts.first.empty() && !cloud.hosts.second.empty());
    }
    // The first rewrite may still move text (a byte-order mark written back
    // as a plain character); from then on the file is a fixed point.
    Check(read[1] == read[2]);
    return 0;
}
