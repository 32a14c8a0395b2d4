/*
 * Exercises both directions of the Schedora XML exchange. A request body goes through
 * ReadSchedoraRequest, which scans and parses it, and then through ReadOperateRecord, which turns
 * it into the variant alternative of its Operate or into nothing. A reply starts with
 * BeginSchedoraReply or BuildStatusReply and is printed by WriteSchedoraReply, with a list that
 * has to suit the Operate. The reader tests probe number forms, count rules, field widths and work
 * limits, mostly one step either side of a bound. The writer tests compare exact text or feed it
 * back to tinyxml2.
 */
#include "schedora_documents.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace cantorel {
namespace {

// The extend part goes in front of Operate and the fields behind it, so the reader also meets
// documents in which Operate is not the first child.
std::string Doc(int op, const std::string& fields, const std::string& extend = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Schedora>" + extend + "<Operate>" + std::to_string(op) +
           "</Operate>" + fields + "</Schedora>";
}

// The parsed request is a temporary that is gone when this returns, so callers look at a record
// that has outlived its document.
std::optional<SchedoraRecord> Read(const std::string& body) { return ReadOperateRecord(ReadSchedoraRequest(body)); }

// Numbers are read leniently: leading blanks are skipped, reading stops at the first character
// that is no digit, and text without a number gives 0. Values out of range stop at the nearest
// bound instead of wrapping.
TEST(SchedoraReader, OperateAndNumberForms)
{
    struct Case {
        const char* text;
        int32_t as_int;
        uint64_t as_id64;
    };
    // 2147483648 is one past the int32_t maximum, so as_int stays at 2147483647 while as_id64
    // holds it exactly. A negative id becomes 0: -5 must not turn into 2^64 - 5.
    const Case cases[] = {
        {"7", 7, 7},
        {" 7", 7, 7},
        {"\t\n 7", 7, 7},
        {"7x", 7, 7},
        {"x", 0, 0},
        {"-5", -5, 0},
        {"+5", 5, 0},
        {"2147483648", std::numeric_limits<int32_t>::max(), 2147483648ull},
        {"-2147483649", std::numeric_limits<int32_t>::min(), 0},
        {"99999999999999999999999", std::numeric_limits<int32_t>::max(), std::numeric_limits<uint64_t>::max()},
        {"18446744073709551615", std::numeric_limits<int32_t>::max(), std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::numeric_limits<int32_t>::max(), std::numeric_limits<uint64_t>::max()},
        {"0012", 12, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadInt(c.text), c.as_int);
        EXPECT_EQ(ReadId64(c.text), c.as_id64);
        // Operate has to follow the same rules as ReadInt, so each text is also sent through a
        // whole document.
        EXPECT_EQ(ReadSchedoraRequest("<Schedora><Operate>" + std::string(c.text) + "</Operate></Schedora>").Operate,
                  c.as_int);
    }
}

// Whatever keeps Operate from being read, the result is the same: Operate 0, for which there is no
// record. Callers need not tell an empty body from broken XML or a foreign root.
TEST(SchedoraReader, DocumentsWithoutAReadableOperate)
{
    // In the fifth body the 2 sits in a child element, not in Operate's own text, and must not be
    // picked up from there.
    const char* bodies[] = {"", "not xml", "<Other><Operate>2</Operate></Other>", "<Schedora><Operate/></Schedora>",
                            "<Schedora><Operate><b>2</b></Operate></Schedora>", "<Schedora>"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        ParsedSchedoraRequest q = ReadSchedoraRequest(body);
        EXPECT_EQ(q.Operate, 0);
        EXPECT_FALSE(ReadOperateRecord(q));
    }
}

// A thread reads each request into the document its last request left:
// nothing of one request may show in the next, nor in one read meanwhile.
TEST(SchedoraReader, RequestsReadOneAfterAnotherOrAtOnceKeepTheirOwnFields)
{
    const std::string month = Doc(19, "<Channel>2</Channel><Year>2021</Year><Month>3</Month><DeviceId>5</DeviceId>");
    const std::string search = Doc(17, "<Channel>1</Channel><DeviceId>9</DeviceId><StartTime>10</StartTime>"
                                       "<EndTime>20</EndTime>");
    {
        ParsedSchedoraRequest first = ReadSchedoraRequest(month);
        ParsedSchedoraRequest second = ReadSchedoraRequest(search);
        // Both requests are alive here, so the second may not reuse the first one's document. The
        // month is read only after the search was parsed, which would show an overwrite.
        ASSERT_NE(first.document, second.document);
        auto m = ReadOperateRecord(first);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::get<RecordMonthMap>(*m).Month, 3);
        EXPECT_EQ(std::get<RecordSearchRequest>(*ReadOperateRecord(second)).DeviceId, 9u);
    }
    // A document that failed, then one of other fields, then nothing at all.
    const std::string bodies[] = {"<Schedora><Operate>19</Operate><Year>", search, "", month, "not xml", search};
    // The second round makes the broken first body follow a successful search, an order the first
    // round does not have. Each q ends with its iteration, which frees its document for the next
    // read.
    for (int round = 0; round < 2; ++round)
        for (const std::string& body : bodies) {
            SCOPED_TRACE(body);
            const ParsedSchedoraRequest q = ReadSchedoraRequest(body);
            if (body == search) {
                auto s = ReadOperateRecord(q);
                ASSERT_TRUE(s);
                EXPECT_EQ(std::get<RecordSearchRequest>(*s).EndTime, 20u);
            } else if (body == month) {
                EXPECT_EQ(std::get<RecordMonthMap>(*ReadOperateRecord(q)).Year, 2021);
            } else {
                // The broken first body spells out Operate 19 before it breaks off, yet a failed
                // parse leaves neither a root nor that number.
                EXPECT_EQ(q.root, nullptr);
                EXPECT_EQ(q.Operate, 0);
            }
        }
}

