// The motion rule over notification messages: which message decides and
// by which data item.
#include "camera_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// A case in short form: the topic and name-value pairs that Motion() copies into the client's
// message records. The source list defaults to empty, so a case names it only when it matters.
struct Message {
    std::string topic;
    std::vector<std::pair<std::string, std::string>> data;
    std::vector<std::pair<std::string, std::string>> source = {};
};

// Builds one OnvifNotificationMessage for each entry, in the same order, because the rule under
// test depends on which message comes first.
int Motion(const std::vector<Message>& list)
{
    std::vector<OnvifNotificationMessage> messages(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        OnvifNotificationMessage& m = messages[i];
        m = OnvifNotificationMessage{};
        std::snprintf(m.topic, sizeof m.topic, "%s", list[i].topic.c_str());
        // An empty list clears the present flag, so {} in a case stands for a message without that
        // element. Items are appended at out.count, which has to start at zero.
        auto fill = [](OnvifItemList& out, const std::vector<std::pair<std::string, std::string>>& items) {
            out.present = !items.empty();
            for (const auto& [name, value] : items) {
                OnvifMessageItem& item = out.items[out.count++];
                std::snprintf(item.name, sizeof item.name, "%s", name.c_str());
                std::snprintf(item.value, sizeof item.value, "%s", value.c_str());
            }
        };
        fill(m.data, list[i].data);
        fill(m.source, list[i].source);
    }
    // The list only points into the vector, which therefore has to outlive the call. No messages
    // become a null pointer with count 0.
    OnvifMessageList l{messages.empty() ? nullptr : messages.data(), int(messages.size())};
    return onvif::motion_of_messages(l);
}

TEST(motion_of_messages, TheFirstMotionMessageDecidesByItsStateOrIsMotionItem)
{
    const std::string cell = "tns1:RuleEngine/CellMotionDetector/Motion";
    const std::string input = "tns1:Device/Trigger/DigitalInput";
    struct Case {
        const char* name;
        std::vector<Message> messages;
        int motion;
    };
    // Only a deciding "false" turns a motion message into 0; "maybe", a lone Level or no data at
    // all leave it at 1. In the case with three items, Level is passed over, IsMotion "false"
    // gives 0, and the later State "true" no longer counts.
    const Case cases[] = {
        {"no messages", {}, 0},
        {"IsMotion true", {{cell, {{"IsMotion", "true"}}}}, 1},
        {"IsMotion false", {{cell, {{"IsMotion", "false"}}}}, 0},
        {"State false", {{"tns1:VideoSource/MotionAlarm", {{"State", "false"}}}}, 0},
        {"a motion message without State or IsMotion", {{cell, {{"Level", "3"}}}}, 1},
        {"a motion message without data", {{cell, {}}}, 1},
        {"a value that says neither", {{cell, {{"IsMotion", "maybe"}}}}, 1},
        {"State true on a topic without motion", {{input, {{"State", "true"}}}}, 0},
        {"the source's items do not decide", {{cell, {}, {{"State", "false"}}}}, 1},
        {"the first deciding item of the message", {{cell, {{"Level", "2"}, {"IsMotion", "false"}, {"State", "true"}}}}, 0},
        {"other messages are passed over", {{input, {{"State", "true"}}}, {cell, {{"IsMotion", "false"}}}}, 0},
        {"the first motion message decides", {{cell, {{"IsMotion", "true"}}}, {cell, {{"IsMotion", "false"}}}}, 1},
        {"an end before a start", {{cell, {{"State", "false"}}}, {cell, {{"State", "true"}}}}, 0},
        {"other topics only", {{input, {{"State", "true"}}}, {"tns1:Device/HardwareFailure", {}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Motion(c.messages), c.motion);
    }
}

}  // namespace
