// The cloud web interface against a loopback stand-in for the service:
// every operation's request, every reply and its error code, the device
// list, texts with characters that need encoding, compressed replies,
// HTTPS with test certificates, a server that never answers, the seam the
// client core calls through, and a standard error that carries no secret.
#include "cloud_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud_seam.h"
#include "cloud_stub.h"
#include "device_record.h"
#include "test_support.h"
#include "text_ids.h"

namespace talvoro {
namespace {

using testsupport::CloudStub;
using testsupport::QueryPairs;
using testsupport::StubReply;
using testsupport::StubRequest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The key travels in the login's path and as "sn" in other requests.
constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";
// This word and the two below are unusual on purpose: the capture of standard error searches for
// them, and a common word could turn up by chance.
constexpr char kPassword[] = "pa55-secret";
// The replies of the device list test spell this value and the token out in raw JSON, so a change
// here has to be made there too.
constexpr char kDevicePwd[] = "dev-pwd-secret";
constexpr char kToken[] = "tok-secret-1";

// Standard error of the whole run goes to a file; at the end it must show
// the operations' results and no secret of any request or reply.
class StderrCapture : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Text still buffered belongs to the old standard error and has to leave before descriptor
        // 2 is pointed elsewhere.
        std::fflush(stderr);
        path_ = dir_.file("stderr.txt");
        const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // A copy of the real standard error is kept, since dup2 replaces descriptor 2 and TearDown
        // has to put it back.
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
        // This line proves that the capture works. Without it an empty file would pass the search
        // for secrets although nothing had been caught.
        std::fprintf(stderr, "capture begins\n");
    }
    void TearDown() override
    {
        // Flushing comes before the switch back, or the last lines would miss the file and escape
        // the search.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        const std::string text = testsupport::ReadFileText(path_);
        EXPECT_NE(text.find("capture begins"), std::string::npos) << "nothing captured";
        // Besides the secret values the list holds pieces of requests, such as "?", "mid=" and
        // "k2v", so a whole address written out is caught as well. "p w&+/%" is the start of the
        // password in the test of encoded texts. Any test in this program that prints one of these
        // to standard error fails here.
        for (const char* secret : {kPassword, kDevicePwd, kToken, "p w&+/%", "password", "pwd", "token", "?", "mid=",
                                   "account=", "k2v", "userId"})
            EXPECT_EQ(text.find(secret), std::string::npos) << "standard error shows " << secret << ":\n" << text;
    }

private:
    testsupport::TempDir dir_{"cloud_stderr"};
    std::string path_;
    int saved_ = -1;
};
// The registration runs while globals are initialised, before the tests start, and GoogleTest
// takes ownership of the object. The variable exists only to make that call happen.
[[maybe_unused]] ::testing::Environment* const g_capture = ::testing::AddGlobalTestEnvironment(new StderrCapture);

// Plain http is the default here because most tests talk to the loopback stub without
// certificates.
CloudServiceSettings Service(const std::string& scheme = "http")
{
    CloudServiceSettings s;
    s.app_key = kKey;
    s.scheme = scheme;
    return s;
}

CloudRequest Request(const CloudStub& stub, const CloudServiceSettings& service = Service(),
                     const std::string& account = "viewer")
{
    CloudRequest r("127.0.0.1", stub.Port(), service);
    // This string ends with the function, yet the login test expects the password to be sent
    // later, so SetAccount has to keep its own copy of the text.
    const std::string password = kPassword;
    r.SetAccount(account, &password);
    return r;
}

CloudDevice Device()
{
    CloudDevice d;
    d.origin = 1;
    // Records hold the service's id negated: -42 here must go out as 42.
    d.id = -42;
    d.did = "P2P-0001-ABCDE";
    d.alias = "Gate";
    d.account = "admin";
    d.pwd = kDevicePwd;
    return d;
}

bool IsNonce(const std::string& text)
{
    // A nonce is exactly ten characters, all of them ASCII digits or letters.
    return text.size() == 10 && text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
                                    std::string::npos;
}

// The members of a flat JSON object in the order they were written, with
// their string values.
Pairs JsonMembers(const std::string& body)
{
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    // Text that does not parse, or is no object, gives an empty list. A GET without a body thus
    // equals the empty expectation in the request table.
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject())
        return {};
    std::vector<std::pair<size_t, std::string>> at;
    // JsonCpp returns member names sorted and not as written, so each name's place is looked up in
    // the text. The search wants the colon right after the closing quote; a writer that put a
    // blank there would make every position npos and lose the order.
    for (const std::string& name : root.getMemberNames())
        at.emplace_back(body.find("\"" + name + "\":"), name);
    // Sorting by position brings back the order of writing.
    std::sort(at.begin(), at.end());
    Pairs out;
    // A value of another type gets a marker text, so an id sent as the number 42 instead of the
    // string "42" fails the comparison.
    for (const auto& [pos, name] : at)
        out.emplace_back(name, root[name].isString() ? root[name].asString() : "<not a string>");
    return out;
}

// ---- one operation per kind ----

enum class Op { Login, List, Find, AddDevice, Modify, Remove, AddHost, QueryHost };

