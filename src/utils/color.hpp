#pragma once
// Terminal colours (16-colour palette, optional bold) for standard output and
// log messages, and the one policy that says whether a stream gets them.
//
// The policy, first rule that applies wins (a variable set to the empty
// string counts as set, as for every variable the program reads):
//   1. the log stream only: ZOL_LOG_STYLE "always" -> colours, "never" -> none
//      (any other value: this rule does not apply)
//   2. CLICOLOR_FORCE set and not "0"                -> colours
//   3. NO_COLOR set                                  -> none
//   4. CLICOLOR is "0"                               -> none
//   5. the stream is not a terminal                  -> none
//   6. TERM is "dumb"                                -> none
//   7. otherwise                                     -> colours
//
// Texts are painted when standard output takes colours (decided once per
// process); the log writer then removes the escape sequences again unless the
// log stream (standard error) takes them too.

#include <optional>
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

// Whether this process paints its texts: the policy for standard output.
bool enabled();

enum class Stream { Output, Log };

// The variables the policy reads; nullopt when unset.
struct Environment {
    std::optional<std::string> clicolor_force;
    std::optional<std::string> no_color;
    std::optional<std::string> clicolor;
    std::optional<std::string> term;
    std::optional<std::string> log_style;  // ZOL_LOG_STYLE
};
Environment read_environment();

// The policy above for `stream`, which is a terminal or not.
bool use_colors(const Environment& env, Stream stream, bool is_terminal);

// The policy for this process: standard output (Output) or standard error
// (Log), from the current environment.
bool use_colors(Stream stream);

}  // namespace zol::color
