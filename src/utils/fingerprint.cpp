/*
 * Converts a certificate fingerprint between text and its 32 bytes, leaving the digit work to the
 * hex helpers.
 */
#include "utils/fingerprint.hpp"

#include "utils/hex.hpp"

namespace zol {

// Colons are dropped wherever they stand, so the length check counts digits, not characters.
Result<Fingerprint> parse_fingerprint(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (c == ':')
            continue;
        if (hex_digit(c) < 0)
            return make_error(
                "must be 64 hex digits (colons allowed), found a character that is "
                "neither",
                ErrorKind::Configuration);
        digits += c;
    }
    if (digits.size() != 64) {
        return make_error("must be 64 hex digits (colons allowed), found " +
                              std::to_string(digits.size()) + " digits",
                          ErrorKind::Configuration);
    }
    // value() cannot fail here: 64 checked digits always decode, to exactly the 32 bytes the array
    // holds.
    const auto bytes = from_hex(digits).value();
    Fingerprint fingerprint{};
    std::copy(bytes.begin(), bytes.end(), fingerprint.begin());
    return fingerprint;
}

std::string fingerprint_text(const Fingerprint& fingerprint) {
    return to_hex(fingerprint);
}

}  // namespace zol