// One place for whatever an operation can return. The device is a full record and binding starts
// at -1, so a check can tell a value that was written from one left alone.
struct Outcome {
    std::string user_id;
    std::vector<CloudDevice> devices;
    CloudAccountInfo info;
    CloudDevice device = Device();
    int binding = -1;
};

// Runs one operation on the request and returns its code, with results left in out. This lets the
// tables below name operations as data.
int Call(Op op, CloudRequest& r, Outcome& out)
{
    switch (op) {
    case Op::Login: {
        const int rc = r.Login();
        // The user id is read after a failed login too, so a row can check that a bad reply left
        // it empty.
        out.user_id = r.UserId();
        return rc;
    }
    case Op::List:
        return r.FindDevicesByAccount(&out.devices);
    case Op::Find:
        return r.FindTerminal(&out.info);
    case Op::AddDevice:
        return r.AddDevice(&out.device);
    case Op::Modify:
        return r.ModifyDevice(&out.device);
    case Op::Remove:
        return r.RemoveDevice(&out.device);
    case Op::AddHost:
        return r.AddHost(&out.device);
    case Op::QueryHost:
        return r.QueryHost(&out.device, &out.binding);
    }
    // Each Op returns inside the switch; this line gives the function a value for compilers that
    // cannot tell.
    return 1;
}

// Every operation is expected to send these five headers with exactly these values.
const char* const kCommonHeaders[][2] = {{"Accept", "*/*"},
                                         {"Accept-Charset", "UTF-8"},
                                         {"Accept-Encoding", "gzip, deflate"},
                                         {"Accept-Language", "en-US,en;q=0.9"},
                                         {"Connection", "keep-alive"}};

TEST(CloudRequests, EachOperationSendsItsRequest)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    const std::string base = "/k2v/api/mgr/";
    // The order counts, because JsonMembers keeps the order in which the members were written.
    const Pairs device_body = {{"account", "viewer"}, {"did", "P2P-0001-ABCDE"}, {"username", "admin"},
                               {"pwd", kDevicePwd},   {"alias", "Gate"},         {"sn", kKey}};
    Pairs modify_body = device_body;
    // Modify sends the same members as add, with the id in front of them.
    modify_body.insert(modify_body.begin(), {"id", "42"});
    const struct {
        const char* name;
        Op op;
        const char* method;
        std::string path;
        Pairs query;  // a value "<nonce>" stands for any nonce; a name "_<nonce>" for "_" and a nonce
        Pairs body;
    } cases[] = {
        {"login", Op::Login, "GET", base + "terminal/loginVerify/" + kKey,
         {{"account", "viewer"}, {"password", kPassword}, {"mid", "<nonce>"}}, {}},
        {"device list", Op::List, "GET", base + "userDevice/findByAccount",
         {{"sn", kKey}, {"account", "viewer"}, {"_<nonce>", ""}}, {}},
        {"account details", Op::Find, "GET", base + "terminal/find",
         {{"sn", kKey}, {"account", "viewer"}, {"_<nonce>", ""}}, {}},
        {"add device", Op::AddDevice, "POST", base + "userDevice/addDevice", {}, device_body},
        {"modify of id -42 sends 42", Op::Modify, "POST", base + "userDevice/modify", {}, modify_body},
        {"remove of id -42 ends in /42", Op::Remove, "GET", base + "userDevice/remove/42", {}, {}},
        {"add host", Op::AddHost, "POST", base + "new/addHost", {},
         {{"account", "viewer"}, {"did", "P2P-0001-ABCDE"}, {"sn", kKey}}},
        {"query host", Op::QueryHost, "GET", base + "new/queryHost", {{"did", "P2P-0001-ABCDE"}}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Forgetting the earlier requests makes the count below this row's alone.
        stub.Clear();
        // Adding a host succeeds only when the reply carries a token. For the other operations the
        // stub's own default reply is enough to give 0.
        if (tc.op == Op::AddHost)
            stub.Reply(R"({"code":0,"data":"t"})");
        CloudRequest r = Request(stub);
        Outcome out;
        EXPECT_EQ(Call(tc.op, r, out), 0);
        ASSERT_EQ(stub.Count(), 1u);
        const StubRequest got = stub.Requests()[0];
        EXPECT_EQ(got.method, tc.method);
        EXPECT_EQ(got.path, tc.path);
        const Pairs query = QueryPairs(got.query);
        // The loop indexes the expected pairs by the same i, so a difference in length has to stop
        // the test.
        ASSERT_EQ(query.size(), tc.query.size()) << got.query;
        for (size_t i = 0; i < query.size(); ++i) {
            // The name itself is random here, so it is checked in parts: an underscore, then a
            // nonce.
            if (tc.query[i].first == "_<nonce>") {
                EXPECT_EQ(query[i].first.substr(0, 1), "_");
                EXPECT_TRUE(IsNonce(query[i].first.substr(1))) << query[i].first;
                // The name stands alone in the query, without an equals sign. The decoded pairs
                // could not show this, since both forms give an empty value.
                EXPECT_EQ(got.query.find(query[i].first + "="), std::string::npos);
            } else if (tc.query[i].second == "<nonce>") {
                EXPECT_EQ(query[i].first, tc.query[i].first);
                EXPECT_TRUE(IsNonce(query[i].second)) << query[i].second;
            } else {
                EXPECT_EQ(query[i], tc.query[i]);
            }
        }
        EXPECT_EQ(JsonMembers(got.body), tc.body) << got.body;
        for (const auto& h : kCommonHeaders)
            EXPECT_EQ(got.Header(h[0]), h[1]) << h[0];
        // Only requests with a body name a content type. An absent header compares as an empty
        // text.
        EXPECT_EQ(got.Header("Content-Type"), tc.body.empty() ? "" : "application/json");
    }
}

