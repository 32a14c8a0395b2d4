// The Schedora client over HTTP: against a scripted peer that answers what
// each case needs, against the real recording server in-process, and
// against peers that refuse or never answer.
#include <gtest/gtest.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedora/schedora_documents.h"
#include "other_account.h"
#include "schedora_client.h"
#include "schedora_server_test.h"
#include "servolith/servolith.h"

namespace {

using namespace schedora;
using namespace talvoro;

// A Schedora peer on 127.0.0.1 that records each request and answers with
// the text the test set.
class ScriptedPeer {
public:
    // One request as the handler saw it; content_type is empty when the header was absent.
    struct Request {
        std::string method;
        std::string content_type;
        std::string body;
    };

    // Port "0" lets the system pick a free port, so several peers can run side by side. Run
    // occupies its own thread, which leaves the test thread free to make blocking client calls.
    explicit ScriptedPeer(const servolith::ServolithLimits& limits = {}, const char* resource = "Schedora")
    {
        web_ = servolith::Servolith("127.0.0.1", "0", "./", limits);
        EXPECT_NE(web_, nullptr);
        web_->RegisterHandler(resource, &ScriptedPeer::Handle, this);
        loop_ = std::thread([this] { web_->Run(); });
    }
    // Destroying the server comes before the join, because nothing else here ends Run and a join
    // first would wait for it forever. The join is needed too: destroying a joinable std::thread
    // terminates the process.
    ~ScriptedPeer()
    {
        servolith::ServolithDestroy(web_);
        loop_.join();
    }

    SchedoraEndpoint Endpoint() const
    {
        SchedoraEndpoint e;
        e.port = web_->Port();
        return e;
    }
    // Replaces the answer for later requests. The lock is needed because Handle reads answer_
    // while serving, outside the test thread.
    void Answer(std::string text)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(text);
    }
    // Returns a copy made under the lock, so the caller can walk it without holding up the
    // handler.
    std::vector<Request> Requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Serves two kinds of call. With neither request nor method it is asked to release an earlier
    // reply, and free matches the strdup below. Otherwise it records the request before answering,
    // so a client call that got its answer finds its request already in the list.
    static int Handle(servolith::IRequest* request, void* context, const char* method, char** reply)
    {
        if (!request && !method) {
            free(*reply);
            return 0;
        }
        auto* self = static_cast<ScriptedPeer*>(context);
        size_t length = 0;
        const char* body = request->GetBody(&length);
        const char* type = request->GetHeader("Content-Type");
        std::lock_guard lock(self->mutex_);
        self->requests_.push_back({method, type ? type : "", std::string(body ? body : "", length)});
        // With no answer set, *reply is left alone and the client gets a 200 with an empty body.
        if (!self->answer_.empty())
            *reply = strdup(self->answer_.c_str());
        return 0;
    }

    servolith::IWebem* web_ = nullptr;
    std::thread loop_;
    std::mutex mutex_;
    std::string answer_;
    std::vector<Request> requests_;
};

// Builds a reply by hand so that tests can send combinations a real server might not. Reply(2,
// "<StatusCode>9</StatusCode>") puts Operate 2 first and the status after it, both inside the
// Schedora element.
std::string Reply(int op, const std::string& fields)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Schedora><Operate>" + std::to_string(op) + "</Operate>" +
           fields + "</Schedora>";
}

