#include "service/ConfigCommands.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppDefaults.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"

#include <iostream>

namespace {

const char *const kMasked = "******** (scrambled)";

std::string ReadSecretLine(std::istream &in) {
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

std::string Scramble(const std::string &plain) {
    if (!TCrypt::CanEncode(plain))
        throw AppError("the value holds a character that cannot be stored (only characters up to U+00FF)");
    return TCrypt::EncodePWDEx(plain, PwdSecurityString(), 0, 5);
}

void WriteDefaultText(TAPIRegistry &reg, const std::string &name, const std::string &value,
                      std::ostream &out) {
    if (reg.ValueExists(name) && !reg.ReadString(name).empty()) {
        out << name << ": kept\n";
        return;
    }
    reg.WriteString(name, value);
    out << name << " = " << value << "\n";
}

void WriteDefaultInt(TAPIRegistry &reg, const std::string &name, int32_t value, std::ostream &out) {
    if (reg.ValueExists(name)) {
        out << name << ": kept\n";
        return;
    }
    reg.WriteInteger(name, value);
    out << name << " = " << value << "\n";
}

int Bs2Login(const ServiceOptions &o, std::istream &in, std::ostream &out, std::ostream &err) {
    std::string password = ReadSecretLine(in);
    if (!TCrypt::CanEncode(password)) {
        err << "config bs2: the password holds a character that cannot be stored (only characters up to "
               "U+00FF)\n";
        return 1;
    }
    TDM_BS2API api;
    api.SetReadRetries(0); // a connection test answers at once
    std::string caFile = TAPIRegistry::GetString(AppConfFolder, "bs2-api-ca-file");
    if (!caFile.empty())
        api.SetCaFile(caFile);
    TResponse response;
    try {
        api.Login(response, o.bs2Https, o.host, o.port, o.user, password);
    } catch (const std::exception &e) {
        err << "config bs2: login failed: " << e.what();
        if (!response.code.empty())
            err << " (code " << response.code << (response.message.empty() ? "" : ": " + response.message)
                << ")";
        err << "\n";
        return 1;
    }
    std::string protocol = o.bs2Https ? "https" : "http";
    TAPIRegistry reg(AppConfFolder, true);
    reg.WriteString("bs2-api-protocol", protocol);
    reg.WriteString("bs2-api-ip", o.host);
    reg.WriteString("bs2-api-port", o.port);
    reg.WriteString("bs2-api-url", protocol + "://" + o.host + ":" + o.port + "/api/");
    reg.WriteString("bs2-userid", o.user);
    reg.WriteString("bs2-password", Scramble(password));
    TResponse logout;
    try {
        api.Logout(logout);
    } catch (const std::exception &) {
        // The test succeeded and the values are stored; a failed logout changes nothing.
    }
    out << "BioStar 2 login OK: " << protocol << "://" << o.host << ":" << o.port << "/api/ as " << o.user
        << "; settings stored\n";
    return 0;
}

} // namespace

bool IsSecretValueName(const std::string &name) {
    std::string n = strutil::ToLowerAscii(name);
    return n == "bs2-password" || n == "e_ocp_apim_subscription_key" || n == "e_userpassword" ||
           strutil::EndsWith(n, "-password") || strutil::EndsWith(n, "-secret") ||
           n.find("-password-") != std::string::npos || n.find("-secret-") != std::string::npos;
}

int RunConfigCommand(const ServiceOptions &o, std::istream &in, std::ostream &out, std::ostream &err) {
    using A = ServiceOptions::ConfigAction;
    try {
        switch (o.action) {
        case A::List: {
            TAPIRegistry reg(AppConfFolder, true);
            for (const auto &v : reg.ListValues()) {
                out << v.name << " = ";
                if (IsSecretValueName(v.name))
                    out << (v.text.empty() && v.type == TAPIRegistry::TValueType::String ? "" : kMasked);
                else if (v.type == TAPIRegistry::TValueType::Integer)
                    out << v.integer << " (integer)";
                else
                    out << strutil::OneLine(v.text);
                out << "\n";
            }
            return 0;
        }
        case A::Get: {
            TAPIRegistry reg(AppConfFolder, true);
            if (!reg.ValueExists(o.name)) {
                err << "config get: " << o.name << " is not set\n";
                return 1;
            }
            auto values = reg.ListValues();
            for (const auto &v : values) {
                if (!strutil::EqualsIgnoreCaseAscii(v.name, o.name))
                    continue;
                if (IsSecretValueName(v.name))
                    out << kMasked << "\n";
                else if (v.type == TAPIRegistry::TValueType::Integer)
                    out << v.integer << "\n";
                else
                    out << v.text << "\n";
                return 0;
            }
            err << "config get: " << o.name << " is not set\n";
            return 1;
        }
        case A::Set: {
            if (o.setSecret) {
                std::string plain = ReadSecretLine(in);
                TAPIRegistry::SetString(AppConfFolder, o.name, Scramble(plain));
                out << o.name << " stored (scrambled)\n";
                return 0;
            }
            if (IsSecretValueName(o.name)) {
                err << "config set: " << o.name << " holds a secret: use \"config set --secret " << o.name
                    << "\" and give the value on standard input\n";
                return 2;
            }
            if (o.setInt) {
                auto v = strutil::TryParseInt32(o.value);
                if (!v) {
                    err << "config set --int: '" << o.value << "' is not a 32-bit integer\n";
                    return 2;
                }
                TAPIRegistry reg(AppConfFolder, true);
                reg.WriteInteger(o.name, *v);
                out << o.name << " = " << *v << "\n";
                return 0;
            }
            TAPIRegistry::SetString(AppConfFolder, o.name, o.value);
            out << o.name << " = " << strutil::OneLine(o.value) << "\n";
            return 0;
        }
        case A::Unset: {
            TAPIRegistry reg(AppConfFolder, true);
            if (!reg.ValueExists(o.name)) {
                out << o.name << " was not set\n";
                return 0;
            }
            reg.DeleteValue(o.name);
            out << o.name << " removed\n";
            return 0;
        }
        case A::Defaults: {
            TAPIRegistry reg(AppConfFolder, true);
            WriteDefaultText(reg, "E_user_group", appdefaults::UserGroup, out);
            WriteDefaultText(reg, "E_api_url", appdefaults::ApiUrl, out);
            WriteDefaultText(reg, "E_api_suburl_employees", appdefaults::ApiSubUrlEmployees, out);
            WriteDefaultText(reg, "E_api_suburl_recalculate_dni", appdefaults::ApiSubUrlRecalculateDni, out);
            WriteDefaultText(reg, "E_api_version", appdefaults::ApiVersion, out);
            const std::string job = appdefaults::RefreshJobName;
            WriteDefaultInt(reg, job + "-timer-periodically-start-time",
                            appdefaults::RefreshDefaultStartMinute, out);
            WriteDefaultInt(reg, job + "-timer-periodically-repetitions",
                            appdefaults::RefreshDefaultRepetitions, out);
            WriteDefaultText(reg, job + "-timer-periodically-descripcio", appdefaults::RefreshJobDescription,
                             out);
            return 0;
        }
        case A::Bs2:
            return Bs2Login(o, in, out, err);
        case A::None:
            break;
        }
        err << "config: no action given\n";
        return 2;
    } catch (const std::exception &e) {
        err << "config: " << e.what() << "\n";
        return 1;
    }
}
