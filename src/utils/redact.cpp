#include "utils/redact.hpp"

namespace zol {

std::string redact_url(std::string_view url) {
    // The authority runs from after "scheme://" to the first '/', '?' or '#'.
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos)
        end = url.size();
    const std::string_view authority = url.substr(start, end - start);

    // The user information ends at the last '@' of the authority; its password
    // follows the first ':'.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at)
        return std::string(url);

    std::string out;
    out.reserve(url.size());
    out.append(url.substr(0, start + colon + 1));
    out.append("***");
    out.append(url.substr(start + at));
    return out;
}

}  // namespace zol
