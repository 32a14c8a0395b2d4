// The HTTP request object against a loopback stub: header order and
// lifetime, verbs, bodies, statuses, schemes it refuses and its body cap.
#include "http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_stub.h"

namespace talvoro {
namespace {

using testsupport::CloudStub;
using testsupport::StubReply;
using testsupport::StubRequest;

std::string Url(const CloudStub& stub, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(stub.Port()) + path;
}

// The names stand in ascending order, so the array serves twice: as the filter in SetHeaders and
// as the order in which the first test expects the headers to arrive.
const char* const kSetNames[] = {"Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Connection",
                                 "Content-Type"};

// The names of the request's headers that the test sets, in the order they
// arrived.
std::vector<std::string> SetHeaders(const StubRequest& r)
{
    // A header that arrives twice gives its name twice, so comparing the whole list also finds
    // duplicates. Headers the tests don't set, such as Host, are left out.
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers)
        for (const char* set : kSetNames)
            if (name == set)
                names.push_back(name);
    return names;
}

TEST(HttpClient, HeadersLeaveInNameOrderWithTheirLastValueForOneRequestOnly)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    HttpClient client;
    // These calls are not in name order, so a client that sent its headers in the order of the
    // calls would fail the comparison below.
    client.SetHeader("keep-alive", kHttpConnection);
    client.SetHeader("application/json", kHttpContentType);
    client.SetHeader("en-US,en;q=0.9", kHttpAcceptLanguage);
    client.SetHeader("text/html", kHttpAccept);
    client.SetHeader("gzip, deflate", kHttpAcceptEncoding);
    client.SetHeader("UTF-8", kHttpAcceptCharset);
    client.SetHeader("*/*", kHttpAccept);  // replaces text/html
    // Neither id may disturb the headers set above: the list of arrived names still has to equal
    // kSetNames exactly.
    client.SetHeader("ignored", 17);
    client.SetHeader("ignored", -1);
    // Sent as it stands, the line break would end the Cookie header and begin a second one. Both
    // lookups below come back empty, so the value is dropped whole and not cut at the break.
    client.SetHeader("x\r\nX-Injected: 1", kHttpCookie);

    HttpRequestInfo first;
    first.method = kHttpPost;
    first.url = Url(stub, "/first");
    first.body = "{}";
    EXPECT_EQ(client.Execute(first), 200u);
    EXPECT_EQ(first.result, 200);
    EXPECT_EQ(first.reply, R"({"code":0})");

    HttpRequestInfo second;
    second.method = kHttpGet;
    second.url = Url(stub, "/second");
    EXPECT_EQ(client.Execute(second), 200u);

    const std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(SetHeaders(requests[0]), std::vector<std::string>(std::begin(kSetNames), std::end(kSetNames)));
    EXPECT_EQ(requests[0].Header("Accept"), "*/*");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].Header("X-Injected"), "");
    EXPECT_EQ(requests[0].Header("Cookie"), "");
    // Close after the first request emptied the map.
    EXPECT_TRUE(SetHeaders(requests[1]).empty());
}

// Only the POST code and the two PUT codes choose their verb; 0 and 9 show that other codes fall
// back to GET.
TEST(HttpClient, MethodCodesChooseTheVerb)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    const struct {
        int32_t method;
        const char* body;
        const char* verb;
    } cases[] = {
        {kHttpPost, "p", "POST"}, {kHttpPut, "u", "PUT"}, {kHttpPutToo, "", "PUT"},
        {kHttpGet, "", "GET"},    {0, "", "GET"},         {9, "", "GET"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method);
        // Drops the earlier cases' requests, so that a count of 1 and the request at index 0
        // belong to this case.
        stub.Clear();
        HttpClient client;
        HttpRequestInfo r;
        r.method = tc.method;
        r.url = Url(stub, "/verb");
        r.body = tc.body;
        EXPECT_EQ(client.Execute(r), 200u);
        ASSERT_EQ(stub.Count(), 1u);
        EXPECT_EQ(stub.Requests()[0].method, tc.verb);
        EXPECT_EQ(stub.Requests()[0].body, tc.body);
    }
}

