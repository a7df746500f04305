#pragma once
// Text that comes from a pool or a node is shown in log lines and error
// messages. Its control characters are escaped first, so that a peer can
// neither start a forged log line nor drive the terminal.

#include <string>
#include <string_view>

namespace zol {

// `text` with every control character written as an escape: "\n", "\r",
// "\t", "\x1b" for the other C0 characters and DEL, "\u{9b}" for the C1
// characters U+0080 to U+009F. Everything else, other UTF-8 and invalid
// bytes included, is kept as it is.
std::string escape_control(std::string_view text);

}  // namespace zol
