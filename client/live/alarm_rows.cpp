/*
 * Keeps the rows behind an alarm table and turns them into text. Handle takes a message, appends,
 * removes or rebuilds rows, and tells the caller what changed so that it can update its view. Text
 * and Content build the cells from the values copied into the row and the texts given at
 * construction.
 */
#include "alarm_rows.h"

#include <ctime>

#include "app_messages.h"
#include "language.h"

namespace talvoro {

namespace {

// The order ties three arrays together: this one, kIds and type_names share the index that
// TypeIndex returns, so a new type must be added to each at the same place.
constexpr std::array<uint32_t, 5> kTypeBits = {kAlarmMotion, kAlarmVideoLost, kAlarmInput, kAlarmHeartbeatLost,
                                               kAlarmHuman};

int TypeIndex(uint32_t type_bit)
{
    // The whole value must match: a mask with two bits set gives -1.
    for (size_t i = 0; i < kTypeBits.size(); ++i)
        if (kTypeBits[i] == type_bit)
            return int(i);
    return -1;
}

std::string LocalTimeText(int64_t seconds)
{
    const time_t t = time_t(seconds);
    tm local{};
    char text[64] = "";
    if (localtime_r(&t, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

int AlarmTypeTextId(uint32_t type_bit)
{
    static constexpr std::array<int, 5> kIds = {214, 215, 216, 217, 628};
    const int i = TypeIndex(type_bit);
    return i < 0 ? 0 : kIds[size_t(i)];
}

AlarmTexts AlarmTexts::FromLanguage()
{
    AlarmTexts texts;
    for (size_t i = 0; i < kTypeBits.size(); ++i)
        texts.type_names[i] = CtrlText(AlarmTypeTextId(kTypeBits[i]));
    texts.channel_word = CtrlText(alarm_text::kChannel);
    texts.columns = {CtrlText(alarm_text::kNumber), CtrlText(alarm_text::kSource), CtrlText(alarm_text::kTime),
                     CtrlText(alarm_text::kEvent)};
    return texts;
}

std::string AlarmEventText(const AlarmTexts& texts, uint32_t type, int32_t channel)
{
    const int i = TypeIndex(type);
    if (i < 0)
        return {};
    const std::string& name = texts.type_names[size_t(i)];
    if (type == kAlarmHeartbeatLost)
        return name;
    // Channels are counted from 0, so channel 0 reads as 1; the sum is done in 64 bits because the
    // largest int32_t plus 1 would overflow.
    return name + ", " + texts.channel_word + ": " + std::to_string(int64_t(channel) + 1);
}

AlarmRowModel::AlarmRowModel(AlarmTexts texts) : texts_(std::move(texts)) {}

void AlarmRowModel::Append(const AlarmEvent& alarm, intptr_t key)
{
    rows_.push_back({key, alarm.alarm_type, alarm.channel, alarm.time, alarm.device_name});
}

int AlarmRowModel::Remove(intptr_t key)
{
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].key == key) {
            rows_.erase(rows_.begin() + std::ptrdiff_t(i));
            return int(i);
        }
    return -1;
}

void AlarmRowModel::Fill(const AlarmList& list, uint32_t mask)
{
    rows_.clear();
    // Next takes over the reference to the previous record, so a is moved in and replaced.
    for (auto a = list.Next(nullptr); a; a = list.Next(std::move(a)))
        if (a->alarm_type & mask)
            Append(*a, reinterpret_cast<intptr_t>(a.get()));
}

AlarmRowModel::Change AlarmRowModel::Handle(unsigned message, intptr_t wparam, intptr_t lparam,
                                            const MessagePayload* payload, const AlarmList& list)
{
    switch (message) {
    case kUmAlarmEvent: {
        const auto* alarm = dynamic_cast<const AlarmEvent*>(payload);
        if (IsAppClosing() || !alarm)
            return Change::kNone;
        // With a zero wparam the record's own address is the key, the same key that Fill gives.
        Append(*alarm, wparam ? wparam : reinterpret_cast<intptr_t>(alarm));
        return Change::kAppended;
    }
    case kUmAlarmFilter:
        Fill(list, uint32_t(wparam));
        return Change::kReset;
    case kUmAlarmRemove:
        // A zero wparam clears the table; otherwise lparam is the key to look for.
        if (wparam == 0) {
            Clear();
            return Change::kReset;
        }
        return Remove(lparam) >= 0 ? Change::kRemoved : Change::kNone;
    default:
        return Change::kNone;
    }
}

std::string AlarmRowModel::Text(size_t index, int column) const
{
    // Nothing checks the index here, so it must be below Size().
    const AlarmRow& row = rows_[index];
    switch (column) {
    case 0:
        return std::to_string(index + 1);
    case 1:
        return row.device_name;
    case 2:
        return LocalTimeText(row.time);
    case 3:
        return AlarmEventText(texts_, row.type, row.channel);
    default:
        return {};
    }
}

ListContent AlarmRowModel::Content() const
{
    ListContent content;
    content.columns.assign(texts_.columns.begin(), texts_.columns.end());
    for (size_t i = 0; i < rows_.size(); ++i) {
        std::vector<std::string> cells;
        for (int c = 0; c < 4; ++c)
            cells.push_back(Text(i, c));
        content.rows.push_back(std::move(cells));
    }
    return content;
}

}  // namespace talvoro