TEST(SchedoraClientPeer, CommandsGoAsPutAndMapTheStatus)
{
    ScriptedPeer peer;
    StrategyRow strategy{0, 0, 1, "plan"};
    // A command succeeds unless the reply says otherwise, so an empty body and a missing
    // StatusCode both give 0. Known statuses map one by one, such as 9 to -68 and 13 to -53, while
    // 15 and -1 fall outside the table and share -34. Operate is not compared for commands: status
    // 1 under Operate 7 still gives -23.
    const struct {
        const char* name;
        std::string answer;
        int expected;
    } cases[] = {
        {"empty answer", "", 0},
        {"document without StatusCode", Reply(2, ""), 0},
        {"duplicate", Reply(2, "<StatusCode>9</StatusCode>"), -68},
        {"device limit", Reply(2, "<StatusCode>13</StatusCode>"), -53},
        {"status past the table", Reply(2, "<StatusCode>15</StatusCode>"), -34},
        {"negative status", Reply(2, "<StatusCode>-1</StatusCode>"), -34},
        {"status of another Operate still counts", Reply(7, "<StatusCode>1</StatusCode>"), -23},
        {"an answer that is not a Schedora document", "<html>proxy error</html>", kSchedoraNetworkError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.Answer(c.answer);
        EXPECT_EQ(SchedoraAddStrategy(peer.Endpoint(), strategy), c.expected);
    }
    const auto requests = peer.Requests();
    // One request per case, in table order, shows that the client does not retry after an error
    // status or an unreadable answer.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].content_type, "application/xml");
    const SchedoraRecord record = strategy;
    // The expected body comes from the same document writer, so this checks the operation and
    // record sent rather than the exact XML spelling.
    EXPECT_EQ(requests[0].body, WriteSchedoraRequest(kOpAddStrategy, &record));
}

TEST(SchedoraClientPeer, QueriesGoAsPostAndHandOutTheList)
{
    ScriptedPeer peer;
    // Sets the answer, then fills out with three rows before the call. A later EXPECT_FALSE(out)
    // therefore proves that the client cleared old content, not that it was empty from the start.
    const auto list = [&](const std::string& answer, std::optional<std::vector<RecordChannelRow>>& out) {
        peer.Answer(answer);
        out = std::vector<RecordChannelRow>(3);  // whatever was there goes
        return SchedoraListChannels(peer.Endpoint(), out);
    };
    std::optional<std::vector<RecordChannelRow>> out;
    // An empty body is a failure for a query, though it counts as success for a command: the
    // caller asked for data and got none.
    EXPECT_EQ(list("", out), kSchedoraNetworkError);
    EXPECT_FALSE(out);
    // An error status wins over a list in the same reply; status 4 becomes -64 and the row is not
    // handed out.
    EXPECT_EQ(list(Reply(9, "<StatusCode>4</StatusCode><RecordChannelList><RecordChannel/></RecordChannelList>"), out),
              -64);
    EXPECT_FALSE(out);
    // Success without a list element leaves out without a value, which callers must tell apart
    // from an empty list.
    EXPECT_EQ(list(Reply(9, ""), out), 0);
    EXPECT_FALSE(out);
    // The reply carries Operate 14, not the 9 that was asked for, so its list is ignored, yet the
    // call still returns 0.
    EXPECT_EQ(list(Reply(14, "<RecordChannelList><RecordChannel/></RecordChannelList>"), out), 0);
    EXPECT_FALSE(out);
    // Here the list element is present but has no rows, so out holds an empty vector.
    EXPECT_EQ(list(Reply(9, "<RecordChannelList/>"), out), 0);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    // The 40-character time segment makes the second row unreadable. The whole reply is then
    // refused and the good first row is not handed out, so a caller does not mistake a partial
    // list for a complete one.
    EXPECT_EQ(list(Reply(9, "<RecordChannelList><RecordChannel><Channel>2</Channel></RecordChannel>"
                            "<RecordChannel><TimeSegment0>" +
                                std::string(40, 'A') + "</TimeSegment0></RecordChannel></RecordChannelList>"),
                   out),
              kSchedoraNetworkError);
    EXPECT_FALSE(out);
    EXPECT_EQ(list(Reply(9, "<RecordChannelList><RecordChannel><Channel>2</Channel></RecordChannel>"
                            "<RecordChannel><Channel>5</Channel></RecordChannel></RecordChannelList>"),
                   out),
              0);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[1].Channel, 5);
    // The requests behind failed replies are checked as well: what the peer answered has no
    // influence on how the query was sent.
    for (const auto& r : peer.Requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(ReadSchedoraRequest(r.body).Operate, kOpListChannels);
    }

    // The month map takes the reply's fields, zero where it has none.
    RecordMonthMap month{2026, 12, -1, 0, 77, 10, 1};
    peer.Answer(Reply(19, "<Year>2026</Year><Month>12</Month><DeviceId>10</DeviceId>"));
    EXPECT_EQ(SchedoraGetMonthMap(peer.Endpoint(), month), 0);
    // The -1, the 77 and the trailing 1 set before the call all turn to 0, because the reply names
    // just the year, month and device.
    EXPECT_TRUE(month == (RecordMonthMap{2026, 12, 0, 0, 0, 10, 0}));
    peer.Answer(Reply(17, "<RecordFileList/>"));
    // Unlike the list query above, which returned 0 for a reply with another Operate, the month
    // map reports an error when the reply is not its own.
    EXPECT_EQ(SchedoraGetMonthMap(peer.Endpoint(), month), kSchedoraNetworkError);
}

