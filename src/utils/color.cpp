/*
 * Decides whether text is coloured and adds the terminal codes when it is. use_colors goes through
 * the environment settings in a fixed order, and the first one that decides wins; paint follows
 * the answer for standard output.
 */
#include "utils/color.hpp"

#include <fmt/color.h>
#include <unistd.h>

#include <cstdlib>

namespace zol::color {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

fmt::terminal_color terminal_color(Color c) {
    const int index = static_cast<int>(c);
    // The eight normal colours start at code 30 and the bright ones at 90: index 3 gives 33, index
    // 9 gives 91.
    return static_cast<fmt::terminal_color>(index < 8 ? 30 + index : 90 + (index - 8));
}

}  // namespace

Environment read_environment() {
    return {variable("CLICOLOR_FORCE"), variable("NO_COLOR"), variable("CLICOLOR"),
            variable("TERM"), variable("ZOL_LOG_STYLE")};
}

bool use_colors(const Environment& env, Stream stream, bool is_terminal) {
    if (stream == Stream::Log && env.log_style) {
        if (*env.log_style == "always")
            return true;
        if (*env.log_style == "never")
            return false;
    }
    // Tested before NO_COLOR, so forcing wins when both are set.
    if (env.clicolor_force && *env.clicolor_force != "0")
        return true;
    if (env.no_color)
        return false;
    if (env.clicolor && *env.clicolor == "0")
        return false;
    if (!is_terminal)
        return false;
    return !(env.term && *env.term == "dumb");
}

bool use_colors(Stream stream) {
    const int fd = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
    return use_colors(read_environment(), stream, ::isatty(fd) == 1);
}

bool enabled() {
    // Worked out once, on the first call; later changes to the environment have no effect.
    static const bool on = use_colors(Stream::Output);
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
