// The blocks of the device-settings library's commands (cui_blocks.h) and
// what setting them does: a stream's block switches it to the clip of the
// codec and size it names, picture and motion blocks out of range are
// refused, a disk format empties the disk, OSD and multi-line OSD blocks
// rename their channel, the time block sets the device's clock, a
// simulated movement is judged by the motion block and switches the alarm
// outputs on, the alarm-output clear counts and switches them off, and the
// key-frame request restarts the channel's streams at a key frame. Also the firmware a restart takes over from an upload and the
// configuration file a configuration upload replaces the blocks with.
#include "device_impl.h"

#include "cui_blocks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace devsim {

namespace {

using Bytes = std::vector<uint8_t>;

// The key under which a command's block is held in blocks. ApplySettingsSetLocked subtracts the
// same base to get the command back.
int32_t CuiBlock(int command) { return CUI_K2V_BLOCK_BASE + command; }

// Text into a zero-padded field of width bytes, cut to width - 1.
void PutField(Bytes& b, size_t at, const std::string& text, size_t width)
{
    // Clearing the whole field first keeps the tail of a longer, older name from showing behind a
    // shorter new one. The caller must make sure that at + width lies inside b.
    std::memset(b.data() + at, 0, width);
    std::memcpy(b.data() + at, text.data(), std::min(text.size(), width - 1));
}

// The text of a field: up to its first zero, at most width bytes.
std::string FieldText(std::span<const uint8_t> b, size_t at, size_t width)
{
    if (at >= b.size())
        return {};
    // A block may end inside the field, so the width is cut to what is there: a field of 32 bytes
    // in a block with 5 left is read as 5 bytes.
    const size_t n = std::min(width, b.size() - at);
    const auto* p = reinterpret_cast<const char*>(b.data() + at);
    return std::string(p, strnlen(p, n));
}

// Writes a little-endian word. The four bytes from at must already exist in b, which is why blocks
// are created at full size before they are filled.
void Put32(Bytes& b, size_t at, uint32_t v) { media_wr_le32(b.data() + at, v); }

std::string Colons(std::string mac)
{
    std::replace(mac.begin(), mac.end(), '-', ':');
    return mac;
}

// "YYYYMMDDThhmmss" as seconds since 1970 read as UTC.
bool ParseWallClock(const std::string& text, int64_t* seconds)
{
    if (text.size() != 15 || text[8] != 'T')
        return false;
    // All but the T must be digits before num runs, because std::stoi throws on text that is not a
    // number.
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9'))
            return false;
    const auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 20240229T120000 becomes year 124, month
    // 1, day 29.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return false;
    // timegm normalises tm in place: 31 April comes back as 1 May. Comparing the day before and
    // after finds dates that do not exist, which the range check above lets through.
    const int mday = tm.tm_mday;
    const time_t t = timegm(&tm);
    if (t == time_t(-1) || tm.tm_mday != mday)
        return false;  // 31 April and the like
    *seconds = int64_t(t);
    return true;
}

// The trailing space is part of the mark. sizeof counts the closing zero as well, so sizeof - 1 is
// the 6 characters compared and skipped in NoteFirmwareUpload.
constexpr char kFirmwareMark[] = "K2VFW ";
// The blocks a configuration file may hold: those a device of 255
// channels makes, and room for more.
constexpr size_t kMaxConfigBlocks = 4096;

}  // namespace

// Writes the identity into both forms in which it is read, the plain description struct and the
// basic-info block. Both are rebuilt whole from opt and firmware, so Restarted can call this
// again, with mu held, to make them show a new version.
void Device::Impl::BuildIdentityBlocksLocked()
{
    const Identity& id = opt.identity;
    // A positive reported_channels lets the device claim a channel count other than the one it
    // serves. The description holds the count in one byte and stops at 255, while the basic-info
    // block carries it in full: 300 is shown as 255 in one and as 300 in the other.
    const size_t reported = opt.reported_channels > 0 ? size_t(opt.reported_channels) : channels.size();
    TarnlinkDeviceDescription desc{};
    desc.device_value = channels.size() > 1 ? 3 : 1;
    desc.device_value2 = 1;
    // desc starts zeroed and each copy leaves out the last byte, so the texts end in a zero even
    // when they are cut.
    std::strncpy(desc.board_type, id.board_type.c_str(), sizeof desc.board_type - 1);
    std::strncpy(desc.serial, id.serial.c_str(), sizeof desc.serial - 1);
    std::strncpy(desc.firmware, firmware.c_str(), sizeof desc.firmware - 1);
    desc.channels = uint8_t(std::min<size_t>(reported, 255));
    const auto* p = reinterpret_cast<const uint8_t*>(&desc);
    blocks[{TARNLINK_BLOCK_DESCRIPTION, -1}] = Bytes(p, p + sizeof desc);

    Bytes basic(CUI_BASIC_INFO_SIZE, 0);
    Put32(basic, CUI_BASIC_VALID, 1);
    PutField(basic, CUI_BASIC_BOARD_TYPE, id.board_type, CUI_BASIC_BOARD_TYPE_WIDTH);
    PutField(basic, CUI_BASIC_SERIAL, id.serial, CUI_BASIC_SERIAL_WIDTH);
    PutField(basic, CUI_BASIC_FIRMWARE, firmware, CUI_BASIC_FIRMWARE_WIDTH);
    Put32(basic, CUI_BASIC_CHANNELS, uint32_t(reported));
    blocks[{CuiBlock(CUI_CMD_BASIC_INFO), -1}] = std::move(basic);
}

