/*
 * Turns what a camera reports into values the client can use: addresses that keep the login host,
 * zone texts, codec codes and trimmed firmware texts. ServiceAddress composes a URL from its
 * parts, while StreamAddress takes the device's URL apart with SplitUrl and rebuilds it only when
 * the host differs. The zone and codec lookups walk small constant tables and report a miss as
 * false, -1 or 0. No state is kept between calls, and string_view results point into the caller's
 * text, which must outlive them.
 */
#include "onvif_rules.h"

#include "system/text.h"

#include <cstdio>

namespace onvif {

namespace {

// Any colon marks the host as an IPv6 literal, so ::1 becomes [::1] and a port can follow without
// ambiguity. The host must come without brackets and without a port.
std::string Bracketed(std::string_view host)
{
    if (host.find(':') != std::string_view::npos)
        return "[" + std::string(host) + "]";
    return std::string(host);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && platform::IEquals(text.substr(0, prefix.size()), prefix);
}

// Views into the URL handed to SplitUrl, valid only while that text lives.
struct UrlParts {
    std::string_view host;  // without brackets
    std::string_view port;  // "" when none
    std::string_view rest;  // from the first "/", "?" or "#" after the authority
};

// For user information, host [::1], port 554 and path /live?x=1 the parts are "::1", "554" and
// "/live?x=1". False without "://" or with an unclosed bracket; the parts may then be half filled.
bool SplitUrl(std::string_view url, UrlParts* parts)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return false;
    std::string_view tail = url.substr(scheme + 3);
    const size_t end = tail.find_first_of("/?#");
    std::string_view authority = tail.substr(0, end);
    parts->rest = end == std::string_view::npos ? std::string_view() : tail.substr(end);
    // The last "@" counts, so a password that itself contains one is skipped whole.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        parts->host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        // Text after the bracket that does not start with a colon is ignored, leaving the port
        // empty.
        parts->port = !after.empty() && after.front() == ':' ? after.substr(1) : std::string_view();
    } else {
        const size_t colon = authority.find(':');
        parts->host = authority.substr(0, colon);
        parts->port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    }
    return true;
}

}  // namespace

std::string ServiceAddress(std::string_view login_host, std::string_view /*announced_host*/, int port,
                           std::string_view path, bool https)
{
    // The announced host is never used: equal to the login's it changes
    // nothing, and any other host would receive the credentials.
    return (https ? "https://" : "http://") + Bracketed(login_host) + ":" + std::to_string(port) + std::string(path);
}

std::string_view SplitScheme(std::string_view text, bool* https)
{
    *https = StartsWithNoCase(text, "https://");
    return *https ? text.substr(8) : text;
}

bool StreamAddress(std::string_view answer, std::string_view login_host, std::string* out)
{
    constexpr size_t kMaxAddress = 511;
    out->clear();
    if (answer.size() <= 7)
        return true;
    UrlParts parts;
    if (!StartsWithNoCase(answer, "rtsp://") || !SplitUrl(answer, &parts))
        return false;
    std::string address;
    // Only the bare hosts are compared: a different port still counts as the same host, and the
    // answer then passes unchanged, user information included.
    if (platform::IEquals(parts.host, login_host)) {
        address = std::string(answer);
    } else {
        address = "rtsp://" + Bracketed(login_host);
        if (!parts.port.empty())
            address += ":" + std::string(parts.port);
        // Host a, port 8554 and path /ch1 with login host b give b:8554/ch1 behind the scheme.
        address += parts.rest;
    }
    // An overlong address fails instead of being cut, since a cut path would ask for something
    // else; out stays empty.
    if (address.size() > kMaxAddress)
        return false;
    *out = std::move(address);
    return true;
}

// Runs from UTC+14 down to UTC-14. A list shorter than kZoneRows would still compile, padded with
// zeros.
const int kZoneMinutes[kZoneRows] = {840,  780,  720,  660,  630,  600,  570,  540,  525,  510,
                                     480,  450,  420,  390,  360,  345,  330,  300,  270,  240,
                                     210,  180,  120,  60,   0,    -60,  -120, -150, -180, -210,
                                     -240, -270, -300, -330, -345, -360, -390, -420, -480, -510,
                                     -525, -540, -570, -600, -630, -660, -720, -780, -840};

// Only exact rows match: 200 is not rounded to 210, and text keeps its old value on false.
bool ZoneText(int minutes, std::string* text)
{
    for (int row : kZoneMinutes) {
        if (row != minutes)
            continue;
        // The sign is printed apart, so division and remainder need a positive number: -210 gives
        // "CST+3:30:00", where the raw remainder would print -30.
        const int magnitude = row < 0 ? -row : row;
        char buffer[32];
        // POSIX zone offsets count hours west of UTC: east (and UTC) is "-".
        std::snprintf(buffer, sizeof buffer, "CST%c%d:%02d:00", row < 0 ? '+' : '-', magnitude / 60, magnitude % 60);
        *text = buffer;
        return true;
    }
    return false;
}

int VideoCodecCode(std::string_view encoding)
{
    static constexpr struct {
        const char* name;
        int code;
    } kCodes[] = {{"JPEG", kCodecJpeg}, {"MPEG4", kCodecMpeg4}, {"H264", kCodecH264}, {"H265", kCodecH265}};
    for (const auto& c : kCodes)
        if (platform::IEquals(encoding, c.name))
            return c.code;
    return -1;
}

namespace {

// The multipliers bring both G codecs to 16 bits: 64000 / 8000 * 2 for G.711, 32000 / 8000 * 4 for
// G.726 at 32 kbit/s.
struct AudioEncoding {
    const char* name;
    int code;
    int bits_multiplier;
};

// Media names G.711 without its law; media2 uses the RTP payload names.
constexpr AudioEncoding kAudioEncodings[] = {
    {"G711", 4, 2}, {"PCMU", 4, 2}, {"PCMA", 4, 2}, {"G726", 5, 4}, {"AAC", 7, -1}};

// The result points into the constant table; nullptr lets each caller choose its own value for an
// unknown name.
const AudioEncoding* FindAudio(std::string_view encoding)
{
    for (const AudioEncoding& a : kAudioEncodings)
        if (platform::IEquals(encoding, a.name))
            return &a;
    return nullptr;
}

}  // namespace

int AudioCodecCode(std::string_view encoding)
{
    const AudioEncoding* a = FindAudio(encoding);
    return a ? a->code : -1;
}

int AudioBitsMultiplier(std::string_view encoding)
{
    const AudioEncoding* a = FindAudio(encoding);
    return a ? a->bits_multiplier : 0;
}

std::string_view FirmwareText(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

}  // namespace onvif
