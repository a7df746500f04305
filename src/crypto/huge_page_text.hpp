#pragma once
// The start-of-mining line that says whether the scratchpads got huge pages.

#include <cstddef>
#include <string>

#include "crypto/scratchpad.hpp"

namespace zol::crypto {

struct HugePageLine {
    bool warning = false;  // log at WARN (no huge pages at all) rather than INFO
    std::string text;
};

// For example "Huge pages: 6/6 scratchpads (transparent)". When no scratchpad
// has a huge page, a warning with the command that reserves enough pages for
// `configured_scratchpads` (threads x hashes per thread), one 2 MiB page each.
HugePageLine huge_page_line(const HugePageReport& report, std::size_t configured_scratchpads);

}  // namespace zol::crypto
