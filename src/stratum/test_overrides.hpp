#pragma once
// Hidden environment overrides that let end-to-end tests shorten the pool
// mode's periods. Not meant for users and not listed in the help.

#include <chrono>
#include <string_view>

namespace zol {

// The value of environment variable `name` as a whole number of milliseconds
// when it is set to a positive decimal number, else `fallback`.
std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback);

}  // namespace zol
