#pragma once
// Text shown in double quotes with everything that could confuse a reader or
// a terminal escaped.

#include <string>
#include <string_view>

namespace zol {

// `text` between double quotes. Escaped: the quote and the backslash with a
// backslash; tab, carriage return, line feed and NUL as \t \r \n \0; every
// other control character (U+0001-U+001F, U+007F-U+009F, the escape
// character included) as \u{hex}. Other characters are copied, and so are
// bytes that are not well-formed UTF-8.
std::string quote_escaped(std::string_view text);

}  // namespace zol