// Makes the blocks the device starts with. The channels' clips and stream_offers must be in place
// before this runs, because StreamBlockLocked copies them into the stream blocks; offers found
// later would not show up there.
void Device::Impl::BuildSettingsBlocksLocked()
{
    const Identity& id = opt.identity;
    // Capabilities, asked for the device (one channel) or its first channel.
    Bytes cap(CUI_DEVICE_CAP_SIZE, 0);
    Put32(cap, CUI_CAP_READ, 1);
    PutField(cap, CUI_CAP_AI_TEXT, opt.ai_events ? "true" : "false", CUI_CAP_TEXT_WIDTH);
    PutField(cap, CUI_CAP_ALBUM_TEXT, opt.remote_album ? "true" : "false", CUI_CAP_TEXT_WIDTH);
    PutField(cap, CUI_CAP_UPGRADE_TEXT, opt.upgrade_capability, CUI_CAP_TEXT_WIDTH);
    // This one is a copy because the next line still needs the bytes; only the last use may move
    // them.
    blocks[{CuiBlock(CUI_CMD_DEVICE_CAP), -1}] = cap;
    blocks[{CuiBlock(CUI_CMD_DEVICE_CAP), 0}] = std::move(cap);

    Bytes zone(CUI_TIME_ZONE_SIZE, 0);
    Put32(zone, CUI_TIME_ZONE_VALID, 1);
    PutField(zone, CUI_TIME_ZONE_TEXT, opt.time_zone, CUI_TIME_ZONE_TEXT_WIDTH);
    blocks[{CuiBlock(CUI_CMD_TIME_ZONE), -1}] = std::move(zone);

    Bytes ntp(CUI_NTP_SIZE, 0);
    Put32(ntp, CUI_NTP_VALID, 1);
    PutField(ntp, CUI_NTP_SERVER, "pool.ntp.org", CUI_NTP_SERVER_WIDTH);
    Put32(ntp, CUI_NTP_INTERVAL, 60);
    blocks[{CuiBlock(CUI_CMD_NTP), -1}] = std::move(ntp);

    // Two alarm inputs, normally open, and one output held 10 s.
    Bytes io(CUI_ALARM_IO_SIZE, 0);
    Put32(io, CUI_ALARM_IO_VALID, 1);
    Put32(io, CUI_ALARM_INPUTS, 2);
    Put32(io, CUI_ALARM_OUTPUTS, 1);
    for (size_t i = 0; i < 2; ++i)
        Put32(io, CUI_ALARM_INPUT_ENTRIES + i * CUI_ALARM_ENTRY_SIZE, 1);
    Put32(io, CUI_ALARM_OUTPUT_ENTRIES, 1);
    // The second word of an output entry is its hold time in seconds. SimulateMotion reads both
    // words: an entry whose first word is 0 is not switched on.
    Put32(io, CUI_ALARM_OUTPUT_ENTRIES + 4, 10);
    blocks[{CuiBlock(CUI_CMD_ALARM_IO), -1}] = std::move(io);

    // One disk of 1 TiB, half used.
    Bytes disks(CUI_DISKS_SIZE, 0);
    Put32(disks, CUI_DISKS_VALID, 1);
    Put32(disks, CUI_DISKS_COUNT, 1);
    // Capacity and free space are in MiB: 1048576 MiB is 1 TiB and 524288 is half of it.
    Put32(disks, CUI_DISKS_ENTRIES + CUI_DISK_CAPACITY, 1048576);
    Put32(disks, CUI_DISKS_ENTRIES + CUI_DISK_FREE, 524288);
    Put32(disks, CUI_DISKS_ENTRIES + CUI_DISK_STATE, CUI_DISK_NORMAL);
    blocks[{CuiBlock(CUI_CMD_DISKS), -1}] = std::move(disks);

    // Two interfaces: the wired one and the wireless one.
    const std::pair<std::string, std::string> interfaces[2] = {{opt.address, id.mac},
                                                               {opt.wifi_address, opt.wifi_mac}};
    // The interface number takes the place of the channel in the key, 0 for the wired and 1 for
    // the wireless one. Setting the address of interface 0 can move the listener; see
    // CUI_CMD_NETWORK below.
    for (int i = 0; i < 2; ++i) {
        Bytes net(CUI_NETWORK_SIZE, 0);
        Put32(net, CUI_NETWORK_VALID, 1);
        PutField(net, CUI_NETWORK_ADDRESS, interfaces[i].first, CUI_NETWORK_ADDRESS_WIDTH);
        PutField(net, CUI_NETWORK_MAC, Colons(interfaces[i].second), CUI_NETWORK_MAC_WIDTH);
        blocks[{CuiBlock(CUI_CMD_NETWORK), i}] = std::move(net);
    }
    Bytes active(CUI_ACTIVE_INTERFACE_SIZE, 0);
    Put32(active, CUI_ACTIVE_VALID, 1);
    PutField(active, CUI_ACTIVE_NAME, opt.active_interface, CUI_ACTIVE_NAME_WIDTH);
    blocks[{CuiBlock(CUI_CMD_ACTIVE_INTERFACE), -1}] = std::move(active);

    Bytes ports(CUI_PORTS_SIZE, 0);
    Put32(ports, CUI_PORTS_VALID, 1);
    // The web port in use comes first, and the identity's port is reported only when web_port is
    // 0. Commands and media share one port, so both words below are the same.
    Put32(ports, CUI_PORTS_HTTP, web_port ? web_port : id.http_port);
    Put32(ports, CUI_PORTS_COMMAND, port);
    Put32(ports, CUI_PORTS_MEDIA, port);
    blocks[{CuiBlock(CUI_CMD_PORTS), -1}] = std::move(ports);

    for (size_t c = 0; c < channels.size(); ++c) {
        Bytes ptz(CUI_PTZ_CONFIG_SIZE, 0);
        Put32(ptz, CUI_PTZ_SPEED_SET, 1);
        Put32(ptz, CUI_PTZ_SPEED, uint32_t(opt.ptz_speed));
        blocks[{CuiBlock(CUI_CMD_PTZ_CONFIG), int32_t(c)}] = std::move(ptz);
        // Both OSD blocks start as zeros. They have to exist at full size before
        // SetChannelNameLocked at the end of the loop, which writes the name only into blocks it
        // finds.
        blocks[{CuiBlock(CUI_CMD_OSD), int32_t(c)}] = Bytes(CUI_OSD_SIZE, 0);
        blocks[{CuiBlock(CUI_CMD_MULTI_OSD), int32_t(c)}] = Bytes(CUI_MULTI_OSD_SIZE, 0);
        blocks[{CuiBlock(CUI_CMD_MAIN_STREAM), int32_t(c)}] = StreamBlockLocked(*channels[c].main, true);
        blocks[{CuiBlock(CUI_CMD_SUB_STREAM), int32_t(c)}] = StreamBlockLocked(*channels[c].sub, false);
        Bytes picture(CUI_PICTURE_SIZE, 0);
        Put32(picture, CUI_PICTURE_VALID, 1);
        for (const size_t level : {CUI_PICTURE_BRIGHTNESS, CUI_PICTURE_CONTRAST, CUI_PICTURE_SATURATION,
                                   CUI_PICTURE_SHARPNESS})
            Put32(picture, level, 50);
        Put32(picture, CUI_PICTURE_SHOW_TIME, 1);
        blocks[{CuiBlock(CUI_CMD_PICTURE), int32_t(c)}] = std::move(picture);
        Bytes motion(CUI_MOTION_SIZE, 0);
        Put32(motion, CUI_MOTION_VALID, 1);
        Put32(motion, CUI_MOTION_SENSITIVITY, 50);
        // Every cell of the grid is watched, but the enabled word stays 0, so SimulateMotion
        // reports nothing until a motion block with detection on has been set.
        std::memset(motion.data() + CUI_MOTION_AREA, 1, CUI_MOTION_COLUMNS * CUI_MOTION_ROWS);
        blocks[{CuiBlock(CUI_CMD_MOTION), int32_t(c)}] = std::move(motion);
        SetChannelNameLocked(c, channels[c].name);
    }
}

