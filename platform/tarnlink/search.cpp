// Recording and log searches (handed out one entry at a time from pages
// the device sends on demand) and the day map of a month.
#include "internal.h"
#include "library.h"
#include "session.h"
#include "stream.h"

#include <cstring>
#include <deque>

namespace tarnlink {

namespace {

// The searches here hold only a weak reference to their login, so an open search does not keep a
// finished session alive. Entries come from the page held in the queues, and the device is asked
// for another only when both queues are empty.
class DeviceSearch final : public Search {
public:
    DeviceSearch(int login, bool log, uint32_t device_id, std::weak_ptr<Session> session)
        : login_(login), log_(log), device_id_(device_id), session_(std::move(session))
    {
    }
    int login() const override { return login_; }
    bool log() const override { return log_; }

    int Next(void* answer) override
    {
        // Held across the device request too: a second caller waits for the page being fetched
        // instead of asking for another, so entries leave in page order.
        std::lock_guard<std::mutex> lock(mu_);
        if (records_.empty() && logs_.empty() && !exhausted_) {
            auto session = session_.lock();
            if (!session)
                return TARNLINK_ERR_BAD_LOGIN;
            wire::SearchNext n;
            n.search = device_id_;
            n.max = wire::kMaxPage;
            std::vector<uint8_t> payload;
            const int rc = session->Request(wire::kSearchNext, wire::Body(n), &payload);
            // A failed request changes neither the queues nor exhausted_, so the next call asks
            // the device again.
            if (rc != TARNLINK_OK)
                return rc;
            wire::SearchPage page;
            // A page of the other kind would fill the queue that this search does not read.
            if (!wire::Parse(payload, page) ||
                page.kind != (log_ ? wire::kSearchLog : wire::kSearchRecords))
                return TARNLINK_ERR_PROTOCOL;
            // A short page is the last.
            exhausted_ = page.records.size() + page.logs.size() < wire::kMaxPage;
            // With a limit of N, a page of N-1 entries ends the search, while one of exactly N
            // leaves it open. A search with N results therefore costs one more request, whose
            // empty page sets exhausted_.
            records_.assign(page.records.begin(), page.records.end());
            logs_.assign(page.logs.begin(), page.logs.end());
        }
        if (log_ && !logs_.empty()) {
            std::memcpy(answer, &logs_.front(), sizeof(TarnlinkLogEntry));
            logs_.pop_front();
            return TARNLINK_OK;
        }
        if (!log_ && !records_.empty()) {
            std::memcpy(answer, &records_.front(), sizeof(TarnlinkRecordSearchEntry));
            records_.pop_front();
            return TARNLINK_OK;
        }
        return TARNLINK_ERR_NO_MORE;
    }