// A first element that is empty still counts: UniqueId becomes 0 and the 9 behind it is ignored,
// rather than filling the gap.
TEST(SchedoraReader, OnlyTheFirstElementOfANameCounts)
{
    auto r = Read(Doc(3, "<UniqueId></UniqueId><UniqueId>9</UniqueId><StrategyName>a</StrategyName>"
                         "<StrategyName>b</StrategyName>"));
    ASSERT_TRUE(r);
    const auto& s = std::get<StrategyRow>(*r);
    EXPECT_EQ(s.UniqueId, 0u);
    EXPECT_EQ(s.StrategyName, "a");
}

// Operates 17 and 19 are absent from this list because they carry search fields and do give a
// record, as the tests above show.
TEST(SchedoraReader, QueryOperatesAndUnknownOperatesHaveNoRecord)
{
    for (int op : {0, 1, 5, 9, 14, 20, -1}) {
        SCOPED_TRACE(op);
        EXPECT_FALSE(Read(Doc(op, "<UniqueId>1</UniqueId>")));
    }
}

// TotalCount, not the number of elements present, sets the size of entries. Surplus elements are
// dropped and missing ones become zeroed entries.
TEST(SchedoraReader, RemoveListFollowsTotalCount)
{
    const std::string three = "<DeviceRemoveList>"
                              "<DeviceRemoveTable><CleanRecords>1</CleanRecords><DeviceId>11</DeviceId>"
                              "<StrategyId>1</StrategyId></DeviceRemoveTable>"
                              "<DeviceRemoveTable><DeviceId>12</DeviceId></DeviceRemoveTable>"
                              "<Other/>"
                              "<DeviceRemoveTable><CleanRecords>5</CleanRecords><DeviceId>13</DeviceId>"
                              "<StrategyId>3</StrategyId></DeviceRemoveTable>"
                              "</DeviceRemoveList>";
    auto two = Read(Doc(8, "<TotalCount>2</TotalCount>" + three));
    ASSERT_TRUE(two);
    const auto& a = std::get<DeviceRemoveRequest>(*two).entries;
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].CleanRecords, 1);
    EXPECT_EQ(a[0].DeviceId, 11u);
    // An entry without StrategyId keeps its own slot, StrategyId 0.
    EXPECT_EQ(a[1].DeviceId, 12u);
    EXPECT_EQ(a[1].StrategyId, 0u);

    // With a count of 4 the three entries fill slots 0 to 2 and slot 3 stays zero. The Other
    // element takes no slot, so device 13 lands at index 2 and not 3.
    auto four = Read(Doc(8, "<TotalCount>4</TotalCount>" + three));
    ASSERT_TRUE(four);
    const auto& b = std::get<DeviceRemoveRequest>(*four).entries;
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[2].CleanRecords, 5);  // the whole value, not one bit
    EXPECT_EQ(b[2].DeviceId, 13u);
    EXPECT_EQ(b[3].DeviceId, 0u);

    // A count must lie between 1 and 1024; the empty string stands for a request with no
    // TotalCount at all, which is refused as well.
    const char* refused[] = {"<TotalCount>0</TotalCount>", "<TotalCount>-1</TotalCount>", "", "<TotalCount>1025</TotalCount>"};
    for (const char* count : refused) {
        SCOPED_TRACE(count);
        EXPECT_FALSE(Read(Doc(8, count + three)));
    }
    EXPECT_FALSE(Read(Doc(8, "<TotalCount>1</TotalCount>")));  // no list element
    // The list element must exist but may be empty: this is the highest count allowed, with no
    // entry behind it.
    EXPECT_TRUE(Read(Doc(8, "<TotalCount>1024</TotalCount><DeviceRemoveList/>")));
}

