/*
 * Looks up the 26 letter keys in turn and stores each usable root at its letter's index, leaving
 * other slots empty.
 */
#include "schedora/storage_roots.h"

#include "system/ini_file.h"

namespace schedora {

StorageRoots ReadStorageRoots(const platform::IniFile& ini,
                              const std::function<void(const char* key, const std::string& value)>& ignored)
{
    StorageRoots roots;
    for (int i = 0; i < 26; ++i) {
        const char key[2] = {char('A' + i), 0};
        std::string root = ini.Get("Storage", key);
        // Stopping at one character keeps the filesystem root usable: "/rec//" becomes "/rec", but
        // "//" becomes "/".
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        if (root.empty())
            continue;
        if (root.front() != '/') {
            if (ignored)
                ignored(key, root);
            continue;
        }
        roots[size_t(i)] = root;
    }
    return roots;
}

}  // namespace schedora
