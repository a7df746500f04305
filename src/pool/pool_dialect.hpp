#pragma once
// The two Stratum dialects the miner speaks: its own ("zolnet": positional
// params, share difficulty in the job) and the standard one most pool
// software, mining proxies and peer-to-peer pools speak ("cryptonote": named
// params, a session id, the share target as a compact hex bound).

#include <optional>
#include <string_view>

namespace zol {

enum class PoolDialect { Zolnet, Cryptonote };

// What --pool-dialect asks for: one dialect, or the zolnet login first and
// the standard dialect when the pool's answer shows it speaks that.
enum class DialectChoice { Auto, Zolnet, Cryptonote };

inline std::string_view dialect_name(PoolDialect dialect) {
    return dialect == PoolDialect::Cryptonote ? "cryptonote" : "zolnet";
}

}  // namespace zol
