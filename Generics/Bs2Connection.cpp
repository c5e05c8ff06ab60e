#include "Generics/Bs2Connection.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/UrlParts.h"

#include <filesystem>
#include <fstream>
#include <sstream>

std::string TBs2Connection::Url() const {
    const bool bareIpv6 = address.find(':') != std::string::npos && address.front() != '[';
    std::string url = std::string(Protocol()) + "://" + (bareIpv6 ? "[" + address + "]" : address);
    if (!port.empty())
        url += ":" + port;
    return url + "/api/";
}

TBs2Connection TBs2Connection::FromUrl(const std::string &url) {
    const catalogue::TSetting &setting = catalogue::Get(catalogue::bs2_api_url);
    if (url.empty())
        throw AppError(std::string(setting.name) + " is empty: it takes " + catalogue::RuleText(setting));
    catalogue::CheckValue(setting, url);
    const urlparts::TParts parts = *urlparts::Split(url); // the rule holds only what splits
    TBs2Connection c;
    c.https = parts.secure;
    c.address = std::string(parts.host);
    c.port = std::string(parts.port);
    return c;
}

std::optional<TBs2Connection> TBs2Connection::TryFromUrl(const std::string &url) {
    try {
        return FromUrl(url);
    } catch (const AppError &) {
        return std::nullopt;
    }
}

void TBs2Connection::WriteTo(TAPIRegistry &reg) const {
    reg.WriteString(catalogue::bs2_api_protocol, Protocol());
    reg.WriteString(catalogue::bs2_api_ip, address);
    reg.WriteString(catalogue::bs2_api_port, PortOrDefault());
    reg.WriteString(catalogue::bs2_api_url, Url());
}

std::string StoredBs2ApiUrl(TAPIRegistry &reg) {
    const std::string url = reg.ReadString(catalogue::bs2_api_url);
    if (url.empty())
        throw AppError(std::string(catalogue::bs2_api_url) + " is not set");
    return TBs2Connection::FromUrl(url).Url();
}

void StoreBs2Login(TAPIRegistry &reg, const TBs2Connection &connection, const std::string &userId,
                   const std::string &password, const std::string &caFile) {
    const std::string scrambled = ScrambleForStore(password);
    connection.WriteTo(reg);
    reg.WriteString(catalogue::bs2_userid, userId);
    reg.WriteString(catalogue::bs2_password, scrambled);
    if (!caFile.empty() || reg.ValueExists(catalogue::bs2_api_ca_file))
        reg.WriteString(catalogue::bs2_api_ca_file, caFile);
}

std::string Bs2CaFileProblem(const std::string &path) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in)
        return "CA file not usable: cannot read " + path;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
        pem.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos)
        return "CA file not usable: " + path +
               " holds no certificate (a PEM file with a \"-----BEGIN CERTIFICATE-----\" block is needed)";
    return {};
}
