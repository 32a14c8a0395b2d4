// File transfers of a control connection: uploads into the upload folder
// and downloads from it, and the configuration file (a configuration
// upload replaces the device's blocks).
//
// An upload is written to a hidden temporary file in the folder (valid
// names never start with a dot), flushed, and renamed over its target
// only when complete, so a broken upload never leaves half a file under
// the real name; the temporary file goes when the transfer or its
// connection ends early.
#include "device_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace devsim {

namespace {

// Uploads and downloads of one connection share this limit. A finished upload keeps its slot until
// kTransferClose erases it, so after eight opens without a close the ninth gets
// TARNLINK_ERR_NO_RESOURCE.
constexpr size_t kMaxTransfers = 8;
// 67,108,864 bytes. Downloads, and configuration uploads too, are held whole in memory, and this
// bounds what one of them can take.
constexpr uint64_t kMaxDownload = 64ull << 20;

// Used for uploads only; kDownloadOpen tests the kinds itself, since it serves no firmware.
bool KindKnown(int32_t kind)
{
    return kind == TARNLINK_FILE_FIRMWARE || kind == TARNLINK_FILE_CONFIG || kind == TARNLINK_FILE_OTHER;
}

// Reads the file in one go and succeeds only when every byte counted by fstat arrived. An empty
// file succeeds with an empty out. On false, out may already be resized and partly filled, so
// callers must not use it.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // The size is checked before the resize below, so an oversized file costs no memory; a folder
    // or a device node fails S_ISREG.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxDownload;
    if (ok) {
        out.resize(size_t(st.st_size));
        size_t at = 0;
        while (ok && at < out.size()) {
            const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 before out is full means the file shrank after fstat; that counts as a
            // failure, so zero padding is not served as content.
            ok = n > 0;
            at += n > 0 ? size_t(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

// A rename lives in the folder, so syncing the file alone does not make its new name durable.
// Errors are ignored: by then the upload is already in place under its real name.
void SyncFolder(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// Takes mu itself, so the caller must not hold it. Without any blocks the result is just the 8
// header bytes.
std::vector<uint8_t> Device::Impl::ConfigurationFile() const
{
    // "K2VCFG1" and a zero, then each block as a configuration write's body:
    // number, channel, length, data.
    std::vector<uint8_t> out = {'K', '2', 'V', 'C', 'F', 'G', '1', 0};
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [key, data] : blocks) {
        const auto b = wire::EncodeConfigSet(key.first, key.second, data);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A finished file upload has its temp_path cleared, so only unfinished uploads lose their file
// here; downloads have neither a descriptor nor a temporary path.
void Device::Impl::CloseTransfers(Conn& c)
{
    for (auto& [id, t] : c.transfers) {
        if (t.fd >= 0)
            ::close(t.fd);
        if (!t.temp_path.empty())
            ::unlink(t.temp_path.c_str());
    }
    c.transfers.clear();
}

// Handles one request of the upload and download family. It returns true once the request was
// answered, errors included, and false without a reply for other types, which leaves those to the
// caller. Transfers live in the connection's own table, so an id means nothing on another
// connection.
bool Device::Impl::HandleFileRequest(Conn& c, const wire::Header& h, std::span<const uint8_t> body)
{
    switch (h.type) {
    case wire::kUploadOpen: {
        wire::UploadOpen u;
        if (!wire::Parse(body, u) || !wire::FileNameValid(u.name)) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
        } else if (!KindKnown(u.kind) || (opt.upload_dir.empty() && u.kind != TARNLINK_FILE_CONFIG)) {
            // The limits apply to the announced size, before a file is created; kUploadData then
            // holds the client to that size.
            Reply(c, h, TARNLINK_ERR_DEVICE_UNSUPPORTED);
        } else if (u.size > opt.upload_limit || c.transfers.size() >= kMaxTransfers ||
                   (u.kind == TARNLINK_FILE_CONFIG && u.size > kMaxDownload)) {
            Reply(c, h, TARNLINK_ERR_NO_RESOURCE);
        } else if (u.kind == TARNLINK_FILE_CONFIG) {
            // A configuration file replaces the blocks once complete; it
            // is kept in memory meanwhile.
            const uint32_t id = c.next_transfer++;
            TransferState t;
            t.upload = true;
            t.kind = u.kind;
            t.size = u.size;
            c.transfers[id] = std::move(t);
            Reply(c, h, TARNLINK_OK, wire::EncodeU32(id));
        } else {
            const uint32_t id = c.next_transfer++;
            TransferState t;
            t.upload = true;
            t.kind = u.kind;
            t.path = opt.upload_dir + "/" + u.name;
            t.temp_path = opt.upload_dir + "/.upload-" + std::to_string(id) + "-" + u.name;
            t.size = u.size;
            // O_TRUNC empties a leftover of the same name and O_NOFOLLOW makes the open fail on a
            // symbolic link. The 0600 mode stays with the file after the rename.
            t.fd = ::open(t.temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (t.fd < 0) {
                Reply(c, h, TARNLINK_ERR_DEVICE);
            } else {
                c.transfers[id] = std::move(t);
                Reply(c, h, TARNLINK_OK, wire::EncodeU32(id));
            }
        }
        return true;
    }
    case wire::kUploadData: {
        wire::UploadData u;
        auto it = wire::Parse(body, u) ? c.transfers.find(u.transfer) : c.transfers.end();
        // A configuration upload never has a descriptor, so fd < 0 alone cannot mean "finished";
        // for the other kinds it does, and such a transfer takes no more data.
        const bool in_memory = it != c.transfers.end() && it->second.kind == TARNLINK_FILE_CONFIG;
        if (it == c.transfers.end() || !it->second.upload || (it->second.fd < 0 && !in_memory)) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return true;
        }
        // With 1000 of 1500 bytes done, a piece at offset 1000 may carry up to 500 bytes; one of
        // 501 bytes, or one at offset 900, is refused and leaves done unchanged.
        TransferState& t = it->second;
        // Pieces come in order and never beyond the size announced.
        if (u.offset != t.done || t.done + u.bytes.size() > t.size) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return true;
        }
        if (in_memory) {
            t.data.insert(t.data.end(), u.bytes.begin(), u.bytes.end());
            t.done += u.bytes.size();
            // The reply carries the running total, which is also the offset the next piece must
            // have.
            Reply(c, h, TARNLINK_OK, wire::EncodeU64(t.done));
            return true;
        }
        size_t at = 0;
        while (at < u.bytes.size()) {
            const ssize_t n = ::write(t.fd, u.bytes.data() + at, u.bytes.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += size_t(n);
        }
        if (at != u.bytes.size()) {
            Reply(c, h, TARNLINK_ERR_DEVICE);
            return true;
        }
        t.done += at;
        Reply(c, h, TARNLINK_OK, wire::EncodeU64(t.done));
        return true;
    }
    case wire::kUploadFinish: {
        uint32_t id = 0;
        auto it = wire::DecodeU32(body, id) ? c.transfers.find(id) : c.transfers.end();
        const bool in_memory = it != c.transfers.end() && it->second.kind == TARNLINK_FILE_CONFIG;
        // A short upload is refused but stays open, so the client can send the remaining bytes and
        // finish again.
        if (it == c.transfers.end() || !it->second.upload || (it->second.fd < 0 && !in_memory) ||
            it->second.done != it->second.size) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return true;
        }
        TransferState& t = it->second;
        if (in_memory) {
            const bool taken = ImportConfiguration(t.data);
            t.data.clear();
            if (taken)
                Log(1, 3, -1, c.user, "configuration");
            Reply(c, h, taken ? TARNLINK_OK : TARNLINK_ERR_DEVICE);
            return true;
        }
        // Durable before it takes the real name: data, then the rename, then the folder.
        const bool ok = ::fsync(t.fd) == 0 && ::close(t.fd) == 0 && ::rename(t.temp_path.c_str(), t.path.c_str()) == 0;
        t.fd = -1;
        if (ok) {
            // An empty temp_path tells kTransferClose and CloseTransfers that there is nothing
            // left to delete.
            t.temp_path.clear();
            SyncFolder(opt.upload_dir);
            Log(1, 1, -1, c.user, "upload");
            if (t.kind == TARNLINK_FILE_FIRMWARE)
                NoteFirmwareUpload(t.path);
        }
        Reply(c, h, ok ? TARNLINK_OK : TARNLINK_ERR_DEVICE);
        return true;
    }
    case wire::kDownloadOpen: {
        wire::DownloadOpen d;
        // Filled with the whole content at opening, so the pieces served later all come from one
        // state, even when the file or the blocks change meanwhile. The configuration kind is
        // tested before the upload folder and therefore works without one.
        TransferState t;
        int32_t status = TARNLINK_OK;
        if (!wire::Parse(body, d))
            status = TARNLINK_ERR_BAD_ARG;
        else if (c.transfers.size() >= kMaxTransfers)
            status = TARNLINK_ERR_NO_RESOURCE;
        else if (d.kind == TARNLINK_FILE_CONFIG)
            t.data = ConfigurationFile();
        else if (d.kind != TARNLINK_FILE_OTHER || opt.upload_dir.empty())
            status = TARNLINK_ERR_DEVICE_UNSUPPORTED;
        else if (!wire::FileNameValid(d.name))
            status = TARNLINK_ERR_BAD_ARG;
        else if (!ReadWholeFile(opt.upload_dir + "/" + d.name, t.data))
            status = TARNLINK_ERR_DEVICE;
        if (status != TARNLINK_OK) {
            Reply(c, h, status);
            return true;
        }
        const uint32_t id = c.next_transfer++;
        t.size = t.data.size();
        wire::DownloadOpened opened;
        opened.transfer = id;
        opened.size = t.size;
        c.transfers[id] = std::move(t);
        Reply(c, h, TARNLINK_OK, wire::Body(opened));
        return true;
    }
    case wire::kDownloadData: {
        wire::DownloadData d;
        auto it = wire::Parse(body, d) ? c.transfers.find(d.transfer) : c.transfers.end();
        // An offset equal to the size is allowed and yields an empty piece. Refusing larger ones
        // also keeps the unsigned subtraction below from wrapping.
        if (it == c.transfers.end() || it->second.upload || d.offset > it->second.size) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return true;
        }
        const TransferState& t = it->second;
        // With a size of 1000, an offset of 900 and a max of 500, the reply holds 100 bytes.
        const size_t n = size_t(std::min<uint64_t>(d.max, t.size - d.offset));
        Reply(c, h, TARNLINK_OK, std::span(t.data.data() + d.offset, n));
        return true;
    }
    case wire::kTransferClose: {
        uint32_t id = 0;
        auto it = wire::DecodeU32(body, id) ? c.transfers.find(id) : c.transfers.end();
        if (it == c.transfers.end()) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return true;
        }
        // Closing an unfinished upload discards it; after a successful finish the stored file
        // stays. The reference points into the table, so the erase has to come last.
        TransferState& t = it->second;
        if (t.fd >= 0)
            ::close(t.fd);
        if (!t.temp_path.empty())
            ::unlink(t.temp_path.c_str());
        c.transfers.erase(it);
        Reply(c, h, TARNLINK_OK);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace devsim
