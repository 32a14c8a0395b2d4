// Files written into folders that someone else chose (the operator's
// export folder, a download's target), which others may write too: never
// opened through a link, so a link planted at the name cannot steer the
// write elsewhere. Temporary names are always made new, never over what is
// there already, so nothing the program did not make is truncated.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace platform {

// open(2) of a new file for writing (O_CREAT | O_EXCL | O_NOFOLLOW,
// close-on-exec); -1 with errno EEXIST when anything, a link too, has the
// name.
int CreateNewFile(const std::string& path, mode_t mode = 0600);

// A file at a name the operator chose, for writing it whole: made, or an
// existing file there truncated, but never opened through a link (ELOOP).
int OpenForWriting(const std::string& path, mode_t mode = 0644);
// The same as a stdio stream ("wb"); null on failure.
std::FILE* OpenStreamForWriting(const std::string& path, mode_t mode = 0644);

// A new file beside target for writing it in full before the rename over
// target: "<target>.part", or when that name is taken (by a file or a link,
// left as it is) "<target>.XXXXXX.part" with six random characters. The
// descriptor, and its name in *temporary; -1 on failure.
int CreateTemporaryBeside(const std::string& target, std::string* temporary, mode_t mode = 0600);

}  // namespace platform
