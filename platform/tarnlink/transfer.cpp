// File uploads and downloads: each runs on a thread of its own once
// started, in pieces of at most 64 KiB over the login's control
// connection, and reports progress to its callback from that thread.
//
// A download is written to "<local path>.part" (made new; another free
// name when that one is taken) and renamed over the local
// path once complete and flushed, so a failed download leaves any former
// file in place and no partial one behind.
#include "internal.h"
#include "library.h"
#include "session.h"
#include "stream.h"
#include "system/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace tarnlink {

namespace {

// The last part of a path of either separator kind.
std::string LastPart(const std::string& path)
{
    // The text after the last separator: "/root/edvr/a.bin" gives "a.bin", a bare "a.bin" comes
    // back whole, and "/root/edvr/" gives an empty string, which TransferConnect reads as a path
    // that names a folder and no file.
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Reads a fixed-width request field. The text ends at the first zero byte, or at n when the field
// is filled to its last byte, so a field without a terminator is never read past its end.
std::string FieldText(const char* p, size_t n)
{
    const void* z = std::memchr(p, 0, n);
    return std::string(p, z ? size_t(static_cast<const char*>(z) - p) : n);
}

// Tells a failure of the connection or login from an answer given by the device. RunUpload picks
// its final status by this: the same failed request is SEND_FAILED when true and WRITE_FAILED when
// false.
bool Connection(int rc)
{
    return rc == TARNLINK_ERR_OFFLINE || rc == TARNLINK_ERR_CONNECT || rc == TARNLINK_ERR_SEND ||
           rc == TARNLINK_ERR_RECV || rc == TARNLINK_ERR_TIMEOUT || rc == TARNLINK_ERR_PROTOCOL ||
           rc == TARNLINK_ERR_BAD_LOGIN;
}

// Callbacks take byte counts as int, so a 3 GiB count is reported as INT_MAX instead of wrapping
// to a negative number.
int Clamp(uint64_t v) { return int(std::min<uint64_t>(v, INT_MAX)); }

// One transfer, from TransferConnect until its run and its handle are both gone. It is idle until
// Control(1), runs at most once, and is ended by Close. A callback runs under cb_mu_ and may call
// Control, which takes mu_; so cb_mu_ must never be taken while mu_ is held, or the two threads
// could wait for each other.
class FileTransfer final : public Transfer, public std::enable_shared_from_this<FileTransfer> {
public:
    FileTransfer(int id, int login, bool upload, int kind, std::string name, std::string local,
                 std::weak_ptr<Session> session)
        : id_(id), login_(login), upload_(upload), kind_(kind), name_(std::move(name)), local_(std::move(local)),
          session_(std::move(session))
    {
    }
    ~FileTransfer() override
    {
        if (thread_.joinable())
            thread_.detach();  // only when the thread itself dropped the last reference
    }
    int login() const override { return login_; }
    bool upload() const override { return upload_; }

    int Control(int command) override
    {
        // Both stop commands only raise the flag; the run sees it before its next piece, so a
        // request already under way finishes first. Nothing lowers the flag again, so a transfer
        // stopped before its start is cut short at its first piece.
        if (command == 0 || command == 2) {
            stop_ = true;
            return TARNLINK_OK;
        }
        if (command != 1)
            return TARNLINK_ERR_BAD_ARG;
        // Held until thread_ is assigned, so a Close on another thread finds either no run and
        // forbids one, or a complete thread object to take over.
        std::lock_guard<std::mutex> lock(mu_);
        if (started_)
            return TARNLINK_ERR_ALREADY_STARTED;
        if (closed_)
            return TARNLINK_ERR_BAD_STREAM;
        started_ = true;
        ThreadBegin();
        // The thread owns a reference to the transfer, so the object outlives its handle until the
        // run has returned. ThreadBegin is called before the thread exists, and the matching
        // ThreadEnd is the thread's last statement.
        auto self = shared_from_this();
        thread_ = std::thread([self] {
            if (self->upload_)
                self->RunUpload();
            else
                self->RunDownload();
            ThreadEnd();
        });
        return TARNLINK_OK;
    }

    int SetCallback(TarnlinkUploadProc up, TarnlinkDownloadProc down, void* user) override
    {
        // Waits for a callback in progress, so the procedures and the user pointer change together
        // and no call sees an old one paired with a new one. Reports made while no procedure is
        // set are dropped.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        up_ = up;
        down_ = down;
        cb_user_ = user;
        return TARNLINK_OK;
    }

    void Close() override
    {
        stop_ = true;
        {
            // Waits for a running callback; none is called after this.
            std::lock_guard<std::recursive_mutex> lock(cb_mu_);
            up_ = nullptr;
            down_ = nullptr;
        }
        // The thread is moved out under mu_ but waited for after both locks are released: the run
        // still needs cb_mu_ for its last report, and a callback may need mu_, so holding either
        // here could block forever.
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
            t = std::move(thread_);
        }
        JoinOrDetach(t);
    }

private:
    // refusal: the device's answer to an upload that could not start.
    void Upload(int sent, int status, uint64_t total, int refusal = 0)
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (up_) {
            // An empty file has no ratio to take, and dividing by its size would fail: it counts
            // as 100 percent once done and 0 in any other status.
            const int percent = total ? int(uint64_t(sent) * 100 / total) : (status == TARNLINK_UPLOAD_DONE ? 100 : 0);
            up_(id_, sent, status, Clamp(total), percent, refusal, cb_user_);
        }
    }
    void Download(int value1, int value2)
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (down_)
            down_(id_, value1, value2, cb_user_);
    }
    // Takes a strong reference to the session just for this one request. Once the session is gone
    // the answer is BAD_LOGIN, which Connection counts as a lost connection, so a running transfer
    // ends at its next request.
    int Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload = nullptr)
    {
        auto session = session_.lock();
        return session ? session->Request(type, body, payload) : TARNLINK_ERR_BAD_LOGIN;
    }

    void RunUpload();
    void RunDownload();

    const int id_;
    const int login_;
    const bool upload_;
    const int kind_;
    const std::string name_;   // on the device
    const std::string local_;
    // Weak, so that a transfer left open does not keep a session alive.
    const std::weak_ptr<Session> session_;
    std::atomic<bool> stop_{false};

    std::mutex mu_;  // guards started_, closed_, thread_
    bool started_ = false;
    bool closed_ = false;
    std::thread thread_;

    // Held around each callback; recursive so the callback may stop or
    // disconnect its own transfer.
    std::recursive_mutex cb_mu_;
    TarnlinkUploadProc up_ = nullptr;
    TarnlinkDownloadProc down_ = nullptr;
    void* cb_user_ = nullptr;
};

