// Searches and the day map, command transfer, file downloads and uploads.
#include "internal.h"
#include "library.h"
#include "link.h"
#include "session.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kxp2plink {

namespace {

// strnlen stops at n, so a field that fills all its bytes and has no closing zero is still read
// within bounds.
std::string FieldText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

KXP2PLinkTime LinkTime(const wire::Time& t)
{
    return KXP2PLinkTime{t.year, t.month, t.day, t.hour, t.minute, t.second};
}

// ---- Searches -------------------------------------------------------------------

class Search final : public Object {
public:
    // Takes over the whole answer of one search. Next only walks this list, so stepping through
    // the results asks nothing more of the device.
    Search(int login, std::vector<wire::SearchEntry> entries) : login_(login), entries_(std::move(entries)) {}
    ObjectKind kind() const override { return ObjectKind::Search; }
    int login() const override { return login_; }
    void Close() override {}
    // Copies one entry out and moves on by one, both under mu_, so two threads stepping the same
    // search get different entries. At the end next_ stays put and each later call gives NO_MORE
    // again.
    int Next(KXP2PLinkSearchAnswer* answer)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (next_ >= entries_.size())
            return KXP2PLINK_ERR_NO_MORE;
        const wire::SearchEntry& e = entries_[next_++];
        std::memset(answer, 0, sizeof *answer);
        answer->channel = e.channel;
        answer->record_type = int32_t(e.record_type);
        answer->size_kib = e.size_kib;
        answer->start = LinkTime(e.start);
        answer->end = LinkTime(e.end);
        // The memset above and the limit of one less than the field leave a closing zero even when
        // the name is cut.
        std::strncpy(answer->name, e.name.c_str(), sizeof answer->name - 1);
        return KXP2PLINK_OK;
    }

private:
    const int login_;
    std::mutex mu_;
    std::vector<wire::SearchEntry> entries_;
    size_t next_ = 0;
};

// ---- Downloads ------------------------------------------------------------------

// A file of the device fetched on a thread of its own, which calls the
// callback for each piece and once at the end, with the callback lock held.
class Download final : public Object, public std::enable_shared_from_this<Download> {
public:
    Download(int login, std::string path, KXP2PLinkDownloadProc cb, void* user)
        : login_(login), path_(std::move(path)), cb_(cb), user_(user)
    {
    }
    // The thread's own reference may be the last one, and then this runs on thread_ itself, where
    // a plain join could not work.
    ~Download() override { JoinOrDetach(thread_); }
    ObjectKind kind() const override { return ObjectKind::Download; }
    int login() const override { return login_; }
    void SetId(int id) { id_ = id; }

    // Starts the thread at most once in the object's life: a second start, or a start after Halt,
    // gives BAD_ARG.
    int Start()
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (started_ || stop_)
            return KXP2PLINK_ERR_BAD_ARG;
        started_ = true;
        ThreadBegin();
        // The thread holds the object: a close from its own callback
        // lets the table drop it while the thread still runs.
        thread_ = std::thread([self = shared_from_this()] {
            self->Run();
            ThreadEnd();
        });
        return KXP2PLINK_OK;
    }
    // No callback after the return (unless called from the callback).
    void Halt()
    {
        {
            // stop_ is set and fd_ read under the lock Run takes to store fd_. Either Run sees
            // stop_ and closes its new connection, or this sees fd_ and shuts it down; no order of
            // the two leaves a connection running on.
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            // The shutdown wakes a read that is blocked in Run. Closing the descriptor stays with
            // Run, which still uses it.
            if (fd_ >= 0)
                ::shutdown(fd_, SHUT_RDWR);
        }
        // Waits for a callback in progress on the other thread. mu_ is released by now, so a
        // callback that itself calls Halt cannot lock the two in opposite orders.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        closed_ = true;
    }
    void Close() override
    {
        Halt();
        JoinOrDetach(thread_);
    }

