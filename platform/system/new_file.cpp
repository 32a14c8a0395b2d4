/*
 * Opens files for writing, with O_NOFOLLOW or O_EXCL so that a symbolic link at the final name
 * makes the open fail, and with close-on-exec set. The stream opener wraps the plain one, while
 * the temporary-file maker tries exclusive creation first and falls back to a random name. The
 * caller owns the descriptor or stream it gets back.
 */
#include "system/new_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

int CreateNewFile(const std::string& path, mode_t mode)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int OpenForWriting(const std::string& path, mode_t mode)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::FILE* OpenStreamForWriting(const std::string& path, mode_t mode)
{
    const int fd = OpenForWriting(path, mode);
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, "wb");
    if (!f)
        close(fd);
    return f;
}

int CreateTemporaryBeside(const std::string& target, std::string* temporary, mode_t mode)
{
    if (target.empty())
        return -1;
    std::string name = target + ".part";
    int fd = CreateNewFile(name, mode);
    if (fd < 0 && errno == EEXIST) {
        // mkostemps makes its file with O_CREAT | O_EXCL, which never
        // follows a link, and mode 0600.
        std::vector<char> pattern(target.begin(), target.end());
        for (char c : std::string(".XXXXXX.part"))
            pattern.push_back(c);
        pattern.push_back('\0');
        // The 5 is the length of ".part": for a.bin the pattern a.bin.XXXXXX.part gets its six X's
        // replaced and keeps its ending.
        fd = mkostemps(pattern.data(), 5, O_CLOEXEC);
        if (fd >= 0) {
            name = pattern.data();
            if (mode != 0600)
                fchmod(fd, mode);
        }
    }
    if (fd >= 0 && temporary)
        *temporary = name;
    return fd;
}

}  // namespace platform
