// The rows of an alarm table, as the alarm panel and the live page's alarm
// list show them. Both follow the main window's messages: UM_ALARM_EVENT
// appends, UM_ALARM_FILTER rebuilds from the main window's list with the new
// mask, UM_ALARM_REMOVE 1 / address drops one row and 0 / 0 all.
//
// A row keeps its own copy of what it shows (type, channel, time, device
// name): the main window may free a record it dropped before its remove
// message reaches the table. The record's address stays as the row's key
// only; the remove message carries the record, so the address cannot be
// reused until the row has gone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "alarm_list.h"
#include "common_helpers.h"

namespace talvoro {

// The table's texts, read from the language file once.
struct AlarmTexts {
    // Type names by bit: motion, video lost, alarm input, heartbeat lost, human.
    std::array<std::string, 5> type_names;
    std::string channel_word;
    std::array<std::string, 4> columns;  // No., source, time, event

    static AlarmTexts FromLanguage();
};

struct AlarmRow {
    intptr_t key = 0;  // the record's address in the main window's list
    uint32_t type = kAlarmNone;
    int32_t channel = -1;
    int64_t time = 0;
    std::string device_name;
};

class AlarmRowModel {
public:
    enum class Change { kNone, kAppended, kRemoved, kReset };

    explicit AlarmRowModel(AlarmTexts texts);

    // One of the three messages; the list is read only for a filter change.
    // UM_ALARM_EVENT is ignored once the client is closing.
    Change Handle(unsigned message, intptr_t wparam, intptr_t lparam, const MessagePayload* payload,
                  const AlarmList& list);
    // Empties the table and appends the list's records whose type is in mask.
    void Fill(const AlarmList& list, uint32_t mask);
    void Append(const AlarmEvent& alarm, intptr_t key);
    // The index of the removed row, -1 when no row has that key.
    int Remove(intptr_t key);
    void Clear() { rows_.clear(); }

    size_t Size() const { return rows_.size(); }
    const AlarmRow& Row(size_t index) const { return rows_[index]; }
    // Column text of a row: number (from 1), device, local time, event.
    std::string Text(size_t index, int column) const;
    const AlarmTexts& Texts() const { return texts_; }
    // Header and every row, for the HTML export.
    ListContent Content() const;

private:
    AlarmTexts texts_;
    std::vector<AlarmRow> rows_;
};

// The table's text ids.
namespace alarm_text {
inline constexpr int kNumber = 143;
inline constexpr int kSource = 144;
inline constexpr int kTime = 145;
inline constexpr int kEvent = 146;
inline constexpr int kChannel = 218;
inline constexpr int kExported = 398;  // MSGSTRINGTABLE
}  // namespace alarm_text

// The type name's text id of an AlarmTypeBit; 0 for anything else.
int AlarmTypeTextId(uint32_t type_bit);
// The event column: "<type>, <channel word>: <channel + 1>"; heartbeat lost
// (and an unknown type) the type name alone.
std::string AlarmEventText(const AlarmTexts& texts, uint32_t type, int32_t channel);

}  // namespace talvoro
