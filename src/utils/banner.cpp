/*
 * Builds banner text from repeated rule pieces and a coloured title, and leaves the printing to
 * the caller.
 */
#include "utils/banner.hpp"

namespace zol {

std::string horizontal_rule(std::size_t columns) {
    constexpr std::string_view kPiece = "═";
    std::string rule;
    // The piece takes three bytes in UTF-8, so 70 columns reserve 210.
    rule.reserve(columns * kPiece.size());
    for (std::size_t i = 0; i < columns; ++i)
        rule += kPiece;
    return rule;
}

std::string framed_banner(std::string_view title, color::Color title_color) {
    const std::string rule = color::paint(horizontal_rule(70), color::Color::BrightCyan);
    std::string text = "\n";
    text += rule;
    text += '\n';
    text += color::bold(title, title_color);
    text += '\n';
    text += rule;
    text += "\n\n";
    return text;
}

}  // namespace zol