// Each of these records is turned down on the client's side with kSchedoraNoRequest, a code
// distinct from a network error, so a caller can tell a bad request from an unreachable server.
TEST(SchedoraClientPeer, RecordsThatMakeNoRequestSendNothing)
{
    ScriptedPeer peer;
    const SchedoraEndpoint e = peer.Endpoint();
    RecordSearchRequest search;
    search.DeviceId = 10;
    search.StrategyId = 1;
    // Start and end are the same second, so the search covers no time span; the server test below
    // uses a full day and is accepted.
    search.StartTime = search.EndTime = 1700000000;
    std::optional<std::vector<RecordFileRow>> files = std::vector<RecordFileRow>(1);
    EXPECT_EQ(SchedoraRemoveDevices(e, DeviceRemoveRequest{}), kSchedoraNoRequest);
    EXPECT_EQ(SchedoraCopyChannel(e, ChannelCopyRequest{}), kSchedoraNoRequest);
    EXPECT_EQ(SchedoraSetGlobalFlag(e, GlobalFlagRequest{0, 0}), kSchedoraNoRequest);
    EXPECT_EQ(SchedoraListRecordFiles(e, search, files), kSchedoraNoRequest);
    // The row put in beforehand is gone, so out is cleared even when no request is made.
    EXPECT_FALSE(files);
    EXPECT_TRUE(peer.Requests().empty());
}

// Another program on the port: answers every request with one HTTP status
// and an empty body.
class StatusPeer {
public:
    // The port argument is 0 and so is the port in the loopback address, so the system picks a
    // free one; Endpoint asks the daemon which.
    explicit StatusPeer(unsigned status) : status_(status)
    {
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &StatusPeer::Answer, this,
                                   MHD_OPTION_SOCK_ADDR, &Loopback(), MHD_OPTION_END);
        EXPECT_NE(daemon_, nullptr);
    }
    ~StatusPeer() { MHD_stop_daemon(daemon_); }
    SchedoraEndpoint Endpoint() const
    {
        SchedoraEndpoint e;
        e.port = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
        return e;
    }

private:
    // A static object gives the daemon options an address to point to that stays valid, and
    // returning a reference lets the caller take that address.
    static const sockaddr_in& Loopback()
    {
        static sockaddr_in addr = [] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        }();
        return addr;
    }
    // libmicrohttpd calls this several times per request: once after the headers, then for each
    // piece of the body, and finally with a size of zero. The response is queued in that last
    // call, so the client has sent its whole body before the status arrives. The state pointer
    // merely marks that the first call has happened.
    static MHD_Result Answer(void* self, MHD_Connection* connection, const char*, const char*, const char*,
                             const char*, size_t* upload_size, void** state)
    {
        if (!*state) {  // headers only: ask for the body
            *state = self;
            return MHD_YES;
        }
        // Setting the size to zero tells the library that this piece was consumed; the body itself
        // is dropped.
        if (*upload_size) {
            *upload_size = 0;
            return MHD_YES;
        }
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        const MHD_Result rc = MHD_queue_response(connection, static_cast<StatusPeer*>(self)->status_, r);
        // Queueing takes its own reference to the response, so this gives up the local one without
        // cutting the reply short.
        MHD_destroy_response(r);
        return rc;
    }

    unsigned status_;
    MHD_Daemon* daemon_ = nullptr;
};

