// Pure rules of the ONVIF client library, kept apart so that they can be
// tested without a device: where a service or stream is reached, the
// device clock's zone texts, the codec codes of encoder names and the
// cutting of device texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace onvif {

// "http://<login host>:<port><path>" of a service the device announced at
// announced_host. Requests carry the login's credentials, so they go to
// the host the caller logged in to, whatever host the device writes into
// its XAddrs ("255.255.255.255", a neighbour's address, a stale address
// after DHCP); the XAddr gives port and path only. An IPv6 address text
// is bracketed.
// With https the address takes that scheme (a camera reached over TLS).
std::string ServiceAddress(std::string_view login_host, std::string_view announced_host, int port,
                           std::string_view path, bool https = false);

// A login address text "https://host" names host reached over TLS; any
// other text is the host as it is.
std::string_view SplitScheme(std::string_view text, bool* https);

// The stream address of a device's GetStreamUri answer as the client uses
// it: when the answer names another host than the login's (compared
// whole, case-insensitively; "255.255.255.255" included), the login's
// host with the answer's port and path, without any user information;
// else the answer as it is. Answers of 7 characters or fewer give "";
// false when the address would not fit 511 characters or is no rtsp
// address.
bool StreamAddress(std::string_view answer, std::string_view login_host, std::string* out);

// The device clock's zone table: 49 offsets in minutes east of UTC and
// their POSIX texts ("CST-5:30:00" for 330: POSIX counts west as
// positive). False for an offset not in the table.
inline constexpr int kZoneRows = 49;
extern const int kZoneMinutes[kZoneRows];
bool ZoneText(int minutes, std::string* text);

// Codec codes of the library (eIPC_CodecType) for a video encoder's
// Encoding text: JPEG 3, MPEG4 2, H264 1, H265 13; -1 for another.
inline constexpr int kCodecH264 = 1;
inline constexpr int kCodecMpeg4 = 2;
inline constexpr int kCodecJpeg = 3;
inline constexpr int kCodecH265 = 13;
int VideoCodecCode(std::string_view encoding);

// Audio encoder Encoding text to the library's audio codes: G.711 4 (the
// media service's "G711", media2's "PCMU" and "PCMA"), G.726 5, AAC 7;
// -1 for another. The bits multiplier turns bit rate / sample rate into
// bits per sample: G.711 2, G.726 4, AAC -1, 0 for another.
int AudioCodecCode(std::string_view encoding);
int AudioBitsMultiplier(std::string_view encoding);

// A firmware version as the device gives it, up to its first line break:
// devices append build notes after an encoded line feed (&#xA;), which the
// XML reader has decoded.
std::string_view FirmwareText(std::string_view text);

// Copies text into a fixed field ("%s" cut to the field), never past it.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text)
{
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < n; ++i)
        field[i] = text[i];
    field[n] = '\0';
}

// --- image and overlay settings (shared with the camera's other operations)
// The text of a fixed field: up to its first NUL, never past the field.
inline std::string_view Field(const char* text, size_t size) { return std::string_view(text, strnlen(text, size)); }

template <size_t N>
std::string_view Field(const char (&text)[N])
{
    return Field(text, N);
}
// --- end of image and overlay settings

}  // namespace onvif
