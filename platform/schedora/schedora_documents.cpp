/*
 * Turns Schedora XML messages into typed records and back, for both ends of the exchange. On the
 * answering side a body goes through ReadSchedoraRequest, then ReadOperateRecord picks the record
 * type from Operate, and the answer is printed by WriteSchedoraReply. On the asking side
 * WriteSchedoraRequest builds the body, ReadSchedoraReply parses what came back and
 * ReadSchedoraList extracts the rows. Both readers run ScanXml before tinyxml2 sees a byte, and
 * the pointers in their results stay valid as long as the document held beside them. Request
 * documents are recycled through one idle slot per thread; replies are printed straight into a
 * string, without a document.
 */
#include "schedora/schedora_documents.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>


namespace schedora {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Spelled out instead of calling isspace, so the answer does not depend on the locale and a
// negative char is harmless.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text of a field's element, or null when the field keeps its zero.
const char* ElementText(const XMLElement* element)
{
    // Null in gives null out, so a lookup that found nothing can be passed on unchecked.
    if (!element)
        return nullptr;
    // The first child alone counts: an empty element, or one that begins with a comment or a
    // nested element, yields null even if text follows later.
    const tinyxml2::XMLNode* first = element->FirstChild();
    if (!first || !first->ToText())
        return nullptr;
    // Points into the document, so it must be used or copied before the document is cleared or
    // freed.
    return first->Value();
}

// The text of a field, or null when it keeps its zero.
const char* FieldText(const XMLElement* parent, const char* name)
{
    return parent ? ElementText(parent->FirstChildElement(name)) : nullptr;
}

// Reads the fields of one record; a refused text marks the whole read failed.
class FieldReader {
public:
    // The number readers do not touch ok: a missing field gives 0, and text that is not a number
    // gives whatever its leading digits say. Text() is what can refuse a record.
    uint64_t Id64(const XMLElement* parent, const char* name) { return ReadId64(Find(parent, name)); }
    int32_t Int(const XMLElement* parent, const char* name) { return ReadInt(Find(parent, name)); }
    // Width counts UTF-16 units, not bytes, and leaves one place unused: with a width of 5, four
    // units pass and five are refused. A missing field is an empty text and no error, while
    // invalid UTF-8 (a negative count) or too long a text clears ok.
    std::string Text(const XMLElement* parent, const char* name, int width)
    {
        const char* text = Find(parent, name);
        if (!text)
            return {};
        const int64_t units = Utf16Units(text);
        if (units < 0 || units >= width) {
            ok = false;
            return {};
        }
        return text;
    }