// Refusals before any Schedora handler ran come with an HTTP status other
// than 2xx and an empty body: a command must not count them as success.
TEST(SchedoraClientPeer, HttpRefusalsAreFailuresForCommandsAndQueries)
{
    servolith::ServolithLimits small_body;
    // Both request documents are longer than 64 bytes, so the command and the query are refused
    // alike; the empty request list at the end confirms it.
    small_body.max_body_bytes = 64;
    ScriptedPeer body_cap(small_body);          // 413
    ScriptedPeer other_resource({}, "Other");   // 404
    StatusPeer forbidden(403), server_error(500);
    ScriptedPeer empty_ok;                      // 200, empty body
    // The last row is the contrast: with the same empty body, a 200 lets the command succeed,
    // while the query still fails for want of a document. The body alone cannot decide, so the
    // client has to look at the HTTP status.
    const struct {
        const char* name;
        SchedoraEndpoint endpoint;
        int command;
        int query;
    } cases[] = {
        {"body over the server's cap (413)", body_cap.Endpoint(), kSchedoraNetworkError, kSchedoraNetworkError},
        {"handler under another resource (404)", other_resource.Endpoint(), kSchedoraNetworkError,
         kSchedoraNetworkError},
        {"403 with an empty body", forbidden.Endpoint(), kSchedoraNetworkError, kSchedoraNetworkError},
        {"500 with an empty body", server_error.Endpoint(), kSchedoraNetworkError, kSchedoraNetworkError},
        {"200 with an empty body", empty_ok.Endpoint(), 0, kSchedoraNetworkError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SchedoraAddStrategy(c.endpoint, StrategyRow{0, 0, 1, "plan"}),
                  c.command);
        // One row is put in beforehand, so the check below shows that a failed query clears it.
        std::optional<std::vector<StrategyRow>> out = std::vector<StrategyRow>(1);
        EXPECT_EQ(SchedoraListStrategies(c.endpoint, out), c.query);
        EXPECT_FALSE(out);
    }
    // Nothing was recorded, so these refusals came from the web server before Handle ran.
    EXPECT_TRUE(body_cap.Requests().empty());
    EXPECT_TRUE(other_resource.Requests().empty());
}

// A listening socket that never accepts: the connection completes in the
// backlog and the request is never answered.
TEST(SchedoraClientTransport, PeerThatNeverAnswersOrIsGoneGivesNetworkError)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    // The bind used port 0, so the port the system chose has to be read back into addr before the
    // endpoint can name it.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SchedoraEndpoint silent;
    silent.port = ntohs(addr.sin_port);
    // Short limits keep the test quick. The connection itself succeeds through the backlog, so it
    // is the 300 ms transfer limit that ends each call.
    silent.connect_timeout_ms = 200;
    silent.transfer_timeout_ms = 300;
    RecordMonthMap month{2026, 12, -1, 0, 0, 10, 1};
    EXPECT_EQ(SchedoraGetMonthMap(silent, month), kSchedoraNetworkError);
    EXPECT_EQ(month.DataMap, 0u);
    EXPECT_EQ(SchedoraSetGlobalFlag(silent, GlobalFlagRequest{2, 0}), kSchedoraNetworkError);
    // Closing the socket frees the port but leaves the endpoint as it was, so the next call meets
    // a refused connection and must give the same error as the timeout.
    close(fd);
    // Nothing listens on the port any more: refused at once.
    EXPECT_EQ(SchedoraSetGlobalFlag(silent, GlobalFlagRequest{2, 0}), kSchedoraNetworkError);
}

// The real recording server, in-process on a free port.
using SchedoraClientServerTest = client_test::SchedoraServerTest;

