// The web answers' text helpers: XML escapes, query values, and form
// decoding, whose bad escapes come from outside and must stay as they are.
#include "web_text.h"

#include <gtest/gtest.h>

namespace {

TEST(DevsimWebText, XmlEscapeCoversTheFiveEntities)
{
    EXPECT_EQ(devsim::XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(devsim::XmlEscape(""), "");
}

TEST(DevsimWebText, QueryValueFindsWholeNamesOnly)
{
    const struct {
        const char* query;
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"a=1&b=2", "b", true, "2"},
        {"ab=1&b=", "b", true, ""},
        {"ab=1", "b", false, ""},
        {"b", "b", false, ""},
        {"", "b", false, ""},
        {"b=x%20y", "b", true, "x%20y"},  // raw
    };
    for (const auto& c : cases) {
        std::string v;
        EXPECT_EQ(devsim::QueryValue(c.query, c.name, &v), c.found) << c.query;
        EXPECT_EQ(v, c.value) << c.query;
    }
}

TEST(DevsimWebText, FormDecodeKeepsBadEscapes)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"20261215+090102", "20261215 090102"},
        {"20261215%20090102", "20261215 090102"},
        {"%2B%2b", "++"},
        {"%zz", "%zz"},
        {"%2", "%2"},
        {"a%", "a%"},
        {"%%41", "%A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(devsim::FormDecode(c.in), c.out) << c.in;
}

}  // namespace
