#pragma once

#include <string>
#include <string_view>

namespace zol {

// The URL with the password of its user-information part replaced by "***"
// ("http://user:***@host/..."), for printing. Other URLs come back unchanged.
std::string redact_url(std::string_view url);

}  // namespace zol
