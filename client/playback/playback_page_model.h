// The playback page's decisions without its widgets: the choice of area,
// device and channel in the tree, the calendar's date, the month marks,
// what each playback event asks of the page, what a double click on the
// time bar does, the speed label, the play request and the layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "session_commands.h"

namespace talvoro {

// UM_PLAYBACK_EVENT events the page handles.
enum PlaybackPageEvent : int {
    kPageEventOpened = 10,
    kPageEventStopped = 11,
    kPageEventClosed = 12,
    kPageEventSearchFinished = 13,
    kPageEventMonthMarks = 14,
    kPageEventSeekDone = 15,
    kPageEventSpeed = 18,
};

inline constexpr int kNoSpeedLabel = 0xFFFF;
inline constexpr uint32_t kMonthMarkColour = 0x0000FF;  // RGB 0, 0, 255
inline constexpr int kNothingFoundTextId = 523;
inline constexpr int kNoPositionTextId = 397;

// What the page does for one playback event.
struct PageEventActions {
    bool close_busy = false;
    int error_box = 0;              // a code for ShowErrorBox, 0 none
    bool nothing_found_box = false;  // MSGSTRINGTABLE 523, warning
    bool post_play = false;          // the play button's command
    bool start_refresh = false;
    bool stop_refresh = false;
    bool update_speed = false;  // speed_exponent below (kNoSpeedLabel: empty)
    int speed_exponent = kNoSpeedLabel;
    bool repaint_records = false;  // the time bar's record strip
    bool clear_marks = false;
    bool set_marks = false;  // month_bits below
    uint32_t month_bits = 0;
};

// event: the low word of wparam; value: its high word; lparam as posted.
// cell_exponent: the chosen cell's speed exponent for event 10.
PageEventActions PlaybackEventActions(int event, int value, int64_t lparam, int cell_exponent);

// "<prefix>: x4", "<prefix>: 1/2"; empty for kNoSpeedLabel. The prefix is
// cut to 49 characters.
std::string SpeedLabelText(const std::string& prefix, int exponent);

// The calendar's marks for a month's day bits (bit d-1: day d).
struct DayMarks {
    std::array<uint8_t, 31> marks{};
    std::array<uint32_t, 31> colours{};
};
DayMarks MonthMarks(uint32_t day_bits);

// What a double click on the time bar does.
enum class SeekOrPlay { kNothing, kSearchThenPlay, kPlay, kSeek };
SeekOrPlay DecideSeekOrPlay(bool complete_choice, bool has_cell, bool day_searched, bool cell_open);

// The play request of the page's date at the bar's position, to 23:59:59.
struct PagePlayRequest {
    uint32_t source = 1;  // local: bit 31 and 1
    int channel = 0;
    HistoryTime start{}, end{};
};
PagePlayRequest MakePagePlayRequest(bool local, int channel, int year, int month, int day, int seconds_of_day);

// The page's areas: the grid, the time bar and the toolbar band.
struct PageRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PageRect&) const = default;
};
struct PageLayout {
    PageRect grid, time_bar, toolbar;
};
inline constexpr int kPageLeftColumn = 250;
inline constexpr int kPageGridLeft = 260;
PageLayout LayOutPlaybackPage(int width, int height);

// The tree's choice: areas hold devices, devices hold channels; items are
// checked as the operator chooses.
struct PageTreeDevice {
    int32_t id = 0;
    int channels = 0;
    bool checked = false;
    std::vector<bool> channel_checked;  // sized channels
};
struct PageTreeArea {
    int32_t id = 0;
    std::vector<PageTreeDevice> devices;
};

class PlaybackChoice {
public:
    explicit PlaybackChoice(std::vector<PageTreeArea> areas) : areas_(std::move(areas)) {}

    // Item kinds the operator can pick.
    // An area: nothing chosen; its check mark is taken off. false.
    bool ChooseArea(size_t area);
    // A device: its first channel (or the device without channels). true
    // when the choice changed.
    bool ChooseDevice(size_t area, size_t device);
    // A channel: true when the choice changed.
    bool ChooseChannel(size_t area, size_t device, int channel);
    // The first area with a device, its first device and channel.
    bool ChooseFirstChannel();
    void Clear();

    bool Complete() const { return area_ >= 0 && device_ >= 0 && channel_ >= 0; }
    int32_t AreaId() const { return area_; }
    int32_t DeviceId() const { return device_; }
    int Channel() const { return channel_; }
    const std::vector<PageTreeArea>& Areas() const { return areas_; }

private:
    void UncheckChosen();
    PageTreeDevice* Find(int32_t device_id);

    std::vector<PageTreeArea> areas_;
    int32_t area_ = -1, device_ = -1;
    int channel_ = -1;
};

// The calendar's date as the page keeps it.
struct PageDate {
    int year = 0, month = 0, day = 0;
    // Stores a changed date; true when year or month changed (the month
    // marks are asked for again).
    bool OnMonthChanged(int y, int m, int d);
    // 1 when the date is the stored one, else stores it and 0.
    int OnDateSelected(int y, int m, int d);
};

// The tree's image of a device or channel: recorders (device kind 3) show
// "nvr", other kinds "ipc"; online is not offline with a good last login.
const char* PlaybackTreeImage(int device_type, bool online);

// The export of a KXP2P device's recordings stops the playback of the
// channel it shows (the device serves one stream): the operator is asked
// (MSGSTRINGTABLE 631) first.
inline constexpr int kExportStopsPlaybackTextId = 631;
bool AskBeforeExport(bool local, bool kxp2p, bool channel_open);

}  // namespace talvoro
