/*
 * Escapes text for XML answers and takes single values out of form-encoded queries. QueryValue
 * hands back the raw text, so a caller passes it through FormDecode for the plain value; splitting
 * before decoding keeps an encoded %26 or %3D from acting as a separator.
 */
#include "web_text.h"

#include "system/text.h"

namespace devsim {

std::string XmlEscape(const std::string& s)
{
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch;
        }
    }
    return out;
}

bool QueryValue(const std::string& query, const std::string& name, std::string* value)
{
    size_t at = 0;
    while (at <= query.size()) {
        // After a trailing '&', at equals size(); substr accepts that and gives an empty pair.
        const size_t amp = query.find('&', at);
        const std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        const size_t eq = pair.find('=');
        // The first match wins, and a name without '=' counts as absent.
        if (eq != std::string::npos && pair.substr(0, eq) == name) {
            *value = pair.substr(eq + 1);
            return true;
        }
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return false;
}

std::string FormDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
            continue;
        }
        // Both digits must lie inside s: "%41" gives 'A', while "%4" at the end stays as it is.
        const int hi = s[i] == '%' && i + 2 < s.size() ? platform::HexDigit(s[i + 1]) : -1;
        const int lo = hi >= 0 ? platform::HexDigit(s[i + 2]) : -1;
        if (lo >= 0) {
            out += char(hi * 16 + lo);
            i += 2;
        } else
            out += s[i];
    }
    return out;
}

}  // namespace devsim
