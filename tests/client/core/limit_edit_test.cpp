// The rules of the limited edit boxes: typed characters and changed texts
// against byte limits (UTF-8 bytes) and character ranges.
#include "limit_edit.h"

#include <gtest/gtest.h>

namespace talvoro {
namespace {

// Decides on one key press from the text already in the box, before the character is added. Byte
// limit and character ranges are separate rules, and either can refuse.
TEST(LimitEditTest, TypedCharacters)
{
    const EditLimits login = LoginPasswordLimits();
    const EditLimits four{4, {}};
    const EditLimits one{1, {}};
    const EditLimits any{};
    struct Case {
        const char* what;
        // A reference, so the limits above must outlive the table.
        const EditLimits& limits;
        std::string text;
        char32_t ch;
        // True when the typed character would replace selected text. A full box then accepts it,
        // since the text need not grow.
        bool selection;
        bool accepted;
    };
    // Codes 3, 8 and 22 are copy, backspace and paste; they pass even at the limit or outside the
    // ranges. Limit 1 is looser than the others: "a" still takes a second byte, and a box is
    // refused more only once it holds two. ApplyChangeRule cuts that extra byte afterwards.
    const Case cases[] = {
        {"login: minus refused", login, "ab", U'-', false, false},
        {"login: space refused", login, "ab", U' ', false, false},
        {"login: upper-case letter", login, "ab", U'Q', false, true},
        {"login: lower-case letter", login, "", U'q', false, true},
        {"login: digit", login, "ab", U'7', false, true},
        {"login: letter outside ASCII refused", login, "", U'\u00e9', false, false},
        {"login: backspace always goes through", login, "ab", 8, false, true},
        {"login: paste key goes through", login, "ab", 22, false, true},
        {"limit 4: fourth letter", four, "abc", U'd', false, true},
        {"limit 4: fifth letter refused", four, "abcd", U'e', false, false},
        {"limit 4: fifth letter over a selection", four, "abcd", U'e', true, true},
        {"limit 4: copy key at the limit", four, "abcd", 3, false, true},
        {"limit 1: empty box", one, "", U'a', false, true},
        {"limit 1: a second byte is still taken", one, "a", U'b', false, true},
        {"limit 1: two-byte letter counts 2", one, "\u00e9", U'b', false, false},
        {"no limit, no ranges: minus", any, "x", U'-', false, true},
        {"no limit, no ranges: CJK", any, std::string(300, 'x'), U'\u65e5', false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AcceptTypedChar(c.limits, c.text, c.ch, c.selection), c.accepted);
    }
}

// Works on the whole text after a change, which also covers pasting. First the text is cut to the
// byte limit without splitting a character, then what is left is checked against the ranges, and
// one refused character empties it.
TEST(LimitEditTest, ChangedTexts)
{
    const EditLimits login = LoginPasswordLimits();
    const EditLimits four{4, {}};
    const EditLimits one{1, {}};
    const EditLimits digits_four{4, {{U'0', U'9'}}};
    struct Case {
        const char* what;
        const EditLimits& limits;
        std::string text;
        std::string result;
    };
    // With digits and limit 4, "1234x" is cut to "1234" and passes, whereas "12x45" becomes "12x4"
    // and is emptied. The three-byte letters show the cut: 1 + 3 bytes fit into four, the next
    // three don't. The temporary limits in the last row live as long as the table, because brace
    // initialization binds them to the reference member.
    const Case cases[] = {
        {"login: pasted a b empties the box", login, "a b", ""},
        {"login: pasted abc stays", login, "abc", "abc"},
        {"login: one refused letter anywhere", login, "Abc1\u00e9", ""},
        {"limit 4: pasted text cut to four bytes", four, "abcdef", "abcd"},
        {"limit 4: a three-byte letter is not split", four, "a\u65e5\u672c", "a\u65e5"},
        {"limit 1: second byte cut back", one, "ab", "a"},
        {"limit 1: a two-byte letter alone goes too", one, "\u00e9", ""},
        {"limit 1: two-byte letter after a letter", one, "a\u00e9", "a"},
        {"limit 1: empty stays empty", one, "", ""},
        {"range check after the cut", digits_four, "1234x", "1234"},
        {"range check of what stays", digits_four, "12x45", ""},
        {"no limit, no ranges", EditLimits{}, "- anything \u65e5", "- anything \u65e5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ApplyChangeRule(c.limits, c.text), c.result);
    }
}

}  // namespace
}  // namespace talvoro
