#pragma once

#include <optional>
#include <string_view>

namespace httpurl {

// An http:// or https:// address cut into its parts; the views point into the text given.
struct TParts {
    bool https = false;
    std::string_view host; // as written: a name, an IPv4 address, an IPv6 one in its brackets
    std::string_view port; // empty when the address gives none
    std::string_view rest; // path, query and fragment: from the first "/", "?" or "#" on
};

// nullopt unless `url` begins with "http://" or "https://" (in any case) and its authority holds
// no user information and a port, if any, from 1 to 65535 after the last ":" outside an IPv6
// literal. Neither the host nor the characters are checked: the settings catalogue's rules do.
std::optional<TParts> Split(std::string_view url);

} // namespace httpurl
