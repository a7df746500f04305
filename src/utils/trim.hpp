#pragma once

#include <string_view>

namespace zol {

// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
constexpr std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace zol