// Collects the codec and size pairs that streams can be switched to, one clip for each. A folder
// that cannot be opened sets ec and leaves the list empty instead of throwing.
void Device::Impl::FindStreamOffers()
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(opt.clip_dir, ec))
        if (entry.is_regular_file(ec))
            names.push_back(entry.path().filename().string());
    // Directory order differs between hosts. With the names sorted, the same file stands for a
    // codec and size on every run when several clips share them.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string error;
        const auto clip = LoadClip(opt.clip_dir, {name, ""}, &error);
        if (!clip || clip->width <= 0 || clip->height <= 0)
            continue;  // audio, or no picture size
        StreamOffer offer;
        // The first frame's codec stands for the whole clip, and whatever is not H.264 is offered
        // as H.265.
        offer.codec = media_codec_is_h264(clip->frames.front().header.codec) ? CUI_STREAM_CODEC_H264
                                                                             : CUI_STREAM_CODEC_H265;
        offer.width = uint32_t(clip->width);
        offer.height = uint32_t(clip->height);
        offer.video = name;
        const bool known = std::any_of(stream_offers.begin(), stream_offers.end(), [&](const StreamOffer& o) {
            return o.codec == offer.codec && o.width == offer.width && o.height == offer.height;
        });
        // The limit also protects the stream block: StreamBlockLocked writes one entry for each
        // offer into a block of fixed size and relies on the list being no longer than this.
        if (!known && stream_offers.size() < CUI_STREAM_OFFERS_MAX)
            stream_offers.push_back(std::move(offer));
    }
}

