// Which of many files exist, in few system calls. The recorded files of one
// channel and day share a folder (record_file_layout.h), so a folder that
// holds several of the asked files is read once instead of each file being
// looked up by its path; and a folder read before, which has not changed
// since, is not read again: one stat of the folder tells.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cantorel {

// What stat says of a file's identity and last change: equal marks name the
// same file, unchanged as far as its times can tell.
struct FileMark {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};

    static FileMark Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim}; }
    bool operator==(const FileMark& o) const
    {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
    bool operator!=(const FileMark& o) const { return !(*this == o); }
};

// Folder listings kept for the next search. A listing is kept only when
// the folder had not changed for `settled` before it was read: a change
// within one tick of the file system's clock would leave the folder's
// times as they were, so a listing taken that soon could hide it.
class FolderListings {
public:
    // Two seconds: the coarsest folder times a recording disk may keep (FAT).
    explicit FolderListings(std::chrono::milliseconds settled = std::chrono::milliseconds(2000))
        : settled_ns_(int64_t(settled.count()) * 1000000)
    {
    }

    struct Listing;
    // The folder's kept listing when the folder is still the one read.
    std::shared_ptr<const Listing> Find(const std::string& folder);
    void Keep(const std::string& folder, std::shared_ptr<const Listing> listing);
    int64_t settled_ns() const { return settled_ns_; }

private:
    const int64_t settled_ns_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Listing>, std::less<>> listings_;
};

// present[i] is what stat(paths[i]) succeeding would say. Links and entries
// of unknown kind are still checked with stat; a folder that cannot be read
// falls back to stat for each of its files. Listings are kept in
// `listings` (by default, the process's own).
std::vector<bool> FilesPresent(const std::vector<std::string_view>& paths);
std::vector<bool> FilesPresent(const std::vector<std::string_view>& paths, FolderListings& listings);

}  // namespace cantorel
