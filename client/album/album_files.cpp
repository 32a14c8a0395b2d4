/*
 * Sorts album files by kind and time, works out their folders, pages and texts, and writes a
 * download to disk. Local files come from one day folder: a scan keeps entries whose extension and
 * name time both parse, and the filter then picks from that list by pointer. A remote name becomes
 * a local path once it passes the plain-name check. That path goes to the download object, which
 * expects Open, then Append per piece, then Complete or Fail. The free functions share no state;
 * in the download object, a descriptor of 0 or more marks a running download.
 */
#include "album_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "language.h"

namespace talvoro {

namespace {

// The result is a view into the caller's text, without the dot. A whole path works too: a dot in a
// folder name leaves a "/" in the result, which matches no known kind.
std::string_view Extension(std::string_view name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Lengths are compared first because a view need not end in a null; strncasecmp then stays inside
// it, and a mere prefix does not match.
bool SameText(std::string_view a, const char* b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

uint32_t LocalAlbumKind(std::string_view name)
{
    const std::string_view ext = Extension(name);
    if (SameText(ext, "JPG"))
        return kAlbumPicture;
    if (SameText(ext, "PRV"))
        return kAlbumRawVideo;
    if (SameText(ext, "AVI") || SameText(ext, "MP4"))
        return kAlbumOtherVideo;
    return 0;
}

// "cam_20240229101530_1.jpg" gives 2024, 2, 29, 10, 15, 30; whatever follows the 14 digits is
// ignored. A prefix holding its own "_" fails, since the digits must follow the first one. The
// output is written on success only.
bool AlbumNameTime(std::string_view name, int64_t* time)
{
    const size_t underscore = name.find('_');
    if (underscore == std::string_view::npos || underscore == 0)
        return false;
    // Six numbers of 4, 2, 2, 2, 2 and 2 digits right after the "_".
    const std::string_view digits = name.substr(underscore + 1);
    static constexpr int kWidths[] = {4, 2, 2, 2, 2, 2};
    int values[6] = {};
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < kWidths[i]; ++k, ++at) {
            if (at >= digits.size() || digits[at] < '0' || digits[at] > '9')
                return false;
            values[i] = values[i] * 10 + (digits[at] - '0');
        }
    }
    const DateTime dt{values[0], values[1], values[2], values[3], values[4], values[5]};
    // Month and day get just their lower bound here; too large a value is left to the conversion
    // there and back below.
    if (dt.month < 1 || dt.day < 1 || dt.hour > 23 || dt.minute > 59 || dt.second > 59)
        return false;
    int64_t t = 0;
    if (DateTimeToTime64(dt, &t) != 0)
        return false;
    // A day past the month's end would roll over: no valid time.
    DateTime back;
    if (Time64ToDateTime(t, &back) != 0 || back.day != dt.day || back.month != dt.month)
        return false;
    *time = t;
    return true;
}

// Month and day are padded, the year is not: 5 March 2024 gives "/2024_03_05/". Scans and
// downloads both build their folder here, so a change moves both.
std::string AlbumDayFolder(const std::string& base, const DateTime& day, const std::string& device_folder, int channel)
{
    char middle[32];
    std::snprintf(middle, sizeof middle, "/%d_%02d_%02d/", day.year, day.month, day.day);
    return base + middle + device_folder + "/" + std::to_string(channel);
}

// A folder that cannot be opened gives an empty list, the same as a day without captures.
std::vector<LocalAlbumFile> ScanLocalAlbumFolder(const std::string& base, const DateTime& day,
                                                 const std::string& device_folder, int channel)
{
    std::vector<LocalAlbumFile> files;
    const std::string folder = AlbumDayFolder(base, day, device_folder, channel);
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return files;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // stat follows links, so a link to a regular file is listed with the size of the file it
        // points to.
        if (stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            continue;
        LocalAlbumFile file;
        file.kind = LocalAlbumKind(name);
        // The name test also fills in the file's time, so it has to run before the entry is
        // stored.
        if (file.kind == 0 || !AlbumNameTime(name, &file.time))
            continue;
        file.name = name;
        file.folder = folder;
        // Emptiness was tested on the full size, so a file of exactly 4 GiB is listed with size 0.
        file.size = static_cast<uint32_t>(st.st_size);
        files.push_back(std::move(file));
    }
    closedir(dir);
    return files;
}

// The pointers refer to the elements of the passed list, which must outlive the result and not be
// changed or reallocated meanwhile.
std::vector<const LocalAlbumFile*> FilterLocalAlbum(const std::vector<LocalAlbumFile>& files, uint32_t kind_value,
                                                    int64_t start, int64_t end)
{
    std::vector<const LocalAlbumFile*> shown;
    for (const auto& f : files)
        if ((f.kind & kind_value) && f.time >= start && f.time <= end)
            shown.push_back(&f);
    return shown;
}

// On the picture page the name is not looked at. Unlike the local rule, "mp4" is no known kind
// here.
uint32_t RemoteAlbumKind(std::string_view name, bool picture_page)
{
    if (picture_page)
        return kAlbumPicture;
    const std::string_view ext = Extension(name);
    if (name.rfind('.') != std::string_view::npos && SameText(ext, "avi"))
        return kAlbumOtherVideo;
    if (name.rfind('.') != std::string_view::npos && SameText(ext, "prv"))
        return kAlbumRawVideo;
    return 0;
}

int AlbumPageCount(int total)
{
    // Adding 49 before dividing rounds up: 100 rows give 149 / 50 = 2 pages, 101 give 150 / 50 =
    // 3.
    return total <= 0 ? 0 : (total + kAlbumPageSize - 1) / kAlbumPageSize;
}

std::string AlbumPageText(int current, int pages)
{
    return std::to_string(pages == 0 ? 0 : current) + "/" + std::to_string(pages);
}

// sscanf counts the number even when no "/" follows, so "3/7" and "3" both give 3. A negative
// number is returned as it is; AlbumGoToPage turns it down.
int AlbumPageFromText(std::string_view text)
{
    int page = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%d/", &page) != 1)
        return 0;
    return page;
}

// Pages count from 1, which leaves 0 free to mean no move; with 0 pages no wanted page passes.
int AlbumGoToPage(int wanted, int current, int pages)
{
    return wanted >= 1 && wanted <= pages && wanted != current ? wanted : 0;
}

bool IsPlainAlbumName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

std::string AlbumDownloadTarget(const std::string& base, const DateTime& day, const std::string& device_folder,
                                const std::string& name)
{
    // Both texts become single path components, so neither may hold a separator or be "..". The
    // base is taken as given.
    if (!IsPlainAlbumName(name) || !IsPlainAlbumName(device_folder))
        return {};
    return AlbumDayFolder(base, day, device_folder, 0) + "/" + name;
}

int OpenAlbumFile(const std::string& path, const std::function<void(const std::string&)>& open_player)
{
    if (LocalAlbumKind(path) == kAlbumRawVideo) {
        if (open_player)
            open_player(path);
        return 0;
    }
    // A document is opened by the desktop's handler, never started itself.
    return RunProgram("xdg-open", {path});
}

// A descriptor still open means neither Complete nor Fail has ended the download.
AlbumDownloadFile::~AlbumDownloadFile()
{
    if (fd_ >= 0)
        Fail();
}

bool AlbumDownloadFile::Open(const std::string& target)
{
    // Must come before the new target is stored, because Fail derives the .part name from the old
    // one.
    if (fd_ >= 0)
        Fail();
    target_ = target;
    received_ = 0;
    std::error_code ec;
    // The error code is not looked at: if the folder is missing, the open below fails and reports
    // it.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    // Never an existing file: the .part is ours alone until the rename.
    const std::string part = target + ".part";
    ::unlink(part.c_str());
    // O_EXCL refuses a file that already exists, which is why a leftover .part is unlinked first.
    fd_ = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    return fd_ >= 0;
}

// One write may take only part of the piece, so the loop goes on with the rest. After a failure
// the file stays open with a partial piece in it and the received count unchanged; the caller
// still has to call Fail or destroy the object.
bool AlbumDownloadFile::Append(const void* data, size_t length)
{
    if (fd_ < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    received_ += length;
    return true;
}

bool AlbumDownloadFile::Complete()
{
    if (fd_ < 0)
        return false;
    // Data is synced before the rename, so that the final name does not appear ahead of its
    // contents after a crash. The close runs even when the sync failed, so the descriptor is not
    // leaked.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    const std::string part = target_ + ".part";
    // Both names lie in one folder, so the rename replaces an existing target in a single step.
    if (!synced || !closed || ::rename(part.c_str(), target_.c_str()) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

// Calling it again does no harm: the descriptor is already -1, and unlinking a missing .part just
// fails unnoticed.
void AlbumDownloadFile::Fail()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    ::unlink((target_ + ".part").c_str());
}

std::string AlbumProgressText(uint64_t received, uint64_t total)
{
    char text[64];
    if (total == 0) {
        std::snprintf(text, sizeof text, ": %llu", static_cast<unsigned long long>(received));
        return CtrlText(496) + text;
    }
    // 333 of 1000 bytes gives "33.30%", and exactly the total gives "100.00%"; only a count beyond
    // the total shows 99.99.
    const double percent = received > total ? 99.99 : static_cast<double>(received) * 100.0 / total;
    std::snprintf(text, sizeof text, "%.2f%%", percent);
    return text;
}

}  // namespace talvoro

namespace talvoro {
bool AlbumHasStorage(const std::vector<uint8_t>& block)
{
    constexpr size_t kOffset = 148;
    // The four letters of "true" need bytes 148 to 151, so a block under 152 bytes cannot match.
    if (block.size() < kOffset + 4)
        return false;
    // The text ends at a null or at the block's end, so an unterminated text is not read past the
    // block. "true1" does not match, as the lengths differ.
    size_t end = kOffset;
    while (end < block.size() && block[end] != 0)
        ++end;
    const std::string_view text(reinterpret_cast<const char*>(block.data()) + kOffset, end - kOffset);
    return SameText(text, "true");
}
}  // namespace talvoro
