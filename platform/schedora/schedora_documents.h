// The Schedora documents: XML 1.0 in UTF-8 with the root element Schedora,
// an optional ExtendFlags element (requests), Operate, StatusCode (failed
// calls) and the operation's fields, read and printed with tinyxml2.
//
// Reading rules, shared by every field: a field is the first element child
// of its parent with that name; it is read only when that element's first
// child node is text, and otherwise keeps its zero. Numbers skip leading
// white space and stop at the first character that does not fit: an id64
// takes digits only (saturating at 2^64-1), an int takes an optional sign
// and digits and clamps to the signed 32-bit range. A text that is not
// valid UTF-8 or is longer than its field makes the whole request
// unreadable, so that nothing is silently cut.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "schedora/schedora_records.h"
#include "schedora/xml_scan.h"

namespace schedora {

// The largest TotalCount a list request may announce; larger counts make
// the request unreadable (status 1). Well above what the plan can hold
// (512 devices, 36 recorded channels), small enough that the zero entries
// a request may claim cost nothing much.
inline constexpr int32_t kMaxTotalCount = 1024;

// What one document may cost to read. A request holds at most TotalCount
// entries of a dozen fields four levels deep, texts of a few hundred bytes
// and no attributes; a reply may be as large as the client's reply cap
// lets it be.
inline constexpr XmlLimits kRequestXmlLimits{16, 16384, 8, 4096};
inline constexpr XmlLimits kReplyXmlLimits{16, size_t(1) << 22, 8, 65536};

// A request's document goes back to its thread when the request is done
// with: the next request parses into it, and its node pools are not made
// and freed again for every request.
struct RequestDocumentReturn {
    void operator()(tinyxml2::XMLDocument* document) const;
};
using RequestDocument = std::unique_ptr<tinyxml2::XMLDocument, RequestDocumentReturn>;

struct ParsedSchedoraRequest {
    RequestDocument document;
    const tinyxml2::XMLElement* root = nullptr;  // Schedora, or null
    const tinyxml2::XMLElement* extend_flags = nullptr;
    int32_t Operate = 0;  // 0 when absent or unreadable
    // OverLimits: not parsed (no root, Operate 0). ForbiddenCharacter:
    // parsed, but it gives no record.
    XmlScan scan = XmlScan::Ok;
};

// Never fails: a body that is not XML, lacks the root, or is over
// kRequestXmlLimits reads as Operate 0.
ParsedSchedoraRequest ReadSchedoraRequest(std::string_view body);

// The record of the request's Operate, or none: for the query Operates
// without fields (1, 5, 9, 14), unknown Operates, a list request without a
// positive TotalCount (at most kMaxTotalCount) or its list element, a
// text field that is too long or not UTF-8, and a document that holds a
// character no text may hold.
std::optional<SchedoraRecord> ReadOperateRecord(const ParsedSchedoraRequest& request);

// UTF-16 code units needed for the UTF-8 text; -1 when it is not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
int64_t Utf16Units(std::string_view utf8);

// Value forms.
uint64_t ReadId64(const char* text);
int32_t ReadInt(const char* text);

// What a reply says before its list: its Operate, and a StatusCode when
// the call failed.
struct SchedoraReply {
    int32_t Operate = 0;
    int32_t StatusCode = 0;  // 0: the reply carries none
};

// Declaration, root and Operate.
SchedoraReply BeginSchedoraReply(int32_t operate);
// Declaration, root, Operate and StatusCode, in that order.
SchedoraReply BuildStatusReply(SchedoraStatus status, int32_t operate);
// A reply with a StatusCode, or without a list, is printed as it stands;
// otherwise the list of its Operate (1, 5, 9, 14, 17) or the fields of
// Operate 19 are added first. A list that does not belong to the Operate,
// or any other Operate, gives an empty text. Printed as tinyxml2 prints
// the same document, straight into the text.
std::string WriteSchedoraReply(const SchedoraReply& reply, const SchedoraList* list);
// The same into out, which keeps its capacity; false when the text is empty.
bool WriteSchedoraReply(const SchedoraReply& reply, const SchedoraList* list, std::string* out);
// The same from the start of room, written over the bytes room holds (its
// size, not only its capacity: none is zeroed first), room lengthened when
// they run out and never shortened; the text's length, 0 when empty. A
// server thread keeps one room for all its replies.
size_t WriteSchedoraReplyOver(const SchedoraReply& reply, const SchedoraList* list, std::string* room);
// tinyxml2's printer: four-blank indent, "\n" line breaks.
std::string PrintSchedoraDocument(const tinyxml2::XMLDocument& document);

// One element with one text child, appended to parent.
void AddTextElement(tinyxml2::XMLElement* parent, const char* name, std::string_view text);
void AddId64Element(tinyxml2::XMLElement* parent, const char* name, uint64_t value);
void AddIntElement(tinyxml2::XMLElement* parent, const char* name, int32_t value);
void AddUintElement(tinyxml2::XMLElement* parent, const char* name, uint32_t value);
void AddTime64Element(tinyxml2::XMLElement* parent, const char* name, int64_t value);

// --- The client's side: requests written, replies read. ---

// The request document of an Operate, printed, or an empty text when the
// Operate has no writer or the writer refuses the record: a missing or
// mistyped record, Operate 8 or 13 without entries (or more than
// kMaxTotalCount), Operate 17 without DeviceId or StrategyId or with a
// start time not before the end time, Operate 18 with GlobalFlag 0. The
// Operates without fields (1, 5, 9, 14) print the envelope alone.
std::string WriteSchedoraRequest(int32_t operate, const SchedoraRecord* record);

// A reply as the client reads it. A body that is not XML, has no root
// Schedora, or is over kReplyXmlLimits reads like a reply without fields:
// Operate and StatusCode 0.
struct ParsedSchedoraReply {
    std::unique_ptr<tinyxml2::XMLDocument> document;
    const tinyxml2::XMLElement* root = nullptr;
    int32_t Operate = 0;
    int32_t StatusCode = 0;  // 0 when absent
    XmlScan scan = XmlScan::Ok;  // ForbiddenCharacter: its list is refused
};
ParsedSchedoraReply ReadSchedoraReply(std::string_view body);

enum class ListRead {
    Read,  // out holds the list (or the month map of Operate 19)
    Absent,  // no list element, or the reply answers another Operate
    Refused,  // a text that is not UTF-8 or longer than its field, or a forbidden character
};
// The list of a query reply (Operate 1, 5, 9, 14, 17) or the fields of an
// Operate 19 reply. Entries follow the document; fields missing from an
// entry stay zero or empty.
ListRead ReadSchedoraList(const ParsedSchedoraReply& reply, int32_t request_operate, SchedoraList& out);

// Unsigned 32-bit value form of the replies: digits after leading blanks,
// saturating at 2^32-1; no digits: 0.
uint32_t ReadUint32(const char* text);

}  // namespace schedora