// A stream's block as the device starts: the clip's codec and size, and
// the offers.
Bytes Device::Impl::StreamBlockLocked(const Clip& clip, bool main) const
{
    Bytes b(CUI_STREAM_SIZE, 0);
    Put32(b, CUI_STREAM_VALID, 1);
    Put32(b, CUI_STREAM_CODEC,
          media_codec_is_h264(clip.frames.front().header.codec) ? CUI_STREAM_CODEC_H264 : CUI_STREAM_CODEC_H265);
    Put32(b, CUI_STREAM_WIDTH, uint32_t(clip.width));
    Put32(b, CUI_STREAM_HEIGHT, uint32_t(clip.height));
    Put32(b, CUI_STREAM_FRAME_RATE, 25);
    Put32(b, CUI_STREAM_BIT_RATE, main ? 2048 : 512);
    Put32(b, CUI_STREAM_KEY_INTERVAL, 50);
    Put32(b, CUI_STREAM_OFFER_COUNT, uint32_t(stream_offers.size()));
    // An entry is three words: codec, width and height. SetStreamLocked compares the same three
    // with a client's choice.
    for (size_t i = 0; i < stream_offers.size(); ++i) {
        const size_t at = CUI_STREAM_OFFERS + i * CUI_STREAM_OFFER_SIZE;
        Put32(b, at, stream_offers[i].codec);
        Put32(b, at + 4, stream_offers[i].width);
        Put32(b, at + 8, stream_offers[i].height);
    }
    return b;
}

// A stream set to another offered codec or size sends that offer's clip
// from its next group of frames on (a key frame).
bool Device::Impl::SetStreamLocked(size_t channel, bool main, std::span<const uint8_t> data)
{
    // The exact size is required because word reads at fixed offsets without checking them.
    if (data.size() != CUI_STREAM_SIZE)
        return false;
    const auto word = [&](size_t at) { return media_rd_le32(data.data() + at); };
    const uint32_t rate = word(CUI_STREAM_FRAME_RATE), bits = word(CUI_STREAM_BIT_RATE),
                   key = word(CUI_STREAM_KEY_INTERVAL);
    // All values are checked before anything is switched, so a refused block leaves the stream as
    // it was.
    if (rate < 1 || rate > CUI_STREAM_FRAME_RATE_MAX || bits < CUI_STREAM_BIT_RATE_MIN ||
        bits > CUI_STREAM_BIT_RATE_MAX || word(CUI_STREAM_BIT_RATE_MODE) > 1 || key < 1 ||
        key > CUI_STREAM_KEY_INTERVAL_MAX)
        return false;
    const auto offer = std::find_if(stream_offers.begin(), stream_offers.end(), [&](const StreamOffer& o) {
        return o.codec == word(CUI_STREAM_CODEC) && o.width == word(CUI_STREAM_WIDTH) &&
               o.height == word(CUI_STREAM_HEIGHT);
    });
    auto& current = main ? channels[channel].main : channels[channel].sub;
    // The clip now playing is compared before the offer is looked at. A write that changes only
    // the bit rate or frame rate thus succeeds even when the current clip is not among the offers,
    // for example because the list was full.
    const bool same = current->width == int(word(CUI_STREAM_WIDTH)) && current->height == int(word(CUI_STREAM_HEIGHT)) &&
                      (media_codec_is_h264(current->frames.front().header.codec) ? CUI_STREAM_CODEC_H264
                                                                                 : CUI_STREAM_CODEC_H265) ==
                          word(CUI_STREAM_CODEC);
    if (same)
        return true;
    if (offer == stream_offers.end())
        return false;
    std::string error;
    auto clip = LoadClip(opt.clip_dir, {offer->video, ""}, &error);
    if (!clip)
        return false;
    // Replaced only once the new clip has loaded, so a file that has gone missing refuses the
    // write and the old clip plays on.
    current = std::move(clip);
    return true;
}