private:
    // The meaning of value depends on status: the file's total size with DATA and DONE, an error
    // code with FAILED. closed_ is tested under the same lock that is held during the call, which
    // is what Halt relies on.
    void Report(const uint8_t* data, int length, int value, int status)
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (!closed_ && cb_)
            cb_(id_, data, length, value, status, user_);
    }
    void Fail(int code) { Report(nullptr, 0, code, KXP2PLINK_DOWNLOAD_FAILED); }

    // Does the whole transfer: finds the session, connects, asks for the file, then passes pieces
    // on until the end record. Errors met on the way, before or after connecting, reach the caller
    // only through the callback, since Start has already returned OK.
    void Run()
    {
        auto session = FindSession(login_);
        if (!session)
            return Fail(KXP2PLINK_ERR_BAD_LOGIN);
        wire::FileGet get;
        get.path = path_;
        std::string host;
        uint16_t port = 0;
        int rc = session->MediaTarget(&host, &port, &get.token);
        int fd = -1;
        if (rc == KXP2PLINK_OK)
            fd = Dial(host, port, &rc);
        // Covers both failures: when MediaTarget fails, Dial is skipped, fd is still -1 and rc
        // holds the reason.
        if (fd < 0)
            return Fail(rc);
        {
            // A Halt during the dial found no fd_ to shut down, so stop_ has to be looked at again
            // before the connection is stored.
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) {
                sockets::CloseFd(fd);
                return;
            }
            fd_ = fd;
        }
        // One parser serves the reply and the pieces after it, as both come from the same byte
        // stream; a second one would miss whatever this one had already taken in.
        wire::Parser parser(wire::kMaxMediaBody);
        int32_t status = 0;
        std::vector<uint8_t> payload;
        rc = Exchange(fd, parser, get, 1, Attrs().command_ms, &status, &payload);
        wire::FileSize size;
        // rc tells whether the exchange worked, status what the device answered. The size is read
        // only when both are good. It must fit an int because the callback gets it as one:
        // 2147483647 passes, 2147483648 is a protocol error.
        if (rc == KXP2PLINK_OK && status != KXP2PLINK_OK)
            rc = status;
        else if (rc == KXP2PLINK_OK && (!wire::Parse(payload, size) || size.size > uint64_t(INT32_MAX)))
            rc = KXP2PLINK_ERR_PROTOCOL;
        uint64_t received = 0;
        // A stop leaves the loop with rc still OK, so no failure is reported for it. Having all
        // bytes does not end the loop; only the end record completes a download, and for an empty
        // file it may be the first message.
        while (rc == KXP2PLINK_OK && !stop_) {
            wire::Header h;
            std::vector<uint8_t> body;
            // The deadline is set anew for each message, so it limits the wait for the next one
            // and not the length of the whole download.
            rc = ReadMessage(fd, parser, Clock::now() + std::chrono::milliseconds(Attrs().command_ms.load()), h,
                             body);
            if (rc != KXP2PLINK_OK)
                break;
            wire::FileData piece;
            wire::FileEnd end;
            if (h.type == wire::kFileData && wire::Parse(body, piece)) {
                // Pieces must follow each other without gap or overlap and stay within the size.
                // With a size of 100000 and a first piece of 65536 bytes, the next must have
                // offset 65536 and at most 34464 bytes. The sum cannot wrap, as the size is at
                // most INT32_MAX and a piece at most 64 KiB.
                if (piece.offset != received || received + piece.data.size() > size.size) {
                    rc = KXP2PLINK_ERR_PROTOCOL;
                    break;
                }
                received += piece.data.size();
                // The data pointer refers into body, which lasts only for this turn of the loop;
                // the callback must copy what it wants to keep.
                Report(piece.data.data(), int(piece.data.size()), int(size.size), KXP2PLINK_DOWNLOAD_DATA);
            } else if (h.type == wire::kFileEnd && wire::Parse(body, end)) {
                // An error from the device comes first. A good status with too few bytes, such as
                // 65536 of 100000, still counts as a protocol error.
                rc = end.status != KXP2PLINK_OK ? end.status
                     : received != size.size   ? KXP2PLINK_ERR_PROTOCOL
                                               : KXP2PLINK_OK;
                if (rc == KXP2PLINK_OK)
                    Report(nullptr, 0, int(size.size), KXP2PLINK_DOWNLOAD_DONE);
                break;
            } else if (h.kind != wire::kReply) {
                // Stray replies are skipped. Any other message, including a pushed piece or end
                // record that does not parse, ends the download.
                rc = KXP2PLINK_ERR_PROTOCOL;
            }
        }
        // The one place where errors after connecting are reported, so the breaks above need only
        // set rc, and DONE and FAILED never both occur.
        if (rc != KXP2PLINK_OK)
            Fail(rc);
        std::lock_guard<std::mutex> lock(mu_);
        sockets::CloseFd(fd_);
    }

    const int login_;
    const std::string path_;
    const KXP2PLinkDownloadProc cb_;
    void* const user_;
    int id_ = -1;
    std::mutex mu_;  // guards fd_, started_, stop_
    int fd_ = -1;
    bool started_ = false;
    // Atomic because the loop in Run reads it without mu_.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Recursive so that a callback, which runs with it held, may halt or close its own download.
    std::recursive_mutex cb_mu_;
    bool closed_ = false;
};

