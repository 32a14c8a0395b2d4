/*
 * Translates between fixed-layout settings blocks and the ONVIF client library's calls. A request
 * text is first parsed into a SettingsBlockRequest, then served: the block number picks a pair of
 * functions, a GET filling a zeroed buffer and a PUT checking the received one before writing to
 * the camera. Most writes first read the camera's present settings, change the fields the block
 * covers and send the whole record back, so the other settings survive. No state is kept here
 * between requests; the camera holds it.
 */
#include "protocol/onvif_settings.h"

#include "protocol/protocol_onvif.h"

#include <cui_blocks.h>
#include <cui_fields.h>
#include <drsa_types.h>
#include <system/calendar.h>
#include <system/text.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace Protocol {
namespace {

constexpr std::string_view kTarget = "/cgi-bin/configBlock.cgi?";
// A GET names its own length, so this bounds the buffer a request can make the server allocate:
// 524,288 bytes.
constexpr size_t kMaxBlock = 512 * 1024;

int Block(int command) { return CUI_K2V_BLOCK_BASE + command; }

using cui::PutWord;
using cui::Word;

// Reads a text field that may lack a terminator: it ends at the first zero, at width or at the end
// of the block, whichever comes first. A start beyond the block gives an empty text.
std::string Text(const std::vector<uint8_t>& b, size_t at, size_t width)
{
    if (at >= b.size())
        return {};
    const size_t n = std::min(width, b.size() - at);
    const auto* p = reinterpret_cast<const char*>(b.data() + at);
    return std::string(p, strnlen(p, n));
}
void PutText(std::vector<uint8_t>& b, size_t at, std::string_view text, size_t width)
{
    // A field that does not fit the block as a whole is left out rather than cut.
    if (at + width > b.size())
        return;
    std::memset(b.data() + at, 0, width);
    // At most width - 1 bytes are copied over the zeros, so a field of 8 holds 7 characters and
    // its terminator. The width must be at least 1.
    std::memcpy(b.data() + at, text.data(), std::min(text.size(), width - 1));
}
// A field of a C record, cut to fit with its terminator.
template <size_t N>
void PutField(char (&field)[N], std::string_view text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

bool Number(std::string_view text, int64_t* out)
{
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    // The number must fill the whole text: "12" and "-1" pass, while an empty text, "12x" and a
    // value too large for 64 bits are refused.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "name=value" of a query.
bool Query(std::string_view query, std::string_view name, int64_t* out)
{
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // The equals sign must follow the name directly, so "block" does not match "blocks=1". The
        // first match decides, even if its value turns out not to be a number.
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return Number(part.substr(name.size() + 1), out);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// Folds every library failure into one code; callers that accept another library result must test
// for it before coming here.
int Failed(int r) { return r == NETCLIENT_OK ? DRSA_OK : DRSA_ERR_CGI_NO_REPLY; }

// ---- network: the wired interface ----

int GetNetwork(NetclientApi& api, int slot, std::vector<uint8_t>& b)
{
    OnvifNetworkConfig config{};
    if (const int r = api.GetNetwork(slot, &config); r != NETCLIENT_OK)
        return Failed(r);
    const OnvifNetInterfaceBlock& wired = config.interfaces[0];
    if (!wired.valid)
        return DRSA_ERR_NOT_SUPPORTED;
    char address[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // The address is already in network byte order, as inet_ntop expects, so it is not swapped.
    a.s_addr = wired.address;
    inet_ntop(AF_INET, &a, address, sizeof address);
    PutWord(b, CUI_NETWORK_VALID, 1);
    PutText(b, CUI_NETWORK_ADDRESS, address, CUI_NETWORK_ADDRESS_WIDTH);
    PutText(b, CUI_NETWORK_MAC, std::string_view(wired.mac, strnlen(wired.mac, sizeof wired.mac)),
            CUI_NETWORK_MAC_WIDTH);
    return DRSA_OK;
}

int SetNetwork(NetclientApi& api, int slot, const std::vector<uint8_t>& b)
{
    in_addr a{};
    // Parsed before the camera is contacted, so a malformed address costs no call and changes
    // nothing.
    if (inet_pton(AF_INET, Text(b, CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH).c_str(), &a) != 1)
        return DRSA_ERR_BAD_ARGUMENT;
    // The present configuration is read first because SetNetwork takes the whole record; only the
    // address is replaced.
    OnvifNetworkConfig config{};
    if (const int r = api.GetNetwork(slot, &config); r != NETCLIENT_OK)
        return Failed(r);
    if (!config.interfaces[0].valid)
        return DRSA_ERR_NOT_SUPPORTED;
    config.interfaces[0].address = a.s_addr;
    config.interfaces[1].valid = 0;  // the second interface is not this block's
    const int r = api.SetNetwork(slot, &config);
    // A camera that asks for a reboot has taken the address, so this counts as success.
    return r == NETCLIENT_NEEDS_REBOOT ? DRSA_OK : Failed(r);
}

// ---- a stream's encoder ----

struct Encoder {
    OnvifEncoderOptions options{};
    eIPC_CodecType codec = IPC_CODEC_UNKNOWN;
    int resolution = 0, kbps = 0, fps = 0;
};

// Fills both the offers and the current settings; either read failing fails the whole, so callers
// never work with half an Encoder.
int ReadEncoder(NetclientApi& api, int slot, int stream, Encoder* e)
{
    if (const int r = api.GetCapabilitys(slot, &e->options, stream); r != NETCLIENT_OK)
        return Failed(r);
    if (const int r = api.GetCodec(slot, &e->codec, &e->resolution, &e->kbps, &e->fps, stream); r != NETCLIENT_OK)
        return Failed(r);
    return DRSA_OK;
}

// Keeps the loops over the resolutions within 0 to 8 entries, whatever count the library reports.
int Offers(const OnvifEncoderOptions& o) { return std::clamp(int(o.count), 0, 8); }

int GetStream(NetclientApi& api, int slot, int stream, std::vector<uint8_t>& b)
{
    Encoder e;
    if (const int rc = ReadEncoder(api, slot, stream, &e))
        return rc;
    // The block knows two codecs here: whatever is not H.265 is reported as H.264, and SetStream
    // applies the same mapping when it compares.
    const uint32_t codec = e.codec == IPC_CODEC_H265 ? CUI_STREAM_CODEC_H265 : CUI_STREAM_CODEC_H264;
    PutWord(b, CUI_STREAM_VALID, 1);
    PutWord(b, CUI_STREAM_CODEC, codec);
    uint32_t offers = 0;
    for (int i = 0; i < Offers(e.options) && offers < CUI_STREAM_OFFERS_MAX; ++i) {
        const OnvifEncoderResolution& r = e.options.resolutions[i];
        if (r.flag == 0 || r.width <= 0 || r.height <= 0)
            continue;  // a size the library cannot name
        // The position follows the offers written, not the loop index, so a skipped size leaves no
        // gap: if entry 1 is skipped, entry 2 lands in the second place.
        const size_t at = CUI_STREAM_OFFERS + offers * CUI_STREAM_OFFER_SIZE;
        PutWord(b, at, codec);
        PutWord(b, at + 4, uint32_t(r.width));
        PutWord(b, at + 8, uint32_t(r.height));
        ++offers;
        // The current resolution is a flag, not a size, so its width and height are found through
        // the matching offer. Without a match both words stay 0.
        if (r.flag == e.resolution) {
            PutWord(b, CUI_STREAM_WIDTH, uint32_t(r.width));
            PutWord(b, CUI_STREAM_HEIGHT, uint32_t(r.height));
        }
    }
    PutWord(b, CUI_STREAM_OFFER_COUNT, offers);
    // Clamping keeps the block within the limits SetStream checks: a camera reporting 0 frames per
    // second reads as 1, which can be sent back unchanged.
    PutWord(b, CUI_STREAM_FRAME_RATE, uint32_t(std::clamp(e.fps, 1, CUI_STREAM_FRAME_RATE_MAX)));
    PutWord(b, CUI_STREAM_BIT_RATE, uint32_t(std::clamp(e.kbps, CUI_STREAM_BIT_RATE_MIN, CUI_STREAM_BIT_RATE_MAX)));
    return DRSA_OK;
}

int SetStream(NetclientApi& api, int slot, int stream, const std::vector<uint8_t>& b)
{
    Encoder e;
    // Read before the checks, because the codec and the size can only be judged against what this
    // camera has and offers.
    if (const int rc = ReadEncoder(api, slot, stream, &e))
        return rc;
    const uint32_t fps = Word(b, CUI_STREAM_FRAME_RATE), kbps = Word(b, CUI_STREAM_BIT_RATE);
    if (fps < 1 || fps > CUI_STREAM_FRAME_RATE_MAX || kbps < CUI_STREAM_BIT_RATE_MIN || kbps > CUI_STREAM_BIT_RATE_MAX)
        return DRSA_ERR_BAD_ARGUMENT;
    // Nothing the library cannot write may differ from what it reads.
    if (Word(b, CUI_STREAM_BIT_RATE_MODE) != 0 || Word(b, CUI_STREAM_KEY_INTERVAL) != 0)
        return DRSA_ERR_NOT_SUPPORTED;
    const uint32_t codec = Word(b, CUI_STREAM_CODEC);
    const uint32_t current = e.codec == IPC_CODEC_H265 ? CUI_STREAM_CODEC_H265 : CUI_STREAM_CODEC_H264;
    if (codec != current)
        return DRSA_ERR_BAD_ARGUMENT;  // the offers are of the codec the stream has
    // Turns the block's width and height back into the library's flag. Zero means not found, which
    // is why entries with flag 0 are passed over; the first match ends the loop.
    int flag = 0;
    for (int i = 0; i < Offers(e.options) && flag == 0; ++i) {
        const OnvifEncoderResolution& r = e.options.resolutions[i];
        if (r.flag != 0 && uint32_t(r.width) == Word(b, CUI_STREAM_WIDTH) && uint32_t(r.height) == Word(b, CUI_STREAM_HEIGHT))
            flag = r.flag;
    }
    if (flag == 0)
        return DRSA_ERR_BAD_ARGUMENT;
    // The codec goes back as it was read, so only size, bit rate and frame rate can change.
    return Failed(api.SetCodec(slot, e.codec, flag, int(kbps), int(fps), stream));
}

// ---- picture and overlays ----

int GetPicture(NetclientApi& api, int slot, std::vector<uint8_t>& b)
{
    OnvifImageColor color{};
    if (const int r = api.GetImageColor(slot, &color); r != NETCLIENT_OK)
        return Failed(r);
    // Values outside the block's scale are pulled to its nearest end, so that SetPicture accepts
    // them again.
    const auto level = [](int32_t v) { return uint32_t(std::clamp(v, 0, CUI_PICTURE_LEVEL_MAX)); };
    PutWord(b, CUI_PICTURE_VALID, 1);
    PutWord(b, CUI_PICTURE_BRIGHTNESS, level(color.brightness));
    PutWord(b, CUI_PICTURE_CONTRAST, level(color.contrast));
    PutWord(b, CUI_PICTURE_SATURATION, level(color.saturation));
    PutWord(b, CUI_PICTURE_SHARPNESS, level(color.sharpness));
    OnvifOsdConfig osd{};
    // The overlay is optional in a read: if it cannot be fetched, the word stays 0 from the zeroed
    // buffer and the picture levels are still returned.
    if (api.GetOsd(slot, &osd) == NETCLIENT_OK)
        PutWord(b, CUI_PICTURE_SHOW_TIME, osd.time_valid && osd.time_enabled ? 1 : 0);
    return DRSA_OK;
}

int SetPicture(NetclientApi& api, int slot, const std::vector<uint8_t>& b)
{
    const size_t levels[] = {CUI_PICTURE_BRIGHTNESS, CUI_PICTURE_CONTRAST, CUI_PICTURE_SATURATION,
                             CUI_PICTURE_SHARPNESS};
    // All refusals come before the first library call, so a block with one bad level changes
    // nothing. The values are unsigned here, so a negative one shows up as too large.
    for (size_t at : levels)
        if (Word(b, at) > CUI_PICTURE_LEVEL_MAX)
            return DRSA_ERR_BAD_ARGUMENT;
    if (Word(b, CUI_PICTURE_FLIP) != 0 || Word(b, CUI_PICTURE_MIRROR) != 0)
        return DRSA_ERR_NOT_SUPPORTED;
    OnvifImageColor color{};
    if (const int r = api.GetImageColor(slot, &color); r != NETCLIENT_OK)  // reads the ranges first
        return Failed(r);
    color.brightness = int32_t(Word(b, CUI_PICTURE_BRIGHTNESS));
    color.contrast = int32_t(Word(b, CUI_PICTURE_CONTRAST));
    color.saturation = int32_t(Word(b, CUI_PICTURE_SATURATION));
    color.sharpness = int32_t(Word(b, CUI_PICTURE_SHARPNESS));
    // The levels are written before the overlay is read, so an error from the steps below leaves
    // the new levels in place.
    if (const int r = api.SetImageColor(slot, &color); r != NETCLIENT_OK)
        return Failed(r);
    OnvifOsdConfig osd{};
    if (const int r = api.GetOsd(slot, &osd); r != NETCLIENT_OK)
        return Failed(r);
    const bool show = Word(b, CUI_PICTURE_SHOW_TIME) != 0;
    // The camera is spared a write when the overlay already is as wanted. An overlay that is not
    // valid counts as hidden.
    if ((osd.time_valid && osd.time_enabled) == show)
        return DRSA_OK;
    osd.time_valid = 1;
    osd.time_enabled = show ? 1 : 0;
    return Failed(api.SetOsd(slot, &osd));
}

int GetName(NetclientApi& api, int slot, std::vector<uint8_t>& b)
{
    OnvifOsdConfig osd{};
    if (const int r = api.GetOsd(slot, &osd); r != NETCLIENT_OK)
        return Failed(r);
    // Without a text overlay the field keeps its zeros and reads as an empty name.
    if (osd.text_valid)
        PutText(b, CUI_MULTI_OSD_NAME, std::string_view(osd.text, strnlen(osd.text, sizeof osd.text)),
                CUI_MULTI_OSD_NAME_WIDTH);
    return DRSA_OK;
}

int SetName(NetclientApi& api, int slot, const std::vector<uint8_t>& b)
{
    const std::string name = Text(b, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH);
    OnvifOsdConfig osd{};
    // The comparison includes equality because the terminator needs a byte of its own; a longer
    // name is refused rather than cut.
    if (name.size() >= sizeof osd.text)
        return DRSA_ERR_BAD_ARGUMENT;  // the overlay's text is shorter
    if (const int r = api.GetOsd(slot, &osd); r != NETCLIENT_OK)
        return Failed(r);
    osd.text_valid = 1;
    // An empty name switches the overlay off; the time settings read above go back with it
    // unchanged.
    osd.text_enabled = name.empty() ? 0 : 1;
    PutField(osd.text, name);
    return Failed(api.SetOsd(slot, &osd));
}

// "YYYYMMDDThhmmss" as a calendar time. A date that does not exist is
// refused here: the camera would take Feb 31 as Mar 2, or refuse it while
// the block reads as saved.
int SetClock(NetclientApi& api, int slot, const std::vector<uint8_t>& b)
{
    const std::string text = Text(b, CUI_TIME_TEXT, CUI_TIME_TEXT_WIDTH);
    int year, month, day, hour, minute, second;
    // The positions are fixed: year at 0, month at 4, day at 6, the T at 8, then hour at 9, minute
    // at 11 and second at 13. The length test comes first, so text[8] exists when it is read.
    if (Word(b, CUI_TIME_FLAG) == 0 || text.size() != 15 || text[8] != 'T' || !platform::DecimalDigits(text, 0, 4, &year) ||
        !platform::DecimalDigits(text, 4, 2, &month) || !platform::DecimalDigits(text, 6, 2, &day) || !platform::DecimalDigits(text, 9, 2, &hour) ||
        !platform::DecimalDigits(text, 11, 2, &minute) || !platform::DecimalDigits(text, 13, 2, &second) ||
        !platform::CameraClockValid(year, month, day, hour, minute, second))
        return DRSA_ERR_BAD_ARGUMENT;
    // Years count from 1900 and months from 0, as in struct tm: year 2024 becomes 124 and month 2
    // becomes 1.
    NetclientCalendarTime t{};
    t.year = year - 1900;
    t.month = month - 1;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return Failed(api.SetTime(slot, t));
}

}  // namespace

bool ParseSettingsBlockRequest(std::string_view request, SettingsBlockRequest* out)
{
    // Built in a local record, so *out stays untouched whenever false is returned.
    SettingsBlockRequest r;
    if (request.substr(0, 4) == "GET ") {
        request.remove_prefix(4);
    } else if (request.substr(0, 4) == "PUT ") {
        r.put = true;
        request.remove_prefix(4);
    } else {
        return false;
    }
    if (request.substr(0, kTarget.size()) != kTarget)
        return false;
    const size_t space = request.find(' ');
    const size_t head_end = request.find("\r\n\r\n");
    // The space that ends the target must lie in the request head. It also lies behind kTarget,
    // which matched and holds no space, so the subtraction below cannot go under zero.
    if (space == std::string_view::npos || head_end == std::string_view::npos || space > head_end)
        return false;
    const std::string_view query = request.substr(kTarget.size(), space - kTarget.size());
    int64_t block = 0, channel = 0, length = 0;
    if (!Query(query, "block", &block) || !Query(query, "channel", &channel) || channel < -1 || channel > 255)
        return false;
    r.block = int(block);
    r.channel = int(channel);
    if (r.put) {
        // The body is a view into the request text, which must stay alive until the block has been
        // served. Its size is the length; a length in the query of a PUT is not read.
        r.body = request.substr(head_end + 4);
        r.length = r.body.size();
    } else {
        if (!Query(query, "length", &length))
            return false;
        // A negative length becomes a huge unsigned number and is refused by the limit below, just
        // as 0 is by the lower bound.
        r.length = size_t(length);
    }
    if (r.length < 1 || r.length > kMaxBlock)
        return false;
    *out = r;
    return true;
}

int ServeOnvifSettingsBlock(NetclientApi& api, int slot, const SettingsBlockRequest& r, std::vector<uint8_t>* reply)
{
    // A PUT works on a copy of the body. For a GET this range is empty and the buffer is then
    // filled with zeros, which the read functions rely on for the words they leave out.
    std::vector<uint8_t> b(r.put ? r.body.begin() : r.body.end(), r.body.end());
    if (!r.put)
        b.assign(r.length, 0);
    const bool channel_zero = r.channel == 0;
    // This stays the answer for an unknown block, another channel where channel 0 is required, a
    // buffer shorter than the block's layout, or a GET of the time.
    int rc = DRSA_ERR_NOT_SUPPORTED;
    if (r.block == Block(CUI_CMD_NETWORK) && channel_zero && b.size() >= CUI_NETWORK_SIZE)
        rc = r.put ? SetNetwork(api, slot, b) : GetNetwork(api, slot, b);
    else if ((r.block == Block(CUI_CMD_MAIN_STREAM) || r.block == Block(CUI_CMD_SUB_STREAM)) && channel_zero &&
             b.size() >= CUI_STREAM_SIZE) {
        const int stream = r.block == Block(CUI_CMD_MAIN_STREAM) ? 1 : 0;  // the library's main stream is 1
        rc = r.put ? SetStream(api, slot, stream, b) : GetStream(api, slot, stream, b);
    } else if (r.block == Block(CUI_CMD_PICTURE) && channel_zero && b.size() >= CUI_PICTURE_SIZE)
        rc = r.put ? SetPicture(api, slot, b) : GetPicture(api, slot, b);
    else if (r.block == Block(CUI_CMD_MULTI_OSD) && channel_zero && b.size() >= CUI_MULTI_OSD_SIZE)
        rc = r.put ? SetName(api, slot, b) : GetName(api, slot, b);
    else if (r.block == Block(CUI_CMD_TIME) && r.put && b.size() >= CUI_TIME_SIZE)
        rc = SetClock(api, slot, b);
    // The buffer is handed over only after a successful GET; otherwise *reply keeps what it held.
    if (rc == DRSA_OK && !r.put)
        *reply = std::move(b);
    return rc;
}

}  // namespace Protocol
