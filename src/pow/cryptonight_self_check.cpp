/*
 * Hashes the table's block of the asked variant through the given hasher and compares the outcome
 * with stored hashes, so that a path which computes wrongly is reported. The table entry supplies
 * blob, height and expected hashes; the batch starts at nonce 0 with stride 1, which makes a
 * result's index its nonce. A hashing failure is passed on as it is, while a mismatch becomes an
 * error that quotes both hashes.
 */
#include "pow/cryptonight_self_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "utils/hex.hpp"

namespace zol {
namespace {

using crypto::CnVariant;

// One block of each variant with the hashes of its nonces 0, 1 and 2 (the
// nonce at bytes 39-42 of the blob).
struct KnownBlock {
    CnVariant variant;
    // Nonzero only in the R entry, as the height seeds that variant's program; the others carry 0.
    std::uint64_t height;
    std::string_view blob_hex;
    // Entry k belongs to nonce k, in the lowercase hex that to_hex gives, since the check compares
    // text.
    std::array<std::string_view, 3> hashes;
};

constexpr KnownBlock kKnownBlocks[] = {
    {CnVariant::V0,
     0,
     "01ed0fc2c232dcf1178ee760c92968b85f90a6c666c792329be10c07bcf3b5bfec7eb7b3a79c"
     "bc00000000bbe59ced260490e019a2e768af2119dce1406f97e9138b8eca64164e592a660926",
     {"c67a501846d13e8e0604a80e59578b75c79d931b68ffdb0e2dfe127499bdbc08",
      "e1d56116d78d7a136809ab9ca7a7e3c1ce1b24f150ebd19782e0439829627eb6",
      "5faf6c124a2dfe7d4103b78fcbe23139514df8e8e6968e13d18ac71ed9aebf04"}},
    {CnVariant::V1,
     0,
     "07055ccd0d16a699f3cd970a91efbeb3a02b9e0e40762610a46e155aed2b6f7ba9d95a4d606a"
     "ec00000000a8b50a76713fab9f7922e3cb3fd58529683723f084498bcd73a8ea50c6b000066a",
     {"2a3ff37311b4dca64c0554a0293ae2843b12406adaa06f0e8f29743722c1e181",
      "39b017d032597b196df89cc4def3c23f1d58c9b20ca2407a5871c739c9e3b56b",
      "618d48e29086583a6c4f95d2133be865fd28eded2473cd6583f067968424c06b"}},
    {CnVariant::V2,
     0,
     "0831bb1beb2dc6104013e2e88fd1d00ebab855c33d22a974fc1f7f6bf8486797aa2ec6174303"
     "910000000089aa21eb8719c5923338140b9ae7090910c24ffdc9bd6885b86bb1cc2ca46786ed",
     {"0d18c1e891cfe4250985e73b42beb6c26137b9348b83617388cebfa4150e058f",
      "5a7bd2ae12c6257e16bb9d5529ede8fa24b8ef251bfc14de4f1f39cde69757b5",
      "875e7ba4e1eb693295974e48317630e7d40a90ffc01de024df0a3b38312980ee"}},
    {CnVariant::R,
     1806260,
     "0aec2b7517b97203a3cbdb21be51ce31c80faf99c7345eca09ef880619830186bca7bb9b0b0c"
     "2600000000dd3a2938177385aa35645c2563cce8152bf8f0863cdfdde5e88666dd95f687a08b",
     {"3b8f74b4f5bd49f6d851442f7145a86ecf67a15d363c0952593f9da1eeafe138",
      "6e50244ea85f6c9dc6104c5852c0e270af9c7ba884e707b099d9fe8a02d12014",
      "4f4200a34b642811dbbf2062a69715256e3e81234fad4335dba990a0cc1e869e"}},
};

}  // namespace

Result<void> self_check_hasher(PowHasher& hasher, CnVariant variant) {
    // Every variant passed in must have an entry in the table, as the entry found is used
    // directly.
    const KnownBlock* known =
        std::find_if(std::begin(kKnownBlocks), std::end(kKnownBlocks),
                     [&](const KnownBlock& b) { return b.variant == variant; });
    const HashingBlob blob = HashingBlob::from_hex(known->blob_hex).value();
    // One batch of the hasher's own size: every lane runs, the first three
    // are compared.
    std::vector<Hash> out(std::max<std::uint32_t>(hasher.preferred_batch(), 1));
    if (auto hashed = hasher.hash_batch(blob, 0, 1, out, known->height); !hashed)
        return hashed;
    // A batch of 1 has only nonce 0 compared, a batch of 2 nonces 0 and 1, and a batch of 5 the
    // first three of its five hashes.
    for (std::size_t nonce = 0; nonce < std::min(out.size(), known->hashes.size()); ++nonce) {
        if (to_hex(out[nonce]) != known->hashes[nonce]) {
            return make_error(fmt::format(
                "{} with {} hashes in flight gives a wrong hash of a known "
                "block on this processor (nonce {}: {} instead of {}); mining stops rather "
                "than send wrong results",
                crypto::cn_variant_name(variant), out.size(), nonce, to_hex(out[nonce]),
                known->hashes[nonce]));
        }
    }
    return {};
}

}  // namespace zol
