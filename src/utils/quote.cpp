#include "utils/quote.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace zol {

std::string quote_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = utf8::decode(text, pos);
        if (!decoded) {
            out.push_back(text[pos++]);
            continue;
        }
        const char32_t cp = decoded->code_point;
        switch (cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(text.substr(pos, decoded->length));
                }
        }
        pos += decoded->length;
    }
    out.push_back('"');
    return out;
}

}  // namespace zol
