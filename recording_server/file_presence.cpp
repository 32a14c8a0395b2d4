#include "file_presence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

namespace cantorel {

// The names of a folder, sorted, each with whether stat must still be asked
// (a link may point nowhere, an entry of unknown kind is not known to be a
// file), and what the folder was when they were read.
struct FolderListings::Listing {
    FileMark folder;
    std::vector<std::pair<std::string, bool>> names;
};

namespace {

// Below this many asked files a folder not read before costs more to read
// than to look each file up.
constexpr size_t kReadFolderFrom = 3;
// Enough for the day folders a client browses; past it, all are forgotten.
constexpr size_t kKeepFolders = 256;

using Listing = FolderListings::Listing;

bool Exists(std::string_view path)
{
    struct stat st{};
    return stat(std::string(path).c_str(), &st) == 0;
}

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct Asked {
    std::string_view folder;  // up to and with the last '/'
    std::string_view name;
    size_t index;
};

// Reads the folder whole; null when it cannot be read. Names listed in a
// folder that may not be searched are not reachable: null too.
std::shared_ptr<Listing> ReadFolder(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return nullptr;
    auto listing = std::make_shared<Listing>();
    struct stat st{};
    // The folder's times before the read: a change during it moves them,
    // so the next search reads again.
    if (faccessat(dirfd(dir), ".", X_OK, AT_EACCESS) != 0 || fstat(dirfd(dir), &st) != 0) {
        closedir(dir);
        return nullptr;
    }
    listing->folder = FileMark::Of(st);
    while (const dirent* e = readdir(dir))
        listing->names.emplace_back(e->d_name, e->d_type == DT_LNK || e->d_type == DT_UNKNOWN);
    closedir(dir);
    std::sort(listing->names.begin(), listing->names.end());
    return listing;
}

void Mark(const std::string& folder, const Listing& listing, const Asked* first, const Asked* last,
          std::vector<bool>& present)
{
    for (const Asked* a = first; a != last; ++a) {
        const auto it = std::lower_bound(listing.names.begin(), listing.names.end(), a->name,
                                         [](const auto& entry, std::string_view n) { return entry.first < n; });
        if (it == listing.names.end() || it->first != a->name)
            continue;
        present[a->index] = it->second ? Exists(folder + it->first) : true;
    }
}

}  // namespace

std::shared_ptr<const Listing> FolderListings::Find(const std::string& folder)
{
    std::shared_ptr<const Listing> kept;
    {
        std::lock_guard lock(mutex_);
        const auto it = listings_.find(folder);
        if (it == listings_.end())
            return nullptr;
        kept = it->second;
    }
    // The same folder (not one put in its place), with nothing added,
    // removed, renamed or made unreachable in it since.
    struct stat st{};
    if (stat(folder.c_str(), &st) != 0 || FileMark::Of(st) != kept->folder)
        return nullptr;
    return kept;
}

void FolderListings::Keep(const std::string& folder, std::shared_ptr<const Listing> listing)
{
    std::lock_guard lock(mutex_);
    if (listings_.size() >= kKeepFolders && !listings_.count(folder))
        listings_.clear();
    listings_[folder] = std::move(listing);
}

std::vector<bool> FilesPresent(const std::vector<std::string_view>& paths)
{
    static FolderListings process_listings;
    return FilesPresent(paths, process_listings);
}

std::vector<bool> FilesPresent(const std::vector<std::string_view>& paths, FolderListings& listings)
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
    const auto by_folder_and_name = [](const Asked& a, const Asked& b) {
        return a.folder != b.folder ? a.folder < b.folder : a.name < b.name;
    };
    // A search's files come in time order, which their names within a
    // folder usually follow already.
    if (!std::is_sorted(asked.begin(), asked.end(), by_folder_and_name))
        std::sort(asked.begin(), asked.end(), by_folder_and_name);
    for (size_t at = 0; at < asked.size();) {
        size_t end = at;
        while (end < asked.size() && asked[end].folder == asked[at].folder)
            ++end;
        const std::string folder(asked[at].folder);
        std::shared_ptr<const Listing> listing = listings.Find(folder);
        if (!listing && end - at >= kReadFolderFrom) {
            // A change after this moment moves the folder's times past the
            // ones read, once they lie a tick of their clock before it.
            timespec before{};
            clock_gettime(CLOCK_REALTIME, &before);
            std::shared_ptr<Listing> read = ReadFolder(folder);
            if (read) {
                const int64_t changed = std::max(Nanoseconds(read->folder.mtime), Nanoseconds(read->folder.ctime));
                listing = read;
                if (Nanoseconds(before) - changed >= listings.settled_ns())
                    listings.Keep(folder, std::move(read));
            }
        }
        if (listing)
            Mark(folder, *listing, asked.data() + at, asked.data() + end, present);
        else
            for (size_t k = at; k < end; ++k)
                present[asked[k].index] = Exists(paths[asked[k].index]);
        at = end;
    }
    return present;
}

}  // namespace cantorel