void FileTransfer::RunUpload()
{
    const int fd = ::open(local_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        Upload(0, TARNLINK_UPLOAD_READ_FAILED, 0);
        return;
    }
    // The size is fixed here and announced to the device. Bytes added to the file later are not
    // sent, and a file that shrinks ends the run as READ_FAILED.
    const uint64_t size = uint64_t(st.st_size);
    wire::UploadOpen open;
    open.kind = kind_;
    open.size = size;
    open.name = name_;
    std::vector<uint8_t> payload;
    int rc = Request(wire::kUploadOpen, wire::Body(open), &payload);
    uint32_t transfer = 0;
    // A successful answer must carry the transfer number, which each later request of this upload
    // names.
    if (rc == TARNLINK_OK && !wire::DecodeU32(payload, transfer))
        rc = TARNLINK_ERR_PROTOCOL;
    if (rc != TARNLINK_OK) {
        ::close(fd);
        // A device that takes no upload of this kind: it never started, and
        // the device's answer goes with it (a connection that failed has none).
        Upload(0, Connection(rc) || rc == TARNLINK_ERR_DEVICE_UNSUPPORTED ? TARNLINK_UPLOAD_CONNECT_FAILED
                  : rc == TARNLINK_ERR_NO_RESOURCE ? TARNLINK_UPLOAD_NO_SPACE
                                                   : TARNLINK_UPLOAD_BAD_FILE,
               size, rc == TARNLINK_ERR_DEVICE_UNSUPPORTED ? rc : 0);
        return;
    }
    uint64_t sent = 0;
    int status = TARNLINK_UPLOAD_RUNNING;
    std::vector<uint8_t> piece(wire::kMaxChunk);
    while (status == TARNLINK_UPLOAD_RUNNING && sent < size) {
        if (stop_) {
            status = TARNLINK_UPLOAD_CANCELLED;
            break;
        }
        // The last piece is what remains: with 64 KiB pieces, a 100,000-byte file goes as 65,536
        // and then 34,464 bytes. An empty file skips the loop and goes straight to the finish
        // request.
        const size_t want = size_t(std::min<uint64_t>(piece.size(), size - sent));
        const ssize_t n = ::pread(fd, piece.data(), want, off_t(sent));
        if (n <= 0) {
            status = TARNLINK_UPLOAD_READ_FAILED;  // the file shrank or cannot be read
            break;
        }
        rc = Request(wire::kUploadData, wire::EncodeUploadData(transfer, sent, std::span(piece.data(), size_t(n))),
                     &payload);
        uint64_t stored = 0;
        // The device answers with its total so far, which must match exactly: after 65,536 bytes,
        // a piece of 34,464 must give 100,000. Any other total would leave a gap or an overlap at
        // the next offset.
        if (rc == TARNLINK_OK && (!wire::DecodeU64(payload, stored) || stored != sent + uint64_t(n)))
            rc = TARNLINK_ERR_PROTOCOL;
        if (rc != TARNLINK_OK) {
            status = Connection(rc) ? TARNLINK_UPLOAD_SEND_FAILED : TARNLINK_UPLOAD_WRITE_FAILED;
            break;
        }
        sent = stored;
        // The last piece is not reported as running, since the device has yet to accept the whole
        // file; the report after the finish request covers it.
        if (sent < size)
            Upload(Clamp(sent), TARNLINK_UPLOAD_RUNNING, size);
    }
    ::close(fd);
    if (status == TARNLINK_UPLOAD_RUNNING) {
        rc = Request(wire::kUploadFinish, wire::EncodeU32(transfer));
        status = rc == TARNLINK_OK ? TARNLINK_UPLOAD_DONE
                 : Connection(rc)  ? TARNLINK_UPLOAD_SEND_FAILED
                                   : TARNLINK_UPLOAD_WRITE_FAILED;
    }
    // The device drops what it kept of an unfinished upload.
    Request(wire::kTransferClose, wire::EncodeU32(transfer));
    // The one final report of a run that got past the open request. It comes after the close
    // request, so the device has been told before the callback learns the outcome. A cancelled or
    // failed run gives the bytes stored until then.
    Upload(Clamp(sent), status, size);
}

