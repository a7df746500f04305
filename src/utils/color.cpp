#include "utils/color.hpp"

#include <fmt/color.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zol::color {
namespace {

// CLICOLOR_FORCE (anything but "0") forces colours on; any NO_COLOR, even an
// empty one, turns them off; otherwise standard output must be a terminal and
// CLICOLOR must not be "0".
bool decide() {
    const char* force = std::getenv("CLICOLOR_FORCE");
    if (force != nullptr && std::string_view(force) != "0")
        return true;
    if (std::getenv("NO_COLOR") != nullptr)
        return false;
    const char* clicolor = std::getenv("CLICOLOR");
    if (clicolor != nullptr && std::string_view(clicolor) == "0")
        return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

fmt::terminal_color terminal_color(Color c) {
    const int index = static_cast<int>(c);
    return static_cast<fmt::terminal_color>(index < 8 ? 30 + index : 90 + (index - 8));
}

}  // namespace

bool enabled() {
    static const bool on = decide();
    return on;
}

std::string paint(std::string_view text, Color fg, bool bold) {
    if (!enabled())
        return std::string(text);
    fmt::text_style style = fmt::fg(terminal_color(fg));
    if (bold)
        style |= fmt::emphasis::bold;
    return fmt::format(style, "{}", text);
}

}  // namespace zol::color
