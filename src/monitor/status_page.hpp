#pragma once
// The status page served at "/": one HTML document with its style and script
// inline (no outside assets) that reads /api/summary every few seconds and
// draws the last 15 minutes of hash rate.

#include <string_view>

namespace zol::monitor {

std::string_view status_page();

}  // namespace zol::monitor