    // Does not take mu_, so it does not wait for a running Next. The result is dropped, and
    // nothing is sent once the session is gone.
    void Close() override
    {
        if (auto session = session_.lock())
            session->Request(wire::kSearchClose, wire::EncodeU32(device_id_));
    }

private:
    const int login_;
    const bool log_;
    // The number the device gave the search, which is not the id callers hold; that one comes from
    // Lib().NewId().
    const uint32_t device_id_;
    const std::weak_ptr<Session> session_;
    std::mutex mu_;  // one Next at a time
    std::deque<TarnlinkRecordSearchEntry> records_;
    std::deque<TarnlinkLogEntry> logs_;
    bool exhausted_ = false;
};

}  // namespace

// Once the arguments are accepted, *search is -1 on every path that does not return OK.
int SearchConnect(int* search, int login, const void* request, bool log)
{
    if (!search || !request)
        return TARNLINK_ERR_BAD_ARG;
    *search = -1;
    std::vector<uint8_t> body;
    if (log) {
        TarnlinkLogSearchRequest q;
        std::memcpy(&q, request, sizeof q);
        body = wire::EncodeLogSearch(q);
        // Decoding the body just built applies the decoder's own checks to the caller's values, so
        // a request it refuses is never sent.
        if (!wire::DecodeLogSearch(body, q))
            return TARNLINK_ERR_BAD_ARG;
    } else {
        TarnlinkRecordSearchRequest q;
        std::memcpy(&q, request, sizeof q);
        body = wire::EncodeRecordSearch(q);
        if (!wire::DecodeRecordSearch(body, q))
            return TARNLINK_ERR_BAD_ARG;
    }
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    std::vector<uint8_t> payload;
    int rc = session->Request(log ? wire::kLogSearch : wire::kRecordSearch, body, &payload);
    wire::SearchStarted started;
    if (rc == TARNLINK_OK && !wire::Parse(payload, started))
        rc = TARNLINK_ERR_PROTOCOL;
    if (rc != TARNLINK_OK)
        return rc;
    auto s = std::make_shared<DeviceSearch>(login, log, started.search, session);
    {
        // The device was asked without this lock, so the login may have ended meanwhile. Looking
        // it up again under the lock that also inserts the search keeps a search from being filed
        // under a login no longer in the table.
        std::lock_guard<std::mutex> lock(Lib().mu);
        if (Lib().started && Lib().sessions.count(login)) {
            const int id = Lib().NewId();
            Lib().searches[id] = s;
            *search = id;
            return TARNLINK_OK;
        }
    }
    // The device has already opened the search, but no id was handed out to close it with, so it
    // is closed here, after the lock is released.
    s->Close();
    return TARNLINK_ERR_BAD_LOGIN;
}

int SearchDisconnect(int search, bool log)
{
    std::shared_ptr<Search> s;
    {
        // Finding and erasing under one lock lets a single caller win; a second disconnect gets
        // BAD_STREAM. Close runs after the lock is released because it sends a request and would
        // hold up the tables.
        std::lock_guard<std::mutex> lock(Lib().mu);
        auto it = Lib().searches.find(search);
        if (it == Lib().searches.end() || it->second->log() != log)
            return TARNLINK_ERR_BAD_STREAM;
        s = it->second;
        Lib().searches.erase(it);
    }
    s->Close();
    return TARNLINK_OK;
}

int SearchNext(int search, void* answer, bool log)
{
    if (!answer)
        return TARNLINK_ERR_BAD_ARG;
    auto s = FindSearch(search);
    if (!s || s->log() != log)
        return TARNLINK_ERR_BAD_STREAM;
    return s->Next(answer);
}

int DataExistCheck(int login, int channel, int types, int value2, const void* request, void* result)
{
    (void)value2;  // not read
    // Negative types are refused before the cast to uint32_t, which would turn -1 into a mask with
    // all bits set.
    if (!request || !result || channel < 0 || types < 0)
        return TARNLINK_ERR_BAD_ARG;
    // "YYYYMM", zero-ended: read no byte past the terminator.
    const char* text = static_cast<const char*>(request);
    size_t n = 0;
    // Stops at seven characters: "202403" gives 6 and passes, "2024" gives 4 and "2024031" gives
    // 7, and both are refused.
    while (n < 7 && text[n] != 0)
        ++n;
    if (n != 6)
        return TARNLINK_ERR_BAD_ARG;
    unsigned year = 0, month = 0;
    for (size_t i = 0; i < 6; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return TARNLINK_ERR_BAD_ARG;
        // For "202403" the first four digits build 2024 and the last two build 3.
        unsigned& v = i < 4 ? year : month;
        v = v * 10 + unsigned(text[i] - '0');
    }
    if (!talvoro::linkcore::MonthValid(year, month))
        return TARNLINK_ERR_BAD_ARG;
    wire::DayMapRequest q;
    q.channel = channel;
    q.record_types = uint32_t(types);
    q.year = uint16_t(year);
    q.month = uint16_t(month);
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    std::vector<uint8_t> payload;
    int rc = session->Request(wire::kDayMap, wire::Body(q), &payload);
    uint32_t bits = 0;
    if (rc == TARNLINK_OK && !wire::DecodeU32(payload, bits))
        rc = TARNLINK_ERR_PROTOCOL;
    // Copies four bytes, and only after a good answer; on an error the caller's result stays as it
    // was.
    if (rc == TARNLINK_OK)
        std::memcpy(result, &bits, sizeof bits);
    return rc;
}

}  // namespace tarnlink
