/*
 * Passes the message on to fatal_exit with the Fatal status.
 */
#include "crypto/crypto_fatal.hpp"

#include "utils/fatal.hpp"

namespace zol::crypto {

void crypto_fatal(const char* message) {
    fatal_exit(message, ExitStatus::Fatal);
}

}  // namespace zol::crypto
