#pragma once
// Text on its way to a terminal, escaped so that text from the network cannot steer it.
//
// Log messages and report lines carry text chosen by a peer (option values,
// error texts with network bytes, names from the cloud); a control character
// in it could move the cursor, rewrite earlier lines or change the terminal's
// state.
#include <cstddef>
#include <string>
#include <string_view>

namespace shared {

// `text` with everything a terminal would act on written out visibly:
//   - line feed, carriage return and tab as the two characters \n, \r, \t;
//   - every other C0 control character (0x00-0x1f) and DEL (0x7f) as \xNN,
//     two lower-case hexadecimal digits (ESC is \x1b, NUL is \x00);
//   - the C1 control characters U+0080-U+009F, which some terminals obey even
//     in UTF-8, as \u0080-\u009f;
//   - every byte that is not part of well-formed UTF-8 (a stray continuation
//     byte, a truncated or overlong sequence, a surrogate, a code point above
//     U+10FFFF) as \xNN.
// Everything else, printable ASCII (the backslash included) and well-formed
// UTF-8, is kept byte for byte, so ordinary text comes out unchanged.
std::string EscapeForTerminal(std::string_view text);

// The columns a terminal gives `text`, escaped text as EscapeForTerminal makes
// it: two for an East Asian wide or fullwidth character (CJK, Hangul, most
// emoji), none for a combining mark or a zero-width character, one for any
// other character. A byte that is not part of well-formed UTF-8 counts one.
std::size_t TerminalColumns(std::string_view text);

// The longest start of `text` that takes at most `columns` columns, never
// cutting a UTF-8 character (nor separating a character from the combining
// marks that follow it).
std::string_view FitColumns(std::string_view text, std::size_t columns);

}  // namespace shared
