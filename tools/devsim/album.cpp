// The device's own album: pictures and recordings handed in by a test or
// demo, their counts and pages on the web port, and their downloads, which
// a test can cut or hold still.
//
// Web paths (GET, Basic authorization; start and end "YYYYMMDD hhmmss"
// with the space as "+" or "%20"):
//   /SnapshotFileList?start=S&end=E          <FileList><total>
//   /SnapshotFileList/Pages/N?start=S&end=E  the page N (from 1) of 50
//   /RecordFileList... the same for recordings (with <end> per file)
//   <folder>/<name>                          the file's bytes
#include "device_impl.h"
#include "web_text.h"

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace devsim {

// mu guards every other field, and cv wakes downloads held by a fault. Entries are shared and
// const, so a list or download can go on using one after the lock is released.
struct Device::Impl::Album {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<const AlbumFile>> files;
    // 1 cuts a download and 2 holds it, once its position reaches fault_after; other values let it
    // run.
    int fault = 0;
    uint64_t fault_after = 0;
};

// Has to be in this file, since the header only declares Album and its type is complete only here.
std::shared_ptr<Device::Impl::Album> Device::Impl::MakeAlbum()
{
    return std::make_shared<Album>();
}

namespace {

constexpr int kPageSize = 50;

// A query value, decoded.
std::string Query(const std::string& query, const std::string& name)
{
    std::string value;
    return QueryValue(query, name, &value) ? FormDecode(value) : std::string();
}

// The size is read from disk at each call; a file that cannot be opened counts as 0 bytes.
int64_t FileSize(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fclose(f);
    return n < 0 ? 0 : n;
}

// Owns the open file until FreeTransfer, but only borrows the device.
struct Transfer {
    Device::Impl* device;
    FILE* file;
};

ssize_t ReadTransfer(void* cls, uint64_t pos, char* buf, size_t max)
{
    auto* t = static_cast<Transfer*>(cls);
    if (!t->device->AlbumTransferMayGo(pos))
        return MHD_CONTENT_READER_END_WITH_ERROR;
    std::fseek(t->file, long(pos), SEEK_SET);
    // Each piece is at most 16384 bytes, and the fault is tested only where a piece starts. With
    // fault_after 20000 and full pieces, positions 0 and 16384 pass and the cut comes at 32768.
    const size_t n = std::fread(buf, 1, std::min<size_t>(max, 16384), t->file);
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : ssize_t(n);
}

void FreeTransfer(void* cls)
{
    auto* t = static_cast<Transfer*>(cls);
    std::fclose(t->file);
    delete t;
}

}  // namespace

MHD_Result AnswerAlbumFile(Device::Impl* d, MHD_Connection* c, const AlbumFile& f)
{
    FILE* file = std::fopen(f.path.c_str(), "rb");
    if (!file)
        return MHD_NO;
    auto* t = new Transfer{d, file};
    MHD_Response* r = MHD_create_response_from_callback(uint64_t(FileSize(f.path)), 16384, &ReadTransfer, t,
                                                        &FreeTransfer);
    if (!r) {
        // Without a response nothing else would call the free callback, so the file is closed
        // here.
        FreeTransfer(t);
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    // Gives up only this function's reference. A queued response keeps its own, and FreeTransfer
    // runs when the last one is gone.
    MHD_destroy_response(r);
    return ret;
}

void Device::AddAlbumFile(const AlbumFile& file)
{
    auto& album = impl_->album;
    std::lock_guard lock(album->mu);
    album->files.push_back(std::make_shared<const AlbumFile>(file));
}

void Device::SetAlbumTransferFault(int mode, uint64_t after_bytes)
{
    auto& album = impl_->album;
    {
        std::lock_guard lock(album->mu);
        album->fault = mode;
        album->fault_after = after_bytes;
    }
    // Held downloads wake and look at the new fault at once instead of sitting out their wait.
    album->cv.notify_all();
}

bool Device::Impl::AlbumTransferMayGo(uint64_t pos)
{
    std::unique_lock lock(album->mu);
    if (album->fault == 1 && pos >= album->fault_after)
        return false;
    // The hold lasts at most 60 seconds per piece; after that the piece goes out even if the fault
    // is still set.
    if (album->fault == 2 && pos >= album->fault_after)
        album->cv.wait_for(lock, std::chrono::seconds(60), [&] { return album->fault != 2; });
    // Tested again because the mode may have changed from hold to cut during the wait.
    return !(album->fault == 1 && pos >= album->fault_after);
}

std::shared_ptr<const AlbumFile> Device::Impl::AlbumFileAt(const std::string& path)
{
    std::lock_guard lock(album->mu);
    // If two entries share a folder and name, the one added first is served.
    for (const auto& f : album->files)
        if (f->folder + "/" + f->name == path)
            return f;
    return nullptr;
}

bool Device::Impl::AlbumCgi(const std::string& path, const std::string& query, CgiAnswer* answer)
{
    bool picture = false;
    std::string rest;
    if (path.rfind("/SnapshotFileList", 0) == 0) {
        picture = true;
        rest = path.substr(17);
    } else if (path.rfind("/RecordFileList", 0) == 0) {
        rest = path.substr(15);
    } else {
        // False means the path is not an album list; a bad page below is still answered here, with
        // 404 and true.
        return false;
    }
    // Stays 0 when no page is asked for, and the answer then holds only the total.
    int page = 0;
    if (!rest.empty() && (std::sscanf(rest.c_str(), "/Pages/%d", &page) != 1 || page < 1)) {
        *answer = {404, ""};
        return true;
    }
    const std::string start = Query(query, "start"), end = Query(query, "end");
    std::vector<std::shared_ptr<const AlbumFile>> found;
    {
        // Times are compared as text, which follows time order because the form is fixed in width
        // with the year first. Both bounds are inclusive, an empty one does not limit, and
        // recordings are matched by their start alone.
        std::lock_guard lock(album->mu);
        for (const auto& f : album->files)
            if (f->picture == picture && (start.empty() || f->time >= start) && (end.empty() || f->time <= end))
                found.push_back(f);
    }
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FileList><total>" << found.size() << "</total>";
    // With 120 matches, page 3 covers indexes 100 to 119 and page 4 is an empty list, still with
    // the total of 120.
    for (size_t i = size_t(std::max(0, page - 1)) * kPageSize; page > 0 && i < found.size() && i < size_t(page) * kPageSize;
         ++i) {
        const AlbumFile& f = *found[i];
        x << "<File><folder>" << XmlEscape(f.folder) << "</folder><name>" << XmlEscape(f.name) << "</name><time>"
          << XmlEscape(f.time) << "</time>";
        if (!picture)
            x << "<end>" << XmlEscape(f.end_time) << "</end>";
        x << "<size>" << FileSize(f.path) << "</size></File>";
    }
    x << "</FileList>\n";
    *answer = {200, x.str()};
    return true;
}

}  // namespace devsim
