#include "vorlan_api/GetVorlanRequest.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StopFlag.h"
#include "Generics/TimeoutSettings.h"

namespace {

constexpr const char *kAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char *kAcceptCharset = "utf-8, *;q=0.8";

// The secret held by the settings value `name`; one that does not unscramble fails the request
// before anything is sent.
std::string Unscramble(TAPIRegistry &reg, const char *name) {
    return UnscrambleStored(name, reg.ReadString(name));
}

} // namespace

TdmGetVorlanRequest::TdmGetVorlanRequest() {
    RESTClient.SetConnectTimeout(kConnectTimeout);
    RESTClient.SetStallTimeout(kReadTimeout);
    RESTClient.SetFollowRedirects(false);
    RESTClient.SetStopFlag(&ProcessStopFlag);
}

TdmGetVorlanRequest::~TdmGetVorlanRequest() = default;

void TdmGetVorlanRequest::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read) {
    RESTClient.SetConnectTimeout(connect);
    RESTClient.SetStallTimeout(read);
}

void TdmGetVorlanRequest::SetStopFlag(const std::atomic<bool> *flag) {
    RESTClient.SetStopFlag(flag);
}

void TdmGetVorlanRequest::SetCaFile(const std::string &path) {
    RESTClient.SetExtraCaFile(path);
}

void TdmGetVorlanRequest::AddHeader(const std::string &name, const std::string &value) {
    // A line break would end the header and let a stored value inject others.
    if (value.find_first_of("\r\n") != std::string::npos)
        throw AppError("The value of the header \"" + name + "\" holds a line break");
    RESTRequest.headers.push_back({name, value});
}

// Drops the previous reply and every parameter of the previous request, then sets the address.
void TdmGetVorlanRequest::PrepareRequest(const std::string &url, const std::string &method) {
    RESTResponse = TRESTResponse{};
    RESTRequest = http::Request{};
    RESTRequest.url = url;
    RESTRequest.method = method;
    AddHeader("Accept", kAccept);
    AddHeader("Accept-Charset", kAcceptCharset);
}

void TdmGetVorlanRequest::SetTotalTimeout(TAPIRegistry &reg) {
    const auto setting = timeoutsettings::VorlanApiTotalTimeout(reg);
    RESTClient.SetTotalTimeout(setting ? std::chrono::milliseconds(*setting) : totalTimeout_);
}

void TdmGetVorlanRequest::Execute(TAPIRegistry &reg) {
    SetTotalTimeout(reg);
    RESTResponse.reply = RESTClient.Execute(RESTRequest);
    // Error statuses are parsed exactly as a success: the caller judges the body.
    bool tooDeep = false;
    RESTResponse.json = json::Parse(RESTResponse.reply.body, &tooDeep);
    RESTResponse.tooDeep = tooDeep;
    // The parsed reply holds everything the text did; only the head stays, to say what came.
    std::string &body = RESTResponse.reply.body;
    if (RESTResponse.json && body.size() > kKeptParsedBody) {
        body.resize(kKeptParsedBody);
        body.shrink_to_fit();
    }
    if (tooDeep)
        throw AppError(std::string("The VORLAN reply is ") + json::kTooDeepText);
}

void TdmGetVorlanRequest::PrepareEmployees(TAPIRegistry &reg, const std::string &center) {
    PrepareRequest(reg.ReadString(catalogue::E_api_url) + reg.ReadString(catalogue::E_api_suburl_employees),
                   "POST");
    AddHeader("api-version", reg.ReadString(catalogue::E_api_version));
    AddHeader("Ocp-Apim-Subscription-Key", Unscramble(reg, catalogue::E_Ocp_Apim_Subscription_Key));

    const std::string userId = reg.ReadString(catalogue::E_userId);
    const std::string userPassword = Unscramble(reg, catalogue::E_userPassword);
    const std::string uniqueID = reg.ReadString(catalogue::E_uniqueID);

    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "user");
    w.StartObject();
    json::WriteKey(w, "userId");
    json::WriteString(w, userId);
    json::WriteKey(w, "userPassword");
    json::WriteString(w, userPassword);
    json::WriteKey(w, "uniqueID");
    json::WriteString(w, uniqueID);
    w.EndObject();
    json::WriteKey(w, "center");
    json::WriteString(w, center);
    w.EndObject();

    RESTRequest.hasBody = true;
    RESTRequest.body.assign(sb.GetString(), sb.GetSize());
    RESTRequest.contentType = "application/json";
}

