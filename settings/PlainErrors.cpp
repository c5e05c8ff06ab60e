#include "settings/PlainErrors.h"

#include "Generics/HttpClient.h"

namespace plainerrors {

std::string WhereOf(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const std::string rest = url.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string HostOf(const std::string &where) {
    const size_t close = where.rfind(']');
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close))
        return where;
    return where.substr(0, colon);
}

std::string TransportText(const http::TransportError &e, const std::string &where) {
    std::string detail = e.what();
    switch (e.Kind()) {
    case http::TransportFailure::ConnectionRefused:
        return "Connection refused: nothing answers on " + where;
    case http::TransportFailure::CouldNotConnect:
        return "Cannot connect to " + where + ": " + detail;
    case http::TransportFailure::HostNotFound:
        return "Host not found: " + HostOf(where);
    case http::TransportFailure::Timeout:
        return "Time-out: " + where + " did not answer in time";
    case http::TransportFailure::CertificateNotTrusted:
        return "The certificate of " + where + " is not trusted (" + detail + ")";
    case http::TransportFailure::TlsHandshake:
        return "TLS handshake with " + where + " failed (" + detail + "): is it an HTTPS port?";
    case http::TransportFailure::CaFile:
        return "CA file not usable: " + detail;
    case http::TransportFailure::ConnectionLost:
        return "The connection to " + where + " ended before the whole reply came";
    case http::TransportFailure::Other:
        break;
    }
    return detail;
}

} // namespace plainerrors
