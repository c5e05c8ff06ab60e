#include "settings/Bs2LoginTest.h"

#include "Generics/HttpClient.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"
#include "settings/PlainErrors.h"

#include <exception>

namespace {

TBs2LoginOutcome Failed(TBs2LoginCause cause, std::string text) {
    return {cause, std::move(text)};
}

TBs2LoginOutcome FromTransport(const http::TransportError &e, const TBs2LoginInputs &in) {
    const std::string where = in.connection.address + ":" + in.connection.port;
    const std::string text = plainerrors::TransportText(e, where);
    switch (e.Kind()) {
    case http::TransportFailure::ConnectionRefused:
        return Failed(TBs2LoginCause::ConnectionRefused, text);
    case http::TransportFailure::CouldNotConnect:
        return Failed(TBs2LoginCause::CouldNotConnect, text);
    case http::TransportFailure::HostNotFound:
        return Failed(TBs2LoginCause::HostNotFound, text);
    case http::TransportFailure::Timeout:
        return Failed(TBs2LoginCause::Timeout, text);
    case http::TransportFailure::CertificateNotTrusted:
        // What to do first, so a narrow window cuts the library's detail rather than the advice.
        return Failed(TBs2LoginCause::CertificateNotTrusted,
                      "Certificate not trusted: choose the server's certificate as CA file, or add it to "
                      "the system's trust store (" +
                          std::string(e.what()) + ")");
    case http::TransportFailure::TlsHandshake:
        return Failed(TBs2LoginCause::TlsHandshake, text);
    case http::TransportFailure::CaFile:
        return Failed(TBs2LoginCause::CaFile, text);
    case http::TransportFailure::ConnectionLost:
        return Failed(TBs2LoginCause::ConnectionLost, text);
    case http::TransportFailure::Other:
        break;
    }
    return Failed(TBs2LoginCause::Other, text);
}

} // namespace

std::string TrimBlanks(const std::string &text) {
    return strutil::Trim(text);
}

TBs2LoginOutcome TestBs2Login(TDM_BS2API &api, const TBs2LoginInputs &in) {
    if (in.connection.address.empty())
        return Failed(TBs2LoginCause::NoAddress,
                      "No address: enter the IP or host name of the BioStar 2 server");
    TResponse response;
    const std::string url = in.connection.Url();
    if (in.connection.https && !in.caFile.empty())
        if (const std::string problem = Bs2CaFileProblem(in.caFile); !problem.empty())
            return Failed(TBs2LoginCause::CaFile, problem);
    try {
        api.SetCaFile(in.caFile);
        api.Login(response, url, in.userId, in.password);
        return {};
    } catch (const http::TransportError &e) {
        return FromTransport(e, in);
    } catch (const std::exception &e) {
        if (!response.ok && !response.code.empty())
            return Failed(TBs2LoginCause::WrongLogin, "Wrong login id or password (code " + response.code +
                                                          ": " + response.message + ")");
        if (const auto *refusal = dynamic_cast<const THttpStatusError *>(&e)) {
            const std::string status = std::to_string(refusal->Status());
            if (refusal->Status() >= 500 && refusal->Status() < 600)
                return Failed(TBs2LoginCause::ServerError, "Server error at " + url + ": HTTP " + status);
            return Failed(TBs2LoginCause::NotBioStar2, "Not a BioStar 2 API at " + url + ": HTTP " + status);
        }
        // What is left is a reply that is not a BioStar 2 one: not a JSON object, or an object
        // without the "Response" status of every BioStar 2 reply.
        const bool refused = dynamic_cast<const TLoginRefused *>(&e) != nullptr;
        const std::string why =
            response.code.empty() && refused ? "the reply has no \"Response\" status" : std::string(e.what());
        return Failed(TBs2LoginCause::NotBioStar2, "Not a BioStar 2 API at " + url + ": " + why);
    } catch (...) {
        return Failed(TBs2LoginCause::Other, "Unknown error");
    }
}
