#pragma once
// Terminal colours (16-colour palette, optional bold) for standard output and
// log messages. Whether escape sequences are produced at all is decided once
// per process from CLICOLOR_FORCE, NO_COLOR, CLICOLOR and whether standard
// output is a terminal; without them every text is returned unchanged.

#include <string>
#include <string_view>

namespace zol::color {

enum class Color {
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    White,
    BrightBlack,
    BrightRed,
    BrightGreen,
    BrightYellow,
    BrightBlue,
    BrightMagenta,
    BrightCyan,
    BrightWhite,
};

// `text` in colour `fg` (and bold when asked), or plain when colours are off.
std::string paint(std::string_view text, Color fg, bool bold = false);
inline std::string bold(std::string_view text, Color fg) {
    return paint(text, fg, true);
}

// Whether this process colours its texts.
bool enabled();

}  // namespace zol::color