TEST(CloudRequests, NoncesDifferFromCallToCall)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    // The same object logs in twice, so the nonce must be drawn for each call and not once when
    // the request is made.
    CloudRequest r = Request(stub);
    EXPECT_EQ(r.Login(), 0);
    EXPECT_EQ(r.Login(), 0);
    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The last pair of a login's query is its mid, the only one that may change between the two
    // calls.
    EXPECT_NE(QueryPairs(requests[0].query).back(), QueryPairs(requests[1].query).back());
}

// Cloud calls run on several threads at once (login dialog, account
// details, the core's synchronisation): their nonces share no state.
TEST(CloudRequests, ThreadsRunTheirOwnRequestsWithTheirOwnNonces)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    std::vector<std::thread> threads;
    // The workers count failures in an atomic and leave the verdict to the main thread.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread builds its own request object, and only the stub is shared.
            CloudRequest r = Request(stub);
            for (int i = 0; i < 5; ++i)
                if (r.Login() != kAppOk)
                    ++failures;
        });
    // All threads must have ended before the count and the stub's list are complete.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> nonces;
    for (const StubRequest& req : stub.Requests())
        nonces.insert(QueryPairs(req.query).back().second);
    // Four threads with five logins each make 20 requests. The set folds equal nonces together, so
    // 20 entries mean that no two were alike.
    EXPECT_EQ(nonces.size(), 20u);
}

TEST(CloudRequests, MissingPreconditionsSendNothing)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    const struct {
        const char* name;
        std::string key;
        std::string host;
        int port;
        std::string account;
        bool record;
        std::vector<Op> ops;
    } cases[] = {
        {"empty application key", "", "127.0.0.1", stub.Port(), "viewer", true,
         {Op::Login, Op::List, Op::Find, Op::AddDevice, Op::Modify, Op::Remove, Op::AddHost, Op::QueryHost}},
        {"empty host", kKey, "", stub.Port(), "viewer", true, {Op::Login, Op::Remove, Op::QueryHost}},
        {"host with a path in it", kKey, "127.0.0.1/x?", stub.Port(), "viewer", true, {Op::Login, Op::AddHost}},
        {"port 0", kKey, "127.0.0.1", 0, "viewer", true, {Op::Login, Op::List, Op::Modify, Op::Remove}},
        {"port past 65535", kKey, "127.0.0.1", 65536 + stub.Port(), "viewer", true, {Op::Login}},
        {"empty account", kKey, "127.0.0.1", stub.Port(), "", true,
         {Op::Login, Op::List, Op::Find, Op::AddDevice, Op::Modify, Op::AddHost, Op::QueryHost}},
        {"no record", kKey, "127.0.0.1", stub.Port(), "viewer", false,
         {Op::AddDevice, Op::Modify, Op::Remove, Op::AddHost, Op::QueryHost}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CloudServiceSettings service = Service();
        service.app_key = tc.key;
        CloudRequest r(tc.host, tc.port, service);
        const std::string password = kPassword;
        r.SetAccount(tc.account, &password);
        for (Op op : tc.ops) {
            SCOPED_TRACE(int(op));
            int rc = 0;
            // Rows without a record call the methods directly with a null pointer, because Call
            // always passes a real one.
            if (tc.record) {
                Outcome out;
                rc = Call(op, r, out);
            } else if (op == Op::AddDevice) {
                rc = r.AddDevice(nullptr);
            } else if (op == Op::Modify) {
                rc = r.ModifyDevice(nullptr);
            } else if (op == Op::Remove) {
                rc = r.RemoveDevice(nullptr);
            } else if (op == Op::AddHost) {
                rc = r.AddHost(nullptr);
            } else {
                // This branch stands for QueryHost. A row without a record may list only
                // operations that take one, or another operation would end up here.
                int binding = 0;
                rc = r.QueryHost(nullptr, &binding);
            }
            EXPECT_EQ(rc, kAppParameterError);
        }
    }
    // The count covers all rows together: not one of the refused calls may have reached the
    // server.
    EXPECT_EQ(stub.Count(), 0u);

    // The remove names the device only: no account needed.
    CloudRequest no_account("127.0.0.1", stub.Port(), Service());
    CloudDevice d = Device();
    EXPECT_EQ(no_account.RemoveDevice(&d), 0);
    EXPECT_EQ(stub.Count(), 1u);
}

