#pragma once
// A pinned certificate fingerprint: the SHA-256 of a certificate (DER form),
// written as 64 hex digits, optionally in colon-separated pairs.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace zol {

using Fingerprint = std::array<std::uint8_t, 32>;

// Accepts 64 hex digits of either case, with any colons between them
// ("AB:CD:..." as tools print it). Fails with a message saying what is wrong.
Result<Fingerprint> parse_fingerprint(std::string_view text);

// 64 lowercase hex digits.
std::string fingerprint_text(const Fingerprint& fingerprint);

}  // namespace zol
