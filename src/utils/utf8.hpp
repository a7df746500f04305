#pragma once
// UTF-8 decoding: well-formed sequences only (no overlong forms, no
// surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <optional>
#include <string_view>

namespace zol::utf8 {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes, 1 to 4
};

// The character that starts at `text[pos]`, or nothing when the bytes there
// are not a well-formed sequence (or `pos` is at or past the end).
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

// Whether all of `text` is well-formed UTF-8.
bool valid(std::string_view text);

}  // namespace zol::utf8
