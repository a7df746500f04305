#pragma once
// Banners on standard output: a title between two rules of "═".

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/color.hpp"

namespace zol {

// `columns` copies of "═" (no colour, no newline).
std::string horizontal_rule(std::size_t columns);

// An empty line, a 70-column rule in bright cyan, `title` in bold
// `title_color`, the rule again and an empty line.
std::string framed_banner(std::string_view title, color::Color title_color);

}  // namespace zol