// ---- Uploads --------------------------------------------------------------------

class Upload final : public Object, public std::enable_shared_from_this<Upload> {
public:
    Upload(int login, int kind, std::string local, std::string name, uint64_t size)
        : login_(login), kind_(kind), local_(std::move(local)), name_(std::move(name)), size_(size)
    {
    }
    ~Upload() override { JoinOrDetach(thread_); }
    ObjectKind kind() const override { return ObjectKind::Upload; }
    int login() const override { return login_; }
    void SetId(int id) { id_ = id; }
    // Waits for a running callback, so after the return the old function and user pointer are no
    // longer called. The two change together under the lock.
    int SetCallback(KXP2PLinkUploadProc cb, void* user)
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        cb_ = cb;
        user_ = cb ? user : nullptr;
        return KXP2PLINK_OK;
    }
    // 1 starts the upload and any other command asks it to stop. A stop only sets the flag: the
    // connection stays up and closed_ stays false, so Run can finish the piece in hand and still
    // report CANCELLED. Close, in contrast, silences the callback.
    int Control(int command)
    {
        if (command != 1) {
            stop_ = true;
            return KXP2PLINK_OK;
        }
        std::lock_guard<std::mutex> lock(mu_);
        // started_ is never cleared, so an upload object runs once; sending again takes a new
        // UploadConnect.
        if (started_)
            return KXP2PLINK_ERR_BAD_ARG;
        started_ = true;
        ThreadBegin();
        // The thread holds the object: a close from its own callback
        // lets the table drop it while the thread still runs.
        thread_ = std::thread([self = shared_from_this()] {
            self->Run();
            ThreadEnd();
        });
        return KXP2PLINK_OK;
    }
    void Close() override
    {
        stop_ = true;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (fd_ >= 0)
                ::shutdown(fd_, SHUT_RDWR);
        }
        {
            // The lock is dropped before the join below. The thread may be waiting for it in
            // Report, and joining while holding it would block both for good.
            std::lock_guard<std::recursive_mutex> lock(cb_mu_);
            closed_ = true;
        }
        JoinOrDetach(thread_);
    }

