#include "update_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

std::string FolderPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/')
        return std::string(runtime) + "/talvoro-update";
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    // The shared temporary folder names the user, so users never compete
    // for one name.
    return base + "/talvoro-update-" + std::to_string(getuid());
}

bool Private(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string PrivateUpdateFolder()
{
    std::string path = FolderPath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return Private(path) ? path : std::string();
}

}  // namespace platform
