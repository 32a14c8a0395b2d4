// The Schedora client over HTTP: against a scripted peer that answers what
// each case needs, against the real recording server in-process, and
// against peers that refuse or never answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedora/schedora_documents.h"
#include "schedora_client.h"
#include "server_fixture.h"
#include "servolith/servolith.h"

namespace {

using namespace schedora;
using namespace talvoro;

// A Schedora peer on 127.0.0.1 that records each request and answers with
// the text the test set.
class ScriptedPeer {
public:
    // Strings are copied out of the servolith request, so a test can still compare them after the
    // exchange is over.
    struct Request {
        std::string method;
        std::string content_type;
        std::string body;
    };

    // Asks for port "0", so the system picks a free one and peers in several tests cannot collide;
    // Endpoint() reads the real number back.
    ScriptedPeer()
    {
        web_ = servolith::Servolith("127.0.0.1", "0", "./");
        EXPECT_NE(web_, nullptr);
        // The handler is registered before the thread starts Run(), so not even the first request
        // can arrive without one. It gets this as its context, so the peer must stay at the same
        // address while the loop runs.
        web_->RegisterHandler("Schedora", &ScriptedPeer::Handle, this);
        loop_ = std::thread([this] { web_->Run(); });
    }
    ~ScriptedPeer()
    {
        // join() waits for Run() to return, so the loop has to be ended first. With the two lines
        // swapped the destructor would wait on a loop that nobody stops.
        servolith::ServolithDestroy(web_);
        loop_.join();
    }

    // Fills in just the port; host and timeouts stay at the defaults of SchedoraEndpoint, which
    // therefore have to reach 127.0.0.1.
    SchedoraEndpoint Endpoint() const
    {
        SchedoraEndpoint e;
        e.port = web_->Port();
        return e;
    }
    // The text stays in force for each later request until it is replaced. An empty one makes
    // Handle leave the reply unset. The lock is needed because the server's loop reads answer_
    // while the test's thread writes it.
    void Answer(std::string text)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(text);
    }
    // Returns a copy made under the lock, so the caller can walk through it while the peer goes on
    // recording.
    std::vector<Request> Requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Serves two kinds of call: one with a request, which is recorded and answered, and one with
    // neither request nor method, which gives back an earlier reply to be freed.
    static int Handle(servolith::IRequest* request, void* context, const char* method, char** reply)
    {
        // Has to come first, since request is null here and is dereferenced below. The free()
        // pairs with the strdup() at the end of this method, so a reply must come from malloc's
        // family and not from new.
        if (!request && !method) {
            free(*reply);
            return 0;
        }
        auto* self = static_cast<ScriptedPeer*>(context);
        size_t length = 0;
        const char* body = request->GetBody(&length);
        const char* type = request->GetHeader("Content-Type");
        std::lock_guard lock(self->mutex_);
        // A missing header or body is recorded as an empty string, because std::string cannot be
        // built from a null pointer. Recording happens before the reply is set, so a client call
        // that got its answer finds its request in Requests().
        self->requests_.push_back({method, type ? type : "", std::string(body ? body : "", length)});
        if (!self->answer_.empty())
            *reply = strdup(self->answer_.c_str());
        return 0;
    }

    servolith::IWebem* web_ = nullptr;
    std::thread loop_;
    // Guards answer_ and requests_, the two members shared by the test's thread and the loop.
    std::mutex mutex_;
    std::string answer_;
    std::vector<Request> requests_;
};

// Puts fields into the document as raw XML, unescaped, so a case can pass any elements, also ones
// that do not belong to op. Reply(2, "") gives a document with just Operate 2 in it.
std::string Reply(int op, const std::string& fields)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Schedora><Operate>" + std::to_string(op) + "</Operate>" +
           fields + "</Schedora>";
}

// For a command, no answer and no StatusCode both mean success. A known status maps to its own
// error, as 9 to -68, while 15 and -1 lie outside the table on either side and share -34.
TEST(SchedoraClientPeer, CommandsGoAsPutAndMapTheStatus)
{
    ScriptedPeer peer;
    StrategyRow strategy{0, 0, 1, "plan"};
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
    // One request for each of the eight cases: the client does not ask again, not even after the
    // answer it could not read. The assertion is fatal because requests[0] is used next.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].content_type, "application/xml");
    // The expected body comes from the shared writer, so this checks that the client sends the
    // writer's text unchanged, not what the XML looks like.
    const SchedoraRecord record = strategy;
    EXPECT_EQ(requests[0].body, WriteSchedoraRequest(kOpAddStrategy, &record));
}