// The ids are 2^32 + 5 and 2^32 + 6, which would shrink to 5 and 6 if they passed through 32 bits
// anywhere. The list also comes before TotalCount here, so the reader may not depend on the order
// of elements.
TEST(SchedoraReader, CopyDestinationIdsAreSixtyFourBit)
{
    auto r = Read(Doc(13, "<DestinationChannelList><DestinationChannel><Channel>2</Channel>"
                          "<DeviceId>4294967301</DeviceId><SerialNum>S1</SerialNum></DestinationChannel>"
                          "</DestinationChannelList><UniqueId>3</UniqueId><DeviceId>4294967302</DeviceId>"
                          "<Channel>1</Channel><StrategyId>1</StrategyId><TotalCount>1</TotalCount>"));
    ASSERT_TRUE(r);
    const auto& c = std::get<ChannelCopyRequest>(*r);
    EXPECT_EQ(c.DeviceId, 4294967302u);
    ASSERT_EQ(c.destinations.size(), 1u);
    EXPECT_EQ(c.destinations[0].DeviceId, 4294967301u);
    EXPECT_EQ(c.destinations[0].Channel, 2);
    EXPECT_EQ(c.destinations[0].SerialNum, "S1");
}

// Here 3 (binary 11) gives flag 1 and 2 (binary 10) gives 0, unlike the CleanRecords of a remove
// entry, which keeps its whole value. Strategy and channel records must agree on this.
TEST(SchedoraReader, CleanRecordsTakesTheLowestBitOfExtendFlags)
{
    struct Case {
        const char* extend;
        uint32_t flags;
    };
    const Case cases[] = {{"<ExtendFlags><CleanRecords>3</CleanRecords></ExtendFlags>", 1},
                          {"<ExtendFlags><CleanRecords>2</CleanRecords></ExtendFlags>", 0},
                          {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extend);
        auto s = Read(Doc(4, "<UniqueId>2</UniqueId>", c.extend));
        ASSERT_TRUE(s);
        EXPECT_EQ(std::get<StrategyRow>(*s).flags, c.flags);
        auto ch = Read(Doc(12, "<UniqueId>2</UniqueId><DeviceId>1</DeviceId><StrategyId>1</StrategyId>", c.extend));
        ASSERT_TRUE(ch);
        EXPECT_EQ(std::get<RecordChannelRow>(*ch).flags, c.flags);
    }
}

