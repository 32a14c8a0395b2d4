/*
 * Turns events, clicks and sizes into plain values for the page to carry out, touching no widget
 * itself. Only the tree choice and the calendar date keep state; the other functions depend on
 * their arguments alone. A double click on the time bar is first sorted by DecideSeekOrPlay, and a
 * play request is then built from the channel, the date and the bar's second of the day.
 */
#include "playback_page_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace talvoro {

PageEventActions PlaybackEventActions(int event, int value, int64_t lparam, int cell_exponent)
{
    PageEventActions a;
    switch (event) {
    case kPageEventOpened:
        a.close_busy = true;
        // A non-zero lparam is an error code: the box is shown, and neither the refresh nor the
        // speed label is touched.
        if (lparam != 0) {
            a.error_box = int(lparam);
        } else {
            a.start_refresh = true;
            a.update_speed = true;
            a.speed_exponent = cell_exponent;
        }
        break;
    case kPageEventStopped:
        a.close_busy = true;
        // speed_exponent keeps its default kNoSpeedLabel here, so this update empties the label.
        a.update_speed = true;
        break;
    case kPageEventClosed:
        // The stop button's close shows the busy indicator: this is its end.
        a.close_busy = true;
        a.stop_refresh = true;
        a.update_speed = true;
        a.clear_marks = true;
        break;
    case kPageEventSearchFinished: {
        a.close_busy = true;
        a.repaint_records = true;
        // The low 16 bits are read as signed so that negative codes survive: 0xFFED becomes -19,
        // not 65517.
        const int code = int(int16_t(lparam & 0xFFFF));
        // The upper half carries the play wish. It is honoured last, after the error and the empty
        // result, so playback is not posted for a day without records.
        const bool play_requested = ((lparam >> 16) & 0xFFFF) != 0;
        if (code != 0)
            a.error_box = code;
        else if (value == 0)
            a.nothing_found_box = true;
        else if (play_requested)
            a.post_play = true;
        break;
    }
    case kPageEventMonthMarks:
        a.close_busy = true;
        a.set_marks = true;
        a.month_bits = uint32_t(lparam);
        break;
    case kPageEventSeekDone:
        a.close_busy = true;
        break;
    case kPageEventSpeed:
        a.update_speed = true;
        a.speed_exponent = int(lparam);
        break;
    default:
        break;
    }
    return a;
}

std::string SpeedLabelText(const std::string& prefix, int exponent)
{
    if (exponent == kNoSpeedLabel)
        return {};
    // The prefix is kept to 49 characters (UTF-8 sequences stay whole).
    std::string cut;
    int chars = 0;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(prefix[i]);
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The loop
        // stops at the first byte of the 50th character, before any of it is copied.
        if ((c & 0xC0) != 0x80 && ++chars > 49)
            break;
        cut.push_back(prefix[i]);
    }
    char text[128];
    // The exponent's sign picks the form: 2 gives "x4", 0 gives "x1" and -1 gives "1/2".
    std::snprintf(text, sizeof text, "%s: %s%.0f", cut.c_str(), exponent >= 0 ? "x" : "1/",
                  std::pow(2.0, std::abs(exponent)));
    return text;
}

DayMarks MonthMarks(uint32_t day_bits)
{
    DayMarks m;
    for (int d = 0; d < 31; ++d) {
        // Bit 0 is day 1, so day_bits 0x5 marks days 1 and 3. The colour is filled in for unmarked
        // days as well.
        m.marks[d] = (day_bits >> d) & 1u;
        m.colours[d] = kMonthMarkColour;
    }
    return m;
}

SeekOrPlay DecideSeekOrPlay(bool complete_choice, bool has_cell, bool day_searched, bool cell_open)
{
    if (!complete_choice || !has_cell)
        return SeekOrPlay::kNothing;
    // The search comes before the open-cell test: an open cell is not sought in while the chosen
    // day is unsearched.
    if (!day_searched)
        return SeekOrPlay::kSearchThenPlay;
    return cell_open ? SeekOrPlay::kSeek : SeekOrPlay::kPlay;
}

PagePlayRequest MakePagePlayRequest(bool local, int channel, int year, int month, int day, int seconds_of_day)
{
    PagePlayRequest r;
    r.source = local ? (kPlaybackLocalFile | 1u) : 1u;
    r.channel = channel;
    // Splits the seconds into hour, minute and second: 45296 gives 12:34:56.
    r.start = {year, month, day, seconds_of_day / 3600, seconds_of_day / 60 % 60, seconds_of_day % 60};
    r.end = {year, month, day, 23, 59, 59};
    return r;
}

