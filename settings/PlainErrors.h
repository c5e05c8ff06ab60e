#pragma once

#include <string>

namespace http {
class TransportError;
}

// What the operator reads when a request of the settings program failed on its way: the kind of
// failure in plain words, naming where the request went, rather than the HTTP library's text.
namespace plainerrors {

// "host:port" (or "host") of an address such as "https://host:port/path"; the text itself when it
// is no such address.
std::string WhereOf(const std::string &url);
// The host of "host:port" ("[::1]:8080" gives "[::1]").
std::string HostOf(const std::string &where);

// One sentence for a transport failure of a request to `where`, e.g. "Connection refused: nothing
// answers on 10.0.0.5:443" or "The connection to 10.0.0.5:443 ended before the whole reply came".
std::string TransportText(const http::TransportError &e, const std::string &where);

} // namespace plainerrors
