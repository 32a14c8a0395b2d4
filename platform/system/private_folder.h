// Folders of the user's own in shared places. A folder that another user
// can write (the temporary folder) is no place for a lock or a file that a
// program trusts: anybody could plant one there first. Such things live in
// a folder of the user's own below it.
#pragma once

#include <string>

namespace platform {

// $TMPDIR/<name>-<uid>, else /tmp/<name>-<uid>: the user's own name there,
// so users never compete for one name. Only the path; nothing is made.
std::string UserTempFolder(const std::string& name);

// Makes path with mode 0700 when missing. True when path is then a folder
// that this user owns and that group and others may not enter; a link, a
// file, or a folder of another user or open to others is refused and left
// as it is.
bool MakePrivateFolder(const std::string& path);

}  // namespace platform