const json::Value *TdmGetVorlanRequest::getEmployees(const std::string &_center) {
    TAPIRegistry reg(AppConfFolder, true);
    try {
        PrepareEmployees(reg, _center);
        Execute(reg);
        return RESTResponse.json.get();
    } catch (const http::TransportError &) {
        throw; // its kind stays known to callers that explain it
    } catch (const std::exception &e) {
        throw AppError(ExceptionMessage(e));
    }
}

json::TStreamResult TdmGetVorlanRequest::getEmployees(const std::string &_center,
                                                      json::TSaxHandler &handler) {
    TAPIRegistry reg(AppConfFolder, true);
    try {
        PrepareEmployees(reg, _center);
        SetTotalTimeout(reg);
        auto reader = RESTClient.Open(RESTRequest);
        RESTResponse.reply.status = reader->Status();
        RESTResponse.reply.headers = reader->Headers();
        std::string &head = RESTResponse.reply.body;
        const std::function<std::string_view()> next = [&]() -> std::string_view {
            const std::string_view piece = reader->Next();
            if (head.size() < kKeptParsedBody)
                head.append(piece.substr(0, kKeptParsedBody - head.size()));
            return piece;
        };
        const json::TStreamResult result = json::ParseStream(next, handler);
        if (result == json::TStreamResult::TooDeep)
            throw AppError(std::string("The VORLAN reply is ") + json::kTooDeepText);
        return result;
    } catch (const http::TransportError &) {
        throw; // its kind stays known to callers that explain it
    } catch (const std::exception &e) {
        throw AppError(ExceptionMessage(e));
    }
}

const json::Value *TdmGetVorlanRequest::refreshEmployeState(const std::string &centerId,
                                                            const std::string &DNI) {
    TAPIRegistry reg(AppConfFolder, true);
    // The previous reply is gone first, so that LastStatus() never tells of it after a failure
    // that came before this request was sent.
    RESTResponse = TRESTResponse{};
    // Before the guarded block: its errors are the reply's text, and a damaged key must say so.
    const std::string key = Unscramble(reg, catalogue::E_Ocp_Apim_Subscription_Key);
    try {
        std::string url =
            reg.ReadString(catalogue::E_api_url) + reg.ReadString(catalogue::E_api_suburl_recalculate_dni);
        PrepareRequest(url, "GET");
        AddHeader("api-version", reg.ReadString(catalogue::E_api_version));
        AddHeader("Ocp-Apim-Subscription-Key", key);
        AddHeader("TenantID", reg.ReadString(catalogue::E_TenantId));
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += http::BuildQuery({{"DNI", DNI}, {"centerId", centerId}});
        RESTRequest.url = url;
        Execute(reg);

        const json::Value *reply = RESTResponse.json.get();
        if (!reply || !reply->IsArray())
            throw AppError("The state reply is not a JSON array");
        if (reply->Empty())
            return nullptr;
        return &(*reply)[0];
    } catch (const http::TransportError &) {
        throw; // no reply came, so there is none to tell: the failure says what happened instead
    } catch (const std::exception &e) {
        // The reply itself is the message: it carries the server's own explanation. A reply too
        // deep to read has none, so the refusal says why.
        if (!RESTResponse.json && RESTResponse.tooDeep)
            throw AppError(ExceptionMessage(e));
        throw AppError(RESTResponse.json ? json::ToPrettyText(*RESTResponse.json, 4) : std::string());
    }
}