// Any user may listen on a free loopback port, the recording server's one
// while it does not run. Such a listener gets no byte from the client, no
// device password above all, and the call says whose listener it was.
TEST(SchedoraClientTransport, AListenerOfAnotherUserGetsNoRequest)
{
    // The listener reports two lines, first its port and then what it received. It exits with 1 if
    // the socket could not be set up, 2 if nobody connected within 20 seconds, and 0 otherwise.
    // The exit code matters: 0 bytes would also be true of a client that never connected, and code
    // 2 rules that out.
    testsupport::OtherAccount other([](int report) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return 1;
        testsupport::Report(report, std::to_string(ntohs(addr.sin_port)));
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return 2;
        const int c = accept(listener, nullptr, nullptr);
        std::string got;
        char buf[4096];
        // Reads until the client closes, which makes read return 0, or until 5 seconds pass
        // without data. Each poll starts a new 5 seconds, so slow data would still be counted.
        for (pollfd q{c, POLLIN, 0}; poll(&q, 1, 5000) == 1;) {
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        testsupport::Report(report, "received " + std::to_string(got.size()) + " bytes" +
                                        (got.find("DevicePw-77") != std::string::npos ? " with the password" : ""));
        return 0;
    });
    const std::string port = other.ReadLine();
    // Checked before std::stoi, which throws on text without a leading number; the message shows
    // whatever was reported instead.
    ASSERT_FALSE(port.empty() || port.find_first_not_of("0123456789") != std::string::npos) << port;
    SchedoraEndpoint endpoint;
    endpoint.port = uint16_t(std::stoi(port));
    SchedoraDevice device;
    device.id = 7;
    device.strategy = 1;
    device.account = "admin";
    // The same text the listener searches for, so a leak would show up by name in its report.
    device.password = "DevicePw-77";
    device.address = "192.0.2.7";
    // The error differs from kSchedoraNetworkError, so the caller can tell a foreign listener from
    // a server that is not running.
    EXPECT_EQ(SchedoraAddDevice(endpoint, device), kSchedoraNotOwnServer);
    EXPECT_EQ(other.ReadLine(), "received 0 bytes");
    EXPECT_EQ(other.WaitExit(), 0);
}

