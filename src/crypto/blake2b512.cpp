/*
 * Runs OpenSSL's Blake2b-512 over the parts in order, in one context that the unique_ptr frees on
 * return and on throw. Once a step fails, `ok` stays false and short-circuits the later steps, so
 * one check at the end covers them all.
 */
#include "crypto/blake2b512.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zol::crypto::rx {

Digest512 blake2b_512(std::initializer_list<std::span<const std::uint8_t>> parts) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    bool ok =
        context != nullptr && EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) == 1;
    for (const auto& part : parts)
        ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    Digest512 digest{};
    unsigned int size = 0;
    ok =
        ok && EVP_DigestFinal_ex(context.get(), digest.data(), &size) == 1 && size == digest.size();
    if (!ok)
        throw std::runtime_error("OpenSSL's Blake2b-512 failed");
    return digest;
}

}  // namespace zol::crypto::rx
