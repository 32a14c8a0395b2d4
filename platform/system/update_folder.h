// The private folder where a downloaded client installer waits for the
// upgrade launcher. Only the user may write there, so a file found in it
// was put there by the user's own programs.
#pragma once

#include <string>

namespace platform {

// $XDG_RUNTIME_DIR/talvoro-update, else $TMPDIR/talvoro-update-<uid>, else
// the same name in /tmp. Made with mode 0700 when missing. Empty when the
// name is taken by a link or a file, or by a folder that another user owns
// or that group or others may enter: such a folder could hold anybody's
// installer.
std::string PrivateUpdateFolder();

// The file beside an installer that holds its SHA-256 as 64 hexadecimal
// digits: written by the client once the installer is complete, checked by
// the upgrade launcher before it runs anything.
inline std::string InstallerHashFile(const std::string& installer) { return installer + ".sha256"; }

}  // namespace platform
