/*
 * Builds per-user folder paths and makes or checks such folders.
 */
#include "system/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string UserTempFolder(const std::string& name)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/" + name + "-" + std::to_string(getuid());
}

bool MakePrivateFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // An existing name passes the same checks as a new folder: lstat reports a link as itself,
    // which fails S_ISDIR, and mode 0750 fails because 0750 & 077 is 050.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace platform
