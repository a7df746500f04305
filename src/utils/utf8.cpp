/*
 * Decodes UTF-8 one character at a time, choosing the sequence length by lead byte and returning
 * no value for ill-formed bytes. The whole-text check steps through the same decoder, so both
 * accept the same sequences.
 */
#include "utils/utf8.hpp"

namespace zol::utf8 {

std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return Decoded{lead, 1};
    std::size_t length;
    char32_t cp;
    // C0 and C1 could only begin overlong two-byte forms, so starting at C2 leaves no length 2
    // case for the later overlong test.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // This cannot wrap, since pos is below the size here.
    if (length > text.size() - pos)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return Decoded{cp, length};
}

bool valid(std::string_view text) {
    // Empty text is valid.
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode(text, pos);
        if (!decoded)
            return false;
        pos += decoded->length;
    }
    return true;
}

}  // namespace zol::utf8