// The name lives in three places: the channel, its OSD block and its multi-line OSD block. This
// keeps them in step, so a name set through one block is also read back from the other. The fields
// are cut to their width; the channel keeps the name in full.
void Device::Impl::SetChannelNameLocked(size_t channel, const std::string& name)
{
    channels[channel].name = name;
    const auto osd = blocks.find({CuiBlock(CUI_CMD_OSD), int32_t(channel)});
    // An imported configuration can hold blocks of other sizes or none at all. A block too short
    // for the whole field is left alone, and the channel is renamed all the same.
    if (osd != blocks.end() && osd->second.size() >= CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT + CUI_NAME_TEXT_WIDTH)
        PutField(osd->second, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, name, CUI_NAME_TEXT_WIDTH);
    const auto multi = blocks.find({CuiBlock(CUI_CMD_MULTI_OSD), int32_t(channel)});
    if (multi != blocks.end() && multi->second.size() >= CUI_MULTI_OSD_NAME + CUI_MULTI_OSD_NAME_WIDTH)
        PutField(multi->second, CUI_MULTI_OSD_NAME, name, CUI_MULTI_OSD_NAME_WIDTH);
}

// Judges a write and carries out its effects, with mu held. The result says whether the write is
// accepted; keep tells the caller whether data is to be held as the block, and is false for
// commands that only act. Blocks without a case here are accepted as they are.
bool Device::Impl::ApplySettingsSetLocked(int32_t block, int32_t channel, std::span<const uint8_t> data, bool* keep)
{
    *keep = true;
    const bool channel_ok = channel >= 0 && size_t(channel) < channels.size();
    switch (block - CUI_K2V_BLOCK_BASE) {
    case CUI_CMD_OSD:
        // One byte of the name field is enough, since FieldText stops at the end of data. A
        // shorter block is refused rather than read as an empty name.
        if (!channel_ok || data.size() < CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT + 1)
            return false;
        SetChannelNameLocked(size_t(channel),
                             FieldText(data, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, CUI_NAME_TEXT_WIDTH));
        return true;
    case CUI_CMD_MULTI_OSD:
        if (!channel_ok || data.size() < CUI_MULTI_OSD_NAME + 1)
            return false;
        SetChannelNameLocked(size_t(channel), FieldText(data, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH));
        return true;
    case CUI_CMD_MAIN_STREAM:
    case CUI_CMD_SUB_STREAM:
        // Both commands share SetStreamLocked; the command decides whether the main or the sub
        // clip is switched.
        return channel_ok && SetStreamLocked(size_t(channel), block - CUI_K2V_BLOCK_BASE == CUI_CMD_MAIN_STREAM, data);
    case CUI_CMD_PICTURE: {
        // Levels out of range or switches other than 0 and 1 are refused
        // whole, as a camera would.
        if (!channel_ok || data.size() != CUI_PICTURE_SIZE)
            return false;
        for (const size_t level :
             {CUI_PICTURE_BRIGHTNESS, CUI_PICTURE_CONTRAST, CUI_PICTURE_SATURATION, CUI_PICTURE_SHARPNESS})
            if (media_rd_le32(data.data() + level) > CUI_PICTURE_LEVEL_MAX)
                return false;
        for (const size_t flag : {CUI_PICTURE_FLIP, CUI_PICTURE_MIRROR, CUI_PICTURE_SHOW_TIME})
            if (media_rd_le32(data.data() + flag) > 1)
                return false;
        return true;
    }
    case CUI_CMD_MOTION: {
        // With the size exact, the reads below and SimulateMotion's later reads of the area stay
        // inside the block.
        if (!channel_ok || data.size() != CUI_MOTION_SIZE)
            return false;
        const uint32_t sensitivity = media_rd_le32(data.data() + CUI_MOTION_SENSITIVITY);
        return media_rd_le32(data.data() + CUI_MOTION_ENABLED) <= 1 && sensitivity >= 1 &&
               sensitivity <= CUI_MOTION_SENSITIVITY_MAX;
    }
    case CUI_CMD_TIME: {
        // A command, not a block the device keeps.
        *keep = false;
        int64_t wall = 0;
        if (data.size() < CUI_TIME_TEXT + 1 || !ParseWallClock(FieldText(data, CUI_TIME_TEXT, CUI_TIME_TEXT_WIDTH), &wall))
            return false;
        // Only the distance to the host's clock is kept, so the device's clock runs on by itself.
        // If the host reads 1600 and the text means 1000, the offset is -600 and Clock gives 1010
        // ten seconds later.
        clock_offset = wall - int64_t(std::time(nullptr));
        return true;
    }
    case CUI_CMD_NETWORK: {
        // The first interface's address: a loopback address other than the
        // one listened on moves the listener (tests have 127/8 to move in).
        if (channel != 0 || data.size() < CUI_NETWORK_ADDRESS + CUI_NETWORK_ADDRESS_WIDTH)
            return true;
        // From here on the write is accepted whatever the address is; the checks below only decide
        // whether the listener moves. Text that is no IPv4 address therefore has no effect on the
        // listener.
        const std::string address = FieldText(data, CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH);
        in_addr a{};
        if (inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127 &&
            address != listen_address) {
            // The address is only noted here and the waker woken; this method does not touch the
            // listener itself. The address must be stored before the wake, so that the woken side
            // finds it.
            rebind_address = address;
            waker.Wake();
        }
        return true;
    }
    case CUI_CMD_NTP: {
        if (channel != -1 || data.size() != CUI_NTP_SIZE)
            return false;
        const std::string server = FieldText(data, CUI_NTP_SERVER, CUI_NTP_SERVER_WIDTH);
        const uint32_t on = media_rd_le32(data.data() + CUI_NTP_ENABLED);
        const uint32_t interval = media_rd_le32(data.data() + CUI_NTP_INTERVAL);
        // An empty name passes this test, as all_of is true for no characters. The return below
        // accepts an empty server only while NTP is off.
        const bool printable = std::all_of(server.begin(), server.end(), [](char c) { return c > ' ' && c < 127; });
        return on <= 1 && interval >= 1 && interval <= CUI_NTP_INTERVAL_MAX && printable && (on == 0 || !server.empty());
    }
    case CUI_CMD_ALARM_IO: {
        // The counts are the device's; each entry's words in range.
        const auto held = blocks.find({block, -1});
        // The 8 bytes compared are the two count words. A client that sends 3 inputs to a device
        // with 2 is refused, and so is any write while no block of the right size is held to
        // compare with.
        if (channel != -1 || data.size() != CUI_ALARM_IO_SIZE || held == blocks.end() ||
            held->second.size() != CUI_ALARM_IO_SIZE ||
            std::memcmp(data.data() + CUI_ALARM_INPUTS, held->second.data() + CUI_ALARM_INPUTS, 8) != 0)
            return false;
        // Every entry the block has room for is checked, including those beyond the device's
        // counts, so unused entries must be in range too.
        for (size_t i = 0; i < CUI_ALARM_IO_MAX; ++i) {
            const uint8_t* in = data.data() + CUI_ALARM_INPUT_ENTRIES + i * CUI_ALARM_ENTRY_SIZE;
            const uint8_t* out = data.data() + CUI_ALARM_OUTPUT_ENTRIES + i * CUI_ALARM_ENTRY_SIZE;
            if (media_rd_le32(in) > 1 || media_rd_le32(in + 4) > 1 || media_rd_le32(out) > 1 ||
                media_rd_le32(out + 4) > CUI_ALARM_HOLD_MAX)
                return false;
        }
        return true;
    }
    case CUI_CMD_DISKS:
        return false;  // read only
    case CUI_CMD_FORMAT_DISK: {
        // A command: the disk is empty and sound afterwards.
        *keep = false;
        // The format changes the held disk block directly, so the next read of it shows the
        // result. The channel argument is the disk's number here, counted from 0.
        const auto found = blocks.find({CuiBlock(CUI_CMD_DISKS), -1});
        if (found == blocks.end())
            return false;
        Bytes& disks = found->second;
        if (disks.size() < CUI_DISKS_SIZE || channel < 0 ||
            uint32_t(channel) >= media_rd_le32(disks.data() + CUI_DISKS_COUNT))
            return false;
        const size_t at = CUI_DISKS_ENTRIES + size_t(channel) * CUI_DISK_ENTRY_SIZE;
        // All of the capacity becomes free: the disk built at the start goes from 524288 to
        // 1048576.
        Put32(disks, at + CUI_DISK_FREE, media_rd_le32(disks.data() + at + CUI_DISK_CAPACITY));
        Put32(disks, at + CUI_DISK_STATE, CUI_DISK_NORMAL);
        return true;
    }
    case CUI_CMD_ALARM_OUT_CLEAR:
        *keep = false;
        ++alarm_out_clears;
        // AlarmOutputOn takes an output without an entry as off, so emptying the list switches all
        // of them off, including those held without end.
        alarm_output_until.clear();
        return true;
    case CUI_CMD_FORCE_IFRAME:
        *keep = false;
        if (!channel_ok)
            return false;
        // A count instead of a flag: each request changes the value, even when another one came
        // just before.
        ++channels[size_t(channel)].force_key;
        return true;
    default:
        return true;
    }
}

