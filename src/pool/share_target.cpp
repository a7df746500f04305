/*
 * Turns a pool's hex target text into the 64-bit bound that hashes are compared with, and a bound
 * into its difficulty.
 */
#include "pool/share_target.hpp"

#include <limits>
#include <string>

#include "utils/hex.hpp"
#include "utils/peer_text.hpp"

namespace zol {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    // Starts from the last byte, which is the most significant.
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

Result<std::uint64_t> decode_share_target(std::string_view target) {
    const auto bad = [&](const char* why) {
        return make_error("Bad target \"" + escape_control(target) + "\": " + why,
                          ErrorKind::Protocol);
    };
    if (target.size() != 8 && target.size() != 16)
        return bad("expected 8 or 16 hex digits");
    const auto bytes = from_hex(target);
    if (!bytes)
        return bad("not hex");
    const std::uint64_t value = little_endian(*bytes);
    if (value == 0)
        return bad("zero");
    if (target.size() == 16)
        return value;
    // The zero check above keeps the inner division valid. Target b88d0600 reads as 429496, the
    // inner quotient is 10000, the bound 1844674407370955, and difficulty_of_bound turns that back
    // into 10000.
    return kMax64 / (std::uint64_t{0xFFFFFFFF} / value);
}

std::uint64_t difficulty_of_bound(std::uint64_t bound) {
    return bound == 0 ? kMax64 : kMax64 / bound;
}

}  // namespace zol
