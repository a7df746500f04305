#include "rpc/node_records.hpp"

#include "utils/hex.hpp"

namespace zol {

Result<std::uint8_t> BlockTemplate::major_version() const {
    const std::string& blob = blockhashing_blob;
    if (blob.size() < 2)
        return make_error("blockhashing_blob too short");
    // The first two characters as an unsigned base-16 number; a leading '+'
    // is allowed, leaving one digit. Bytes are looked at one by one, so a
    // multi-byte character there is just an invalid digit.
    std::size_t start = blob[0] == '+' ? 1 : 0;
    unsigned value = 0;
    for (std::size_t i = start; i < 2; ++i) {
        int digit = hex_digit(blob[i]);
        if (digit < 0)
            return make_error("Failed to parse major_version: invalid digit found in string");
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint8_t>(value);
}

bool BlockTemplate::requires_randomx() const {
    auto version = major_version();
    return version.ok() && *version >= 12;
}

double network_hashrate_khs(std::uint64_t difficulty) {
    return static_cast<double>(difficulty) / 60.0 / 1000.0;
}

}  // namespace zol