// Takes the version from the start of an uploaded file: "K2VFW V5.2" and a line end give "V5.2". A
// file that cannot be read, lacks the mark or has an unfit version is ignored and leaves an
// earlier pending version in place. The file is read before mu is taken, so the lock is not held
// during disk access.
void Device::Impl::NoteFirmwareUpload(const std::string& path)
{
    char head[128] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t n = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    // head is zero-filled, so a file shorter than the mark cannot match it. After a match n is at
    // least 6, and the subtraction below cannot wrap.
    if (n <= 0 || std::strncmp(head, kFirmwareMark, sizeof kFirmwareMark - 1) != 0)
        return;
    std::string version(head + sizeof kFirmwareMark - 1, size_t(n) - (sizeof kFirmwareMark - 1));
    // Without a line end find_first_of gives npos, and substr then keeps all that was read.
    version = version.substr(0, version.find_first_of("\r\n"));
    const bool printable = std::all_of(version.begin(), version.end(), [](char c) { return c > ' ' && c < 127; });
    if (version.empty() || version.size() > 63 || !printable)
        return;
    std::lock_guard<std::mutex> lock(mu);
    // Held back until Restarted, so the device reports its old version up to then. A second upload
    // before the restart replaces the first.
    pending_firmware = version;
}

// The second half of an upgrade. Without a pending version a restart changes nothing here; with
// one, the version is used once and cleared, so the next restart does not apply it again.
void Device::Impl::Restarted()
{
    std::lock_guard<std::mutex> lock(mu);
    if (pending_firmware.empty())
        return;
    firmware = pending_firmware;
    pending_firmware.clear();
    // The identity blocks hold copies of the version text and would go on showing the old one
    // without this.
    BuildIdentityBlocksLocked();
}

