#include "utils/redact.hpp"

#include <curl/curl.h>

#include <memory>

namespace zol {
namespace {

enum class Parsed { NoPassword, Password, Unreadable };

Parsed parse_with_curl(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle)
        return Parsed::Unreadable;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return Parsed::Unreadable;
    char* password = nullptr;
    const CURLUcode rc = curl_url_get(handle.get(), CURLUPART_PASSWORD, &password, 0);
    const bool has_password = rc == CURLUE_OK && password != nullptr && password[0] != '\0';
    curl_free(password);
    return has_password ? Parsed::Password : Parsed::NoPassword;
}

// Replaces the part of `url` between the first ':' of the user information
// (which runs from `start` to `at`) and `at` by "***"; without a ':' the
// whole user information is replaced.
std::string mask(std::string_view url, std::size_t start, std::size_t at) {
    const std::size_t colon = url.substr(start, at - start).find(':');
    const std::size_t from = colon == std::string_view::npos ? start : start + colon + 1;
    std::string out(url.substr(0, from));
    out += "***";
    out.append(url.substr(at));
    return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;

    switch (parse_with_curl(std::string(url))) {
        case Parsed::NoPassword:
            return std::string(url);
        case Parsed::Password: {
            // A readable URL: the user information is the authority (up to the
            // first '/', '?' or '#') before its last '@'.
            std::size_t end = url.find_first_of("/?#", start);
            if (end == std::string_view::npos)
                end = url.size();
            const std::size_t at = url.substr(0, end).rfind('@');
            if (at == std::string_view::npos || at < start)
                return std::string(url);
            return mask(url, start, at);
        }
        case Parsed::Unreadable:
            break;
    }
    // Not a URL the parser accepts, e.g. a password holding '/', '#', '?' or
    // '@' without percent escapes: hide everything up to the last '@'.
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start)
        return std::string(url);
    return mask(url, start, at);
}

}  // namespace zol
