#pragma once
// Hexadecimal text <-> bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace zol {

// Value of one ASCII hex digit (0-9, a-f, A-F), or -1.
int hex_digit(char c);

// Lowercase hex, two digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Accepts 0-9, a-f, A-F. Errors (length checked first): "Odd number of digits",
// "Invalid character 'c' at position i".
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace zol
