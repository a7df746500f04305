#pragma once
// The CryptoNight variants and the one mapping from a block's major version
// (or from the historical variant numbers) to them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zol::crypto {

// Base CryptoNight, variant 1, variant 2 and CryptoNight-R.
enum class CnVariant : std::uint8_t { V0, V1, V2, R };

// The variant of the historical numbering: 0 or below is V0, 1 is V1, 2 and 3
// are V2, 4 and above are R.
constexpr CnVariant cn_variant_from_number(int number) {
    if (number <= 0)
        return CnVariant::V0;
    if (number == 1)
        return CnVariant::V1;
    if (number <= 3)
        return CnVariant::V2;
    return CnVariant::R;
}

// The variant that secures blocks of this major version: versions up to 6 use
// V0, 7 V1, 8 and 9 V2, 10 and above R.
constexpr CnVariant cn_variant_for_major_version(std::uint8_t major_version) {
    return cn_variant_from_number(major_version >= 6 ? major_version - 6 : 0);
}

// A major version whose blocks the variant secures (the first such version
// after version 1): the inverse of cn_variant_for_major_version.
constexpr std::uint8_t first_major_version_of(CnVariant variant) {
    switch (variant) {
        case CnVariant::V0:
            return 1;
        case CnVariant::V1:
            return 7;
        case CnVariant::V2:
            return 8;
        case CnVariant::R:
            break;
    }
    return 10;
}

// The variant's number in the historical numbering: 0, 1, 2 or 4.
constexpr int cn_variant_number(CnVariant variant) {
    switch (variant) {
        case CnVariant::V0:
            return 0;
        case CnVariant::V1:
            return 1;
        case CnVariant::V2:
            return 2;
        case CnVariant::R:
            break;
    }
    return 4;
}

// "CryptoNight variant 0", "CryptoNight variant 1", "CryptoNight variant 2"
// or "CryptoNight-R": the variant as the log names it.
constexpr std::string_view cn_variant_name(CnVariant variant) {
    switch (variant) {
        case CnVariant::V0:
            return "CryptoNight variant 0";
        case CnVariant::V1:
            return "CryptoNight variant 1";
        case CnVariant::V2:
            return "CryptoNight variant 2";
        case CnVariant::R:
            break;
    }
    return "CryptoNight-R";
}

// Variant 1 reads eight bytes of the input at offset 35.
inline constexpr std::size_t kVariant1MinimumInput = 43;

}  // namespace zol::crypto
