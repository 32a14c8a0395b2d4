// Result-code translation of the three protocol libraries, one row per
// listed code, and the mapping of library attributes.
#include "protocol/protocol_base.h"
#include "protocol/result_codes.h"

#include <tarnlink.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace {

// Checks the code translation against a hand-written table instead of against the library's own.
// The rows are flattened into single cases, which drive one named test each and also serve as the
// full list of codes the library's tables may hold. Further tests cover codes outside the rows,
// the answers of an adapter that implements nothing, and the mapping of attribute ids. Adding a
// mapping to the library therefore means adding it to the rows too, or the comparison of the two
// lists fails.
struct Row {
    int result;
    std::vector<int> k2v, kxp2p, onvif;
};

// Both ends are included, so 16010 to 16014 gives five codes; a start above the end gives an empty
// list.
std::vector<int> Range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

// The translation as the device errors are documented for callers.
const std::vector<Row>& Rows()
{
    // A static inside the function is built on first use, which matters because the parameterised
    // tests are generated during static initialisation, when a global table might not exist yet.
    static const std::vector<Row> rows = {
        {0, {0}, {0}, {0}},
        {10001, {4, 29, 16003, 16004, 16006, 16008}, {104, 206, 215}, {8, 29, 16003, 16004, 16006, 16008}},
        {10003, {5, 16005}, {}, {5, 16005}},
        {10004, {13}, {102}, {}},
        {10005, {12}, {100, 103}, {4}},
        {10007, {}, {106, 211}, {}},
        {10008, {3}, {105}, {9}},
        {10009, {6}, {216}, {6}},
        {10100, {10, 11, 30, 31}, {101}, {}},
        {10101, {8}, {}, {11}},
        {10200, {16001, 16002}, {}, {16001, 16002}},
        {10208, {7, 32, 16000}, {214}, {7, 32, 16000}},
        {10209, {9}, {203, 208}, {17}},
        {10210, {17}, {}, {}},
        {10211, {18}, {}, {18}},
        {10212, {21}, {200}, {12}},
        {10213, {22}, {201}, {13}},
        {10214, {23}, {}, {}},
        {10215, {24}, {}, {24}},
        {10216, {25}, {202}, {}},
        {10217, {28}, {}, {28}},
        {10218, {26}, {209}, {26}},
        {10219, {}, {210}, {}},
        {10241, {15, 16, 19, 20}, {212, 213}, {14, 15, 16}},
        {10242, {16007}, {}, {1000}},
        {10243, {27}, {}, {27}},
        {10244, {}, {204}, {}},
        {10245, {}, {207}, {}},
        {10246, {}, {218}, {}},
        {10247, {}, {219}, {}},
        {10248, {35}, {220}, {}},
        {10249, {}, {221}, {}},
        // ONVIF: the camera refused the token for its clock.
        {10250, {}, {}, {19}},
        {10251, {14}, {205}, {}},
        // ONVIF: the camera answered 503, busy.
        {10252, {}, {}, {20}},
    };
    return rows;
}

struct Case {
    int protocol;
    int code;
    int expect;
};

// Turns the rows into one case per protocol and code, then adds the two groups that follow a rule
// rather than a row.
std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const Row& row : Rows()) {
        for (int c : row.k2v)
            cases.push_back({DRSA_PROTOCOL_K2V, c, row.result});
        for (int c : row.kxp2p)
            cases.push_back({DRSA_PROTOCOL_KXP2P, c, row.result});
        for (int c : row.onvif)
            cases.push_back({DRSA_PROTOCOL_ONVIF, c, row.result});
    }
    // -2 gives 10223, each step down one more, to -17 and 10238.
    for (int c = -17; c <= -2; ++c) {
        // For example, -5 gives 10223 + 3, which is 10226. KXP2P is left out on purpose: the test
        // of unlisted codes expects its -2 to become 1.
        cases.push_back({DRSA_PROTOCOL_K2V, c, 10223 + (-2 - c)});
        cases.push_back({DRSA_PROTOCOL_ONVIF, c, 10223 + (-2 - c)});
    }
    // These five codes come through unchanged for all three protocols. The loop relies on the
    // protocol constants being 0, 1 and 2.
    for (int p = 0; p < 3; ++p)
        for (int c : Range(16010, 16014))
            cases.push_back({p, c, c});
    return cases;
}

