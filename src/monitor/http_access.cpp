/*
 * Decides whether a bind address is loopback by parsing it, without any name lookup, and whether
 * an Authorization header carries the expected token by comparing SHA-256 digests.
 */
#include "monitor/http_access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <string>

namespace zol::monitor {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest(std::string_view text) {
    Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (host == "localhost")
        return true;
    // inet_pton needs a terminated C string, which a string_view does not promise.
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "Bearer ";
    const bool scheme = authorization.size() >= kScheme.size() &&
                        authorization.substr(0, kScheme.size()) == kScheme;
    const std::string_view given = scheme ? authorization.substr(kScheme.size()) : "";
    // Digests of equal length, compared without an early exit: the time says
    // nothing about the token's length or its first differing byte.
    const Digest a = digest(given);
    const Digest b = digest(token);
    const bool same = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    // An empty token matches nothing, even a bare "Bearer " whose digest would be equal.
    return scheme && !token.empty() && same;
}

}  // namespace zol::monitor