private:
    // value is a byte count or, with FAILED, an error code; done is the 64-bit count that the
    // percentage comes from. Without a callback the report is dropped and the transfer goes on.
    void Report(int value, int status, uint64_t done)
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (closed_ || !cb_)
            return;
        KXP2PLinkUploadBlock block{};
        // Rounds down: 65536 of 200000 bytes gives 32. An empty file counts as 100, which also
        // avoids a division by zero.
        block.percent = size_ ? int(done * 100 / size_) : 100;
        std::strncpy(block.name, name_.c_str(), sizeof block.name - 1);
        cb_(id_, value, status, block, user_);
    }

    // Each step runs only while rc is OK, so the first failure is kept and falls through to the
    // single final report: CANCELLED, DONE or FAILED.
    void Run()
    {
        int rc = KXP2PLINK_OK;
        uint64_t sent = 0;
        int fd = -1;
        std::ifstream in(local_, std::ios::binary);
        auto session = FindSession(login_);
        wire::FilePut put;
        put.kind = kind_;
        put.size = size_;
        put.name = name_;
        std::string host;
        uint16_t port = 0;
        // The file was opened and measured in UploadConnect but is opened again here by name, so
        // it may have gone in the meantime.
        if (!in)
            rc = KXP2PLINK_ERR_NO_DATA;
        else if (!session)
            rc = KXP2PLINK_ERR_BAD_LOGIN;
        else
            rc = session->MediaTarget(&host, &port, &put.token);
        if (rc == KXP2PLINK_OK)
            fd = Dial(host, port, &rc);
        if (fd >= 0) {
            // Stored under mu_ so that Close can shut the connection down and wake a blocked send
            // or read.
            std::lock_guard<std::mutex> lock(mu_);
            fd_ = fd;
        }
        wire::Parser parser(wire::kMaxControlBody);
        int32_t status = 0;
        std::vector<uint8_t> payload;
        const int timeout = Attrs().command_ms;
        if (rc == KXP2PLINK_OK) {
            // Announces name, kind and size first; pieces are sent only after the device has
            // accepted them.
            rc = Exchange(fd, parser, put, 1, timeout, &status, &payload);
            if (rc == KXP2PLINK_OK)
                rc = status;
        }
        std::vector<uint8_t> buf(wire::kMaxPiece);
        // Sends exactly the size measured at connect, even if the file has grown since. An empty
        // file skips the loop and goes straight to FileDone.
        while (rc == KXP2PLINK_OK && sent < size_ && !stop_) {
            // A file of 100000 bytes goes as pieces of 65536 and 34464. The minimum is taken in 64
            // bits, so a large remainder is not cut before the comparison.
            const size_t n = size_t(std::min<uint64_t>(buf.size(), size_ - sent));
            if (!in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(n))) {
                rc = KXP2PLINK_ERR_NO_DATA;  // the file shrank under us
                break;
            }
            wire::FileData piece;
            piece.offset = sent;
            piece.data = std::span<const uint8_t>(buf.data(), n);
            if (!sockets::SendAll(fd, wire::Push(piece), timeout)) {
                rc = KXP2PLINK_ERR_CONNECTION_LOST;
                break;
            }
            sent += n;
            // value stops at INT32_MAX for larger files, while the percentage stays right because
            // it uses the full count.
            Report(int(std::min<uint64_t>(sent, INT32_MAX)), KXP2PLINK_UPLOAD_RUNNING, sent);
        }
        // A stop after the last piece still cancels, because FileDone has not been sent. If an
        // error came first, the upload is reported as FAILED even when stop_ is set.
        if (rc == KXP2PLINK_OK && stop_) {
            Report(int(std::min<uint64_t>(sent, INT32_MAX)), KXP2PLINK_UPLOAD_CANCELLED, sent);
        } else {
            if (rc == KXP2PLINK_OK) {
                // DONE needs the device's good answer to FileDone; having sent all bytes is not
                // enough.
                rc = Exchange(fd, parser, wire::FileDone{}, 2, timeout, &status, &payload);
                if (rc == KXP2PLINK_OK)
                    rc = status;
            }
            if (rc == KXP2PLINK_OK)
                Report(int(std::min<uint64_t>(sent, INT32_MAX)), KXP2PLINK_UPLOAD_DONE, sent);
            else
                Report(rc, KXP2PLINK_UPLOAD_FAILED, sent);
        }
        std::lock_guard<std::mutex> lock(mu_);
        sockets::CloseFd(fd_);
    }

    const int login_;
    const int kind_;
    const std::string local_, name_;
    const uint64_t size_;
    int id_ = -1;
    std::mutex mu_;  // guards fd_, started_
    int fd_ = -1;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::recursive_mutex cb_mu_;
    bool closed_ = false;
    KXP2PLinkUploadProc cb_ = nullptr;
    void* user_ = nullptr;
};

