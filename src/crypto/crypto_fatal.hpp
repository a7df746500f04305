#pragma once

namespace zol::crypto {

// For faults the hash code cannot recover from and its callers rule out:
// writes "message\n" to standard error and ends the process with the fatal
// exit status (utils/fatal.hpp). Safe on a hashing thread.
[[noreturn]] void crypto_fatal(const char* message);

}  // namespace zol::crypto
