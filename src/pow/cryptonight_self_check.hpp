#pragma once
// The check a new CryptoNight hasher passes before it mines: it hashes a
// known block through the path it chose (AES path, generated or C++ loop,
// vector forms of this processor, lanes) and compares with the known hashes.
// The tests cover the paths of the machine they run on; this covers the path
// a user's machine picks.

#include "crypto/cn_variant.hpp"
#include "pow/pow_engine.hpp"
#include "utils/result.hpp"

namespace zol {

// Fails with a message naming the variant, the lanes and the wrong hash.
Result<void> self_check_hasher(PowHasher& hasher, crypto::CnVariant variant);

}  // namespace zol
