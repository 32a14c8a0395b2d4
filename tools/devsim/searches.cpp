// Searches of recordings and of the device log, handed out in pages; the
// day map; playback groups. All on the control connection's thread.
#include "device_impl.h"

#include <algorithm>

namespace devsim {

namespace {

// An open search per connection is cheap, but a client that never closes
// them must not grow the device without end.
constexpr size_t kMaxSearches = 16;

// The field goes to the parser at its full width n, not up to a zero. A text that parses but names
// no real date, such as 31 April, fails in ToEpoch, so callers need only the one result.
bool TextTime(const char* field, size_t n, int64_t* seconds)
{
    TarnlinkTime t;
    return wire::ParseTimeText(std::span(reinterpret_cast<const uint8_t*>(field), n), t) && ToEpoch(t, seconds);
}

}  // namespace

// True means a reply has been sent, with an error code where the request was bad. False means the
// type is none of these and nothing was sent, so the request is still unanswered.
bool Device::Impl::HandleRecordingRequest(Conn& c, const wire::Header& h, std::span<const uint8_t> body)
{
    switch (h.type) {
    case wire::kRecordSearch:
    case wire::kLogSearch: {
        SearchState s;
        int64_t from = 0, to = 0;
        if (h.type == wire::kRecordSearch) {
            TarnlinkRecordSearchRequest q;
            if (!wire::DecodeRecordSearch(body, q) || (q.mode != 0 && q.mode != 1) ||
                !TextTime(q.start, sizeof q.start, &from) || !TextTime(q.end, sizeof q.end, &to) || to < from ||
                q.channel < 0 || size_t(q.channel) >= channels.size()) {
                Reply(c, h, TARNLINK_ERR_BAD_ARG);
                return true;
            }
            s.kind = wire::kSearchRecords;
            // The request's times are whole seconds and the index works in microseconds. The end
            // is stretched to the last microsecond of its second: an end of 10 s becomes 10999999,
            // so a recording that starts at 10.5 s is still found.
            for (const Recording* r : index.Find(q.channel, uint32_t(q.record_types), from * 1000000,
                                                 to * 1000000 + 999999))
                s.records.push_back(r->Entry());
        } else {
            TarnlinkLogSearchRequest q;
            if (!wire::DecodeLogSearch(body, q) || !TextTime(q.start, sizeof q.start, &from) ||
                !TextTime(q.end, sizeof q.end, &to) || to < from) {
                Reply(c, h, TARNLINK_ERR_BAD_ARG);
                return true;
            }
            s.kind = wire::kSearchLog;
            std::lock_guard<std::mutex> lock(mu);
            s.logs = logs.Find(q.main_type, q.sub_type, from, to);
        }
        // A search counts against the limit until it is closed, even when all its pages have been
        // read. Bad arguments are answered before this point, so they are reported even when the
        // limit is reached.
        if (c.searches.size() >= kMaxSearches) {
            Reply(c, h, TARNLINK_ERR_NO_RESOURCE);
            return true;
        }
        const uint32_t id = c.next_search++;
        wire::SearchStarted started;
        started.search = id;
        started.total = uint32_t(s.kind == wire::kSearchRecords ? s.records.size() : s.logs.size());
        c.searches[id] = std::move(s);
        Reply(c, h, TARNLINK_OK, wire::Body(started));
        return true;
    }
    case wire::kSearchNext: {
        wire::SearchNext n;
        if (!wire::Parse(body, n)) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return true;
        }
        auto it = c.searches.find(n.search);
        if (it == c.searches.end()) {
            Reply(c, h, TARNLINK_ERR_BAD_STREAM);
            return true;
        }
        SearchState& s = it->second;
        wire::SearchPage page;
        page.kind = s.kind;
        const size_t total = s.kind == wire::kSearchRecords ? s.records.size() : s.logs.size();
        // With 25 results, next at 20 and a max of 10, end is 25 and the page holds 5. The
        // following request finds next equal to total and gets an empty page with TARNLINK_OK. The
        // search stays open until kSearchClose.
        const size_t end = std::min(total, s.next + n.max);
        for (; s.next < end; ++s.next) {
            if (s.kind == wire::kSearchRecords)
                page.records.push_back(s.records[s.next]);
            else
                page.logs.push_back(s.logs[s.next]);
        }
        Reply(c, h, TARNLINK_OK, wire::Body(page));
        return true;
    }
    case wire::kSearchClose: {
        uint32_t id = 0;
        if (!wire::DecodeU32(body, id))
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
        else
            Reply(c, h, c.searches.erase(id) ? TARNLINK_OK : TARNLINK_ERR_BAD_STREAM);
        return true;
    }
    case wire::kDayMap: {
        wire::DayMapRequest q;
        if (!wire::Parse(body, q) || q.channel < 0 || size_t(q.channel) >= channels.size()) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return true;
        }
        Reply(c, h, TARNLINK_OK, wire::EncodeU32(index.DayMap(q.channel, q.record_types, q.year, q.month)));
        return true;
    }
    case wire::kHistorySync: {
        std::vector<uint32_t> keys;
        // Sync runs only when the key list decodes, and its result is the status of the reply.
        Reply(c, h, wire::DecodeSync(body, keys) ? Sync(c, keys) : TARNLINK_ERR_BAD_ARG);
        return true;
    }
    case wire::kHistoryUnsync: {
        uint32_t key = 0;
        Reply(c, h, wire::DecodeU32(body, key) ? Unsync(c, key) : TARNLINK_ERR_BAD_ARG);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace devsim