// Walks a plan through its whole life. Strategy, device and channel are made in that order because
// each later record names the earlier ones by id. The plan is then read back, the device removed,
// and the server told to end.
TEST_F(SchedoraClientServerTest, PlanMadeAndReadBackThenTheServerIsToldToEnd)
{
    StartServer();
    const SchedoraEndpoint e = Endpoint();

    EXPECT_EQ(SchedoraAddStrategy(e, StrategyRow{0, 0, 1, "Custom"}), 0);
    // Only the case differs from the name above, so names are compared without regard to case.
    EXPECT_EQ(SchedoraAddStrategy(e, StrategyRow{0, 0, 1, "custom"}), -68);  // name in use
    std::optional<std::vector<StrategyRow>> strategies;
    ASSERT_EQ(SchedoraListStrategies(e, strategies), 0);
    ASSERT_TRUE(strategies);
    // The strategy is looked up by name, as its id is assigned by the server and the list may hold
    // other rows.
    const auto plan = std::find_if(strategies->begin(), strategies->end(),
                                   [](const StrategyRow& s) { return s.StrategyName == "Custom"; });
    ASSERT_NE(plan, strategies->end());
    const uint32_t strategy = uint32_t(plan->UniqueId);

    SchedoraDevice device;
    device.id = 5;
    device.strategy = strategy;
    device.cmd_port = 6060;
    device.media_port = 6061;
    device.http_port = 80;
    device.mac = "00:11:22:33:44:55";
    device.account = "admin";
    device.password = "secret";
    device.address = "127.0.0.1";
    device.serial = "SN0005";
    EXPECT_EQ(SchedoraAddDevice(e, device), 0);
    // The same device id is sent again with a new password, so this goes through the modify call
    // and not a second add.
    device.password = "changed";
    EXPECT_EQ(SchedoraModifyDevice(e, device), 0);

    RecordChannelRow channel;
    channel.DeviceId = 5;
    channel.StrategyId = strategy;
    channel.Enable = 1;
    channel.Channel = 0;
    channel.Duration = 600;
    channel.RecordFormat = 1;
    // Each segment is a string of 24 characters. Segment 3 is 8 zeros, 10 times 'A' and 6 zeros,
    // again 24, so the comparison below would catch a segment that came back shifted or under
    // another index.
    channel.TimeSegment.fill(std::string(24, '0'));
    channel.TimeSegment[3] = std::string(8, '0') + std::string(10, 'A') + std::string(6, '0');
    EXPECT_EQ(SchedoraAddChannel(e, channel), 0);
    RecordChannelRow unknown_device = channel;
    // Device 6 was never added, so the server refuses the channel; the list below must therefore
    // still hold a single row.
    unknown_device.DeviceId = 6;
    EXPECT_EQ(SchedoraAddChannel(e, unknown_device), -11);
    std::optional<std::vector<RecordChannelRow>> channels;
    ASSERT_EQ(SchedoraListChannels(e, channels), 0);
    ASSERT_TRUE(channels);
    ASSERT_EQ(channels->size(), 1u);
    RecordChannelRow listed = channels->front();
    EXPECT_NE(listed.UniqueId, 0u);
    // The server assigned this id. Copying it lets the whole row be compared with one ==, and the
    // modify call below needs it to name the row.
    channel.UniqueId = listed.UniqueId;
    EXPECT_TRUE(listed == channel);
    channel.Duration = 1200;
    EXPECT_EQ(SchedoraModifyChannel(e, channel), 0);
    ASSERT_EQ(SchedoraListChannels(e, channels), 0);
    EXPECT_EQ(channels->at(0).Duration, 1200);

    EXPECT_EQ(SchedoraAddDiskMap(e, DiskMapRow{0x1, 0, strategy, 2}), 0);
    std::optional<std::vector<DiskMapRow>> disks;
    ASSERT_EQ(SchedoraListDiskMaps(e, disks), 0);
    ASSERT_TRUE(disks);
    const auto disk = std::find_if(disks->begin(), disks->end(),
                                   [&](const DiskMapRow& d) { return d.StrategyId == strategy; });
    ASSERT_NE(disk, disks->end());
    EXPECT_EQ(disk->DiskMap, 0x1u);

    RecordMonthMap month{2026, 12, -1, 0, 0xFFu, 5, strategy};
    ASSERT_EQ(SchedoraGetMonthMap(e, month), 0);
    // The 0xFF set beforehand is replaced by 0, since nothing has been recorded. The -1 survives
    // here because it comes back in the server's reply, while the scripted reply without that
    // field gave 0.
    EXPECT_TRUE(month == (RecordMonthMap{2026, 12, -1, 0, 0, 5, strategy}));

    RecordSearchRequest search;
    search.Channel = 0;
    search.RecordType = 15;
    search.DeviceId = 5;
    search.StrategyId = strategy;
    search.StartTime = 1700000000;
    // 86400 seconds after the start, so the search covers one day.
    search.EndTime = 1700086400;
    std::optional<std::vector<RecordFileRow>> files;
    ASSERT_EQ(SchedoraListRecordFiles(e, search, files), 0);
    // No file matches, yet out holds a value: the server sent an empty list rather than leaving it
    // out.
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());

    DeviceRemoveRequest remove;
    remove.entries = {{1, 5, strategy}};
    EXPECT_EQ(SchedoraRemoveDevices(e, remove), 0);
    ASSERT_EQ(SchedoraListChannels(e, channels), 0);
    // Removing the device took its channel along; no separate call removed it.
    EXPECT_TRUE(channels->empty());

    EXPECT_EQ(SchedoraSetGlobalFlag(e, GlobalFlagRequest{1, 0}), 0);
    // Flag 1 is accepted without asking the server to close; flag 2 below does ask for it.
    EXPECT_FALSE(close_requested_.IsSet());
    EXPECT_EQ(SchedoraSetGlobalFlag(e, GlobalFlagRequest{2, 0}), 0);
    // The request to close is waited for, up to 10 seconds, rather than read at once, and it must
    // arrive before the test stops the server itself.
    ASSERT_TRUE(close_requested_.Wait(10000));
    StopServer();
    EXPECT_EQ(SchedoraListStrategies(e, strategies), kSchedoraNetworkError);
    // The strategies read earlier are still in the variable, so this shows that a failed call does
    // not leave old rows behind.
    EXPECT_FALSE(strategies);
}

