#pragma once

#include <optional>
#include <string>

class TAPIRegistry;

// Where the BioStar 2 API is: the protocol, address and port that the connection panel and
// "config bs2" take and the settings keep (bs2-api-protocol, bs2-api-ip, bs2-api-port), and the
// bs2-api-url made of them that the service logs in with.
struct TBs2Connection {
    bool https = true;
    std::string address; // a host name or an IP address; an IPv6 one with or without brackets
    std::string port;    // empty: the protocol's own (443, 80)

    const char *Protocol() const { return https ? "https" : "http"; }
    std::string PortOrDefault() const { return port.empty() ? (https ? "443" : "80") : port; }
    // Protocol "://" address ":" port "/api/": an IPv6 address in brackets, the port left out
    // when empty.
    std::string Url() const;

    // A bs2-api-url as the settings catalogue takes it: http:// or https:// (in any case), a host,
    // a port if any, and no path or the path /api/. Fails with AppError naming the value and what
    // it must be.
    static TBs2Connection FromUrl(const std::string &url);
    static std::optional<TBs2Connection> TryFromUrl(const std::string &url);

    // bs2-api-protocol, bs2-api-ip, bs2-api-port (the protocol's own when empty) and bs2-api-url,
    // in that order.
    void WriteTo(TAPIRegistry &reg) const;
};

// The URL the service logs in with: the stored bs2-api-url in the form Url() gives. Fails with
// AppError when it is not set or not such an address.
std::string StoredBs2ApiUrl(TAPIRegistry &reg);

// What a login that succeeded stores: the connection, the login id, the password (scrambled) and
// the CA file it used (written when given or when one is stored, so that an empty one empties it).
// A password that cannot be scrambled fails with AppError before anything is written.
void StoreBs2Login(TAPIRegistry &reg, const TBs2Connection &connection, const std::string &userId,
                   const std::string &password, const std::string &caFile);

// Why a CA file cannot serve, to be told before anything is sent; empty when it holds a
// certificate. A file without one (a key, a DER file, any other file) would leave only the
// system's trust store, and a login would then blame the server's certificate.
std::string Bs2CaFileProblem(const std::string &path);