// Each width includes the terminating zero, so the longest text that fits is one unit shorter: 31
// letters for StrategyName, 24 for TimeSegment3. One letter more refuses the whole record.
TEST(SchedoraReader, TextsLongerThanTheirFieldAreRefusedNotCut)
{
    struct Case {
        int op;
        const char* field;
        int width;  // UTF-16 units with the terminating zero
    };
    const Case cases[] = {{2, "StrategyName", 32}, {6, "Mac", 18},        {6, "UserName", 32},
                          {6, "Password", 32},     {6, "SerialNum", 64},  {6, "Address", 262},
                          {10, "TimeSegment3", 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const std::string fits(size_t(c.width - 1), 'a');
        auto ok = Read(Doc(c.op, "<" + std::string(c.field) + ">" + fits + "</" + c.field + ">"));
        EXPECT_TRUE(ok);
        const std::string over(size_t(c.width), 'a');
        EXPECT_FALSE(Read(Doc(c.op, "<" + std::string(c.field) + ">" + over + "</" + c.field + ">")));
    }
    // Width counts UTF-16 units: 15 characters beyond the BMP take 30, one more 32.
    std::string fifteen, sixteen;
    // The four bytes are one character, U+1F3A5, which takes two UTF-16 units.
    for (int i = 0; i < 15; ++i)
        fifteen += "\xF0\x9F\x8E\xA5";
    sixteen = fifteen + "\xF0\x9F\x8E\xA5";
    // 15 characters make 30 units, the x makes 31 and the zero 32, which just fits, though the
    // text is 61 bytes long. Sixteen make 33 with the zero and are refused, though they are only
    // 16 code points.
    EXPECT_TRUE(Read(Doc(2, "<StrategyName>" + fifteen + "x</StrategyName>")));
    EXPECT_FALSE(Read(Doc(2, "<StrategyName>" + sixteen + "</StrategyName>")));
    // Not UTF-8 at all.
    EXPECT_FALSE(Read(Doc(2, "<StrategyName>\xC0\xAF</StrategyName>")));
    // These bytes are what the surrogate U+D800 would look like if encoded, which UTF-8 forbids;
    // the pair in the line above is an overlong slash.
    EXPECT_FALSE(Read(Doc(2, "<StrategyName>\xED\xA0\x80</StrategyName>")));
}

// Nested elements to the given depth, the root counting as 1.
std::string Nested(int depth)
{
    std::string open, close;
    // Starting at 1 leaves room for the root: Nested(8) opens n1 to n7 inside it. Closing tags are
    // put in front of the earlier ones so that they come out innermost first.
    for (int d = 1; d < depth; ++d) {
        open += "<n" + std::to_string(d) + ">";
        close = "</n" + std::to_string(d) + ">" + close;
    }
    return Doc(2, open + close + "<StrategyName>x</StrategyName>");
}

// The attributes are named a0, a1 and so on, since repeated names would not be well-formed XML.
// Their number, not their content, is what the callers vary.
std::string RootWithAttributes(size_t count, const std::string& fields = "<StrategyName>x</StrategyName>")
{
    std::string attributes;
    for (size_t i = 0; i < count; ++i)
        attributes += " a" + std::to_string(i) + "=\"\"";
    return "<Schedora" + attributes + "><Operate>2</Operate>" + fields + "</Schedora>";
}

// A copy to kMaxTotalCount destinations of every field: the largest
// request the client writes.
std::string LargestCopy()
{
    std::string entries;
    // Each entry has 12 elements, itself included, so 1024 of them make 12,288, and the five
    // around them 12,293 in all. The element limit has to stay above that. The TotalCount text
    // below is a literal and does not follow kMaxTotalCount.
    for (int i = 0; i < kMaxTotalCount; ++i)
        entries += "<DestinationChannel><Channel>1</Channel><DeviceId>7</DeviceId><CmdPort>1</CmdPort>"
                   "<MediaPort>1</MediaPort><HttpPort>1</HttpPort><ProtocolType>0</ProtocolType>"
                   "<Address>10.0.0.1</Address><UserName>u</UserName><Password>p</Password><Mac>m</Mac>"
                   "<SerialNum>s</SerialNum></DestinationChannel>";
    return Doc(13, "<TotalCount>1024</TotalCount><UniqueId>1</UniqueId><DestinationChannelList>" + entries +
                       "</DestinationChannelList>");
}

TEST(SchedoraReader, DocumentsOverTheWorkLimitsAreRefusedUnparsed)
{
    // 100,000 attributes in just under 1 MiB took tinyxml2 about 33 s.
    std::string bomb = RootWithAttributes(100000, "");
    // The attributes alone come to 988,890 bytes. Staying under 1 MiB shows that a cap of that
    // size on the body would not stop this document.
    ASSERT_LT(bomb.size(), size_t(1) << 20);
    std::string many_elements;
    // With the root and Operate this makes 16,386 elements, about a third more than the largest
    // copy request.
    for (int i = 0; i < 16384; ++i)
        many_elements += "<e/>";
    struct Case {
        const char* name;
        std::string body;
        XmlScan scan;
    };
    // Limits are pinned from both sides: 16 and 17 attributes, depth 8 and 9, text of 4096 and
    // 4097 bytes. The other cases hold what a cruder count would take for a breach, such as equals
    // signs inside quotes, tags inside a comment or closed siblings taken for depth.
    const Case cases[] = {
        {"16 attributes on one element", RootWithAttributes(16), XmlScan::Ok},
        {"17 attributes on one element", RootWithAttributes(17), XmlScan::OverLimits},
        {"the attribute bomb", bomb, XmlScan::OverLimits},
        {"'=' inside quoted values is no attribute", "<Schedora a=\"=====================\" b='=================='>"
                                                     "<Operate>2</Operate></Schedora>", XmlScan::Ok},
        {"attributes in a comment", "<!--" + RootWithAttributes(50) + "--><Schedora><Operate>2</Operate></Schedora>",
         XmlScan::Ok},
        {"the largest copy request", LargestCopy(), XmlScan::Ok},
        {"more elements than any request has", Doc(2, many_elements), XmlScan::OverLimits},
        {"depth 8", Nested(8), XmlScan::Ok},
        {"depth 9", Nested(9), XmlScan::OverLimits},
        {"empty elements add no depth", Doc(2, "<a/><b/><c/><d/><e/><f/><g/><h/><i/><j/>"), XmlScan::Ok},
        {"a text of 4096 bytes", Doc(2, "<x>" + std::string(4096, 't') + "</x>"), XmlScan::Ok},
        {"a text of 4097 bytes", Doc(2, "<x>" + std::string(4097, 't') + "</x>"), XmlScan::OverLimits},
        {"a CDATA section of 4097 bytes", Doc(2, "<x><![CDATA[" + std::string(4097, 't') + "]]></x>"),
         XmlScan::OverLimits},
        {"an attribute value is no text run", "<Schedora a=\"" + std::string(8000, 'v') + "\"><Operate>2</Operate>"
                                             "<StrategyName>x</StrategyName></Schedora>", XmlScan::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedSchedoraRequest q = ReadSchedoraRequest(c.body);
        EXPECT_EQ(q.scan, c.scan);
        if (c.scan == XmlScan::OverLimits) {
            // Refused before tinyxml2 sees it: nothing was parsed.
            EXPECT_EQ(q.document, nullptr);
            EXPECT_EQ(q.Operate, 0);
            EXPECT_FALSE(ReadOperateRecord(q));
        } else {
            // An accepted document must also give a record, even where it has no StrategyName: a
            // missing field is no reason for refusal.
            EXPECT_NE(q.root, nullptr);
            EXPECT_TRUE(ReadOperateRecord(q));
        }
    }
}

// A NUL would end the text early for whatever reads it as a C string, so the value is refused
// instead of shortened. The scan reports this apart from OverLimits.
TEST(SchedoraReader, ATextThatWouldHoldANulIsRefusedNotCut)
{
    struct Case {
        const char* name;
        std::string field;  // the StrategyName element's content
        bool refused;
    };
    // 4294967296 is 2^32, which becomes 0 in a 32-bit counter, so the scan must not be fooled by
    // overflow. The raw NUL needs the explicit length 3, or the string would end after the a.
    // Sequences that are no complete reference stay plain text and pass.
    const Case cases[] = {
        {"decimal reference", "a&#0;b", true},
        {"hexadecimal reference", "a&#x0;b", true},
        {"leading zeros", "a&#x0000;b", true},
        {"a value that wraps to 0 in 32 bits", "a&#4294967296;b", true},
        {"past U+10FFFF", "a&#x110000;b", true},
        {"a raw NUL byte", std::string("a\0b", 3), true},
        {"a reference to a character", "a&#65;&#x42;&#x1F3A5;", false},
        {"not a reference: no digits", "a&#;b", false},
        {"not a reference: no semicolon", "a&#0 b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = Doc(2, "<StrategyName>" + c.field + "</StrategyName>");
        const ParsedSchedoraRequest q = ReadSchedoraRequest(body);
        std::optional<SchedoraRecord> r = ReadOperateRecord(q);
        if (c.refused) {
            EXPECT_EQ(q.scan, XmlScan::ForbiddenCharacter);
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(std::get<StrategyRow>(*r).StrategyName.find('\0'), std::string::npos);
        }
    }
    // The Operate is still read, so that the answer names it.
    EXPECT_EQ(ReadSchedoraRequest(Doc(2, "<StrategyName>a&#0;b</StrategyName>")).Operate, 2);
    // In an attribute value too.
    EXPECT_FALSE(Read("<Schedora x=\"&#0;\"><Operate>2</Operate></Schedora>"));
}

// A null list gives a bare status reply. An empty list is something else: its element is still
// printed, closed in itself, and no StatusCode appears.
TEST(SchedoraWriter, StatusAndEmptyListReplies)
{
    SchedoraReply status = BuildStatusReply(SchedoraStatus::Duplicate, 2);
    EXPECT_EQ(WriteSchedoraReply(status, nullptr),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Schedora>\n    <Operate>2</Operate>\n"
              "    <StatusCode>9</StatusCode>\n</Schedora>\n");

    SchedoraReply list = BeginSchedoraReply(9);
    SchedoraList none = std::vector<RecordChannelRow>{};
    EXPECT_EQ(WriteSchedoraReply(list, &none),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Schedora>\n    <Operate>9</Operate>\n"
              "    <RecordChannelList/>\n</Schedora>\n");

    // A list of another Operate, or an Operate without a list, prints nothing.
    SchedoraReply wrong = BeginSchedoraReply(1);
    // The empty text is the sign of failure. Operate 1 expects strategy rows and is given channel
    // rows, so even an empty list of the wrong type is refused.
    EXPECT_EQ(WriteSchedoraReply(wrong, &none), "");
    SchedoraReply command = BeginSchedoraReply(2);
    EXPECT_EQ(WriteSchedoraReply(command, &none), "");
}

TEST(SchedoraWriter, ListEntriesRoundTripThroughTheReader)
{
    StrategyRow s;
    s.UniqueId = 18446744073709551615ull;
    s.StrategyMode = -3;
    s.StrategyName = "Nacht \xC3\xBC & <b>";
    SchedoraReply reply = BeginSchedoraReply(1);
    SchedoraList list = std::vector<StrategyRow>{s};
    const std::string text = WriteSchedoraReply(reply, &list);
    // Markup characters are escaped, while the two bytes of the u umlaut go out as they are.
    EXPECT_NE(text.find("<StrategyName>Nacht \xC3\xBC &amp; &lt;b&gt;</StrategyName>"), std::string::npos);

    // Operate 1 gives no record on the reading side, so tinyxml2 parses the reply and ReadInt and
    // ReadId64 are applied to its texts directly.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    const auto* entry = doc.FirstChildElement("Schedora")->FirstChildElement("RecordStrategyList")->FirstChildElement(
        "RecordStrategy");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ReadId64(entry->FirstChildElement("UniqueId")->GetText()), s.UniqueId);
    EXPECT_EQ(ReadInt(entry->FirstChildElement("StrategyMode")->GetText()), -3);
    EXPECT_STREQ(entry->FirstChildElement("StrategyName")->GetText(), s.StrategyName.c_str());
}

// Lists are printed without a document of their own: what comes out must
// be what tinyxml2 prints for the same elements, byte for byte (it prints
// what it reads back unchanged), for every list and for texts holding
// every character that might be escaped.
TEST(SchedoraWriter, ListsPrintAsTinyxml2PrintsThem)
{
    std::string every;
    // Starts at 1 because a NUL would end the text; that case has its own row, cut.
    for (int c = 1; c < 128; ++c)
        if (c != '\r')  // a reader turns it into a line break
            every += char(c);
    // The text already contains an escaped ampersand, which must be escaped once more, or a reader
    // would get back a bare one.
    every += "\xC3\xBC\xE2\x82\xAC &amp; ]]> \"'";
    StrategyRow strategy;
    strategy.UniqueId = 18446744073709551615ull;
    // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be a
    // plain negated int literal.
    strategy.StrategyMode = -2147483647 - 1;
    strategy.StrategyName = every;
    ServerDeviceRow device;
    device.DeviceId = 1;
    device.MediaPort = 65535;
    device.Mac = every;
    device.Address = "::1";
    RecordChannelRow channel;
    channel.Duration = 4294967295u;
    channel.TimeSegment.fill(std::string(24, 'A'));
    channel.TimeSegment[6] = every;
    DiskMapRow disk;
    disk.DiskMap = 4294967295u;
    disk.StorageStrategy = -1;
    RecordFileRow file;
    file.FileSize = 4294967295u;
    file.StartTime = -5;
    file.EndTime = 9223372036854775807ll;
    file.FilePath = every;
    RecordFileRow cut = file;
    cut.FilePath = std::string("/a\0b", 4);
    // Texts whose escaped form outgrows any room the printer made ahead.
    StrategyRow escaped = strategy;
    // Each ampersand grows to five bytes, so 3000 of them take 15,000. The path below grows from
    // 9000 to 36,000 bytes.
    escaped.StrategyName = std::string(3000, '&') + every;
    RecordFileRow long_path = file;
    long_path.FilePath = std::string(9000, '<');
    // The order matters for the reused text: forty long paths, over 1.4 million bytes once
    // escaped, come right before an empty list, so leftovers of the long reply would show in the
    // short one.
    const std::pair<int32_t, SchedoraList> cases[] = {
        {1, std::vector<StrategyRow>{strategy, strategy}},
        {5, std::vector<ServerDeviceRow>{device}},
        {9, std::vector<RecordChannelRow>{channel}},
        {14, std::vector<DiskMapRow>{disk, disk}},
        {17, std::vector<RecordFileRow>{file, cut}},
        {1, std::vector<StrategyRow>{escaped, strategy, escaped}},
        {17, std::vector<RecordFileRow>(40, long_path)},
        {17, std::vector<RecordFileRow>{}},
    };
    // Also into one text for every case, as a server thread keeps one:
    // neither what it held nor the room kept from a longer reply shows.
    std::string kept;
    for (const auto& [op, list] : cases) {
        SCOPED_TRACE(op);
        SchedoraReply reply = BeginSchedoraReply(op);
        const std::string text = WriteSchedoraReply(reply, &list);
        ASSERT_FALSE(text.empty());
        // This form reports success as a bool and must replace what kept held, not append to it.
        ASSERT_TRUE(WriteSchedoraReply(reply, &list, &kept));
        EXPECT_EQ(kept, text);
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        // Every field is written with a text, an empty one too (which a
        // reader does not keep).
        tinyxml2::XMLElement* root = doc.FirstChildElement("Schedora");
        ASSERT_NE(root, nullptr);
        // The list is the root's last child, after Operate. Without the inserted text tinyxml2
        // would print an empty field as a single closed tag, where the writer gives an opening and
        // a closing one. An empty list has no entries and is left as it is.
        for (auto* entry = root->LastChildElement()->FirstChildElement(); entry; entry = entry->NextSiblingElement())
            for (auto* field = entry->FirstChildElement(); field; field = field->NextSiblingElement())
                if (!field->FirstChild())
                    field->InsertNewText("");
        EXPECT_EQ(PrintSchedoraDocument(doc), text);
    }
    // A text ends at a NUL, as a tinyxml2 text would.
    SchedoraReply reply = BeginSchedoraReply(17);
    const SchedoraList one = std::vector<RecordFileRow>{cut};
    EXPECT_NE(WriteSchedoraReply(reply, &one).find("<FilePath>/a</FilePath>"), std::string::npos);
}

// The row does hold a password, so the writer itself has to leave it out. The element stays,
// empty, and a client still finds the field in its place.
TEST(SchedoraWriter, DeviceListNeverCarriesPasswords)
{
    ServerDeviceRow d;
    d.DeviceId = 5;
    d.Password = "hunter2";
    SchedoraReply reply = BeginSchedoraReply(5);
    SchedoraList list = std::vector<ServerDeviceRow>{d};
    const std::string text = WriteSchedoraReply(reply, &list);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("<Password></Password>"), std::string::npos);
}

TEST(SchedoraWriter, MonthMapFieldsAreDirectChildren)
{
    // The values follow the struct's member order, not the printed one: the year comes first here,
    // the channel first in the document.
    RecordMonthMap m{2024, 2, 3, 1, 0xFFFFFFFFu, 7, 1};
    SchedoraReply reply = BeginSchedoraReply(19);
    // This list holds the map itself rather than a vector, so there is no list or entry element
    // around the fields.
    SchedoraList list = m;
    EXPECT_EQ(WriteSchedoraReply(reply, &list),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Schedora>\n    <Operate>19</Operate>\n"
              "    <Channel>3</Channel>\n    <Year>2024</Year>\n    <Month>2</Month>\n"
              "    <DataMap>4294967295</DataMap>\n    <RecordType>1</RecordType>\n    <DeviceId>7</DeviceId>\n"
              "    <StrategyId>1</StrategyId>\n</Schedora>\n");
}

}  // namespace
}  // namespace cantorel
