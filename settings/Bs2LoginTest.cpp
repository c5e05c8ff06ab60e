/*
 * Tries one BioStar 2 login and turns whatever goes wrong into a cause and a line of text for the
 * operator. Transport failures are sorted by their kind. Other exceptions are judged by how far
 * the reply was filled in and by the exception's message, in a fixed order: refused login first,
 * then HTTP status, then a reply of the wrong shape. Nothing is thrown to the caller.
 */
#include "settings/Bs2LoginTest.h"

#include "Generics/HttpClient.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"

#include <exception>

namespace {

// The client's text for a reply status of 300 and above that is not a refusal.
constexpr std::string_view kProtocolErrorPrefix = "HTTPProtocolError:";

TBs2LoginOutcome Failed(TBs2LoginCause cause, std::string text) {
    return {cause, std::move(text)};
}

// The address in the text comes from the inputs and the detail from the exception. A failed name
// lookup names the host alone, since the port plays no part in it.
TBs2LoginOutcome FromTransport(const http::TransportError &e, const TBs2LoginInputs &in) {
    const std::string where = in.ip + ":" + in.port;
    const std::string detail = e.what();
    switch (e.Kind()) {
    case http::TransportFailure::ConnectionRefused:
        return Failed(TBs2LoginCause::ConnectionRefused, "Connection refused: nothing answers on " + where);
    case http::TransportFailure::CouldNotConnect:
        return Failed(TBs2LoginCause::CouldNotConnect, "Cannot connect to " + where + ": " + detail);
    case http::TransportFailure::HostNotFound:
        return Failed(TBs2LoginCause::HostNotFound, "Host not found: " + in.ip);
    case http::TransportFailure::Timeout:
        return Failed(TBs2LoginCause::Timeout, "Time-out: " + where + " did not answer in time");
    case http::TransportFailure::CertificateNotTrusted:
        return Failed(
            TBs2LoginCause::CertificateNotTrusted,
            "Certificate not trusted (" + detail +
                "): choose the server's certificate as CA file, or add it to the system's trust store");
    case http::TransportFailure::TlsHandshake:
        return Failed(TBs2LoginCause::TlsHandshake,
                      "TLS handshake with " + where + " failed (" + detail + "): is it an HTTPS port?");
    case http::TransportFailure::CaFile:
        return Failed(TBs2LoginCause::CaFile, "CA file not usable: " + detail);
    case http::TransportFailure::ConnectionLost:
        return Failed(TBs2LoginCause::ConnectionLost,
                      "The connection to " + where + " ended without a reply");
    // No default label, so this kind leaves the switch and shares the return below, which passes
    // on the transport's own words.
    case http::TransportFailure::Other:
        break;
    }
    return Failed(TBs2LoginCause::Other, detail);
}

} // namespace

std::string TrimBlanks(const std::string &text) {
    return strutil::Trim(text);
}

TBs2LoginOutcome TestBs2Login(TDM_BS2API &api, const TBs2LoginInputs &in) {
    if (in.ip.empty())
        return Failed(TBs2LoginCause::NoAddress,
                      "No address: enter the IP or host name of the BioStar 2 server");
    // Declared outside the try block so that the handlers can still read what Login stored in it
    // before throwing.
    TResponse response;
    const std::string url =
        std::string(in.https ? "https" : "http") + "://" + in.ip + ":" + in.port + "/api/";
    try {
        api.SetCaFile(in.caFile);
        api.Login(response, in.https, in.ip, in.port, in.userId, in.password);
        return {};
    } catch (const http::TransportError &e) {
        return FromTransport(e, in);
    } catch (const std::exception &e) {
        const std::string message = e.what();
        // A code in a reply that is not ok means the server understood the request and refused it.
        // An empty code says nothing about the login, so those cases go on to the tests below.
        if (!response.ok && !response.code.empty())
            return Failed(TBs2LoginCause::WrongLogin, "Wrong login id or password (code " + response.code +
                                                          ": " + response.message + ")");
        if (strutil::StartsWith(message, kProtocolErrorPrefix)) {
            // What follows the prefix is taken as the status: "HTTPProtocolError:503" leaves
            // "503", whose first digit makes it a server error, while "404" falls through to the
            // line for a wrong API. The empty check guards the look at the first character.
            const std::string status = message.substr(kProtocolErrorPrefix.size());
            if (!status.empty() && status[0] == '5')
                return Failed(TBs2LoginCause::ServerError, "Server error at " + url + ": HTTP " + status);
            return Failed(TBs2LoginCause::NotBioStar2, "Not a BioStar 2 API at " + url + ": HTTP " + status);
        }
        // What is left is a reply that is not a BioStar 2 one: not a JSON object, or an object
        // without the "Response" status of every BioStar 2 reply.
        const std::string why = response.code.empty() && message == "Invalid Login"
                                    ? "the reply has no \"Response\" status"
                                    : message;
        return Failed(TBs2LoginCause::NotBioStar2, "Not a BioStar 2 API at " + url + ": " + why);
    } catch (...) {
        return Failed(TBs2LoginCause::Other, "Unknown error");
    }
}