// The part after the last '/' (or '\').
std::string LastPart(const std::string& path)
{
    // "folder/a.bin" gives "a.bin", and "folder/" gives an empty string, which UploadConnect
    // treats as no name.
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

// ---- Calls of the C face --------------------------------------------------------

int QueryConnect(int* search, int login, const void* request)
{
    if (!search || !request)
        return KXP2PLINK_ERR_BAD_ARG;
    *search = -1;
    KXP2PLinkSearchRequest r;
    // Copied rather than cast, so the caller's buffer needs no particular alignment.
    std::memcpy(&r, request, sizeof r);
    const int channel = OnlyChannel(r.channels);
    if (!wire::ChannelValid(channel))
        return KXP2PLINK_ERR_BAD_CHANNEL;
    // Checked before the casts below narrow the fields.
    if (!talvoro::linkcore::DateValid(r.year, r.month, r.day))
        return KXP2PLINK_ERR_BAD_ARG;
    auto session = FindSession(login);
    if (!session)
        return KXP2PLINK_ERR_BAD_LOGIN;
    wire::Search s;
    s.channel = channel;
    // 255 in the request stands for all types, which the wire writes as 0.
    s.record_types = r.record_types == 255 ? 0 : uint32_t(r.record_types);
    s.year = uint16_t(r.year);
    s.month = uint8_t(r.month);
    s.day = uint8_t(r.day);
    wire::SearchReply reply;
    // The reply carries the complete result, at most 256 entries.
    int rc = session->AskFor(s, &reply);
    if (rc != KXP2PLINK_OK)
        return rc;
    int id = -1;
    rc = AddObject(login, std::make_shared<Search>(login, std::move(reply.entries)), &id);
    if (rc == KXP2PLINK_OK)
        *search = id;
    return rc;
}

int QueryDisconnect(int search) { return RemoveObject(search, ObjectKind::Search); }

int QueryNext(int search, void* answer)
{
    if (!answer)
        return KXP2PLINK_ERR_BAD_ARG;
    auto s = Find<Search>(search, ObjectKind::Search);
    return s ? s->Next(static_cast<KXP2PLinkSearchAnswer*>(answer)) : KXP2PLINK_ERR_BAD_HANDLE;
}

int DataExistCheck(int login, int channel, const void* request, char* answer)
{
    if (!request || !answer)
        return KXP2PLINK_ERR_BAD_ARG;
    if (!wire::ChannelValid(channel))
        return KXP2PLINK_ERR_BAD_CHANNEL;
    // "YYYYMM", then a zero.
    const char* text = static_cast<const char*>(request);
    // The digits are checked in order and the first bad character returns, so a short string is
    // never read past its closing zero: "2024" fails at index 4. "202403" becomes year 2024 and
    // month 3.
    int digits[6];
    for (int i = 0; i < 6; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return KXP2PLINK_ERR_BAD_ARG;
        digits[i] = text[i] - '0';
    }
    if (text[6] != 0)
        return KXP2PLINK_ERR_BAD_ARG;
    wire::DayMap m;
    m.channel = channel;
    m.year = uint16_t(digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3]);
    m.month = uint16_t(digits[4] * 10 + digits[5]);
    if (!talvoro::linkcore::MonthValid(m.year, m.month))
        return KXP2PLINK_ERR_BAD_ARG;
    auto session = FindSession(login);
    if (!session)
        return KXP2PLINK_ERR_BAD_LOGIN;
    wire::DayMapReply reply;
    const int rc = session->AskFor(m, &reply);
    if (rc != KXP2PLINK_OK)
        return rc;
    // Writes 32 characters, '0' or '1', with day 1 at index 0. No closing zero is added, and the
    // caller's buffer must have room for all 32.
    std::memcpy(answer, reply.days.data(), reply.days.size());
    return KXP2PLINK_OK;
}

int TransferCGICommand(int login, const char* request, int length, char** reply, int* reply_length)
{
    // length < 1 is tested before the cast, so a negative length cannot turn into a large unsigned
    // one.
    if (!request || !reply || !reply_length || length < 1 || uint32_t(length) > wire::kMaxCgiRequest)
        return KXP2PLINK_ERR_BAD_ARG;
    auto session = FindSession(login);
    if (!session)
        return KXP2PLINK_ERR_BAD_LOGIN;
    wire::Cgi c;
    // A view of the caller's buffer, not a copy; it is used only during this call.
    c.text = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request), size_t(length));
    // The answer refers into the payload, which must outlive it.
    std::vector<uint8_t> payload;
    const int rc = session->Ask(c, &payload);
    if (rc != KXP2PLINK_OK)
        return rc;
    wire::CgiReply answer;
    if (!wire::Parse(payload, answer))
        return KXP2PLINK_ERR_PROTOCOL;
    // One byte more than the answer for a closing zero, which reply_length does not count. The
    // buffer belongs to the caller until it is handed to ReleaseTransferCGIBuf.
    char* buf = new char[answer.text.size() + 1];
    if (!answer.text.empty())
        std::memcpy(buf, answer.text.data(), answer.text.size());
    buf[answer.text.size()] = 0;
    {
        // Recorded before the caller gets the pointer, since ReleaseTransferCGIBuf frees only
        // buffers found in this set.
        std::lock_guard<std::mutex> lock(Lib().mu);
        Lib().cgi_replies.insert(buf);
    }
    *reply = buf;
    *reply_length = int(answer.text.size());
    return KXP2PLINK_OK;
}