TEST(SchedoraClientPeer, QueriesGoAsPostAndHandOutTheList)
{
    ScriptedPeer peer;
    // Puts three rows into out before each call, so a call that left out untouched could pass
    // neither for "no list" nor for "an empty list".
    const auto list = [&](const std::string& answer, std::optional<std::vector<RecordChannelRow>>& out) {
        peer.Answer(answer);
        out = std::vector<RecordChannelRow>(3);  // whatever was there goes
        return SchedoraListChannels(peer.Endpoint(), out);
    };
    std::optional<std::vector<RecordChannelRow>> out;
    // An empty answer is a failure for a query, though the same answer is a success for a command.
    EXPECT_EQ(list("", out), kSchedoraNetworkError);
    EXPECT_FALSE(out);
    // A status other than success wins over a list in the same reply: 4 becomes -64 and the row is
    // dropped.
    EXPECT_EQ(list(Reply(9, "<StatusCode>4</StatusCode><RecordChannelList><RecordChannel/></RecordChannelList>"), out),
              -64);
    EXPECT_FALSE(out);
    // Success without a list leaves out disengaged, while the empty RecordChannelList further down
    // gives an engaged vector with no rows. Callers have to tell the two apart.
    EXPECT_EQ(list(Reply(9, ""), out), 0);
    EXPECT_FALSE(out);
    // A list under Operate 14 instead of 9 is not handed out, yet the call still returns 0.
    EXPECT_EQ(list(Reply(14, "<RecordChannelList><RecordChannel/></RecordChannelList>"), out), 0);
    EXPECT_FALSE(out);
    EXPECT_EQ(list(Reply(9, "<RecordChannelList/>"), out), 0);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    // The second row's segment has 40 characters, and that refuses the answer as a whole: the
    // sound row for channel 2 before it is not handed out either.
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
    // Runs before the month map calls below, because each request recorded so far must be a
    // channel list query.
    for (const auto& r : peer.Requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(ReadSchedoraRequest(r.body).Operate, kOpListChannels);
    }

    // The month map takes the reply's fields, zero where it has none.
    RecordMonthMap month{2026, 12, -1, 0, 77, 10, 1};
    peer.Answer(Reply(19, "<Year>2026</Year><Month>12</Month><DeviceId>10</DeviceId>"));
    EXPECT_EQ(SchedoraGetMonthMap(peer.Endpoint(), month), 0);
    // The -1, 77 and final 1 that went in are missing from the reply and come back as 0, so the
    // record is replaced and not merged.
    EXPECT_TRUE(month == (RecordMonthMap{2026, 12, 0, 0, 0, 10, 0}));
    // A reply of another Operate is a network error here, unlike in the list query above, which
    // returned 0 for it.
    peer.Answer(Reply(17, "<RecordFileList/>"));
    EXPECT_EQ(SchedoraGetMonthMap(peer.Endpoint(), month), kSchedoraNetworkError);
}

TEST(SchedoraClientPeer, RecordsThatMakeNoRequestSendNothing)
{
    ScriptedPeer peer;
    const SchedoraEndpoint e = peer.Endpoint();
    RecordSearchRequest search;
    search.DeviceId = 10;
    search.StrategyId = 1;
    // Start and end are the same second, so the search covers no time.
    search.StartTime = search.EndTime = 1700000000;
    // Starts with one row, to show that out is cleared even when no request is made.
    std::optional<std::vector<RecordFileRow>> files = std::vector<RecordFileRow>(1);
    EXPECT_EQ(SchedoraRemoveDevices(e, DeviceRemoveRequest{}), kSchedoraNoRequest);
    EXPECT_EQ(SchedoraCopyChannel(e, ChannelCopyRequest{}), kSchedoraNoRequest);
    EXPECT_EQ(SchedoraSetGlobalFlag(e, GlobalFlagRequest{0, 0}), kSchedoraNoRequest);
    EXPECT_EQ(SchedoraListRecordFiles(e, search, files), kSchedoraNoRequest);
    EXPECT_FALSE(files);
    // The return codes alone would not prove that nothing was sent; the peer was listening and
    // recorded no request.
    EXPECT_TRUE(peer.Requests().empty());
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
    // The address was bound with port 0, so the number the system chose has to be read back before
    // a client can be pointed at it.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SchedoraEndpoint silent;
    silent.port = ntohs(addr.sin_port);
    // The backlog completes the connection, so it is the transfer limit of 300 ms that ends the
    // calls below.
    silent.connect_timeout_ms = 200;
    silent.transfer_timeout_ms = 300;
    RecordMonthMap month{2026, 12, -1, 0, 0, 10, 1};
    EXPECT_EQ(SchedoraGetMonthMap(silent, month), kSchedoraNetworkError);
    EXPECT_EQ(month.DataMap, 0u);
    EXPECT_EQ(SchedoraSetGlobalFlag(silent, GlobalFlagRequest{2, 0}), kSchedoraNetworkError);
    close(fd);
    // Nothing listens on the port any more: refused at once.
    EXPECT_EQ(SchedoraSetGlobalFlag(silent, GlobalFlagRequest{2, 0}), kSchedoraNetworkError);
}