// Replaces all blocks with those of the file, or none: everything is read into a map of its own
// first, and a wrong mark, a cut-off block, a repeated key or too many blocks return false before
// the held blocks are touched.
bool Device::Impl::ImportConfiguration(const std::vector<uint8_t>& file)
{
    // "K2VCFG1" and a zero, then each block as a configuration write's body
    // (ConfigurationFile's form).
    static const uint8_t kMagic[8] = {'K', '2', 'V', 'C', 'F', 'G', '1', 0};
    if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        return false;
    wire::Reader r(std::span<const uint8_t>(file).subspan(sizeof kMagic));
    std::map<std::pair<int, int>, Bytes> read;
    while (!r.at_end()) {
        wire::ConfigSetRequest b;
        b.Walk(r);
        // ok is tested first, since after a failed read the fields of b mean nothing. A second
        // block with the same number and channel refuses the whole file instead of silently
        // winning over the first.
        if (!r.ok() || read.count({b.block, b.channel}) || read.size() >= kMaxConfigBlocks)
            return false;
        read[{b.block, b.channel}] = Bytes(b.data.begin(), b.data.end());
    }
    std::lock_guard<std::mutex> lock(mu);
    // The old map goes as a whole, so a block the file does not hold is gone afterwards. Without a
    // motion block, for example, SimulateMotion returns false for that channel.
    blocks = std::move(read);
    // The channel names follow the OSD blocks now held.
    for (size_t c = 0; c < channels.size(); ++c) {
        // A channel whose OSD block is absent or ends before the name keeps the name it had.
        const auto osd = blocks.find({CuiBlock(CUI_CMD_OSD), int32_t(c)});
        if (osd != blocks.end() && osd->second.size() > CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT)
            channels[c].name = FieldText(osd->second, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, CUI_NAME_TEXT_WIDTH);
    }
    return true;
}

