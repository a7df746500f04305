#pragma once

#include <string_view>

namespace zol {

// Writes `message` and a newline to standard error and ends the process with
// ExitStatus::Fatal (utils/fatal.hpp). Only for set-up failures that leave the
// program unable to run at all.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zol
