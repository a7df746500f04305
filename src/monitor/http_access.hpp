#pragma once
// Who may read the HTTP endpoint: the bind address rule and the token check.

#include <string_view>

namespace zol::monitor {

// Whether `host` names only this machine: "localhost", an IPv4 address in
// 127.0.0.0/8, "::1" or an IPv4-mapped loopback address. Names and other
// addresses (0.0.0.0 and :: included) are not loopback.
bool is_loopback_host(std::string_view host);

// Whether an Authorization header value is "Bearer <token>" with exactly
// `token`, compared in time that does not depend on where they differ.
bool bearer_matches(std::string_view authorization, std::string_view token);

}  // namespace zol::monitor
