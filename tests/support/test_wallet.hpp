#pragma once

#include <string>

namespace zol::test {

// The wallet address the tests mine to (95 characters, as the miner expects).
inline const std::string kTestWallet = "4" + std::string(94, 'A');

}  // namespace zol::test
