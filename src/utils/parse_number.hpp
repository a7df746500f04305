#pragma once
// Whole numbers from text typed by a person (command line, configuration
// file, environment).

#include <cstdint>
#include <optional>
#include <string_view>

namespace zol {

// Decimal digits with an optional leading "+", fitting in 64 bits. Anything
// else (blanks, a minus sign, another base, a fraction, overflow, no digits)
// gives nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace zol
