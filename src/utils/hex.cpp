/*
 * Converts bytes to hexadecimal text and back, with hex_digit as the one place that decides what
 * counts as a digit.
 */
#include "utils/hex.hpp"

namespace zol {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The byte 47 (0x2f) gives digits[2] and digits[15], so "2f".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0)
        return make_error("Odd number of digits");
    // Every character is checked before decoding, so hex_digit cannot return -1 in the loop below,
    // where "2f" becomes 2 << 4 | 15 = 47.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_digit(text[i]) < 0) {
            return make_error("Invalid character '" + std::string(1, text[i]) + "' at position " +
                              std::to_string(i));
        }
    }
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] =
            static_cast<std::uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
    }
    return out;
}

}  // namespace zol
