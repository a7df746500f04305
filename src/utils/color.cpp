#include "utils/color.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zol::color {
namespace {

bool decide() {
    const char* force = std::getenv("CLICOLOR_FORCE");
    if (force && std::string_view(force) != "0") return true;
    if (std::getenv("NO_COLOR")) return false;
    const char* clicolor = std::getenv("CLICOLOR");
    if (clicolor && std::string_view(clicolor) == "0") return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

int code(Color c) {
    const int index = static_cast<int>(c);
    return index < 8 ? 30 + index : 90 + (index - 8);
}

}  // namespace

bool enabled() {
    static const bool on = decide();
    return on;
}

std::string paint(std::string_view text, Color fg, bool bold) {
    if (!enabled()) return std::string(text);
    std::string out = "\x1b[";
    if (bold) out += "1;";
    out += std::to_string(code(fg));
    out += 'm';
    out += text;
    out += "\x1b[0m";
    return out;
}

}  // namespace zol::color
