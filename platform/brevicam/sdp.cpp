/*
 * Turns the SDP text into media records, then answers the questions asked of them. ParseSdp walks
 * the text once and files each attribute under the section it follows, folding encodings to upper
 * case and fmtp keys to lower case. SdpParameterSets relies on that folding when it picks its
 * keys. ResolveControl and HexBytes work on plain strings and need no parsed session. Nothing here
 * keeps state between calls.
 */
#include "sdp.h"

#include "rtsp_text.h"
#include "system/secret_box.h"

#include <algorithm>

namespace brevicam {
namespace {

// Static payload types of RFC 3551 that carry no rtpmap.
void StaticPayload(SdpMedia* m)
{
    if (m->payload_type == 0)
        m->encoding = "PCMU", m->clock_rate = 8000;
    else if (m->payload_type == 8)
        m->encoding = "PCMA", m->clock_rate = 8000;
}

// The payload type at the start of an attribute value ("96 ..."), or -1.
long LeadingPayload(std::string_view* v)
{
    // Without a space the view is left as it was; otherwise it moves past the number even when
    // that number is unusable, so callers must compare the result before reading on.
    const size_t sp = v->find(' ');
    if (sp == std::string_view::npos)
        return -1;
    const long pt = DecimalNumber(v->substr(0, sp), 127);
    v->remove_prefix(sp + 1);
    return pt;
}

}  // namespace

bool ParseSdp(std::string_view text, SdpSession* out)
{
    // Built locally and moved out only at the end, so a failed parse leaves *out untouched.
    SdpSession s;
    SdpMedia* m = nullptr;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Lines that are not of the form "x=" are skipped, not treated as errors.
        if (line.size() < 2 || line[1] != '=')
            continue;
        const char type = line[0];
        const std::string_view value = line.substr(2);
        if (type == 'm') {
            // m=<media> <port> <proto> <fmt> ...
            if (s.media.size() == kMaxSdpMedia)
                return false;
            // In "video 0 RTP/AVP 96 97" the spaces found are at 5, 7 and 15, giving protocol
            // "RTP/AVP" and payload type 96. A missing space carries npos down to c, so one test
            // covers all three.
            const size_t a = value.find(' ');
            const size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
            const size_t c = b == std::string_view::npos ? b : value.find(' ', b + 1);
            if (c == std::string_view::npos)
                return false;
            SdpMedia media;
            media.media = AsciiLower(value.substr(0, a));
            media.protocol = std::string(value.substr(b + 1, c - b - 1));
            std::string_view fmt = value.substr(c + 1);
            fmt = fmt.substr(0, fmt.find(' '));
            media.payload_type = int(DecimalNumber(fmt, 127));
            // Runs before any rtpmap is read, so a matching rtpmap still overrides these defaults.
            StaticPayload(&media);
            s.media.push_back(std::move(media));
            // push_back may move the elements, so the pointer is taken afresh after each one.
            m = &s.media.back();
            continue;
        }
        if (type != 'a')
            continue;
        const size_t colon = value.find(':');
        const std::string_view name = value.substr(0, colon);
        std::string_view v = colon == std::string_view::npos ? std::string_view() : Trim(value.substr(colon + 1));
        // Before the first m= line m is null and the control belongs to the session.
        if (name == "control") {
            (m ? m->control : s.control) = std::string(v);
        } else if (m && name == "rtpmap") {
            // a=rtpmap:<pt> <encoding>/<clock>[/<channels>]
            if (LeadingPayload(&v) != m->payload_type)
                continue;
            v = Trim(v);
            const size_t s1 = v.find('/');
            if (s1 == std::string_view::npos)
                continue;
            // "97 mpeg4-generic/16000/2" gives MPEG4-GENERIC, clock rate 16000 and 2 channels.
            m->encoding = AsciiUpper(v.substr(0, s1));
            std::string_view rest = v.substr(s1 + 1);
            const size_t s2 = rest.find('/');
            m->clock_rate = int(std::max(0L, DecimalNumber(rest.substr(0, s2), 10000000)));
            if (s2 != std::string_view::npos) {
                const long ch = DecimalNumber(rest.substr(s2 + 1), 255);
                m->channels = ch > 0 ? int(ch) : 1;
            }
        } else if (m && name == "fmtp") {
            // a=fmtp:<pt> key=value; key=value
            if (LeadingPayload(&v) != m->payload_type)
                continue;
            while (!v.empty()) {
                const size_t semi = v.find(';');
                const std::string_view p = Trim(v.substr(0, semi));
                v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
                // Splits at the first "=" only, so base64 padding inside a value survives.
                const size_t eq = p.find('=');
                if (eq == std::string_view::npos || eq == 0)
                    continue;
                // A repeated key replaces the earlier value, but once 64 keys are held nothing
                // more is stored, repeats included.
                if (m->fmtp.size() < 64)
                    m->fmtp[AsciiLower(Trim(p.substr(0, eq)))] = std::string(Trim(p.substr(eq + 1)));
            }
        }
    }
    if (s.media.empty())
        return false;
    *out = std::move(s);
    return true;
}

std::string ResolveControl(std::string_view base, std::string_view control)
{
    if (control.empty() || control == "*")
        return std::string(base);
    if (control.size() >= 7 && AsciiLower(control.substr(0, 7)) == "rtsp://")
        return std::string(control);
    std::string r(base);
    if (!r.empty() && r.back() != '/' && control.front() != '/')
        r.push_back('/');
    else if (!r.empty() && r.back() == '/' && control.front() == '/')
        control.remove_prefix(1);
    r.append(control);
    return r;
}

std::vector<std::vector<uint8_t>> SdpParameterSets(const SdpMedia& media)
{
    std::vector<std::vector<uint8_t>> sets;
    auto add_list = [&](const std::string& key) {
        const auto it = media.fmtp.find(key);
        if (it == media.fmtp.end())
            return;
        std::string_view list = it->second;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            const std::string_view item = Trim(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            // Some cameras leave out the base64 padding.
            std::string padded(item);
            // An item of 6 characters gets two "=" to reach 8.
            while (padded.size() % 4 != 0)
                padded.push_back('=');
            std::vector<uint8_t> nal;
            // The limit of 32 counts sets across all the lists, not per key.
            if (!item.empty() && platform::Base64Decode(padded, &nal) && !nal.empty() && sets.size() < 32)
                sets.push_back(std::move(nal));
        }
    };
    if (media.encoding == "H265") {
        // The order of these calls is the order of the result: VPS, SPS, PPS.
        add_list("sprop-vps");
        add_list("sprop-sps");
        add_list("sprop-pps");
    } else {
        add_list("sprop-parameter-sets");
    }
    return sets;
}

std::vector<uint8_t> HexBytes(std::string_view hex, size_t max_bytes)
{
    std::vector<uint8_t> out;
    // Text that is too long is refused whole, never cut to max_bytes.
    if (hex.size() % 2 != 0 || hex.size() / 2 > max_bytes)
        return out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        // One bad digit discards the bytes already read, so callers never see a partial result.
        if (hi < 0 || lo < 0)
            return {};
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return out;
}

}  // namespace brevicam