std::string Device::Firmware() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->firmware;
}

int64_t Device::Clock() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The offset is 0 or what the last time block set; adding it to the host's time on each call
    // keeps the clock running.
    return int64_t(std::time(nullptr)) + impl_->clock_offset;
}

std::vector<uint8_t> Device::ConfigurationFile() const { return impl_->ConfigurationFile(); }

int Device::AlarmOutClears() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->alarm_out_clears;
}

namespace {
// Alarm outputs are timed on the steady clock, so neither a time block nor a change of the host's
// clock lengthens or shortens a hold. Fractions are dropped: a hold of 10 s ends between 9 and 10
// s after the movement.
int64_t SteadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// True when the movement was reported. The motion block must be held and switched on, the strength
// must pass its sensitivity and the spot must touch a watched cell. With a sensitivity of 50,
// strength 51 is reported and 50 is not. Outputs are switched on before the event is raised, so
// whoever receives it finds them on.
bool Device::SimulateMotion(int channel, const MotionSpot& spot)
{
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        const auto held = d.blocks.find({CuiBlock(CUI_CMD_MOTION), channel});
        if (held == d.blocks.end() || held->second.size() != CUI_MOTION_SIZE)
            return false;
        const Bytes& m = held->second;
        if (media_rd_le32(m.data() + CUI_MOTION_VALID) == 0 || media_rd_le32(m.data() + CUI_MOTION_ENABLED) == 0)
            return false;
        // Sensitivity s reports movements stronger than 100 - s.
        if (spot.strength + int64_t(media_rd_le32(m.data() + CUI_MOTION_SENSITIVITY)) <= CUI_MOTION_SENSITIVITY_MAX)
            return false;
        // The loops clip the spot to the grid: row -1 with 3 rows checks rows 0 and 1. A spot
        // wholly outside, or one with no rows or columns, finds no cell and is not reported.
        bool watched = false;
        for (int r = std::max(spot.row, 0); r < std::min(spot.row + spot.rows, CUI_MOTION_ROWS) && !watched; ++r)
            for (int c = std::max(spot.column, 0); c < std::min(spot.column + spot.columns, CUI_MOTION_COLUMNS); ++c)
                if (m[CUI_MOTION_AREA + size_t(r) * CUI_MOTION_COLUMNS + size_t(c)] != 0) {
                    // break leaves only the inner loop; the outer one stops because its condition
                    // tests watched.
                    watched = true;
                    break;
                }
        if (!watched)
            return false;
        const auto io = d.blocks.find({CuiBlock(CUI_CMD_ALARM_IO), -1});
        // A missing alarm block, or one of another size, leaves the outputs alone, but the
        // movement is still reported.
        if (io != d.blocks.end() && io->second.size() == CUI_ALARM_IO_SIZE) {
            // The count comes from the block, so it is limited to the entries the block has room
            // for before it is used to index them.
            const uint32_t outputs = std::min<uint32_t>(media_rd_le32(io->second.data() + CUI_ALARM_OUTPUTS),
                                                        CUI_ALARM_IO_MAX);
            // Outputs already on keep their times; those added, as after a clear, start at 0,
            // which is off.
            d.alarm_output_until.resize(outputs, 0);
            for (uint32_t i = 0; i < outputs; ++i) {
                const uint8_t* entry = io->second.data() + CUI_ALARM_OUTPUT_ENTRIES + i * CUI_ALARM_ENTRY_SIZE;
                const uint32_t hold = media_rd_le32(entry + 4);
                // A hold time of 0 means on until the alarm-output clear. Otherwise each new
                // movement starts the hold afresh, so an output with 10 s left after one movement
                // has 10 s again after the next.
                if (media_rd_le32(entry) != 0)
                    d.alarm_output_until[i] = hold == 0 ? INT64_MAX : SteadySeconds() + int64_t(hold);
            }
        }
    }
    // Stands outside the block above so that mu is released before RaiseEvent runs.
    RaiseEvent(1, 1, channel, 1);
    return true;
}

bool Device::AlarmOutputOn(int output) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The list is empty until the first movement and after a clear, so the size test comes before
    // the index. Nothing switches an output off when its time is up; it counts as off once the
    // steady clock reaches the stored second.
    return output >= 0 && size_t(output) < impl_->alarm_output_until.size() &&
           impl_->alarm_output_until[size_t(output)] > SteadySeconds();
}

}  // namespace devsim