// The calls of the client core reach whatever server the process-wide
// endpoint names, and only that one.
TEST_F(SchedoraClientServerTest, CoreCallsFollowTheProcessEndpoint)
{
    StartServer();
    // The endpoint is shared by the whole process, so it is kept here and put back at the end for
    // the tests that follow.
    const SchedoraEndpoint saved = CurrentSchedoraEndpoint();
    EXPECT_EQ(saved.port, 7777);
    SetSchedoraEndpoint(Endpoint());

    // Setup uses the calls that take an endpoint; the ones without, further down, are those under
    // test.
    ASSERT_EQ(SchedoraAddStrategy(Endpoint(), StrategyRow{0, 0, 1, "Plan"}), 0);
    std::optional<std::vector<StrategyRow>> strategies;
    ASSERT_EQ(SchedoraListStrategies(Endpoint(), strategies), 0);
    ASSERT_TRUE(strategies && !strategies->empty());
    const uint32_t strategy = uint32_t(strategies->back().UniqueId);

    SchedoraDevice device;
    device.id = 8;
    device.strategy = strategy;
    device.cmd_port = 6060;
    device.account = "admin";
    device.address = "127.0.0.1";
    device.serial = "SN0008";
    ASSERT_EQ(SchedoraAddDevice(Endpoint(), device), 0);
    device.address = "127.0.0.2";
    EXPECT_EQ(SchedoraModifyDevice(device), 0);
    // Reads the device list through the fixture's own Post, not through the client, so the result
    // does not depend on the process-wide endpoint.
    const auto addresses = [&] {
        std::vector<std::string> out;
        for (const auto& d : Post(cantorel_test::Doc(5)).Entries("DeviceList", "Device"))
            out.push_back(d.at("Address"));
        return out;
    };
    EXPECT_EQ(addresses(), std::vector<std::string>{"127.0.0.2"});
    RecordMonthMap month{2026, 12, -1, 0, 0xFFu, 8, strategy};
    EXPECT_EQ(SchedoraGetMonthMap(month), 0);
    EXPECT_EQ(month.DataMap, 0u);
    std::optional<std::vector<RecordFileRow>> files;
    RecordSearchRequest search;
    search.RecordType = 15;
    search.DeviceId = 8;
    search.StrategyId = strategy;
    search.StartTime = 1700000000;
    search.EndTime = 1700086400;
    EXPECT_EQ(SchedoraListRecordFiles(search, files), 0);
    EXPECT_TRUE(files && files->empty());
    DeviceRemoveRequest remove;
    remove.entries = {{1, 8, strategy}};
    EXPECT_EQ(SchedoraRemoveDevices(remove), 0);
    EXPECT_TRUE(addresses().empty());

    // Pointed elsewhere, nothing more reaches this server.
    ScriptedPeer other;
    SetSchedoraEndpoint(other.Endpoint());
    // The scripted peer answers with an empty body, which a command takes as success, so the 0
    // does not tell which server was reached. The request count and the close flag below do.
    EXPECT_EQ(SchedoraSetGlobalFlag(GlobalFlagRequest{2, 0}), 0);
    EXPECT_EQ(other.Requests().size(), 1u);
    // This wait is expected to run out, so it is kept to 200 ms.
    EXPECT_FALSE(close_requested_.Wait(200));

    SetSchedoraEndpoint(Endpoint());
    // The same call as before now sets the flag, which shows that the endpoint is looked up on
    // each call and not kept from the first one.
    EXPECT_EQ(SchedoraSetGlobalFlag(GlobalFlagRequest{2, 0}), 0);
    EXPECT_TRUE(close_requested_.Wait(10000));
    SetSchedoraEndpoint(saved);
    StopServer();
}

}  // namespace
