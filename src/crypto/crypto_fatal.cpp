#include "crypto/crypto_fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace zol::crypto {

void crypto_fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zol::crypto