int ReleaseTransferCGIBuf(char* reply)
{
    {
        std::lock_guard<std::mutex> lock(Lib().mu);
        // Erasing under the lock decides who frees: of two releases of one buffer, one removes the
        // entry and goes on to delete, the other gets BAD_ARG. An unknown pointer is never
        // deleted.
        if (!reply || Lib().cgi_replies.erase(reply) == 0)
            return KXP2PLINK_ERR_BAD_ARG;
    }
    delete[] reply;
    return KXP2PLINK_OK;
}

// Only registers the download; nothing is fetched until DownloadControl with command 1.
int DownloadConnect(int* handle, int login, const char* remote_path, int* value, KXP2PLinkDownloadProc cb, void* user)
{
    if (!handle || !remote_path || !cb)
        return KXP2PLINK_ERR_BAD_ARG;
    *handle = -1;
    // Reads at most 256 bytes. A result of that full length means no zero was found and is
    // refused, so the longest path has 255 characters.
    const std::string path(remote_path, strnlen(remote_path, wire::kPathField));
    if (path.empty() || path.size() >= wire::kPathField)
        return KXP2PLINK_ERR_BAD_ARG;
    auto d = std::make_shared<Download>(login, path, cb, user);
    int id = -1;
    const int rc = AddObject(login, d, &id);
    if (rc != KXP2PLINK_OK)
        return rc;
    // The id exists only once the table has taken the object. It is set before the caller gets the
    // handle, and so before a start through that handle can make the thread read it.
    d->SetId(id);
    if (value)
        *value = 0;
    *handle = id;
    return KXP2PLINK_OK;
}

int DownloadControl(int handle, int command)
{
    auto d = Find<Download>(handle, ObjectKind::Download);
    if (!d)
        return KXP2PLINK_ERR_BAD_HANDLE;
    if (command == 1)
        return d->Start();
    // The handle stays valid after a halt, but the download cannot be started again and still has
    // to be disconnected.
    if (command == 2) {
        d->Halt();
        return KXP2PLINK_OK;
    }
    return KXP2PLINK_ERR_BAD_ARG;
}

int DownloadDisconnect(int handle) { return RemoveObject(handle, ObjectKind::Download); }

int UploadConnect(int* upload, int login, const KXP2PLinkUploadRequest* request)
{
    if (!upload || !request)
        return KXP2PLINK_ERR_BAD_ARG;
    *upload = -1;
    const std::string local = FieldText(request->local_path, sizeof request->local_path);
    // Folders are stripped from the remote name, and an empty result falls back to the local
    // file's own name.
    std::string name = LastPart(FieldText(request->remote_name, sizeof request->remote_name));
    if (name.empty())
        name = LastPart(local);
    if (!wire::FileNameValid(name) ||
        (request->kind != KXP2PLINK_FILE_FIRMWARE && request->kind != KXP2PLINK_FILE_CONFIG &&
         request->kind != KXP2PLINK_FILE_OTHER))
        return KXP2PLINK_ERR_BAD_ARG;
    // Opened at the end so that tellg gives the size.
    std::ifstream in(local, std::ios::binary | std::ios::ate);
    if (!in)
        return KXP2PLINK_ERR_NO_DATA;
    const auto size = in.tellg();
    if (size < 0)
        return KXP2PLINK_ERR_NO_DATA;
    // Only an early answer for a bad login; Run looks the session up again when the upload starts.
    if (!FindSession(login))
        return KXP2PLINK_ERR_BAD_LOGIN;
    auto u = std::make_shared<Upload>(login, request->kind, local, name, uint64_t(size));
    int id = -1;
    const int rc = AddObject(login, u, &id);
    if (rc != KXP2PLINK_OK)
        return rc;
    u->SetId(id);
    *upload = id;
    return KXP2PLINK_OK;
}

int UploadControl(int upload, int command)
{
    auto u = Find<Upload>(upload, ObjectKind::Upload);
    return u ? u->Control(command) : KXP2PLINK_ERR_BAD_HANDLE;
}

int UploadDisconnect(int upload) { return RemoveObject(upload, ObjectKind::Upload); }

int UploadCB(int upload, KXP2PLinkUploadProc cb, void* user)
{
    auto u = Find<Upload>(upload, ObjectKind::Upload);
    return u ? u->SetCallback(cb, user) : KXP2PLINK_ERR_BAD_HANDLE;
}

}  // namespace kxp2plink