    // Stays false once cleared, so a caller can read a whole record and test it once at the end.
    // The values read must be dropped when it is false, because a refused text comes back empty
    // like a missing one.
    bool ok = true;

private:
    // FieldText, the parent's element children listed once with their
    // names, in document order: a record reads a dozen fields of one
    // parent, and each lookup by tinyxml2 compared the name with every
    // sibling before the field, a character at a time.
    const char* Find(const XMLElement* parent, const char* name)
    {
        // Lets callers pass an absent parent, such as a request without ExtendFlags; the listing
        // already made is kept.
        if (!parent)
            return nullptr;
        // The listing is keyed by the element's address alone, so the document must not change
        // while a reader is in use. Only one parent is remembered: reading all fields of one
        // element before going to the next lists each once, while switching back and forth would
        // list them again every time.
        if (parent != listed_) {
            listed_ = parent;
            children_.clear();
            for (const XMLElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
                children_.emplace_back(e->Name(), e);
        }
        const std::string_view wanted(name);
        // The first element with the name wins, as with FirstChildElement, so a duplicate later in
        // the record is ignored even when the first one is empty.
        for (const auto& [child, element] : children_)
            if (child == wanted)
                return ElementText(element);
        return nullptr;
    }

    const XMLElement* listed_ = nullptr;
    // The names are views into the document's own text and are not copied.
    std::vector<std::pair<std::string_view, const XMLElement*>> children_;
};

// Reads just the fields the operation uses and leaves the others at the row's defaults: an add has
// no UniqueId, and a delete has no mode or name.
StrategyRow ReadStrategy(FieldReader& r, const ParsedSchedoraRequest& q, int32_t op)
{
    StrategyRow row;
    const XMLElement* root = q.root;
    if (op == kOpModifyStrategy || op == kOpDeleteStrategy)
        row.UniqueId = r.Id64(root, "UniqueId");
    if (op == kOpAddStrategy || op == kOpModifyStrategy) {
        row.StrategyMode = r.Int(root, "StrategyMode");
        row.StrategyName = r.Text(root, "StrategyName", kStrategyNameWidth);
    }
    // The lowest bit alone decides: 1 and 3 set the flag, 0 and 2 do not, and neither does a
    // missing ExtendFlags. It is read last because it has another parent than the fields above.
    if (op == kOpDeleteStrategy && (r.Int(q.extend_flags, "CleanRecords") & 1))
        row.flags |= kCleanRecordsFlag;
    return row;
}

// Serves both the add and modify requests, where the fields lie under the root, and each Device
// entry of a list reply, so a field added here is read in both directions.
ServerDeviceRow ReadDevice(FieldReader& r, const XMLElement* root)
{
    ServerDeviceRow row;
    row.DeviceId = r.Id64(root, "DeviceId");
    row.StrategyId = r.Id64(root, "StrategyId");
    row.MediaPort = r.Int(root, "MediaPort");
    row.CmdPort = r.Int(root, "CmdPort");
    row.HttpPort = r.Int(root, "HttpPort");
    row.ProtocolType = r.Int(root, "ProtocolType");
    row.Mac = r.Text(root, "Mac", kMacWidth);
    row.UserName = r.Text(root, "UserName", kUserNameWidth);
    row.Password = r.Text(root, "Password", kPasswordWidth);
    row.Address = r.Text(root, "Address", kAddressWidth);
    row.SerialNum = r.Text(root, "SerialNum", kSerialNumWidth);
    return row;
}

// The three ids come first because a delete needs nothing more; it returns before the settings are
// read, so a bad TimeSegment text cannot refuse a delete.
RecordChannelRow ReadChannel(FieldReader& r, const ParsedSchedoraRequest& q, int32_t op)
{
    RecordChannelRow row;
    const XMLElement* root = q.root;
    if (op == kOpModifyChannel || op == kOpDeleteChannel)
        row.UniqueId = r.Id64(root, "UniqueId");
    row.DeviceId = r.Id64(root, "DeviceId");
    row.StrategyId = r.Id64(root, "StrategyId");
    if (op == kOpDeleteChannel) {
        if (r.Int(q.extend_flags, "CleanRecords") & 1)
            row.flags |= kCleanRecordsFlag;
        return row;
    }
    row.Enable = r.Int(root, "Enable");
    row.Channel = r.Int(root, "Channel");
    row.Duration = r.Int(root, "Duration");
    row.RecordFormat = r.Int(root, "RecordFormat");
    // One element for each day, TimeSegment0 to TimeSegment6. WriteEntry and WriteChannelFields
    // produce the same seven names, and the three must agree.
    for (int day = 0; day < 7; ++day) {
        const std::string name = "TimeSegment" + std::to_string(day);
        row.TimeSegment[size_t(day)] = r.Text(root, name.c_str(), kTimeSegmentWidth);
    }
    return row;
}

// The entry elements of a list request: TotalCount slots, the first ones
// filled from the list element's entries in document order.
template <typename Entry, typename ReadEntry>
std::optional<std::vector<Entry>> ReadEntries(FieldReader& r, const XMLElement* root, const char* list_name,
                                              const char* entry_name, ReadEntry read_entry)
{
    const int32_t count = r.Int(root, "TotalCount");
    const XMLElement* list = root ? root->FirstChildElement(list_name) : nullptr;
    // TotalCount comes from the sender, so it is bounded before it sizes the vector below. A
    // missing or unreadable count reads as 0 and is refused here too.
    if (count <= 0 || count > kMaxTotalCount || !list)
        return std::nullopt;
    // Value-initialized, because slots without an entry are kept: TotalCount 3 with two entries
    // gives three items, the last one with its defaults.
    std::vector<Entry> entries(static_cast<size_t>(count));
    size_t i = 0;
    // Stops at whichever ends first, so TotalCount 1 with two entries reads the first and ignores
    // the second. Refused texts inside entries are noticed by the caller through r.ok.
    for (const XMLElement* e = list->FirstChildElement(entry_name); e && i < entries.size();
         e = e->NextSiblingElement(entry_name))
        read_entry(entries[i++], e);
    return entries;
}

}  // namespace

// Counts how many UTF-16 units a UTF-8 text would take, or returns -1 if it is not valid UTF-8. It
// decodes each character in full because validity depends on its value: E2 82 AC becomes 0x20AC
// and counts 1, F0 9F 98 80 becomes 0x1F600 and counts 2 for its surrogate pair. An empty text
// gives 0.
int64_t Utf16Units(std::string_view s)
{
    int64_t units = 0;
    for (size_t i = 0; i < s.size();) {
        const auto b = uint8_t(s[i]);
        size_t len;
        uint32_t cp;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            // Continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 to FF cannot begin
            // a character.
            return -1;
        }
        // Tested before the continuation bytes are read, so a character cut off at the end is
        // refused and not read past the view.
        if (i + len > s.size())
            return -1;
        for (size_t k = 1; k < len; ++k) {
            const auto c = uint8_t(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return -1;
            // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) |
            // 0x29 is 0xE9.
            cp = (cp << 6) | (c & 0x3F);
        }
        // RFC 3629 section 3: no overlong forms, no surrogates, nothing past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return -1;
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

// Reads leading blanks, then decimal digits up to the first other character: "12ab" is 12. There
// is no sign handling, so "-5" and "+5" both give 0, as do null and an empty text.
uint64_t ReadId64(const char* text)
{
    if (!text)
        return 0;
    while (IsBlank(*text))
        ++text;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = unsigned(*text - '0');
        // Tests before multiplying, so the product cannot wrap. For 18446744073709551615 the last
        // step has 1844674407370955161 and digit 5, which just fits; a final 6 would not, and the
        // value sticks at the maximum. Once there, each further digit lands in this branch again.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            value = std::numeric_limits<uint64_t>::max();
        else
            value = value * 10 + digit;
    }
    return value;
}

// Like ReadId64 but with one optional sign, and clamped to the int32_t range instead of wrapping.
// Null, empty and non-numeric texts give 0.
int32_t ReadInt(const char* text)
{
    if (!text)
        return 0;
    while (IsBlank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // Past 2^31 the value only grows towards the clamp; stop counting there.
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (magnitude <= int64_t(1) << 31)
            magnitude = magnitude * 10 + (*text - '0');
    // Negated in 64 bits, so "-2147483648" comes out exactly as the minimum while "2147483648" is
    // clamped to 2147483647.
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

namespace {

// The thread's idle request document, if any. Two requests read at once
// on one thread (a refused command reads its Operate again) each have
// their own; the one returned second is deleted.
struct IdleRequestDocument {
    XMLDocument* document = nullptr;
    bool gone = false;  // the thread is ending: nothing is kept any more
    ~IdleRequestDocument()
    {
        delete document;
        document = nullptr;
        gone = true;
    }
};
thread_local IdleRequestDocument t_idle_document;

RequestDocument TakeRequestDocument()
{
    // The slot is emptied as the document is taken, so a second request read while the first is
    // still held finds nothing here and gets a document of its own.
    if (XMLDocument* idle = std::exchange(t_idle_document.document, nullptr))
        return RequestDocument(idle);
    return RequestDocument(new XMLDocument);
}

}  // namespace

// Runs when a RequestDocument lets go of its document, and keeps at most one for the thread that
// returns it. That may be another thread than the one that took it, since the slot looked at is
// the current thread's.
void RequestDocumentReturn::operator()(XMLDocument* document) const
{
    if (!document)
        return;
    if (t_idle_document.gone || t_idle_document.document) {
        delete document;
        return;
    }
    // Emptied now: the request's text and nodes are not kept while idle.
    document->Clear();
    t_idle_document.document = document;
}

// The stage reached shows in the result: over the limits there is no document, after a parse error
// or with another root element there is a document but no root, and otherwise root and Operate are
// set. A scan that is neither Ok nor OverLimits is still parsed, so the caller can learn the
// Operate of a request whose record ReadOperateRecord will refuse.
ParsedSchedoraRequest ReadSchedoraRequest(std::string_view body)
{
    ParsedSchedoraRequest q;
    q.scan = ScanXml(body, kRequestXmlLimits);
    if (q.scan == XmlScan::OverLimits)
        return q;
    // Parse empties the document first, errors included.
    q.document = TakeRequestDocument();
    if (q.document->Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        return q;
    // root and extend_flags point into q.document and become invalid when it is handed back.
    q.root = q.document->FirstChildElement("Schedora");
    if (!q.root)
        return q;
    q.extend_flags = q.root->FirstChildElement("ExtendFlags");
    q.Operate = ReadInt(FieldText(q.root, "Operate"));
    return q;
}

// Gives no record for an unknown operation, a list without a usable TotalCount, a refused text, or
// a request whose scan was not Ok. Ids, ranges and times are not judged here: a missing number
// arrives as 0, and the caller must check it.
std::optional<SchedoraRecord> ReadOperateRecord(const ParsedSchedoraRequest& q)
{
    if (!q.root || q.scan != XmlScan::Ok)
        return std::nullopt;
    FieldReader r;
    const XMLElement* root = q.root;
    std::optional<SchedoraRecord> record;
    switch (q.Operate) {
    case kOpAddStrategy:
    case kOpModifyStrategy:
    case kOpDeleteStrategy:
        record = ReadStrategy(r, q, q.Operate);
        break;
    case kOpAddDevice:
    case kOpModifyDevice:
        record = ReadDevice(r, root);
        break;
    // Without entries the record stays empty, which refuses the request; a removal with nothing to
    // remove is not passed on.
    case kOpRemoveDevices: {
        auto entries = ReadEntries<DeviceRemoveEntry>(
            r, root, "DeviceRemoveList", "DeviceRemoveTable", [&](DeviceRemoveEntry& e, const XMLElement* el) {
                e.CleanRecords = r.Int(el, "CleanRecords");
                e.DeviceId = r.Id64(el, "DeviceId");
                e.StrategyId = r.Id64(el, "StrategyId");
            });
        if (entries)
            record = DeviceRemoveRequest{std::move(*entries)};
        break;
    }
    case kOpAddChannel:
    case kOpModifyChannel:
    case kOpDeleteChannel:
        record = ReadChannel(r, q, q.Operate);
        break;
    // The fields under the root are read before the entries, which keeps them within one listing
    // of the root's children.
    case kOpCopyChannel: {
        ChannelCopyRequest copy;
        copy.UniqueId = r.Id64(root, "UniqueId");
        copy.DeviceId = r.Id64(root, "DeviceId");
        copy.StrategyId = r.Id64(root, "StrategyId");
        copy.Channel = r.Int(root, "Channel");
        auto entries = ReadEntries<CopyDestination>(
            r, root, "DestinationChannelList", "DestinationChannel", [&](CopyDestination& d, const XMLElement* el) {
                d.Channel = r.Int(el, "Channel");
                // The client writes this id with 64 bits, as every other DeviceId.
                d.DeviceId = r.Id64(el, "DeviceId");
                d.CmdPort = r.Int(el, "CmdPort");
                d.MediaPort = r.Int(el, "MediaPort");
                d.HttpPort = r.Int(el, "HttpPort");
                d.ProtocolType = r.Int(el, "ProtocolType");
                d.Address = r.Text(el, "Address", kAddressWidth);
                d.UserName = r.Text(el, "UserName", kUserNameWidth);
                d.Password = r.Text(el, "Password", kPasswordWidth);
                d.Mac = r.Text(el, "Mac", kMacWidth);
                d.SerialNum = r.Text(el, "SerialNum", kSerialNumWidth);
            });
        if (entries) {
            copy.destinations = std::move(*entries);
            record = std::move(copy);
        }
        break;
    }
    case kOpAddDiskMap:
    case kOpModifyDiskMap: {
        DiskMapRow row;
        row.DiskMap = uint32_t(r.Int(root, "DiskMap"));
        // An add carries no UniqueId, so one that was sent anyway is ignored and the row keeps its
        // default.
        if (q.Operate == kOpModifyDiskMap)
            row.UniqueId = r.Id64(root, "UniqueId");
        row.StrategyId = r.Id64(root, "StrategyId");
        row.StorageStrategy = r.Int(root, "StorageStrategy");
        record = row;
        break;
    }
    case kOpSearchRecordFiles: {
        RecordSearchRequest s;
        s.Channel = r.Int(root, "Channel");
        s.RecordFormat = r.Int(root, "RecordFormat");
        s.RecordType = r.Int(root, "RecordType");
        s.UniqueId = r.Id64(root, "UniqueId");
        s.DeviceId = r.Id64(root, "DeviceId");
        s.StrategyId = r.Id64(root, "StrategyId");
        s.StartTime = r.Id64(root, "StartTime");
        s.EndTime = r.Id64(root, "EndTime");
        record = s;
        break;
    }
    case kOpGlobalFlag: {
        GlobalFlagRequest g;
        g.GlobalFlag = r.Int(root, "GlobalFlag");
        g.StrategyId = r.Id64(root, "StrategyId");
        record = g;
        break;
    }
    // DataMap is not read: it is the answer, and the same type travels back with it filled in.
    case kOpMonthDataMap: {
        RecordMonthMap m;
        m.Channel = r.Int(root, "Channel");
        m.Year = r.Int(root, "Year");
        m.Month = r.Int(root, "Month");
        m.RecordType = r.Int(root, "RecordType");
        m.DeviceId = r.Id64(root, "DeviceId");
        m.StrategyId = r.Id64(root, "StrategyId");
        record = m;
        break;
    }
    default:
        break;
    }
    // Checked once for all operations: a single refused text, even in the last entry of a list,
    // discards the whole record, so a shortened or emptied text cannot pass for the real one.
    if (!r.ok)
        return std::nullopt;
    return record;
}

// The view need not end in a NUL, which tinyxml2 expects, hence the temporary string; tinyxml2
// copies the text before that string is gone. A text holding a NUL is cut there.
void AddTextElement(XMLElement* parent, const char* name, std::string_view text)
{
    XMLElement* element = parent->InsertNewChildElement(name);
    element->InsertNewText(std::string(text).c_str());
}

void AddId64Element(XMLElement* parent, const char* name, uint64_t value)
{
    // The largest value has 20 digits, so with its NUL it takes 21 bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, value);
    AddTextElement(parent, name, buf);
}

void AddIntElement(XMLElement* parent, const char* name, int32_t value)
{
    // The longest value, -2147483648, takes 12 bytes with its NUL.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%" PRId32, value);
    AddTextElement(parent, name, buf);
}

void AddUintElement(XMLElement* parent, const char* name, uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%" PRIu32, value);
    AddTextElement(parent, name, buf);
}

void AddTime64Element(XMLElement* parent, const char* name, int64_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    AddTextElement(parent, name, buf);
}

// Status 0 is what WriteSchedoraReplyOver takes as success, and so what lets a list be printed.
SchedoraReply BeginSchedoraReply(int32_t operate) { return SchedoraReply{operate, 0}; }

SchedoraReply BuildStatusReply(SchedoraStatus status, int32_t operate)
{
    return SchedoraReply{operate, int32_t(status)};
}

std::string PrintSchedoraDocument(const XMLDocument& document)
{
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStrSize counts the closing NUL, which must not become part of the string.
    return std::string(printer.CStr(), size_t(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

namespace {

// Prints elements as tinyxml2's printer prints them (four-blank indent, a
// line each, & < > escaped in text, a text ending at a NUL), without
// building them first: a search's reply has hundreds.
// The characters a text escapes.
struct SpecialCharacters {
    bool is[256] = {};
    constexpr SpecialCharacters() { is[uint8_t('&')] = is[uint8_t('<')] = is[uint8_t('>')] = true; }
    // Takes uint8_t because a plain char may be negative for bytes of a UTF-8 character and would
    // index before the table.
    constexpr bool operator[](uint8_t c) const { return is[c]; }
};
constexpr SpecialCharacters kSpecial;

// Writes through raw pointers into a string the caller owns. Each printing method first reserves
// the most it can write with Need, then stores without further checks, so a method that writes
// more bytes must raise its reservation too. The string may be longer than what was printed, with
// old bytes or zeros after Length(); the caller has to cut it.
class ListPrinter {
public:
    // Prints from the start of room over the bytes it holds (its size,
    // not only its capacity), lengthening it when they run out; the text
    // is expected to take about `expected` bytes. Length() is what it took.
    ListPrinter(std::string* room, size_t expected)
        : out_(*room), at_(room->data()), end_(room->data() + room->size()), expected_(expected)
    {
    }
    void Open(std::string_view name)
    {
        // Deepened after the tag is printed, and Close goes back before printing, so both tags of
        // an element get the same indent and its children one step more. Every Open needs its
        // Close.
        Tag("<", name, ">");
        ++depth_;
    }
    void Close(std::string_view name)
    {
        --depth_;
        Tag("</", name, ">");
    }
    void Empty(std::string_view name) { Tag("<", name, "/>"); }
    // Field names are literals: their lengths are known when compiled, and
    // their copies are a few moves instead of calls.
    template <size_t N>
    void Text(const char (&name)[N], std::string_view text)
    {
        Text(std::string_view(name, N - 1), text);
    }
    void Text(std::string_view name, std::string_view text)
    {
        // find gives npos when there is no NUL, and substr then keeps the whole text.
        text = text.substr(0, text.find('\0'));
        // Each character escaped takes at most 5.
        Need(kIndent.size() + 2 * name.size() + 5 + 5 * text.size());
        char* p = Indent(at_);
        *p++ = '<';
        p = Copy(p, name);
        *p++ = '>';
        // Paths and names rarely hold a character to escape: three vector
        // scans tell so sooner than a look at each character.
        if (!std::memchr(text.data(), '&', text.size()) && !std::memchr(text.data(), '<', text.size()) &&
            !std::memchr(text.data(), '>', text.size()))
            p = Copy(p, text);
        else
            p = CopyEscaped(p, text);
        *p++ = '<';
        *p++ = '/';
        p = Copy(p, name);
        *p++ = '>';
        at_ = p;
    }
    // Digits and a sign need no escaping.
    template <size_t N, typename Value>
    void Number(const char (&name)[N], Value value)
    {
        constexpr size_t k = N - 1;
        // Five bytes are the markup around the two names, 24 are for the value. The longest 64-bit
        // values take 20 characters, so to_chars cannot run out of room and its error is not
        // looked at.
        Need(kIndent.size() + 2 * k + 5 + 24);
        char* p = Indent(at_);
        *p++ = '<';
        std::memcpy(p, name, k);
        p += k;
        *p++ = '>';
        p = std::to_chars(p, p + 24, value).ptr;
        *p++ = '<';
        *p++ = '/';
        std::memcpy(p, name, k);
        p += k;
        *p++ = '>';
        at_ = p;
    }
    // Markup as it stands.
    template <size_t N>
    void Raw(const char (&text)[N])
    {
        // Neither escaped nor indented, so the caller supplies its own line breaks.
        Need(N - 1);
        at_ = Copy(at_, std::string_view(text, N - 1));
    }
    size_t Length() const { return size_t(at_ - out_.data()); }

private:
    // One line break with the blanks for the deepest indent, from which shorter ones are taken.
    // Root fields, list entries and the fields of an entry, at depths 1, 2 and 3, use its first 5,
    // 9 and 13 bytes.
    static constexpr std::string_view kIndent = "\n                        ";

    // Room for n more bytes at at_. Lengthening writes zeros over the new
    // bytes first: up to the length expected, past it a few KiB at a time.
    [[gnu::always_inline]] void Need(size_t n)
    {
        if (size_t(end_ - at_) < n)
            Grow(n);
    }
    [[gnu::noinline]] void Grow(size_t n)
    {
        constexpr size_t kRoom = 4096;
        const size_t used = Length();
        // Always lengthens, since Need calls it when used + n exceeds the present size. With 160
        // expected, 100 used and 50 wanted it grows to 160; with 150 used it passes the
        // expectation and grows to 4246. A low estimate thus costs extra calls, not correctness.
        out_.resize(used + n <= expected_ ? expected_ : used + std::max(n, kRoom));
        // resize may move the text, so both pointers are worked out again from the offset saved
        // before it.
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }
    // The bytes are written through a local pointer, handed on and kept
    // in at_ at the end: a char store may alias at_ itself, and through
    // at_ every byte written would load it again.
    static char* Copy(char* to, std::string_view s)
    {
        std::memcpy(to, s.data(), s.size());
        return to + s.size();
    }
    // Copies the stretches between special characters whole and replaces each special one: "a<b"
    // is written as "a", "&lt;", "b". The caller has reserved five bytes for each input byte, the
    // length of "&amp;".
    static char* CopyEscaped(char* to, std::string_view text)
    {
        for (size_t from = 0;;) {
            size_t special = from;
            while (special < text.size() && !kSpecial[uint8_t(text[special])])
                ++special;
            to = Copy(to, text.substr(from, special - from));
            if (special == text.size())
                return to;
            switch (text[special]) {
            case '&': to = Copy(to, "&amp;"); break;
            case '<': to = Copy(to, "&lt;"); break;
            // Only '>' is left here, because kSpecial marks just the three; a character added to
            // that table needs its own case.
            default: to = Copy(to, "&gt;"); break;
            }
            from = special + 1;
        }
    }
    // A line break and the indent of the depth (at most kIndent).
    char* Indent(char* to) const
    {
        const size_t n = std::min(kIndent.size(), 1 + size_t(depth_) * 4);
        // Copies the full indent whatever the depth, because a copy of constant size is a few
        // moves. The bytes beyond n are overwritten by what follows, but they are still written,
        // so reservations must count all of kIndent and not n.
        std::memcpy(to, kIndent.data(), kIndent.size());
        return to + n;
    }
    // A line break, the indent and open, name, close.
    void Tag(std::string_view open, std::string_view name, std::string_view close)
    {
        Need(kIndent.size() + open.size() + name.size() + close.size());
        char* p = Indent(at_);
        p = Copy(p, open);
        p = Copy(p, name);
        at_ = Copy(p, close);
    }

    std::string& out_;
    char* at_;  // where the next byte goes, in out_
    char* end_;  // the end of out_'s room
    size_t expected_;
    // Starts at 1 because the root's own tags are printed with Raw and do not pass through Open
    // and Close.
    int depth_ = 1;  // under the root
};

// One WriteEntry for each row type; WriteList picks it by overload. The names have to match those
// ReadSchedoraList looks for.
void WriteEntry(ListPrinter& p, const StrategyRow& s)
{
    p.Number("UniqueId", uint64_t(s.UniqueId));
    p.Number("StrategyMode", int32_t(s.StrategyMode));
    p.Text("StrategyName", s.StrategyName);
}

void WriteEntry(ListPrinter& p, const ServerDeviceRow& d)
{
    p.Number("DeviceId", uint64_t(d.DeviceId));
    p.Number("StrategyId", uint64_t(d.StrategyId));
    p.Number("MediaPort", int32_t(d.MediaPort));
    p.Number("CmdPort", int32_t(d.CmdPort));
    p.Number("HttpPort", int32_t(d.HttpPort));
    p.Number("ProtocolType", int32_t(d.ProtocolType));
    p.Text("Mac", d.Mac);
    // An empty text still prints its element as an opening and a closing tag, so the entry keeps
    // its full set of fields.
    p.Text("UserName", d.UserName);
    // Any local process can ask; a device password never leaves the server.
    p.Text("Password", "");
    p.Text("Address", d.Address);
    p.Text("SerialNum", d.SerialNum);
}

void WriteEntry(ListPrinter& p, const RecordChannelRow& c)
{
    // Kept as views so that the loop can choose the name at run time; this goes through the Text
    // overload that takes a view instead of a literal.
    static constexpr std::string_view kSegments[7] = {"TimeSegment0", "TimeSegment1", "TimeSegment2", "TimeSegment3",
                                             "TimeSegment4", "TimeSegment5", "TimeSegment6"};
    p.Number("UniqueId", uint64_t(c.UniqueId));
    p.Number("DeviceId", uint64_t(c.DeviceId));
    p.Number("StrategyId", uint64_t(c.StrategyId));
    p.Number("Enable", int32_t(c.Enable));
    p.Number("Channel", int32_t(c.Channel));
    p.Number("Duration", uint32_t(c.Duration));
    p.Number("RecordFormat", uint32_t(c.RecordFormat));
    for (size_t day = 0; day < 7; ++day)
        p.Text(kSegments[day], c.TimeSegment[day]);
}

void WriteEntry(ListPrinter& p, const DiskMapRow& d)
{
    p.Number("DiskMap", uint32_t(d.DiskMap));
    p.Number("UniqueId", uint64_t(d.UniqueId));
    p.Number("StrategyId", uint64_t(d.StrategyId));
    p.Number("StorageStrategy", int32_t(d.StorageStrategy));
}

void WriteEntry(ListPrinter& p, const RecordFileRow& f)
{
    p.Number("FileSize", uint32_t(f.FileSize));
    p.Number("Channel", uint32_t(f.Channel));
    p.Number("RecordType", uint32_t(f.RecordType));
    p.Number("RecordFormat", uint32_t(f.RecordFormat));
    p.Number("Duration", uint32_t(f.Duration));
    p.Number("DeviceId", uint64_t(f.DeviceId));
    p.Number("StrategyId", uint64_t(f.StrategyId));
    p.Number("UniqueId", uint64_t(f.UniqueId));
    p.Number("StartTime", int64_t(f.StartTime));
    p.Number("EndTime", int64_t(f.EndTime));
    p.Text("FilePath", f.FilePath);
}

// The list goes last under the root, after the Operate.
template <typename Row>
bool WriteList(ListPrinter& p, const SchedoraList& list, std::string_view list_name, std::string_view entry_name)
{
    // A list holding another row type than the operation calls for is refused before anything of
    // it is printed.
    const auto* rows = std::get_if<std::vector<Row>>(&list);
    if (!rows)
        return false;
    // An empty list is still printed, as one self-closing tag: ReadRows then returns Read with no
    // rows, where a missing element would mean Absent.
    if (rows->empty()) {
        p.Empty(list_name);
        return true;
    }
    p.Open(list_name);
    for (const Row& row : *rows) {
        p.Open(entry_name);
        WriteEntry(p, row);
        p.Close(entry_name);
    }
    p.Close(list_name);
    return true;
}

// About what the list takes: a recorded file's entry is its path and about
// 520 bytes of numbers and tags, other entries less than 480.
size_t ListBytes(const SchedoraList* list)
{
    // An estimate for the first allocation, not a limit. A search with 100 files and 60-byte paths
    // gives 100 * 580 = 58000 bytes, so its text is normally printed after one growth. Escaped
    // characters can push it higher, and Grow covers that.
    return list ? std::visit(
                      [](const auto& l) {
                          using List = std::decay_t<decltype(l)>;
                          if constexpr (std::is_same_v<List, RecordMonthMap>) {
                              return size_t(256);
                          } else if constexpr (std::is_same_v<List, std::vector<RecordFileRow>>) {
                              size_t bytes = 0;
                              for (const RecordFileRow& f : l)
                                  bytes += 520 + f.FilePath.size();
                              return bytes;
                          } else {
                              return l.size() * 480;
                          }
                      },
                      *list)
                : 0;
}

}  // namespace

// Prints over whatever room holds and returns the length of the reply, leaving room's size for the
// caller to cut; a string used again this way spares allocation and zeroing. 0 means the list does
// not fit the operation, and room then holds a partial text to be discarded.
size_t WriteSchedoraReplyOver(const SchedoraReply& reply, const SchedoraList* list, std::string* room)
{
    ListPrinter p(room, 160 + ListBytes(list));
    p.Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Schedora>");
    p.Number("Operate", reply.Operate);
    bool written = true;
    // A failure carries its code and no list, even if one was passed. On success StatusCode is
    // left out, and ReadSchedoraReply reads the missing field as 0.
    if (reply.StatusCode != 0) {
        p.Number("StatusCode", reply.StatusCode);
    } else if (list) {
        switch (reply.Operate) {
        case kOpListStrategies:
            written = WriteList<StrategyRow>(p, *list, "RecordStrategyList", "RecordStrategy");
            break;
        case kOpListDevices:
            written = WriteList<ServerDeviceRow>(p, *list, "DeviceList", "Device");
            break;
        case kOpListChannels:
            written = WriteList<RecordChannelRow>(p, *list, "RecordChannelList", "RecordChannel");
            break;
        case kOpListDiskMaps:
            written = WriteList<DiskMapRow>(p, *list, "DiskMapList", "DiskMapInfo");
            break;
        case kOpSearchRecordFiles:
            written = WriteList<RecordFileRow>(p, *list, "RecordFileList", "RecordFile");
            break;
        // The one answer that is not a list: its fields go directly under the root.
        case kOpMonthDataMap:
            if (const auto* m = std::get_if<RecordMonthMap>(list)) {
                p.Number("Channel", int32_t(m->Channel));
                p.Number("Year", int32_t(m->Year));
                p.Number("Month", int32_t(m->Month));
                p.Number("DataMap", uint32_t(m->DataMap));
                p.Number("RecordType", uint32_t(m->RecordType));
                p.Number("DeviceId", uint64_t(m->DeviceId));
                p.Number("StrategyId", uint64_t(m->StrategyId));
            } else {
                written = false;
            }
            break;
        default:
            written = false;
            break;
        }
    }
    if (!written)
        return 0;
    p.Raw("\n</Schedora>\n");
    return p.Length();
}

bool WriteSchedoraReply(const SchedoraReply& reply, const SchedoraList* list, std::string* out)
{
    // The inner call finishes first and may lengthen the string; the resize then cuts it to the
    // reply, or to nothing when the reply was refused.
    out->resize(WriteSchedoraReplyOver(reply, list, out));
    return !out->empty();
}

std::string WriteSchedoraReply(const SchedoraReply& reply, const SchedoraList* list)
{
    std::string text;
    WriteSchedoraReply(reply, list, &text);
    return text;
}

}  // namespace schedora

namespace schedora {

// Clamps instead of truncating: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t ReadUint32(const char* text)
{
    const uint64_t value = ReadId64(text);
    return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(value);
}

namespace {

// Sends the real password, unlike the WriteEntry for the same row, because an add or modify
// request has to deliver it.
void WriteDeviceFields(XMLElement* root, const ServerDeviceRow& d)
{
    AddId64Element(root, "DeviceId", d.DeviceId);
    AddId64Element(root, "StrategyId", d.StrategyId);
    AddIntElement(root, "MediaPort", d.MediaPort);
    AddIntElement(root, "CmdPort", d.CmdPort);
    AddIntElement(root, "HttpPort", d.HttpPort);
    AddIntElement(root, "ProtocolType", d.ProtocolType);
    AddTextElement(root, "Mac", d.Mac);
    AddTextElement(root, "UserName", d.UserName);
    AddTextElement(root, "Password", d.Password);
    AddTextElement(root, "Address", d.Address);
    AddTextElement(root, "SerialNum", d.SerialNum);
}

// UniqueId is left to the caller, since an add has none to send.
void WriteChannelFields(XMLElement* root, const RecordChannelRow& c)
{
    AddId64Element(root, "DeviceId", c.DeviceId);
    AddId64Element(root, "StrategyId", c.StrategyId);
    AddIntElement(root, "Enable", c.Enable);
    AddIntElement(root, "Channel", c.Channel);
    AddUintElement(root, "Duration", uint32_t(c.Duration));
    AddUintElement(root, "RecordFormat", uint32_t(c.RecordFormat));
    for (int day = 0; day < 7; ++day) {
        const std::string name = "TimeSegment" + std::to_string(day);
        AddTextElement(root, name.c_str(), c.TimeSegment[size_t(day)]);
    }
}

// Fills the root after Operate; false refuses the record.
bool WriteRequestBody(XMLElement* root, int32_t op, const SchedoraRecord* record)
{
    // The plain list operations need no record, so they are settled before the test for null
    // below.
    switch (op) {
    case kOpListStrategies:
    case kOpListDevices:
    case kOpListChannels:
    case kOpListDiskMaps:
        return true;
    default:
        break;
    }
    if (!record)
        return false;
    switch (op) {
    case kOpAddStrategy:
    case kOpModifyStrategy:
    case kOpDeleteStrategy: {
        const auto* s = std::get_if<StrategyRow>(record);
        if (!s)
            return false;
        if (op != kOpAddStrategy)
            AddId64Element(root, "UniqueId", s->UniqueId);
        // A delete is identified by its id and sends the flag under ExtendFlags, which is where
        // ReadStrategy looks for it.
        if (op == kOpDeleteStrategy) {
            AddUintElement(root->InsertNewChildElement("ExtendFlags"), "CleanRecords", s->flags & kCleanRecordsFlag);
            return true;
        }
        AddIntElement(root, "StrategyMode", s->StrategyMode);
        AddTextElement(root, "StrategyName", s->StrategyName);
        return true;
    }
    case kOpAddDevice:
    case kOpModifyDevice: {
        const auto* d = std::get_if<ServerDeviceRow>(record);
        if (!d)
            return false;
        WriteDeviceFields(root, *d);
        return true;
    }
    case kOpRemoveDevices: {
        const auto* r = std::get_if<DeviceRemoveRequest>(record);
        // The same bounds that ReadEntries sets on TotalCount, so a request the other end would
        // refuse is not built.
        if (!r || r->entries.empty() || r->entries.size() > size_t(kMaxTotalCount))
            return false;
        AddUintElement(root, "TotalCount", uint32_t(r->entries.size()));
        XMLElement* list = root->InsertNewChildElement("DeviceRemoveList");
        for (const DeviceRemoveEntry& e : r->entries) {
            XMLElement* entry = list->InsertNewChildElement("DeviceRemoveTable");
            AddIntElement(entry, "CleanRecords", e.CleanRecords);
            AddId64Element(entry, "DeviceId", e.DeviceId);
            AddId64Element(entry, "StrategyId", e.StrategyId);
        }
        return true;
    }
    case kOpAddChannel:
    case kOpModifyChannel:
    case kOpDeleteChannel: {
        const auto* c = std::get_if<RecordChannelRow>(record);
        if (!c)
            return false;
        if (op != kOpAddChannel)
            AddId64Element(root, "UniqueId", c->UniqueId);
        if (op == kOpDeleteChannel) {
            AddId64Element(root, "DeviceId", c->DeviceId);
            AddId64Element(root, "StrategyId", c->StrategyId);
            AddUintElement(root->InsertNewChildElement("ExtendFlags"), "CleanRecords", c->flags & kCleanRecordsFlag);
            return true;
        }
        WriteChannelFields(root, *c);
        return true;
    }
    case kOpCopyChannel: {
        const auto* c = std::get_if<ChannelCopyRequest>(record);
        if (!c || c->destinations.empty() || c->destinations.size() > size_t(kMaxTotalCount))
            return false;
        // Inserted before the other fields and filled after them, so the list stands ahead of
        // UniqueId in the text. ReadEntries finds it by name and does not depend on that place.
        XMLElement* list = root->InsertNewChildElement("DestinationChannelList");
        AddId64Element(root, "UniqueId", c->UniqueId);
        AddId64Element(root, "DeviceId", c->DeviceId);
        AddIntElement(root, "Channel", c->Channel);
        AddId64Element(root, "StrategyId", c->StrategyId);
        AddUintElement(root, "TotalCount", uint32_t(c->destinations.size()));
        for (const CopyDestination& d : c->destinations) {
            XMLElement* e = list->InsertNewChildElement("DestinationChannel");
            AddIntElement(e, "Channel", d.Channel);
            AddId64Element(e, "DeviceId", d.DeviceId);
            AddIntElement(e, "CmdPort", d.CmdPort);
            AddIntElement(e, "MediaPort", d.MediaPort);
            AddIntElement(e, "HttpPort", d.HttpPort);
            AddIntElement(e, "ProtocolType", d.ProtocolType);
            AddTextElement(e, "Address", d.Address);
            AddTextElement(e, "UserName", d.UserName);
            AddTextElement(e, "Password", d.Password);
            AddTextElement(e, "Mac", d.Mac);
            AddTextElement(e, "SerialNum", d.SerialNum);
        }
        return true;
    }
    case kOpAddDiskMap:
    case kOpModifyDiskMap: {
        const auto* d = std::get_if<DiskMapRow>(record);
        if (!d)
            return false;
        if (op == kOpModifyDiskMap)
            AddId64Element(root, "UniqueId", d->UniqueId);
        AddUintElement(root, "DiskMap", d->DiskMap);
        AddId64Element(root, "StrategyId", d->StrategyId);
        AddIntElement(root, "StorageStrategy", d->StorageStrategy);
        return true;
    }
    case kOpSearchRecordFiles: {
        const auto* s = std::get_if<RecordSearchRequest>(record);
        // The server reads the times as unsigned decimals: a time past the
        // signed range would be written negative and read back as 0.
        if (!s || s->DeviceId == 0 || s->StrategyId == 0 ||
            s->EndTime > uint64_t(std::numeric_limits<int64_t>::max()) || s->StartTime >= s->EndTime)
            return false;
        AddUintElement(root, "Channel", uint32_t(s->Channel));
        AddUintElement(root, "RecordFormat", uint32_t(s->RecordFormat));
        AddUintElement(root, "RecordType", uint32_t(s->RecordType));
        AddId64Element(root, "UniqueId", s->UniqueId);
        AddId64Element(root, "DeviceId", s->DeviceId);
        AddId64Element(root, "StrategyId", s->StrategyId);
        AddTime64Element(root, "StartTime", int64_t(s->StartTime));
        AddTime64Element(root, "EndTime", int64_t(s->EndTime));
        return true;
    }
    case kOpGlobalFlag: {
        const auto* g = std::get_if<GlobalFlagRequest>(record);
        // Zero is refused because the other end reads a missing GlobalFlag as 0 and could not tell
        // the two apart.
        if (!g || g->GlobalFlag == 0)
            return false;
        AddIntElement(root, "GlobalFlag", g->GlobalFlag);
        AddId64Element(root, "StrategyId", g->StrategyId);
        return true;
    }
    case kOpMonthDataMap: {
        const auto* m = std::get_if<RecordMonthMap>(record);
        if (!m)
            return false;
        AddIntElement(root, "Channel", m->Channel);
        AddIntElement(root, "Year", m->Year);
        AddIntElement(root, "Month", m->Month);
        AddUintElement(root, "RecordType", uint32_t(m->RecordType));
        AddId64Element(root, "DeviceId", m->DeviceId);
        AddId64Element(root, "StrategyId", m->StrategyId);
        return true;
    }
    default:
        return false;
    }
}

// For fields that use all 32 bits: Int would clamp 4000000000 to 2147483647.
uint32_t Uint32(const XMLElement* parent, const char* name) { return ReadUint32(FieldText(parent, name)); }

// Absent means there is no list element, Read with no rows that it is there but empty. The reader
// is shared by all rows, so the first refused text ends the read.
template <typename Row, typename ReadRow>
ListRead ReadRows(FieldReader& r, const XMLElement* root, const char* list_name, const char* entry_name,
                  ReadRow read_row, SchedoraList& out)
{
    const XMLElement* list = root->FirstChildElement(list_name);
    if (!list)
        return ListRead::Absent;
    std::vector<Row> rows;
    for (const XMLElement* e = list->FirstChildElement(entry_name); e; e = e->NextSiblingElement(entry_name)) {
        Row row;
        read_row(row, e);
        if (!r.ok)
            return ListRead::Refused;
        rows.push_back(std::move(row));
    }
    // Assigned once every row has been accepted, so Refused and Absent leave the caller's list as
    // it was.
    out = std::move(rows);
    return ListRead::Read;
}

}  // namespace

// Returns an empty string when the operation is unknown or its record is missing, of the wrong
// type or out of bounds; the caller must test for that before sending. The document owns each
// node, so nothing needs freeing on that early return.
std::string WriteSchedoraRequest(int32_t operate, const SchedoraRecord* record)
{
    XMLDocument document;
    document.InsertEndChild(document.NewDeclaration());  // version 1.0, UTF-8
    XMLElement* root = document.NewElement("Schedora");
    document.InsertEndChild(root);
    AddIntElement(root, "Operate", operate);
    if (!WriteRequestBody(root, operate, record))
        return {};
    return PrintSchedoraDocument(document);
}

// Goes through the same stages as ReadSchedoraRequest, with the limits for replies, and leaves
// document and root null in the same cases. An empty body returns the default result without a
// scan.
ParsedSchedoraReply ReadSchedoraReply(std::string_view body)
{
    ParsedSchedoraReply reply;
    if (body.empty())
        return reply;
    reply.scan = ScanXml(body, kReplyXmlLimits);
    if (reply.scan == XmlScan::OverLimits)
        return reply;
    // A document of its own, not the thread's idle one, so a reply can be kept without affecting
    // how requests are read.
    reply.document = std::make_unique<XMLDocument>();
    if (reply.document->Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        return reply;
    reply.root = reply.document->FirstChildElement("Schedora");
    if (!reply.root)
        return reply;
    reply.Operate = ReadInt(FieldText(reply.root, "Operate"));
    // A reply without StatusCode reads as 0, the same as success, so root must be tested before
    // this value is relied on.
    reply.StatusCode = ReadInt(FieldText(reply.root, "StatusCode"));
    return reply;
}

// request_operate is the operation that was sent; a reply to another one counts as Absent, so its
// rows are not taken for the wrong type. StatusCode is not looked at, and the caller has to test
// it first. On Absent or Refused, out is unchanged.
ListRead ReadSchedoraList(const ParsedSchedoraReply& reply, int32_t request_operate, SchedoraList& out)
{
    const XMLElement* root = reply.root;
    if (!root || reply.Operate != request_operate)
        return ListRead::Absent;
    if (reply.scan != XmlScan::Ok)
        return ListRead::Refused;
    FieldReader r;
    switch (reply.Operate) {
    case kOpListStrategies:
        return ReadRows<StrategyRow>(
            r, root, "RecordStrategyList", "RecordStrategy",
            [&](StrategyRow& s, const XMLElement* e) {
                s.UniqueId = r.Id64(e, "UniqueId");
                s.StrategyMode = r.Int(e, "StrategyMode");
                s.StrategyName = r.Text(e, "StrategyName", kStrategyNameWidth);
            },
            out);
    case kOpListDevices:
        return ReadRows<ServerDeviceRow>(
            r, root, "DeviceList", "Device", [&](ServerDeviceRow& d, const XMLElement* e) { d = ReadDevice(r, e); },
            out);
    case kOpListChannels:
        return ReadRows<RecordChannelRow>(
            r, root, "RecordChannelList", "RecordChannel",
            [&](RecordChannelRow& c, const XMLElement* e) {
                c.UniqueId = r.Id64(e, "UniqueId");
                c.DeviceId = r.Id64(e, "DeviceId");
                c.StrategyId = r.Id64(e, "StrategyId");
                c.Enable = r.Int(e, "Enable");
                c.Channel = r.Int(e, "Channel");
                c.Duration = r.Int(e, "Duration");
                c.RecordFormat = r.Int(e, "RecordFormat");
                for (int day = 0; day < 7; ++day) {
                    const std::string name = "TimeSegment" + std::to_string(day);
                    c.TimeSegment[size_t(day)] = r.Text(e, name.c_str(), kTimeSegmentWidth);
                }
            },
            out);
    case kOpListDiskMaps:
        return ReadRows<DiskMapRow>(
            r, root, "DiskMapList", "DiskMapInfo",
            [&](DiskMapRow& d, const XMLElement* e) {
                d.UniqueId = r.Id64(e, "UniqueId");
                d.DiskMap = Uint32(e, "DiskMap");
                d.StrategyId = r.Id64(e, "StrategyId");
                d.StorageStrategy = int32_t(Uint32(e, "StorageStrategy"));
            },
            out);
    case kOpSearchRecordFiles:
        return ReadRows<RecordFileRow>(
            r, root, "RecordFileList", "RecordFile",
            [&](RecordFileRow& f, const XMLElement* e) {
                f.FilePath = r.Text(e, "FilePath", kFilePathWidth);
                f.FileSize = Uint32(e, "FileSize");
                f.Channel = r.Int(e, "Channel");
                f.RecordType = r.Int(e, "RecordType");
                f.RecordFormat = r.Int(e, "RecordFormat");
                f.Duration = uint32_t(r.Int(e, "Duration"));
                f.DeviceId = r.Id64(e, "DeviceId");
                f.StrategyId = r.Id64(e, "StrategyId");
                f.UniqueId = r.Id64(e, "UniqueId");
                // Limited before the cast, so a number past the signed range, or one that ReadId64
                // already clamped to its maximum, becomes INT64_MAX and not a negative time.
                f.StartTime = int64_t(std::min<uint64_t>(r.Id64(e, "StartTime"), uint64_t(INT64_MAX)));
                f.EndTime = int64_t(std::min<uint64_t>(r.Id64(e, "EndTime"), uint64_t(INT64_MAX)));
            },
            out);
    // There is no list element whose absence could be noticed, so this returns Read even when
    // fields are missing, and those are then 0.
    case kOpMonthDataMap: {
        RecordMonthMap m;
        m.Channel = r.Int(root, "Channel");
        m.Year = r.Int(root, "Year");
        m.Month = r.Int(root, "Month");
        m.RecordType = int32_t(Uint32(root, "RecordType"));
        m.DataMap = Uint32(root, "DataMap");
        m.DeviceId = r.Id64(root, "DeviceId");
        m.StrategyId = r.Id64(root, "StrategyId");
        out = m;
        return ListRead::Read;
    }
    default:
        return ListRead::Absent;
    }
}

}  // namespace schedora
