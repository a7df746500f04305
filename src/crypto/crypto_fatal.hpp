#pragma once

namespace zol::crypto {

// Writes "message\n" to standard error and aborts the process.
[[noreturn]] void crypto_fatal(const char* message);

}  // namespace zol::crypto
