/*
 * Maps block versions to algorithms and checks and fills hashing blobs; both ways of making a blob
 * from input end in from_bytes, so its length check covers hex and raw bytes alike.
 */
#include "pow/pow_engine.hpp"

#include <fmt/format.h>

#include "utils/hex.hpp"

namespace zol {

std::string_view algorithm_name(Algorithm algorithm) {
    return algorithm == Algorithm::RandomX ? "RandomX" : "CryptoNight";
}

Algorithm algorithm_of_version(std::uint8_t major_version) {
    return major_version >= 12 ? Algorithm::RandomX : Algorithm::CryptoNight;
}

void write_nonce(std::span<std::uint8_t> blob, std::uint32_t nonce) {
    // Lowest byte first: nonce 0x01020304 puts 04 at byte 39 and 01 at byte 42.
    for (std::size_t i = 0; i < 4; ++i)
        blob[kNonceOffset + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
}

std::string blob_too_short(std::string_view what, std::size_t size) {
    return fmt::format("{} too short: {} bytes, need at least {}", what, size, kMinBlobSize);
}

Result<HashingBlob> HashingBlob::from_hex(std::string_view hex) {
    auto bytes = zol::from_hex(hex);
    // The message tells bad hex apart from a blob that is too short.
    if (!bytes)
        return make_error(fmt::format("Failed to decode blob hex: {}", bytes.error().message));
    return from_bytes(std::move(bytes).value());
}

Result<HashingBlob> HashingBlob::from_bytes(std::vector<std::uint8_t> bytes) {
    if (bytes.size() < kMinBlobSize)
        return make_error(blob_too_short("Blob", bytes.size()));
    return HashingBlob(std::move(bytes));
}

std::string hash_to_hex(const Hash& hash) {
    return to_hex(hash);
}

}  // namespace zol
