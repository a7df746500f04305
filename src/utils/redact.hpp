#pragma once

#include <string>
#include <string_view>

namespace zol {

// The URL with the password of its user information replaced by "***"
// ("http://user:***@host/..."), for printing. The URL is read with libcurl's
// URL parser, the one that requests use. A URL it cannot read but that holds
// an "@" is masked from after the user name (or the scheme) up to its last
// "@", whatever characters the password holds. Other URLs come back
// unchanged.
std::string redact_url(std::string_view url);

}  // namespace zol