// The protocol is used directly as an index, so it must be 0, 1 or 2; the names have to stay in
// the order of the constants.
const char* Name(int protocol)
{
    static const char* names[] = {"K2V", "KXP2P", "ONVIF"};
    return names[protocol];
}

class TranslationTest : public ::testing::TestWithParam<Case> {};

TEST_P(TranslationTest, LibraryCodeBecomesDeviceResultCode)
{
    const Case& c = GetParam();
    EXPECT_EQ(Protocol::TranslateLibraryCode(c.protocol, c.code), c.expect);
}

INSTANTIATE_TEST_SUITE_P(EveryListedCode, TranslationTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             const Case& c = info.param;
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so the minus sign is spelt out: K2V_minus2_gives_10223. Names must
                             // also be unique, so the same code and result must not be listed
                             // twice for one protocol.
                             std::string code = c.code < 0 ? "minus" + std::to_string(-c.code) : std::to_string(c.code);
                             return std::string(Name(c.protocol)) + "_" + code + "_gives_" + std::to_string(c.expect);
                         });

TEST(Translation, UnlistedCodesBecomeOne)
{
    // Several of these sit right beside a listed range, such as -1 and -18 around -2 to -17, or
    // 16009 and 16015. The last case has a protocol that does not exist, where even code 0 becomes
    // 1.
    const Case cases[] = {
        {DRSA_PROTOCOL_K2V, 1, 1},     {DRSA_PROTOCOL_K2V, 2, 1},      {DRSA_PROTOCOL_K2V, 33, 1},
        {DRSA_PROTOCOL_K2V, -1, 1},    {DRSA_PROTOCOL_K2V, -18, 1},    {DRSA_PROTOCOL_K2V, 16009, 1},
        {DRSA_PROTOCOL_KXP2P, 217, 1}, {DRSA_PROTOCOL_KXP2P, -2, 1},   {DRSA_PROTOCOL_KXP2P, 4, 1},
        {DRSA_PROTOCOL_ONVIF, 1, 1},   {DRSA_PROTOCOL_ONVIF, 3, 1},    {DRSA_PROTOCOL_ONVIF, 1001, 1},
        {DRSA_PROTOCOL_ONVIF, 10, 1},  {DRSA_PROTOCOL_ONVIF, 16015, 1}, {3, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Protocol::TranslateLibraryCode(c.protocol, c.code), c.expect) << c.protocol << " " << c.code;
}

// Every code the library's tables list is one of the rows above, so a new
// mapping cannot slip in untested.
TEST(Translation, TablesListNothingBeyondTheDocumentedRows)
{
    std::map<int, std::set<int>> documented;
    for (const Case& c : AllCases())
        documented[c.protocol].insert(c.code);
    for (int p = 0; p < 3; ++p) {
        std::set<int> listed;
        // insert reports false in second when the code is already there, which is how a repeated
        // entry is found.
        for (const Protocol::CodeMapping& m : Protocol::TranslationTable(p))
            EXPECT_TRUE(listed.insert(m.library_code).second) << Name(p) << " lists " << m.library_code << " twice";
        // Equality works both ways: a code missing from the table fails just as an extra one does.
        EXPECT_EQ(listed, documented[p]) << Name(p);
    }
}

// What a protocol that leaves an operation out answers.
TEST(ProtocolBase, OperationsWithDefaultsAnswerNotSupported)
{
    Protocol::CProtocolUnavailable adapter;
    // The calls go through the base type, since an override in a derived class hides the base's
    // other overloads of the same name.
    Protocol::CProtocolBase& base = adapter;
    int out = 0;
    struct Case {
        const char* slot;
        std::function<int()> call;
    };
    // The lambdas refer to base and out, which live until the loop below has run them. The number
    // in each name shows up in the failure message.
    const std::vector<Case> cases = {
        {"5 RealStreamDisconnect(id, stream)", [&] { return base.RealStreamDisconnect(1, 2); }},
        {"7 StreamMediaControl(id, stream, on)", [&] { return base.StreamMediaControl(1, 2, 1); }},
        {"9 StreamMediaCB(id, stream, ...)", [&] { return base.StreamMediaCB(1, 2, nullptr, nullptr); }},
        {"22 GetDeviceInfo", [&] { return base.GetDeviceInfo(1, nullptr); }},
        {"23 GetSessionInfo", [&] { return base.GetSessionInfo(1, nullptr); }},
        {"24 PtzControl", [&] { return base.PtzControl(1, 0, 21, 1, 5, 0, 0); }},
        {"25 SubscribeEvent", [&] { return base.SubscribeEvent(1, 23, nullptr, nullptr); }},
        {"26 SubscribeEventEx", [&] { return base.SubscribeEventEx(1, 0x10017, nullptr, nullptr); }},
        {"27 UnSubscribeEvent", [&] { return base.UnSubscribeEvent(1, 23); }},
        {"38 HistoryLogQueryConnect", [&] { return base.HistoryLogQueryConnect(&out, 1, nullptr); }},
        {"39 HistoryLogQueryDisconnect", [&] { return base.HistoryLogQueryDisconnect(1); }},
        {"40 HistoryLogQueryNext", [&] { return base.HistoryLogQueryNext(1, nullptr); }},
        {"41 FileDownloaderConnect", [&] { return base.FileDownloaderConnect(&out, 1, "/", &out, nullptr, nullptr); }},
        {"42 FileDownloaderControl", [&] { return base.FileDownloaderControl(1, 1); }},
        {"43 FileDownloaderDisconnect", [&] { return base.FileDownloaderDisconnect(1); }},
        {"44 FileUploadConnect", [&] { return base.FileUploadConnect(&out, 1, nullptr); }},
        {"45 FileUploadControl", [&] { return base.FileUploadControl(1, 1); }},
        {"46 FileUploadDisconnect", [&] { return base.FileUploadDisconnect(1); }},
        {"47 FileUploadCB", [&] { return base.FileUploadCB(1, nullptr, nullptr); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), DRSA_ERR_NOT_SUPPORTED) << c.slot;
    // Start and Stop are different: their default is success, so an adapter with nothing to set up
    // can leave them out.
    EXPECT_EQ(base.Start(), 0);
    EXPECT_EQ(base.Stop(), 0);
}

TEST(LibraryAttributes, IdsMapToEachLibrarysOwnAttribute)
{
    struct Case {
        // The attribute expected for each library, with 0 where it has no counterpart: id 2 is 2
        // for K2V and 3 for KXP2P, while id 5 exists for KXP2P alone. Ids outside the known ones,
        // such as 7 and -1, give 0 as well.
        int id, k2v, kxp2p;
    } cases[] = {{1, 1, 0}, {2, 2, 3}, {3, 3, 0}, {4, 4, 0}, {5, 0, 2}, {6, 0, 1}, {0, 0, 0}, {7, 0, 0}, {-1, 0, 0},
                   {DRSA_ATTRIBUTE_RECEIVE_GATHER_MS, TARNLINK_ATTR_RECEIVE_GATHER_MS, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Protocol::LibraryAttribute(c.id, DRSA_PROTOCOL_K2V), c.k2v);
        EXPECT_EQ(Protocol::LibraryAttribute(c.id, DRSA_PROTOCOL_KXP2P), c.kxp2p);
        // ONVIF has no attribute for any id in the table, including those the other two know.
        EXPECT_EQ(Protocol::LibraryAttribute(c.id, DRSA_PROTOCOL_ONVIF), 0);
    }
}

}  // namespace