TEST(CloudReplies, EachReplyGivesItsCode)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    using Check = std::function<void(const Outcome&)>;
    // For rows where the code alone matters.
    const Check none = [](const Outcome&) {};
    // The HTTP status is judged first: a 500 is a network error even though its body says code 0.
    // An empty body with status 200 is a parameter error. A body without a usable code, or with
    // text after the object, is a service error. Only then does the code itself count, as a number
    // or as a text that starts with one.
    const struct {
        const char* name;
        Op op;
        StubReply reply;
        // Code 1 is refined by the data text, differently for each operation. "2" means a wrong
        // password for the login, a device already added for add device, kAppCloudReply24 for add
        // host, and nothing special for modify. Data must be a text for this: the number 2 leaves
        // the login at kAppRequestFailed, while "3x" still counts as 3.
        int expected;
        // Looks at what the call left in the outcome. After add device refused with 1/2 the id
        // must still be -42, after a numeric 17 it is -17, and after the text "17" it is 0.
        Check check;
    } cases[] = {
        // transport
        {"HTTP 500", Op::Login, {500, R"({"code":0})"}, kAppNetworkError, none},
        {"HTTP 404 on a list", Op::List, {404, ""}, kAppNetworkError, none},
        {"HTTP 302 is not followed", Op::Find, {302, ""}, kAppNetworkError, none},
        {"empty 200", Op::Login, {200, ""}, kAppParameterError, none},
        {"empty 200 on a remove", Op::Remove, {200, ""}, kAppParameterError, none},
        // bodies that say nothing
        {"an HTML page", Op::Login, {200, "<html><body>proxy says hello</body></html>"}, kAppCloudServiceError,
         [](const Outcome& o) { EXPECT_EQ(o.user_id, ""); }},
        {"JSON without code", Op::Login, {200, R"({"data":{"userId":"u"}})"}, kAppCloudServiceError, none},
        {"JSON that is not an object", Op::Remove, {200, "[0]"}, kAppCloudServiceError, none},
        {"code an array", Op::Login, {200, R"({"code":[0]})"}, kAppCloudServiceError, none},
        {"code an object", Op::Modify, {200, R"({"code":{"v":0}})"}, kAppCloudServiceError, none},
        {"code null", Op::Remove, {200, R"({"code":null})"}, kAppCloudServiceError, none},
        {"code true", Op::Remove, {200, R"({"code":true})"}, kAppCloudServiceError, none},
        {"code a word", Op::Remove, {200, R"({"code":"ok"})"}, kAppCloudServiceError, none},
        {"something after the object", Op::Remove, {200, R"({"code":0} {"code":1})"}, kAppCloudServiceError, none},
        // login
        {"login without data", Op::Login, {200, R"({"code":0})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.user_id, ""); }},
        {"login with a user id", Op::Login, {200, R"({"code":0,"data":{"userId":"u-77"}})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.user_id, "u-77"); }},
        {"login with a numeric user id", Op::Login, {200, R"({"code":"0","data":{"userId":77}})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.user_id, ""); }},
        {"login 1/1", Op::Login, {200, R"({"code":1,"data":"1"})"}, kAppParameterError, none},
        {"login 1/2 wrong password", Op::Login, {200, R"({"code":1,"data":"2"})"}, kAppCloudWrongPassword, none},
        {"login 1/3 no such account", Op::Login, {200, R"({"code":"1","data":"3x"})"}, kAppCloudNoAccount, none},
        {"login 1 with data 2 as a number", Op::Login, {200, R"({"code":1,"data":2})"}, kAppRequestFailed, none},
        {"login -1", Op::Login, {200, R"({"code":-1,"data":"2"})"}, kAppCloudServiceError, none},
        {"login 5", Op::Login, {200, R"({"code":5})"}, kAppRequestFailed, none},
        // add device
        {"add device 1/2", Op::AddDevice, {200, R"({"code":1,"data":"2"})"}, kAppDeviceAlreadyAdded,
         [](const Outcome& o) { EXPECT_EQ(o.device.id, -42); }},
        {"add device 1/1", Op::AddDevice, {200, R"({"code":1,"data":"1"})"}, kAppParameterError, none},
        {"add device 1/3", Op::AddDevice, {200, R"({"code":1,"data":"3"})"}, kAppRequestFailed, none},
        {"add device 0/17", Op::AddDevice, {200, R"({"code":0,"data":17})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.device.id, -17); }},
        {"add device 0/text", Op::AddDevice, {200, R"({"code":0,"data":"17"})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.device.id, 0); }},
        // modify, remove
        {"modify 1/1", Op::Modify, {200, R"({"code":1,"data":"1"})"}, kAppParameterError, none},
        {"modify 1/2", Op::Modify, {200, R"({"code":1,"data":"2"})"}, kAppRequestFailed, none},
        {"modify 0", Op::Modify, {200, R"({"code":0})"}, kAppOk, none},
        {"remove 0", Op::Remove, {200, R"({"code":0,"data":null})"}, kAppOk, none},
        {"remove 1/1 has no refinement", Op::Remove, {200, R"({"code":1,"data":"1"})"}, kAppRequestFailed, none},
        // add host
        {"add host 0 with a token", Op::AddHost, {200, R"({"code":0,"data":"tok-secret-1"})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.device.token, kToken); }},
        {"add host 0 with an empty token", Op::AddHost, {200, R"({"code":0,"data":""})"}, kAppCloudServiceError,
         [](const Outcome& o) { EXPECT_EQ(o.device.token, ""); }},
        {"add host 0 without data", Op::AddHost, {200, R"({"code":0})"}, kAppCloudServiceError, none},
        {"add host 1/1", Op::AddHost, {200, R"({"code":1,"data":"1"})"}, kAppParameterError, none},
        {"add host 1/2", Op::AddHost, {200, R"({"code":1,"data":"2"})"}, kAppCloudReply24, none},
        {"add host 1/3", Op::AddHost, {200, R"({"code":1,"data":"3"})"}, kAppCloudReply23, none},
        // query host
        {"bound to this account in other letters", Op::QueryHost, {200, R"({"code":0,"data":{"account":"VieWer"}})"},
         kAppOk, [](const Outcome& o) { EXPECT_EQ(o.binding, kCloudBoundToThis); }},
        {"bound to another account", Op::QueryHost, {200, R"({"code":0,"data":{"account":"viewer2"}})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.binding, kCloudBoundToOther); }},
        {"bound to no account", Op::QueryHost, {200, R"({"code":0,"data":{"account":""}})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.binding, kCloudUnbound); }},
        {"query without data", Op::QueryHost, {200, R"({"code":0})"}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.binding, kCloudUnbound); }},
        // account details
        {"details", Op::Find,
         {200, R"({"code":0,"data":{"loginCount":12,"mobile":"+49 170 0000000","country":"DE",)"
               R"("createTime":"2024-01-02 03:04:05","lastLoginTime":"2025-06-07 08:09:10",)"
               R"("updateTime":"2025-06-07 08:09:11","email":"ops@example.org"}})"},
         kAppOk,
         [](const Outcome& o) {
             // The members are filled by position, and this order differs from that of the JSON:
             // the update time (…:11) stands before the last login (…:10). Each value is
             // different, so a mix-up shows.
             CloudAccountInfo want{12, "+49 170 0000000", "DE", "2025-06-07 08:09:11", "2025-06-07 08:09:10",
                                   "2024-01-02 03:04:05", "ops@example.org"};
             EXPECT_EQ(o.info, want);
         }},
        {"details with texts too long and counts of other types", Op::Find,
         {200, R"({"code":0,"data":{"loginCount":"12","mobile":"0123456789012345678901","email":5}})"}, kAppOk,
         [](const Outcome& o) {
             // The count came as the text "12", which is not converted.
             EXPECT_EQ(o.info.login_count, 0);
             // The reply holds 22 digits and the field keeps the first 19.
             EXPECT_EQ(o.info.mobile, "0123456789012345678");
             EXPECT_EQ(o.info.email, "");
         }},
        // compressed
        {"gzip reply", Op::Login, {200, R"({"code":0,"data":{"userId":"zipped"}})", true}, kAppOk,
         [](const Outcome& o) { EXPECT_EQ(o.user_id, "zipped"); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stub.Clear();
        stub.Reply(tc.reply);
        CloudRequest r = Request(stub);
        Outcome out;
        EXPECT_EQ(Call(tc.op, r, out), tc.expected);
        // Exactly one request also means that no failure is tried again and that the 302 leads to
        // no second call.
        EXPECT_EQ(stub.Count(), 1u);
        tc.check(out);
    }
}

TEST(CloudReplies, DeviceListRecords)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    CloudRequest r = Request(stub);

    // The list starts with three records so that the empty reply has something to remove.
    std::vector<CloudDevice> devices(3);
    stub.Reply(R"({"code":0,"data":[]})");
    EXPECT_EQ(r.FindDevicesByAccount(&devices), kAppOk);
    EXPECT_TRUE(devices.empty());
    // Filled again for the next reply: data that is not a list also counts as success with no
    // devices, and old records must not stay.
    devices.resize(2);
    stub.Reply(R"({"code":0,"data":{"not":"a list"}})");
    EXPECT_EQ(r.FindDevicesByAccount(&devices), kAppOk);
    EXPECT_TRUE(devices.empty());

    // 70 letters are more than the alias may have, so the first record below expects it cut to
    // kCloudAliasChars.
    const std::string long_alias(70, 'a');
    // Six elements, each with its own peculiarity: no attr1, an empty attr2, a guest with rights,
    // a text as id, a number as attr3, and last a bare number in place of an object.
    stub.Reply(R"({"code":0,"data":[)"
               R"({"id":5,"did":"D-1","alias":")" + long_alias + R"(","username":"admin","pwd":"dev-pwd-secret"},)"
               R"({"id":6,"did":"D-2","attr1":"tok-secret-1","attr3":"0","attr2":""},)"
               R"({"id":7,"did":"D-3","attr1":"tok-2","attr3":"1","attr2":"1,3"},)"
               R"({"id":"8","attr1":"","attr3":"1","attr2":"1"},)"
               R"({"id":9,"attr1":"tok-3","attr3":2,"attr2":"2,4,6,9"},)"
               R"(12]})");
    EXPECT_EQ(r.FindDevicesByAccount(&devices), kAppOk);
    ASSERT_EQ(devices.size(), 6u);
    // What a record holds when the reply says nothing about it. Every expected record below starts
    // from this and changes only what its element supplies.
    CloudDevice base;
    base.origin = 1;
    base.protocol = 1;
    base.guest = -1;
    base.rights = -1;

    CloudDevice plain = base;  // without attr1
    plain.id = -5;
    plain.did = "D-1";
    plain.alias = std::string(kCloudAliasChars, 'a');
    plain.account = "admin";
    plain.pwd = kDevicePwd;
    EXPECT_EQ(devices[0], plain);

    CloudDevice owner = base;  // attr3 0 and an empty attr2: all rights
    owner.id = -6;
    owner.did = "D-2";
    owner.token = kToken;
    // Only guest changes. The empty attr2 leaves rights at -1, in which all bits are set.
    owner.guest = 0;
    EXPECT_EQ(devices[1], owner);

    CloudDevice guest = base;
    guest.id = -7;
    guest.did = "D-3";
    guest.token = "tok-2";
    guest.guest = 1;
    // Right n sets bit n - 1, so "1,3" gives 1 + 4 = 5.
    guest.rights = 0x5;
    EXPECT_EQ(devices[2], guest);

    CloudDevice no_token = base;  // an empty attr1 counts as none; a text id as none
    // Since no token is present, attr3 and attr2 are not looked at, and guest and rights stay at
    // -1.
    EXPECT_EQ(devices[3], no_token);

    CloudDevice numeric_attr3 = base;  // attr3 not a text: guest 0; rights from attr2
    numeric_attr3.id = -9;
    numeric_attr3.token = "tok-3";
    numeric_attr3.guest = 0;
    // "2,4,6,9" sets the bits for 2, 4 and 6; the 9 lies outside the six known rights and adds
    // nothing.
    numeric_attr3.rights = 0x2 | 0x8 | 0x20;
    EXPECT_EQ(devices[4], numeric_attr3);

    // Such an element is not skipped but keeps its place as an empty record, which is why the list
    // has six entries.
    EXPECT_EQ(devices[5], base);  // an element that is not an object

    // A refusal leaves the caller's list alone.
    stub.Reply(R"({"code":1})");
    EXPECT_EQ(r.FindDevicesByAccount(&devices), kAppRequestFailed);
    // The caller can go on showing its earlier list after a failed refresh.
    EXPECT_EQ(devices.size(), 6u);
}

TEST(CloudReplies, FlagListsAndTheErrorMapping)
{
    // Numbers from 1 to 6 set bit n - 1, so "2;4" gives 2 + 8 = 0xA. Numbers outside that range
    // are passed over, even one too large for an integer, and reading goes on:
    // "99999999999999999999,4" still gives 0x8. Where a number should begin but no digit stands,
    // the list ends: "1,,3" gives only 0x1 and "-1,2" gives 0.
    const struct {
        const char* text;
        int32_t mask;
    } flags[] = {
        {"", 0},       {"1,3", 0x5},    {"1,2,3,4,5,6", 0x3F}, {"6", 0x20}, {"0,7,12", 0},
        {"2;4", 0xA},  {"1,,3", 0x1},   {"x,1", 0},            {"-1,2", 0}, {"99999999999999999999,4", 0x8},
        {"3,", 0x4},
    };
    for (const auto& f : flags)
        EXPECT_EQ(ParseCloudFlagList(f.text), f.mask) << f.text;

    // A transport code other than 0 decides alone: {7, 22} gives -14, although reply 22 by itself
    // would give -13. With transport 0 the reply code decides, and codes without a row of their
    // own, such as 99, give -34. The errors are written as plain numbers, so a changed constant is
    // noticed here.
    const struct {
        int transport;
        int reply;
        int error;
    } rows[] = {
        {7, 0, -14},  {7, 22, -14}, {1, 0, -23},  {2, 0, -23},  {3, 0, -23},  {4, 0, -23},
        {6, 0, -23},  {8, 0, -23},  {5, 0, -23},  {0, 0, 0},    {0, 2, -35},  {0, 4, -23},
        {0, 5, -23},  {0, 7, -36},  {0, 20, -37}, {0, 22, -13}, {0, 23, -74}, {0, 24, -75},
        {0, 1, -34},  {0, 3, -34},  {0, 99, -34},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CloudResultToError(row.transport, row.reply), row.error) << row.transport << "/" << row.reply;
}

TEST(CloudTexts, ArriveAsTheSameUtf8Strings)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    // Holds the characters that separate the parts of an address, a blank, and letters of two and
    // three bytes in UTF-8.
    const std::string account = "a b&c+d/e%f=g?h#i é中";
    // The capture of standard error searches for the first seven characters of this password, so
    // both must change together.
    const std::string password = "p w&+/%=ü\"\\";
    CloudRequest r("127.0.0.1", stub.Port(), Service());
    r.SetAccount(account, &password);
    EXPECT_EQ(r.Login(), 0);
    CloudDevice d = Device();
    d.alias = "Hof & Tor / \"Süd\" 100%";
    d.did = "did with blank+plus";
    EXPECT_EQ(r.AddDevice(&d), 0);
    // A caller that does not want the binding may pass null, and the request still goes out.
    EXPECT_EQ(r.QueryHost(&d, nullptr), 0);

    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // QueryPairs decodes the values. Exactly three pairs show that no "&" or "=" inside a value
    // was taken for a separator.
    const Pairs login = QueryPairs(requests[0].query);
    ASSERT_EQ(login.size(), 3u);
    EXPECT_EQ(login[0], std::make_pair(std::string("account"), account));
    EXPECT_EQ(login[1], std::make_pair(std::string("password"), password));
    // The raw queries are checked as well, since decoding would hide a character that should have
    // been encoded. A plus sign is not in the allowed set, so blanks have to go out as %20.
    for (const auto& q : {requests[0].query, requests[2].query})
        EXPECT_EQ(q.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%&="),
                  std::string::npos)
            << q;
    const Pairs body = JsonMembers(requests[1].body);
    ASSERT_EQ(body.size(), 6u) << requests[1].body;
    EXPECT_EQ(body[0].second, account);
    EXPECT_EQ(body[1].second, d.did);
    // The alias is the fifth member, after account, did, username and pwd.
    EXPECT_EQ(body[4].second, d.alias);
    EXPECT_EQ(QueryPairs(requests[2].query)[0].second, d.did);
}

// ---- HTTPS ----

class CloudHttps : public ::testing::Test {
protected:
    // The certificates are made once for all tests of this group and held through a pointer, so
    // that nothing runs before the group starts.
    static void SetUpTestSuite() { certs_ = new testsupport::TestCertificates; }
    static void TearDownTestSuite()
    {
        delete certs_;
        // Reset so that no pointer to the deleted certificates stays behind.
        certs_ = nullptr;
    }
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test meets
    // certificates that were never made.
    void SetUp() override { ASSERT_TRUE(certs_->Made()) << "openssl could not make the test certificates"; }
    // Settings for https that accept certificates signed by the test CA, which the system's own
    // store does not know.
    CloudServiceSettings Trusting() const
    {
        CloudServiceSettings s = Service("https");
        s.ca_file = certs_->ca_file();
        return s;
    }
    static testsupport::TestCertificates* certs_;
};
testsupport::TestCertificates* CloudHttps::certs_ = nullptr;

TEST_F(CloudHttps, CertificatesAreCheckedInFull)
{
    // Three servers, each with its own certificate, of which only the first is both signed by the
    // test CA and made out to 127.0.0.1.
    CloudStub good(certs_->server), self_signed(certs_->self_signed), other_name(certs_->other_name);
    ASSERT_TRUE(good.Running() && self_signed.Running() && other_name.Running());
    good.Reply(R"({"code":0,"data":{"userId":"over-tls"}})");
    CloudRequest r = Request(good, Trusting());
    EXPECT_EQ(r.Login(), kAppOk);
    EXPECT_EQ(r.UserId(), "over-tls");
    EXPECT_EQ(good.Count(), 1u);

    // Each row has one reason to be refused. The last one uses the good server but leaves out the
    // CA file, so only the missing trust can explain the failure.
    const struct {
        const char* name;
        CloudStub* stub;
        CloudServiceSettings service;
    } refused[] = {
        {"self-signed", &self_signed, Trusting()},
        {"another name", &other_name, Trusting()},
        {"the test CA is not in the system's store", &good, Service("https")},
    };
    for (const auto& tc : refused) {
        SCOPED_TRACE(tc.name);
        // The good server has already answered a login, so the count is compared with its earlier
        // value and not with 0. No change means that the request with its password was never sent:
        // the handshake failed first.
        const size_t before = tc.stub->Count();
        CloudRequest req = Request(*tc.stub, tc.service);
        EXPECT_EQ(req.Login(), kAppNetworkError);
        EXPECT_EQ(tc.stub->Count(), before);
    }
}

TEST_F(CloudHttps, NothingGoesOutOverPlainHttp)
{
    CloudStub plain;
    ASSERT_TRUE(plain.Running());
    // The client is set to https while this stub speaks plain HTTP, so no handshake can succeed.
    CloudRequest r = Request(plain, Trusting());
    for (Op op : {Op::Login, Op::List, Op::Find, Op::AddDevice, Op::Modify, Op::Remove, Op::AddHost, Op::QueryHost}) {
        Outcome out;
        EXPECT_EQ(Call(op, r, out), kAppNetworkError);
    }
    // A client that fell back to http after the failed handshake would be counted here.
    EXPECT_EQ(plain.Count(), 0u);
}

// ---- a server that never answers ----

TEST(CloudTimeouts, AServerThatNeverAnswersIsANetworkError)
{
    testsupport::SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    // Short limits keep the test quick: each of the two calls has to give up after about 300 ms.
    HttpOptions quick;
    quick.connect_timeout_ms = 200;
    quick.total_timeout_ms = 300;
    CloudRequest r("127.0.0.1", silent.Port(), Service(), quick);
    // No password is given, and that does not stop the login: the code expected next is the
    // network error, not the parameter error of a missing precondition.
    r.SetAccount("viewer", nullptr);
    EXPECT_EQ(r.Login(), kAppNetworkError);
    CloudDevice d = Device();
    // A POST has to give up in the same way as the GET of the login.
    EXPECT_EQ(r.AddDevice(&d), kAppNetworkError);
}

// ---- the seam ----

TEST(CloudSeam, TheInstalledFactoryBuildsCloudRequests)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    // The factory is global to the program, which is why both tests of the seam take it out again
    // at their end.
    SetCloudClientFactory(MakeCloudRequestFactory(Service()));
    std::unique_ptr<CloudClient> client = MakeCloudClient({"127.0.0.1", stub.Port()});
    ASSERT_TRUE(client);
    const std::string password = kPassword;
    client->SetAccount("viewer", &password);
    // The reply has to be set before the call that is to receive it, and each login here gets its
    // own.
    stub.Reply(R"({"code":1,"data":"2"})");
    EXPECT_EQ(client->Login(), kAppCloudWrongPassword);
    stub.Reply(R"({"code":0,"data":{"userId":"seam-user"}})");
    EXPECT_EQ(client->Login(), kAppOk);
    EXPECT_EQ(client->UserId(), "seam-user");
    // The check below reads the second request, so both logins must have arrived.
    ASSERT_EQ(stub.Count(), 2u);
    EXPECT_EQ(QueryPairs(stub.Requests()[1].query)[1].second, kPassword);
    // Without a device binding no device call goes out.
    EXPECT_EQ(client->FindDevicesByAccount(nullptr), kAppParameterError);
    EXPECT_EQ(stub.Count(), 2u);
    SetCloudClientFactory(nullptr);
    // With no factory installed there is no client, and the caller gets null.
    EXPECT_FALSE(MakeCloudClient({"127.0.0.1", stub.Port()}));
}

// The core's records through the binding: the record's id is the service's
// id negated both ways, and QueryHost's binding arrives as the status.
TEST(CloudSeam, DeviceRecordsKeepTheServicesIdNegated)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    // The binding translates between the core's DeviceRecord and the CloudDevice of the request.
    // Without it the device calls end in a parameter error, as the test above shows.
    SetCloudClientFactory(MakeCloudRequestFactory(Service(), DeviceRecordBinding()));
    std::unique_ptr<CloudClient> client = MakeCloudClient({"127.0.0.1", stub.Port()});
    ASSERT_TRUE(client);
    const std::string password = kPassword;
    client->SetAccount("viewer", &password);
    const std::string base = "/k2v/api/mgr/";

    std::vector<DeviceRecord> records;
    stub.Reply(R"({"code":0,"data":[{"id":5,"did":"D-1","alias":"Gate","attr1":"tok-1","attr3":"0","attr2":"1"}]})");
    ASSERT_EQ(client->FindDevicesByAccount(&records), kAppOk);
    ASSERT_EQ(records.size(), 1u);
    // A copy is used from here on, because AddDevice writes the new id into the record it is
    // given.
    DeviceRecord r = records[0];
    EXPECT_EQ(r.origin, 1);
    EXPECT_EQ(r.id, -5);
    EXPECT_EQ(r.cloud_id, "D-1");
    EXPECT_EQ(r.cloud_token, "tok-1");

    stub.Reply(R"({"code":0})");
    EXPECT_EQ(client->RemoveDevice(r), kAppOk);
    // The id came in as 5, was stored as -5 and leaves as 5 again.
    EXPECT_EQ(stub.Requests().back().path, base + "userDevice/remove/5");

    stub.Reply(R"({"code":0,"data":17})");
    EXPECT_EQ(client->AddDevice(r), kAppOk);
    // The service's new id 17 replaces the -5, negated like the first one.
    EXPECT_EQ(r.id, -17);
    stub.Reply(R"({"code":0})");
    EXPECT_EQ(client->ModifyDevice(r), kAppOk);
    const Pairs modify = JsonMembers(stub.Requests().back().body);
    ASSERT_FALSE(modify.empty());
    // This depends on the add before it: modify sends the id that AddDevice stored in r, turned
    // back to 17.
    EXPECT_EQ(modify[0], (std::pair<std::string, std::string>{"id", "17"}));

    // The request's account is "viewer". An empty owner means unbound, "viewer2" is somebody else,
    // and "VIEWER" is the same account because case does not count.
    const struct {
        const char* account;
        int status;
    } bindings[] = {{"", kCloudUnbound}, {"viewer2", kCloudBoundToOther}, {"VIEWER", kCloudBoundToThis}};
    for (const auto& b : bindings) {
        SCOPED_TRACE(b.account);
        stub.Reply(std::string(R"({"code":0,"data":{"account":")") + b.account + R"("}})");
        // Starting at -1 makes a status that was never written fail the comparison.
        int status = -1;
        EXPECT_EQ(client->QueryHost(r, &status), kAppOk);
        EXPECT_EQ(status, b.status);
    }
    // Leaves the program without a factory, as it was before this test.
    SetCloudClientFactory(nullptr);
}

}  // namespace
}  // namespace talvoro
