// The rules of the limited edit boxes, without a widget: a byte limit on
// the text (counted in UTF-8 bytes, the terminator not counted; 0 means
// none) and an optional list of accepted character ranges. The Qt box
// (ui/limit_line_edit.h) asks these rules for every typed character and
// for every change of its text.
//
// Typed characters: the control characters 3 (copy), 8 (backspace), 22
// (paste) and 24 (cut) always go through. Another character must lie in a
// range when there are ranges; with a byte limit it is taken while the
// text is empty, takes at most 1 byte or fewer bytes than the limit, and
// at or above the limit only when part of the text is selected (typing
// replaces the selection).
//
// Changed text (a paste, a multi-byte character): while it takes more than
// 1 byte and more bytes than the limit its last character goes; then, when
// any character lies outside every range, the whole text is emptied, so a
// pasted text with one refused character leaves the box empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

struct CharRange {
    char32_t low = 0;  // both ends included
    char32_t high = 0;
};

struct EditLimits {
    size_t byte_limit = 0;  // 0: none
    std::vector<CharRange> ranges;  // empty: every character
};

// The password box of the login: '0'-'9', 'a'-'z', 'A'-'Z', no byte limit.
EditLimits LoginPasswordLimits();

bool IsEditControlChar(char32_t ch);
bool InRanges(const EditLimits& limits, char32_t ch);
// Whether a typed character reaches the text.
bool AcceptTypedChar(const EditLimits& limits, std::string_view text, char32_t ch, bool has_selection);
// The text after the change rule; equal to text when nothing changes.
std::string ApplyChangeRule(const EditLimits& limits, std::string_view text);

}  // namespace talvoro
