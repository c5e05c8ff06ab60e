#pragma once

#include <optional>
#include <string_view>

namespace urlparts {

// A server's address cut into its parts; the views point into the text given.
struct TParts {
    bool secure = false;   // the second of the two schemes (https://, smtps://)
    std::string_view host; // as written: a name, an IPv4 address, an IPv6 one in its brackets
    std::string_view port; // empty when the address gives none
    std::string_view rest; // path, query and fragment: from the first "/", "?" or "#" on
};

// nullopt unless `url` begins with `scheme` or `secureScheme` (given in lower case with "://",
// matched in any case) and its authority holds no user information and a port, if any, from 1
// to 65535 after the last ":" outside an IPv6 literal. Neither the host nor the characters are
// checked: the settings catalogue's rules do.
std::optional<TParts> Split(std::string_view url, std::string_view scheme = "http://",
                            std::string_view secureScheme = "https://");

} // namespace urlparts