void FileTransfer::RunDownload()
{
    wire::DownloadOpen open;
    open.kind = kind_;
    open.name = name_;
    std::vector<uint8_t> payload;
    int rc = Request(wire::kDownloadOpen, wire::Body(open), &payload);
    wire::DownloadOpened opened;
    if (rc == TARNLINK_OK && !wire::Parse(payload, opened))
        rc = TARNLINK_ERR_PROTOCOL;
    if (rc != TARNLINK_OK) {
        // Refused before any local file is made, so there is nothing to clean up. A final report
        // has 0 as its second value and a progress report has 1; failures give the negated code as
        // the first.
        Download(-rc, 0);
        return;
    }
    // Made new beside the target, never through a link planted at the name.
    std::string part;
    int fd = platform::CreateTemporaryBeside(local_, &part);
    uint64_t got = 0;
    // With no local file the loop is skipped, but the run still goes on to the close request
    // below, because the device has already opened the transfer.
    if (fd < 0)
        rc = TARNLINK_ERR_FILE;
    while (rc == TARNLINK_OK && got < opened.size) {
        if (stop_) {
            rc = TARNLINK_ERR_FAILED;
            break;
        }
        wire::DownloadData d;
        d.transfer = opened.transfer;
        d.offset = got;
        d.max = wire::kMaxChunk;
        rc = Request(wire::kDownloadData, wire::Body(d), &payload);
        // The device never sends more than asked, nor an empty piece before the end.
        if (rc == TARNLINK_OK && (payload.empty() || payload.size() > d.max || got + payload.size() > opened.size))
            rc = TARNLINK_ERR_PROTOCOL;
        if (rc != TARNLINK_OK)
            break;
        size_t at = 0;
        // write may take only part of the piece, so it is repeated from where it stopped: 40,000
        // of 65,536 bytes leaves 25,536 for the next call. A signal that interrupts it before any
        // byte is written just means another try.
        while (at < payload.size()) {
            const ssize_t n = ::write(fd, payload.data() + at, payload.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += size_t(n);
        }
        if (at != payload.size()) {
            rc = TARNLINK_ERR_FILE;
            break;
        }
        got += at;
        if (got < opened.size)
            Download(Clamp(got), 1);
    }
    if (fd >= 0) {
        if (rc == TARNLINK_OK && (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(part.c_str(), local_.c_str()) != 0))
            rc = TARNLINK_ERR_FILE;
        else if (rc != TARNLINK_OK)
            ::close(fd);
        if (rc != TARNLINK_OK)
            ::unlink(part.c_str());
    }
    Request(wire::kTransferClose, wire::EncodeU32(opened.transfer));
    Download(rc == TARNLINK_OK ? Clamp(got) : -rc, 0);
}

}  // namespace

