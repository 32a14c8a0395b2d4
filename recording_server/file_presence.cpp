#include "file_presence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace cantorel {

namespace {

// Below this many asked files a folder costs more to read than to look
// each file up.
constexpr size_t kReadFolderFrom = 3;

bool Exists(std::string_view path)
{
    struct stat st{};
    return stat(std::string(path).c_str(), &st) == 0;
}

struct Asked {
    std::string_view folder;  // up to and with the last '/'
    std::string_view name;
    size_t index;
};

struct ByName {
    bool operator()(const Asked& a, std::string_view n) const { return a.name < n; }
    bool operator()(std::string_view n, const Asked& a) const { return n < a.name; }
};

// Marks the asked files (sorted by name) of one folder that its listing
// holds; false when the folder cannot be read.
bool ReadFolder(std::string_view folder, const Asked* first, const Asked* last, std::vector<bool>& present)
{
    DIR* dir = opendir(std::string(folder).c_str());
    if (!dir)
        return false;
    // Names listed in a folder that may not be searched are not reachable.
    if (faccessat(dirfd(dir), ".", X_OK, AT_EACCESS) != 0) {
        closedir(dir);
        return false;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string_view name(e->d_name);
        auto [from, to] = std::equal_range(first, last, name, ByName{});
        for (const Asked* a = from; a != to; ++a)
            // A link may point nowhere; stat says whether it does.
            present[a->index] = e->d_type == DT_LNK || e->d_type == DT_UNKNOWN
                                    ? Exists(std::string(folder) + std::string(name))
                                    : true;
    }
    closedir(dir);
    return true;
}

}  // namespace

std::vector<bool> FilesPresent(const std::vector<std::string_view>& paths)
{
    std::vector<bool> present(paths.size(), false);
    std::vector<Asked> asked;
    asked.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string_view p = paths[i];
        const size_t slash = p.rfind('/');
        // A name without a folder, a path ending in '/' or one that stat
        // would read only up to a NUL: looked up as before.
        if (slash == std::string_view::npos || slash + 1 == p.size() || p.find('\0') != std::string_view::npos)
            present[i] = Exists(p);
        else
            asked.push_back({p.substr(0, slash + 1), p.substr(slash + 1), i});
    }
    std::sort(asked.begin(), asked.end(), [](const Asked& a, const Asked& b) {
        return a.folder != b.folder ? a.folder < b.folder : a.name < b.name;
    });
    for (size_t at = 0; at < asked.size();) {
        size_t end = at;
        while (end < asked.size() && asked[end].folder == asked[at].folder)
            ++end;
        const bool read = end - at >= kReadFolderFrom &&
                          ReadFolder(asked[at].folder, asked.data() + at, asked.data() + end, present);
        if (!read)
            for (size_t k = at; k < end; ++k)
                present[asked[k].index] = Exists(paths[asked[k].index]);
        at = end;
    }
    return present;
}

}  // namespace cantorel
