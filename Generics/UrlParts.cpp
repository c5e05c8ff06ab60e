/*
 * Cuts an address into views by position: the scheme, then the authority up to the first "/", "?"
 * or "#", then the port and host within it. A refusal at any step drops the parts already found.
 */
#include "Generics/UrlParts.h"

#include "Generics/StrUtils.h"

#include <algorithm>
#include <string>

namespace urlparts {

std::optional<TParts> Split(std::string_view url, std::string_view scheme, std::string_view secureScheme) {
    const std::string lower =
        strutil::ToLowerAscii(url.substr(0, std::max(scheme.size(), secureScheme.size())));
    TParts parts;
    size_t skip = 0;
    if (strutil::StartsWith(lower, secureScheme)) {
        parts.secure = true;
        skip = secureScheme.size();
    } else if (strutil::StartsWith(lower, scheme)) {
        skip = scheme.size();
    } else {
        return std::nullopt;
    }
    const std::string_view rest = url.substr(skip);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    parts.rest = rest.substr(authority.size());
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    const size_t close = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    parts.host = authority;
    // A colon before the "]" belongs to the IPv6 address: "[::1]:8080" gives port 8080, "[::1]"
    // gives none.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        parts.port = authority.substr(colon + 1);
        const auto n = strutil::TryParseInt32(parts.port);
        // The digit test refuses a sign, as in "+80", whatever the parser makes of it.
        if (parts.port.find_first_not_of("0123456789") != std::string_view::npos || !n || *n < 1 ||
            *n > 65535)
            return std::nullopt;
        parts.host = authority.substr(0, colon);
    }
    return parts;
}

} // namespace urlparts
