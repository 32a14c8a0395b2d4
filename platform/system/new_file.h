// Files written into folders that someone else chose (the operator's
// export folder, a download's target): always made new, never opened
// through a link nor over what is there already, so a link planted at the
// name cannot steer the write elsewhere and nothing the program did not
// make is truncated. The temporary name beside a target is one of these.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// open(2) of a new file for writing (O_CREAT | O_EXCL | O_NOFOLLOW,
// close-on-exec); -1 with errno EEXIST when anything, a link too, has the
// name.
int CreateNewFile(const std::string& path, mode_t mode = 0600);

// A new file beside target for writing it in full before the rename over
// target: "<target>.part", or when that name is taken (by a file or a link,
// left as it is) "<target>.XXXXXX.part" with six random characters. The
// descriptor, and its name in *temporary; -1 on failure.
int CreateTemporaryBeside(const std::string& target, std::string* temporary, mode_t mode = 0600);

}  // namespace platform
