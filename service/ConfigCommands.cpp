#include "service/ConfigCommands.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Bs2Connection.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "Generics/Terminal.h"
#include "bs2_api/BS2_API.h"
#include "sync/Brake.h"
#include "sync/EmployeeList.h"

#include <algorithm>
#include <iostream>

namespace {

const char *const kMasked = "******** (scrambled)";

// A refusal of the command line or of a value given on it: nothing was changed.
class UsageError : public AppError {
public:
    using AppError::AppError;
};

// End of input gives an empty string, the same as an empty line; Set refuses both as an empty
// secret.
std::string ReadSecretLine(std::istream &in) {
    std::string line;
    std::getline(in, line);
    // getline drops the line feed but leaves the carriage return of a CRLF line, which would
    // otherwise become part of the stored secret.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// From the terminal without echo when standard input is one, otherwise one line of it.
std::string ReadSecret(std::istream &in, const std::string &name) {
    // The stream's address is compared because only the real standard input can be a terminal; a
    // caller that passes another stream has it read as a plain line.
    if (&in == &std::cin && terminal::StdinIsTerminal()) {
        std::optional<std::string> typed = terminal::ReadHiddenLine(name + ": ");
        // No typed line counts as an empty secret.
        return typed.value_or("");
    }
    return ReadSecretLine(in);
}

std::string Scramble(const std::string &plain) {
    if (!TCrypt::CanEncode(plain))
        throw AppError("the value holds a character that cannot be stored (only characters up to U+00FF)");
    return ScrambleForStore(plain);
}

// A value against its rule is a refusal of what was given, not a failure of the store.
std::string Checked(const catalogue::TSetting &s, const std::string &value) {
    try {
        return catalogue::CheckValue(s, value);
    } catch (const AppError &e) {
        // Rethrown under the other type so that RunConfigCommand answers kExitUsage instead of
        // kExitFailed.
        throw UsageError(e.what());
    }
}

// The rules of a run that the values above shape, with the values in force (stored or default).
std::string RunRules(TAPIRegistry &reg) {
    auto value = [&reg](const char *name) {
        try {
            return catalogue::ReadInteger(reg, name);
        } catch (const std::exception &) {
            return catalogue::Get(name).defaultInteger.value_or(0); // a run refuses it, and says so
        }
    };
    return syncrun::BrakeRuleText(value(catalogue::delete_brake_count),
                                  value(catalogue::delete_brake_percent),
                                  value(catalogue::delete_brake_min)) +
           ".\n" + syncrun::ListRuleText() +
           ".\nLogs: a logs/ folder that cannot be made or written stops no cycle: the cycle runs, the "
           "failure is "
           "said on standard error and as log_error in status.json, and --run-once exits 1.\n";
}

// Levenshtein distance with one row kept in place of the full table: the fewest single-character
// insertions, deletions and replacements that turn a into b. "prot" to "port" is 2, since a swap
// of neighbours counts as two replacements.
size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    // Before any character of a is taken, reaching the first j characters of b costs j insertions.
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous row's value here. It is saved before being
            // overwritten because the next column needs it as its diagonal.
            size_t above = row[j];
            // The three candidates are deletion (the old row[j]), insertion (row[j - 1], already
            // updated for this row) and replacement, which is free when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The catalogue name closest to a mistyped one, when it is close enough to be meant.
std::string Suggestion(const std::string &name) {
    const std::string lower = strutil::ToLowerAscii(name);
    std::string best;
    // With the strict comparison below, 4 lets through at most three edits. On a tie the earlier
    // catalogue entry stays; with no near name the result is empty and UnknownName leaves out the
    // hint.
    size_t bestDistance = 4;
    for (const auto &s : catalogue::All()) {
        size_t d = EditDistance(lower, strutil::ToLowerAscii(s.name));
        if (d < bestDistance) {
            bestDistance = d;
            best = s.name;
        }
    }
    return best;
}

// Throws on every path; Set relies on this, since past its call a null setting can only mean
// --force was given.
[[noreturn]] void UnknownName(const std::string &name) {
    std::string message = "unknown settings value '" + strutil::OneLine(name) + "'";
    if (std::string near = Suggestion(name); !near.empty())
        message += " (did you mean " + near + "?)";
    throw UsageError(message + "; \"config set --force\" stores it all the same");
}

// Fills gaps only, so running the defaults again does not overwrite what an administrator has set.
void WriteDefault(TAPIRegistry &reg, const catalogue::TSetting &s, std::ostream &out) {
    const bool integer = s.kind == catalogue::TKind::Integer;
    // An integer counts as set whenever it exists, even as 0, while a text value that exists but
    // is empty is treated as missing and gets its default.
    if (reg.ValueExists(s.name) && (integer || !reg.ReadString(s.name).empty())) {
        out << s.name << ": kept\n";
        return;
    }
    if (integer)
        reg.WriteInteger(s.name, strutil::ParseInt32(s.firstStartText));
    else
        reg.WriteString(s.name, s.firstStartText);
    out << s.name << " = " << s.firstStartText << "\n";
}

int Bs2Login(const ServiceOptions &o, std::istream &in, std::ostream &out, std::ostream &err) {
    std::string password = ReadSecret(in, catalogue::bs2_password);
    if (!TCrypt::CanEncode(password)) {
        err << "config bs2: the password holds a character that cannot be stored (only characters up to "
               "U+00FF)\n";
        return kExitFailed;
    }
    const TBs2Connection connection{o.bs2Https, o.host, o.port};
    const std::string caFile = TAPIRegistry::GetString(AppConfFolder, catalogue::bs2_api_ca_file);
    if (connection.https && !caFile.empty())
        if (const std::string problem = Bs2CaFileProblem(caFile); !problem.empty()) {
            err << "config bs2: " << problem << "\n";
            return kExitFailed;
        }
    TDM_BS2API api;
    api.SetReadRetries(0); // a connection test answers at once
    if (!caFile.empty())
        api.SetCaFile(caFile);
    TResponse response;
    try {
        api.Login(response, connection.Url(), o.user, password);
    } catch (const std::exception &e) {
        err << "config bs2: login failed: " << e.what();
        if (!response.code.empty())
            err << " (code " << response.code << (response.message.empty() ? "" : ": " + response.message)
                << ")";
        err << "\n";
        return kExitFailed;
    }
    TAPIRegistry reg(AppConfFolder, true);
    StoreBs2Login(reg, connection, o.user, password, caFile);
    TResponse logout;
    try {
        api.Logout(logout);
    } catch (const std::exception &) {
        // The test succeeded and the values are stored; a failed logout changes nothing.
    }
    out << "BioStar 2 login OK: " << connection.Url() << " as " << o.user << "; settings stored\n";
    return kExitOk;
}

// bs2-api-url and the three values of the connection panel from a URL, or from those three.
int SetBs2Url(const ServiceOptions &o, std::ostream &out) {
    TAPIRegistry reg(AppConfFolder, true);
    TBs2Connection connection;
    if (!o.value.empty()) {
        try {
            connection = TBs2Connection::FromUrl(o.value);
        } catch (const AppError &e) {
            throw UsageError(e.what());
        }
    } else {
        std::string protocol = reg.ReadString(catalogue::bs2_api_protocol);
        if (protocol.empty())
            protocol = "https";
        connection.https = protocol != "http";
        connection.address = reg.ReadString(catalogue::bs2_api_ip);
        if (connection.address.empty())
            throw UsageError(std::string(catalogue::bs2_api_ip) +
                             " is not set: give the URL, or set the address first");
        connection.port = reg.ReadString(catalogue::bs2_api_port);
        connection.port = connection.PortOrDefault();
        Checked(catalogue::Get(catalogue::bs2_api_protocol), protocol);
        Checked(catalogue::Get(catalogue::bs2_api_ip), connection.address);
        Checked(catalogue::Get(catalogue::bs2_api_port), connection.port);
        Checked(catalogue::Get(catalogue::bs2_api_url), connection.Url());
    }
    connection.WriteTo(reg);
    out << catalogue::bs2_api_url << " = " << connection.Url() << "\n";
    return kExitOk;
}

int Set(const ServiceOptions &o, std::istream &in, std::ostream &out) {
    const catalogue::TSetting *s = catalogue::Find(o.name);
    if (s == nullptr && !o.force)
        UnknownName(o.name);
    if (s != nullptr && s->folder != catalogue::TFolder::Conf)
        throw UsageError(std::string(s->name) + " belongs to the service's own folder; --install writes it");
    const bool secret = catalogue::IsSecret(o.name);
    if (o.setSecret) {
        // --force lets an unknown name through, never a known one past its kind.
        if (!secret && (s != nullptr || !o.force))
            throw UsageError(o.name + " is not a secret: set it without --secret");
        std::string plain = ReadSecret(in, o.name);
        if (plain.empty())
            throw UsageError("an empty secret is not stored; " + o.name + " is unchanged");
        TAPIRegistry::SetString(AppConfFolder, s ? s->name : o.name, Scramble(plain));
        out << o.name << " stored (scrambled)\n";
        return kExitOk;
    }
    if (secret)
        throw UsageError(o.name + " holds a secret: use \"config set --secret " + o.name +
                         "\" and type it, or give it on standard input");
    const bool integer = s ? s->kind == catalogue::TKind::Integer : o.setInt;
    if (s && o.setInt && !integer)
        throw UsageError(std::string(s->name) + " is a text value, not an integer");
    std::string value = o.value;
    if (s) {
        try {
            value = Checked(*s, value);
        } catch (const UsageError &e) {
            if (!o.force)
                throw;
            throw UsageError(std::string(e.what()) +
                             " (--force stores only names the catalogue does not know)");
        }
    }
    const std::string name = s ? s->name : o.name;
    if (integer) {
        auto v = strutil::TryParseInt32(value);
        if (!v)
            throw UsageError("'" + strutil::OneLine(o.value) + "' is not a 32-bit integer");
        TAPIRegistry reg(AppConfFolder, true);
        reg.WriteInteger(name, *v);
        out << name << " = " << (s ? catalogue::WithUnit(*s, std::to_string(*v)) : std::to_string(*v))
            << "\n";
        return kExitOk;
    }
    TAPIRegistry::SetString(AppConfFolder, name, value);
    out << name << " = " << strutil::OneLine(value) << "\n";
    return kExitOk;
}

// An empty text secret shows as empty, which lets a listing tell "not filled in" from "set"
// without revealing anything.
std::string Shown(const TAPIRegistry::TValueInfo &v) {
    if (catalogue::IsSecret(v.name))
        return v.text.empty() && v.type == TAPIRegistry::TValueType::String ? "" : kMasked;
    const catalogue::TSetting *s = catalogue::Find(v.name);
    if (v.type == TAPIRegistry::TValueType::Integer) {
        const std::string n = std::to_string(v.integer);
        // Integers without a unit are marked "(integer)" to set them apart from text made of
        // digits.
        return s && *s->unit ? catalogue::WithUnit(*s, n) : n + " (integer)";
    }
    return s ? catalogue::WithUnit(*s, strutil::OneLine(v.text)) : strutil::OneLine(v.text);
}

} // namespace

bool IsSecretValueName(const std::string &name) {
    return catalogue::IsSecret(name);
}

int RunConfigCommand(const ServiceOptions &o, std::istream &in, std::ostream &out, std::ostream &err) {
    using A = ServiceOptions::ConfigAction;
    try {
        switch (o.action) {
        case A::List: {
            TAPIRegistry reg(AppConfFolder, true);
            for (const auto &v : reg.ListValues())
                out << v.name << " = " << Shown(v) << "\n";
            out << "\n" << RunRules(reg);
            return kExitOk;
        }
        case A::Get: {
            TAPIRegistry reg(AppConfFolder, true);
            for (const auto &v : reg.ListValues()) {
                if (!strutil::EqualsIgnoreCaseAscii(v.name, o.name))
                    continue;
                if (catalogue::IsSecret(v.name))
                    out << kMasked << "\n";
                else if (v.type == TAPIRegistry::TValueType::Integer)
                    out << v.integer << "\n";
                else
                    out << v.text << "\n";
                return kExitOk;
            }
            err << "config get: " << o.name << " is not set";
            if (const catalogue::TSetting *s = catalogue::Find(o.name); s && s->defaultInteger)
                err << " (default " << *s->defaultInteger << ")";
            else if (s && *s->defaultText)
                err << " (default " << s->defaultText << ")";
            err << "\n";
            return kExitFailed;
        }
        case A::Set:
            return Set(o, in, out);
        case A::SetBs2Url:
            return SetBs2Url(o, out);
        case A::Unset: {
            TAPIRegistry reg(AppConfFolder, true);
            if (!reg.ValueExists(o.name)) {
                out << o.name << " was not set\n";
                return kExitOk;
            }
            reg.DeleteValue(o.name);
            out << o.name << " removed\n";
            return kExitOk;
        }
        case A::Defaults: {
            TAPIRegistry reg(AppConfFolder, true);
            for (const auto &s : catalogue::All())
                if (s.firstStart)
                    WriteDefault(reg, s, out);
            return kExitOk;
        }
        case A::Bs2:
            return Bs2Login(o, in, out, err);
        case A::None:
            break;
        }
        err << "config: no action given\n";
        return kExitUsage;
    } catch (const UsageError &e) {
        err << "config: " << e.what() << "\n";
        return kExitUsage;
    } catch (const std::exception &e) {
        err << "config: " << e.what() << "\n";
        return kExitFailed;
    }
}
