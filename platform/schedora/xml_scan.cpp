#include "schedora/xml_scan.h"

#include <cstdint>

#include "system/text.h"

namespace schedora {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when text (character data or an attribute value, as sent) holds a
// character reference to no XML character: "&#" digits ";" or "&#x" hex
// digits ";" whose value is 0 or above 0x10FFFF (XML 1.0, production Char).
// The value saturates, so that no count of digits wraps it to 0.
bool RefersToForbiddenCharacter(std::string_view text)
{
    constexpr uint32_t kPastUnicode = 0x110000;
    for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
        size_t i = at + 2;
        const bool hex = i < text.size() && text[i] == 'x';
        if (hex)
            ++i;
        uint32_t value = 0;
        size_t digits = 0;
        for (; i < text.size(); ++i, ++digits) {
            const int d = hex ? platform::HexDigit(text[i]) : (IsDigit(text[i]) ? text[i] - '0' : -1);
            if (d < 0)
                break;
            value = value * (hex ? 16 : 10) + uint32_t(d);
            if (value > kPastUnicode)
                value = kPastUnicode;
        }
        if (digits > 0 && i < text.size() && text[i] == ';' && (value == 0 || value >= kPastUnicode))
            return true;
    }
    return false;
}

class Scanner {
public:
    Scanner(std::string_view body, const XmlLimits& limits) : body_(body), limits_(limits) {}

    XmlScan Run()
    {
        forbidden_ = body_.find('\0') != std::string_view::npos;
        while (at_ < body_.size()) {
            const bool ok = body_[at_] == '<' ? Markup() : Text();
            if (!ok)
                return XmlScan::OverLimits;
            if (stopped_)
                break;
        }
        return forbidden_ ? XmlScan::ForbiddenCharacter : XmlScan::Ok;
    }

private:
    bool StartsWith(std::string_view prefix) const { return body_.substr(at_, prefix.size()) == prefix; }

    // Moves past the next terminator; without one, tinyxml2 fails there,
    // and nothing after it is read.
    void SkipPast(std::string_view terminator, size_t from)
    {
        const size_t end = body_.find(terminator, from);
        if (end == std::string_view::npos) {
            stopped_ = true;
            at_ = body_.size();
            return;
        }
        at_ = end + terminator.size();
    }

    bool Text()
    {
        size_t end = body_.find('<', at_);
        if (end == std::string_view::npos)
            end = body_.size();
        const std::string_view text = body_.substr(at_, end - at_);
        at_ = end;
        forbidden_ = forbidden_ || RefersToForbiddenCharacter(text);
        return text.size() <= limits_.text_bytes;
    }

    bool Markup()
    {
        if (StartsWith("<?")) {
            SkipPast("?>", at_ + 2);
        } else if (StartsWith("<!--")) {
            SkipPast("-->", at_ + 4);
        } else if (StartsWith("<![CDATA[")) {
            const size_t start = at_ + 9;
            SkipPast("]]>", start);
            // Stopped: the section is cut short, and tinyxml2 refuses it.
            if (!stopped_ && at_ - 3 - start > limits_.text_bytes)
                return false;
        } else if (StartsWith("</")) {
            if (depth_ > 0)
                --depth_;
            SkipPast(">", at_ + 2);
        } else if (StartsWith("<!")) {
            SkipPast(">", at_ + 2);
        } else {
            return StartTag();
        }
        return true;
    }

    // Every attribute has one '=' outside quoted values, so counting those
    // counts at least the attributes tinyxml2 would read.
    bool StartTag()
    {
        if (++elements_ > limits_.elements)
            return false;
        size_t attributes = 0;
        char last = 0;  // the last character outside quoted values
        for (size_t i = at_ + 1; i < body_.size(); ++i) {
            const char c = body_[i];
            if (c == '"' || c == '\'') {
                const size_t close = body_.find(c, i + 1);
                if (close == std::string_view::npos)
                    break;
                forbidden_ = forbidden_ || RefersToForbiddenCharacter(body_.substr(i + 1, close - i - 1));
                i = close;
                last = c;
            } else if (c == '=') {
                if (++attributes > limits_.attributes_per_element)
                    return false;
                last = c;
            } else if (c == '>') {
                at_ = i + 1;
                if (last != '/' && ++depth_ > limits_.depth)
                    return false;
                return true;
            } else {
                last = c;
            }
        }
        stopped_ = true;
        at_ = body_.size();
        return true;
    }

    const std::string_view body_;
    const XmlLimits& limits_;
    size_t at_ = 0;
    size_t elements_ = 0;
    size_t depth_ = 0;
    bool forbidden_ = false;
    bool stopped_ = false;
};

}  // namespace

XmlScan ScanXml(std::string_view body, const XmlLimits& limits) { return Scanner(body, limits).Run(); }

}  // namespace schedora
