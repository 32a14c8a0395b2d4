#pragma once

// The recording server's storage roots: [Storage] A= .. Z= of its
// config.ini, one folder per DiskMap bit. The server records there and the
// client offers them on the recording-plan page, so both read them here.

#include <array>
#include <functional>
#include <string>

namespace platform {
class IniFile;
}

namespace schedora {

using StorageRoots = std::array<std::string, 26>;  // index 0 = letter A; empty = none

// Trailing slashes are dropped; an entry that is not an absolute folder is
// left out and reported to ignored (letter key and value), when given.
StorageRoots ReadStorageRoots(const platform::IniFile& ini,
                              const std::function<void(const char* key, const std::string& value)>& ignored = {});

}  // namespace schedora