int TransferConnect(int* handle, int login, const void* request, bool upload)
{
    if (!handle || !request)
        return TARNLINK_ERR_BAD_ARG;
    *handle = -1;
    TarnlinkFileRequest req;
    std::memcpy(&req, request, sizeof req);
    const std::string remote = FieldText(req.remote_name, sizeof req.remote_name);
    const std::string local = FieldText(req.local_path, sizeof req.local_path);
    // Refuses an empty path and one that ends in a separator, as neither names a file.
    if (local.empty() || LastPart(local).empty())
        return TARNLINK_ERR_BAD_ARG;
    std::string name;
    if (upload) {
        if (req.kind != TARNLINK_FILE_FIRMWARE && req.kind != TARNLINK_FILE_CONFIG && req.kind != TARNLINK_FILE_OTHER)
            return TARNLINK_ERR_BAD_ARG;
        // A remote folder ("/root/edvr/") keeps the local file's name.
        name = LastPart(remote);
        if (name.empty())
            name = LastPart(local);
        if (!wire::FileNameValid(name))
            return TARNLINK_ERR_BAD_ARG;
        // An early answer for the caller only. The file is opened when the run starts, and if it
        // has gone by then the callback gets READ_FAILED.
        if (::access(local.c_str(), R_OK) != 0)
            return TARNLINK_ERR_FILE;
    } else {
        if (req.kind != TARNLINK_FILE_CONFIG && req.kind != TARNLINK_FILE_OTHER)
            return TARNLINK_ERR_BAD_ARG;
        // A configuration download is asked for by kind alone, so its name stays empty and the
        // remote name is ignored.
        if (req.kind == TARNLINK_FILE_OTHER) {
            name = LastPart(remote);
            if (!wire::FileNameValid(name))
                return TARNLINK_ERR_BAD_ARG;
        }
        const size_t slash = local.find_last_of('/');
        // The folder must be writable because the temporary file is made there, even when the
        // target itself exists. "a.cfg" gives ".", "/a.cfg" gives "/", and "/tmp/a.cfg" gives
        // "/tmp".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : local.substr(0, slash);
        if (::access(folder.c_str(), W_OK) != 0)
            return TARNLINK_ERR_FILE;
    }
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    std::lock_guard<std::mutex> lock(Lib().mu);
    // Checked again under the lock that guards the tables, since the login may have ended after
    // FindSession returned; otherwise a transfer could be added for a login already gone.
    if (!Lib().started || !Lib().sessions.count(login))
        return TARNLINK_ERR_BAD_LOGIN;
    const int id = Lib().NewId();
    Lib().transfers[id] = std::make_shared<FileTransfer>(id, login, upload, req.kind, name, local, session);
    *handle = id;
    return TARNLINK_OK;
}

int TransferControl(int handle, int command, bool upload)
{
    auto t = FindTransfer(handle);
    // Uploads and downloads share one table of handles, so a handle of the other direction is
    // refused as if it did not exist.
    return t && t->upload() == upload ? t->Control(command) : TARNLINK_ERR_BAD_STREAM;
}

int TransferDisconnect(int handle, bool upload)
{
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        auto it = Lib().transfers.find(handle);
        if (it == Lib().transfers.end() || it->second->upload() != upload)
            return TARNLINK_ERR_BAD_STREAM;
        t = it->second;
        Lib().transfers.erase(it);
    }
    // Closed after the table lock is released: Close waits for a running callback, and that
    // callback may itself call TransferDisconnect, which needs the lock. Erasing first means that
    // just one caller gets to close a given handle.
    t->Close();
    return TARNLINK_OK;
}

int TransferCallback(int handle, TarnlinkUploadProc up, TarnlinkDownloadProc down, void* user, bool upload)
{
    auto t = FindTransfer(handle);
    return t && t->upload() == upload ? t->SetCallback(up, down, user) : TARNLINK_ERR_BAD_STREAM;
}

}  // namespace tarnlink