TEST(HttpClient, BodiesAndStatuses)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    // At 3000 bytes the body is under the 4 MiB cap (4u << 20) and over the cap of 1000, so it
    // serves both the rows that pass and those that go over. The repeating alphabet makes a
    // damaged body show.
    std::string big(3000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    const struct {
        const char* name;
        StubReply reply;
        size_t cap;
        uint32_t status;
        // What Send returns: 0 for a 2xx status, 1 for another HTTP status, and the transport code
        // itself when the transfer broke off.
        uint32_t send_result;
        std::string reply_after;  // the reply held "keep" before
    } cases[] = {
        {"3000 bytes arrive whole", {200, big, false}, 4u << 20, 200, 0, "keep" + big},
        {"204 leaves the reply", {204, "", false}, 4u << 20, 204, 0, "keep"},
        {"404 is not read", {404, "not here", false}, 4u << 20, 404, 1, "keep"},
        {"500 over the cap keeps its status", {500, big, false}, 1000, 500, 1, "keep"},
        {"2xx over the cap fails the transfer", {200, big, false}, 1000,
         kHttpTransportErrorBase + 23 /* CURLE_WRITE_ERROR */, kHttpTransportErrorBase + 23, "keep"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stub.Reply(tc.reply);
        HttpOptions options;
        options.max_reply_bytes = tc.cap;
        HttpClient client(options);
        // Send appends to the string it is given, so the text already there must survive in every
        // row, also where no body is taken.
        std::string reply = "keep";
        EXPECT_EQ(client.Send("", "GET", Url(stub, "/body"), reply), tc.send_result);
        EXPECT_EQ(client.Status(), tc.status);
        EXPECT_EQ(reply, tc.reply_after);
    }
}

TEST(HttpClient, OtherSchemesSendNothingAndKeepTheStatus)
{
    CloudStub stub;
    ASSERT_TRUE(stub.Running());
    HttpClient client;
    HttpRequestInfo ftp;
    // A value no request here produces, so the 0 expected below must have been written by Execute.
    ftp.result = 77;
    ftp.url = "ftp://127.0.0.1:" + std::to_string(stub.Port()) + "/file";
    EXPECT_EQ(client.Execute(ftp), 0u);
    EXPECT_EQ(ftp.result, 0);

    HttpRequestInfo ok;
    ok.url = Url(stub, "/ok");
    // Gives the client a status of 200 first. The loop can then tell a status that was left alone
    // from one that was reset to 0.
    EXPECT_EQ(client.Execute(ok), 200u);
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", ""}) {
        SCOPED_TRACE(url);
        std::string reply;
        EXPECT_EQ(client.Send("", "GET", url, reply), 1u);
        EXPECT_EQ(client.Status(), 200u);
    }
    // The one request is /ok. The first ftp URL named the stub's own port, so an HTTP request sent
    // there would have been counted too.
    EXPECT_EQ(stub.Count(), 1u);
}

TEST(HttpClient, NoServerIsATransportFailureAboveEveryHttpStatus)
{
    uint16_t port = 0;
    {
        CloudStub gone;  // a port that was just free
        port = uint16_t(gone.Port());
    }
    // The stub has been destroyed at the end of its scope, so nothing listens on the port any more
    // and the connection is refused.
    HttpClient client;
    HttpRequestInfo r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(client.Execute(r), kHttpTransportErrorBase + 7 /* CURLE_COULDNT_CONNECT */);
    // A transport code lies above the 2xx range, so a caller that tests for 200 to 299 takes it
    // for a failure.
    EXPECT_GT(r.result, 299);
}

}  // namespace
}  // namespace talvoro