PageLayout LayOutPlaybackPage(int width, int height)
{
    PageLayout l;
    const int right = std::max(0, width - kPageGridLeft);
    // The 110 pixels taken from the grid are the toolbar's 40 and the time bar's 70. A 1000 x 700
    // page gets a 740 x 590 grid, the toolbar at y 590 and the bar at y 630.
    l.grid = {kPageGridLeft, 0, right, std::max(0, height - 110)};
    l.toolbar = {kPageGridLeft, height - 110, right, 40};
    l.time_bar = {kPageGridLeft, height - 70, right, 70};
    return l;
}

// The pointer leads into areas_ itself, so changes through it change the tree; null when no device
// has the id.
PageTreeDevice* PlaybackChoice::Find(int32_t device_id)
{
    for (PageTreeArea& a : areas_)
        for (PageTreeDevice& d : a.devices)
            if (d.id == device_id)
                return &d;
    return nullptr;
}

void PlaybackChoice::UncheckChosen()
{
    PageTreeDevice* d = Find(device_);
    if (!d)
        return;
    d->checked = false;
    // The index is in range because the call that set channel_ resized channel_checked first. The
    // test also skips channel -1, a device without channels.
    if (channel_ >= 0 && channel_ < d->channels)
        d->channel_checked[size_t(channel_)] = false;
}

bool PlaybackChoice::ChooseArea(size_t) { return false; }

bool PlaybackChoice::ChooseDevice(size_t area, size_t device)
{
    if (area >= areas_.size() || device >= areas_[area].devices.size())
        return false;
    PageTreeDevice& d = areas_[area].devices[device];
    const int channel = d.channels > 0 ? 0 : -1;
    // Only a repeated pick of channel 0 counts as no change; a device without channels reports a
    // change each time.
    if (d.id == device_ && channel_ == channel && channel >= 0)
        return false;
    // Must run before the new marks and ids are set: it works from the old device_ and channel_,
    // and on the same device it would wipe the fresh check mark.
    UncheckChosen();
    d.checked = true;
    d.channel_checked.resize(size_t(std::max(0, d.channels)));
    if (channel >= 0)
        d.channel_checked[0] = true;
    area_ = areas_[area].id;
    device_ = d.id;
    channel_ = channel;
    return true;
}

bool PlaybackChoice::ChooseChannel(size_t area, size_t device, int channel)
{
    if (area >= areas_.size() || device >= areas_[area].devices.size())
        return false;
    PageTreeDevice& d = areas_[area].devices[device];
    if (channel < 0 || channel >= d.channels)
        return false;
    if (d.id == device_ && channel == channel_)
        return false;
    UncheckChosen();
    d.channel_checked.resize(size_t(d.channels));
    // Only channel 0 checks the device too; picking channel 2 leaves the device itself unchecked.
    if (channel == 0)
        d.checked = true;
    d.channel_checked[size_t(channel)] = true;
    area_ = areas_[area].id;
    device_ = d.id;
    channel_ = channel;
    return true;
}

bool PlaybackChoice::ChooseFirstChannel()
{
    for (size_t a = 0; a < areas_.size(); ++a)
        if (!areas_[a].devices.empty())
            return ChooseDevice(a, 0) || Complete();
    return false;
}

void PlaybackChoice::Clear()
{
    // Comes before the reset, since the ids are needed to find the marks.
    UncheckChosen();
    area_ = device_ = -1;
    channel_ = -1;
}

bool PageDate::OnMonthChanged(int y, int m, int d)
{
    // Compared before the fields are overwritten. Going from 3 to 9 May stores the new day but
    // returns false.
    const bool month_changed = y != year || m != month;
    year = y;
    month = m;
    day = d;
    return month_changed;
}

int PageDate::OnDateSelected(int y, int m, int d)
{
    if (y == year && m == month && d == day)
        return 1;
    year = y;
    month = m;
    day = d;
    return 0;
}

const char* PlaybackTreeImage(int device_type, bool online)
{
    if (device_type == 3)
        return online ? "nvr.png" : "nvr_offline.png";
    return online ? "ipc.png" : "ipc_offline.png";
}

bool AskBeforeExport(bool local, bool kxp2p, bool channel_open) { return !local && kxp2p && channel_open; }

}  // namespace talvoro