// The real recording server, in-process on a free port.
class SchedoraClientServerTest : public cantorel_test::ServerFixture {
protected:
    // The test takes the endpoint after StartServer(), when the fixture's server has its port.
    SchedoraEndpoint Endpoint() const
    {
        SchedoraEndpoint e;
        e.port = port_;
        return e;
    }
};

// The steps build on each other: the strategy's id goes into the device, channel, disk map and
// searches, and removing the device must take its channel along.
TEST_F(SchedoraClientServerTest, PlanMadeAndReadBackThenTheServerIsToldToEnd)
{
    StartServer();
    const SchedoraEndpoint e = Endpoint();

    EXPECT_EQ(SchedoraAddStrategy(e, StrategyRow{0, 0, 1, "Custom"}), 0);
    // Names clash regardless of case.
    EXPECT_EQ(SchedoraAddStrategy(e, StrategyRow{0, 0, 1, "custom"}), -68);  // name in use
    std::optional<std::vector<StrategyRow>> strategies;
    ASSERT_EQ(SchedoraListStrategies(e, strategies), 0);
    ASSERT_TRUE(strategies);
    // Adding a strategy does not hand back its id, so the plan is looked up by name in the list.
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
    device.password = "changed";
    EXPECT_EQ(SchedoraModifyDevice(e, device), 0);

    RecordChannelRow channel;
    channel.DeviceId = 5;
    channel.StrategyId = strategy;
    channel.Enable = 1;
    channel.Channel = 0;
    channel.Duration = 600;
    channel.RecordFormat = 1;
    channel.TimeSegment.fill(std::string(24, '0'));
    // 8 + 10 + 6 characters make 24 like the other segments, but with a different pattern, so
    // segments swapped or lost on the way would show in the comparison below.
    channel.TimeSegment[3] = std::string(8, '0') + std::string(10, 'A') + std::string(6, '0');
    EXPECT_EQ(SchedoraAddChannel(e, channel), 0);
    // Device 6 was never added. The refusal must also store nothing, which the list of exactly one
    // channel confirms.
    RecordChannelRow unknown_device = channel;
    unknown_device.DeviceId = 6;
    EXPECT_EQ(SchedoraAddChannel(e, unknown_device), -11);
    std::optional<std::vector<RecordChannelRow>> channels;
    ASSERT_EQ(SchedoraListChannels(e, channels), 0);
    ASSERT_TRUE(channels);
    ASSERT_EQ(channels->size(), 1u);
    RecordChannelRow listed = channels->front();
    EXPECT_NE(listed.UniqueId, 0u);
    // The server assigns the id. Copying it over lets the rows be compared as a whole, and lets
    // the modify call below address the stored row.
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

    // 0xFF goes in and 0 must come back, so the zero is the server's answer for a month without
    // recordings and not a leftover.
    RecordMonthMap month{2026, 12, -1, 0, 0xFFu, 5, strategy};
    ASSERT_EQ(SchedoraGetMonthMap(e, month), 0);
    EXPECT_TRUE(month == (RecordMonthMap{2026, 12, -1, 0, 0, 5, strategy}));

    RecordSearchRequest search;
    search.Channel = 0;
    search.RecordType = 15;
    search.DeviceId = 5;
    search.StrategyId = strategy;
    search.StartTime = 1700000000;
    search.EndTime = 1700086400;
    std::optional<std::vector<RecordFileRow>> files;
    ASSERT_EQ(SchedoraListRecordFiles(e, search, files), 0);
    ASSERT_TRUE(files);
    // A search over one day (86400 seconds) that finds nothing is a success with an empty list,
    // not a missing one.
    EXPECT_TRUE(files->empty());

    DeviceRemoveRequest remove;
    remove.entries = {{1, 5, strategy}};
    EXPECT_EQ(SchedoraRemoveDevices(e, remove), 0);
    ASSERT_EQ(SchedoraListChannels(e, channels), 0);
    // No call removed the channel itself; it went with device 5.
    EXPECT_TRUE(channels->empty());

    // Flag 1 is accepted without asking the server to end; flag 2 is the one that raises
    // close_requested_.
    EXPECT_EQ(SchedoraSetGlobalFlag(e, GlobalFlagRequest{1, 0}), 0);
    EXPECT_FALSE(close_requested_.IsSet());
    EXPECT_EQ(SchedoraSetGlobalFlag(e, GlobalFlagRequest{2, 0}), 0);
    ASSERT_TRUE(close_requested_.Wait(10000));
    // The flag merely raises the request, so the fixture still has to stop the server before the
    // port can be expected dead.
    StopServer();
    EXPECT_EQ(SchedoraListStrategies(e, strategies), kSchedoraNetworkError);
    // strategies still held the rows of the first listing, so this shows that a failed query
    // clears them.
    EXPECT_FALSE(strategies);
}

}  // namespace
