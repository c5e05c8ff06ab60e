#include "Generics/SettingsCatalogue.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/StrUtils.h"

#include <cctype>
#include <limits>

namespace catalogue {

namespace {

// Deployment value: the address of the VORLAN API gateway.
const char *const kDefaultApiUrl = "https://gateway.vorlan.example/api/vorlancae";
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

TSetting Text(const char *name, TRule rule, const char *help, const char *unit = "") {
    return {name, TKind::Text, TFolder::Conf, rule, false,         "", std::nullopt, false, "", 0,
            0,    "",          unit,          help, TGroup::Window};
}
TSetting Secret(const char *name, const char *help) {
    TSetting s = Text(name, TRule::None, help);
    s.secret = true;
    return s;
}
TSetting FirstStart(TSetting s, const char *value) {
    s.firstStart = true;
    s.firstStartText = value;
    return s;
}
TSetting Integer(const char *name, int32_t minimum, int32_t maximum, std::optional<int32_t> def,
                 const char *help, const char *unit = "", TRule rule = TRule::Range) {
    return {name, TKind::Integer, TFolder::Conf, rule, false, "",   def,           false,
            "",   minimum,        maximum,       "",   unit,  help, TGroup::Window};
}

std::vector<TSetting> MakeTable() {
    std::vector<TSetting> t;
    TGroup group = TGroup::Window;
    auto add = [&t, &group](TSetting s) {
        s.group = group;
        t.push_back(s);
    };
    add(Integer(Left, kIntMin, kIntMax, std::nullopt, "window position, stored at close", "pixels"));
    add(Integer(Top, kIntMin, kIntMax, std::nullopt, "window position, stored at close", "pixels"));
    add(Integer(Width, 1, kIntMax, std::nullopt, "window width, stored at close", "pixels"));
    add(Integer(Height, 1, kIntMax, std::nullopt, "window height, stored at close", "pixels"));
    add(Integer(WindowState, 0, 2, std::nullopt, "0 normal, 1 minimised, 2 maximised"));

    group = TGroup::Bs2;
    add(Text(bs2_api_protocol, TRule::Protocol, "BioStar 2 protocol"));
    add(Text(bs2_api_ip, TRule::Host, "BioStar 2 server address"));
    add(Text(bs2_api_port, TRule::Port, "BioStar 2 server port"));
    add(Text(bs2_api_url, TRule::Url, "BioStar 2 API address the service uses, ending in /api/"));
    add(Text(bs2_userid, TRule::None, "BioStar 2 administrator login"));
    add(Secret(bs2_password, "BioStar 2 administrator password (scrambled)"));
    add(Text(bs2_api_ca_file, TRule::Path, "PEM file of certificates trusted besides the system's"));
    add(Integer(bs2_api_timeout, 1, kIntMax, 60, "time-out of one BioStar 2 request", "seconds"));
    add(Integer(bs2_page_size, 1, 5000, 500, "users read in one request of the BioStar 2 users list",
                "users"));
    add(Integer(bs2_connections, 1, 16, 4,
                "BioStar 2 requests a run keeps in flight at once; 1 sends one at a time, in list order",
                "connections"));

    group = TGroup::Parameters;
    add(FirstStart(Text(E_user_group, TRule::None, "parent user group of the company groups"), "Externos"));
    add(FirstStart(Text(E_api_url, TRule::Url, "VORLAN API address"), kDefaultApiUrl));
    add(FirstStart(Text(E_api_suburl_employees, TRule::None, "path of the employee list"),
                   "/access-control/employees"));
    add(FirstStart(Text(E_api_suburl_recalculate_dni, TRule::None, "path of the employee state"),
                   "/access-control/employees-accomplishment-states"));
    add(FirstStart(Text(E_api_version, TRule::None, "api-version header"), "1.0"));
    add(Secret(E_Ocp_Apim_Subscription_Key, "Ocp-Apim-Subscription-Key header (scrambled)"));
    add(Text(E_TenantId, TRule::None, "TenantID header"));
    add(Text(E_userId, TRule::None, "userId of the request body"));
    add(Secret(E_userPassword, "userPassword of the request body (scrambled)"));
    add(Text(E_uniqueID, TRule::None, "uniqueID of the request body"));
    add(Text(E_num_center, TRule::TwoDigits, "work centre; empty for all centres"));
    add(Text(E_inc_cut_date, TRule::TwoDigits, "days added to the cut date; empty for none", "days"));

    group = TGroup::Run;
    add(Integer(vorlan_api_total_timeout, 1, kIntMax, 1800, "time limit of one VORLAN request", "seconds"));
    add(Text(metrics_file, TRule::Path, "file the service writes its metrics to; empty for none"));
    add(Integer(delete_brake_count, 0, kIntMax, 50,
                "most deletions one run makes, more are all held; 0 = no limit"));
    add(Integer(delete_brake_percent, 0, 100, 10,
                "most deletions one run makes, in percent of the employees listed; 0 = no limit", "percent"));
    add(Text(protected_users, TRule::IdList, "user ids never written or deleted, apart by commas or blanks"));
    TSetting leaver = Text(leaver_action, TRule::Choice, "what happens to the user of a leaver");
    leaver.defaultText = "delete";
    leaver.choices = "delete|expire";
    add(leaver);
    add(Integer(write_unchanged_users, 0, 1, 1, "1 writes users whose data did not change"));
    add(Integer(log_retention_days, 0, kIntMax, 0,
                "log and audit files older than this are removed; 0 = keep all", "days"));

    TSetting start = Integer(nullptr, 0, 1439, std::nullopt, "minute of the day the refresh cycle starts at",
                             "minutes after midnight", TRule::Time);
    TSetting rep =
        Integer(nullptr, 1, 1439, std::nullopt, "minutes between two refresh runs", "minutes", TRule::Time);
    TSetting desc = Text(nullptr, TRule::None, "description of the refresh job in the log");
    TSetting day = Integer(nullptr, 1, 31, std::nullopt,
                           "day of the month of the next run (the service keeps it)", "day of the month");
    static const std::string names[] = {
        RefreshUsers(kPeriodicallyStartTime), RefreshUsers(kPeriodicallyRepetitions),
        RefreshUsers(kPeriodicallyDescripcio), RefreshUsers(kPeriodicallyDay)};
    start.name = names[0].c_str();
    rep.name = names[1].c_str();
    desc.name = names[2].c_str();
    day.name = names[3].c_str();
    start.firstStart = rep.firstStart = desc.firstStart = true;
    start.firstStartText = "0";
    rep.firstStartText = "240";
    desc.firstStartText = RefreshJobDescription;
    group = TGroup::Schedule;
    for (const TSetting &s : {start, rep, desc, day})
        add(s);

    TSetting description =
        Text(Description, TRule::None, "the service's description (the service writes it)");
    description.folder = TFolder::Service;
    TSetting image = Text(ImagePath, TRule::None, "the registered service executable (written at --install)");
    image.folder = TFolder::Service;
    group = TGroup::Service;
    add(description);
    add(image);
    return t;
}

bool AllDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool HasControl(std::string_view s) {
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return true;
    }
    return false;
}

// "/..." on Linux; "X:\...", "X:/..." or "\\server\share..." on Windows. Both forms pass on either
// system: the catalogue is the same for both.
bool IsAbsolutePath(const std::string &v) {
    if (v.front() == '/')
        return true;
    const bool drive = v.size() >= 3 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
                       (v[2] == '\\' || v[2] == '/');
    return drive || v.rfind("\\\\", 0) == 0;
}

bool IsHost(std::string_view s) {
    if (s.empty() || s.size() > 253)
        return false;
    if (s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':';
        if (!ok)
            return false;
    }
    return s.front() != '-' && s.front() != '.';
}

bool IsUrl(std::string_view s) {
    std::string lower = strutil::ToLowerAscii(s);
    size_t skip = strutil::StartsWith(lower, "https://") ? 8 : strutil::StartsWith(lower, "http://") ? 7 : 0;
    if (skip == 0 || HasControl(s) || s.find(' ') != std::string_view::npos)
        return false;
    std::string_view rest = s.substr(skip);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return false;
    // The port, if any, comes after the last ':' outside an IPv6 literal.
    size_t close = authority.rfind(']');
    size_t colon = authority.rfind(':');
    std::string_view host = authority;
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        std::string_view port = authority.substr(colon + 1);
        auto n = strutil::TryParseInt32(port);
        if (port.empty() || !AllDigits(port) || !n || *n < 1 || *n > 65535)
            return false;
        host = authority.substr(0, colon);
    }
    return IsHost(host);
}

bool InChoices(const TSetting &s, std::string_view value) {
    for (const auto &c : strutil::Split(s.choices, '|'))
        if (c == value)
            return true;
    return false;
}

std::string ChoicesText(const TSetting &s) {
    std::string out;
    auto parts = strutil::Split(s.choices, '|');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += i + 1 == parts.size() ? " or " : ", ";
        out += "\"" + parts[i] + "\"";
    }
    return out;
}

// hh:mm as minutes; nullopt for anything else.
std::optional<int32_t> ParseTime(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
    if (h.empty() || h.size() > 2 || m.size() != 2 || !AllDigits(h) || !AllDigits(m))
        return std::nullopt;
    int32_t hours = *strutil::TryParseInt32(h), minutes = *strutil::TryParseInt32(m);
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    return hours * 60 + minutes;
}

std::string Hhmm(int32_t minutes) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
    return buf;
}

bool TextMeetsRule(const TSetting &s, const std::string &v) {
    switch (s.rule) {
    case TRule::None:
        return true;
    case TRule::TwoDigits:
        return v.size() <= 2 && AllDigits(v);
    case TRule::Url:
        return v.empty() || IsUrl(v);
    case TRule::Path:
        return v.empty() || (IsAbsolutePath(v) && !HasControl(v));
    case TRule::Host:
        return v.empty() || IsHost(v);
    case TRule::Port: {
        auto n = strutil::TryParseInt32(v);
        return v.empty() || (AllDigits(v) && n && *n >= 1 && *n <= 65535);
    }
    case TRule::Protocol:
        return v.empty() || v == "http" || v == "https";
    case TRule::Choice:
        return v.empty() || InChoices(s, v);
    case TRule::IdList:
        return !HasControl(v);
    case TRule::Range:
    case TRule::Time:
        return true;
    }
    return true;
}

[[noreturn]] void Refuse(const TSetting &s, const std::string &value) {
    throw AppError(std::string(s.name) + ": '" + strutil::OneLine(value) + "' is not valid: it takes " +
                   RuleText(s));
}

std::string FolderOf(const TSetting &s) {
    return s.folder == TFolder::Service ? AppServiceName : AppConfFolder;
}

} // namespace

std::string RefreshUsers(const char *suffix) {
    return std::string(RefreshJobName) + suffix;
}

const std::vector<TSetting> &All() {
    static const std::vector<TSetting> table = MakeTable();
    return table;
}

const TSetting *Find(std::string_view name) {
    for (const auto &s : All())
        if (strutil::EqualsIgnoreCaseAscii(s.name, name))
            return &s;
    return nullptr;
}

const TSetting &Get(std::string_view name) {
    if (const TSetting *s = Find(name))
        return *s;
    throw AppError("Settings value '" + std::string(name) + "' is not in the catalogue");
}

const char *FirstStartText(std::string_view name) {
    const TSetting &s = Get(name);
    return s.firstStart ? s.firstStartText : "";
}

int MaxDigits(std::string_view name) {
    return Get(name).rule == TRule::TwoDigits ? 2 : -1;
}

bool IsSecret(std::string_view name) {
    if (const TSetting *s = Find(name))
        return s->secret;
    const std::string n = strutil::ToLowerAscii(name);
    return strutil::EndsWith(n, "-password") || strutil::EndsWith(n, "-secret") ||
           n.find("-password-") != std::string::npos || n.find("-secret-") != std::string::npos;
}

std::string RuleText(const TSetting &s) {
    switch (s.rule) {
    case TRule::None:
        return "any text";
    case TRule::TwoDigits:
        return "one or two digits (or nothing)";
    case TRule::Url:
        return "an http:// or https:// address with a host";
    case TRule::Path:
        return "an absolute path";
    case TRule::Host:
        return "a host name or an IP address";
    case TRule::Port:
        return "a port number from 1 to 65535";
    case TRule::Protocol:
        return "\"http\" or \"https\"";
    case TRule::Choice:
        return ChoicesText(s);
    case TRule::IdList:
        return "user ids apart by commas or blanks";
    case TRule::Range:
        if (s.maximum == kIntMax)
            return s.minimum == kIntMin ? "an integer"
                                        : "an integer of " + std::to_string(s.minimum) + " or more";
        return "an integer from " + std::to_string(s.minimum) + " to " + std::to_string(s.maximum);
    case TRule::Time:
        return "minutes from " + std::to_string(s.minimum) + " to " + std::to_string(s.maximum) + " (" +
               Hhmm(s.minimum) + " to " + Hhmm(s.maximum) + "), as a number or as hh:mm";
    }
    return "any text";
}

void CheckInteger(const TSetting &s, int32_t value) {
    if (value < s.minimum || value > s.maximum)
        Refuse(s, std::to_string(value));
}

std::string CheckValue(const TSetting &s, const std::string &value) {
    if (s.kind == TKind::Integer) {
        std::optional<int32_t> n = strutil::TryParseInt32(value);
        if (!n && s.rule == TRule::Time)
            n = ParseTime(value);
        if (!n)
            Refuse(s, value);
        CheckInteger(s, *n);
        return std::to_string(*n);
    }
    if (!TextMeetsRule(s, value))
        Refuse(s, value);
    return value;
}

std::string ReadText(TAPIRegistry &reg, std::string_view name) {
    const TSetting &s = Get(name);
    std::string value = reg.ReadString(s.name);
    if (value.empty())
        return s.defaultText;
    if (!TextMeetsRule(s, value))
        throw AppError("Settings value '" + std::string(s.name) + "' is not valid ('" +
                       strutil::OneLine(value) + "'): it takes " + RuleText(s));
    return value;
}

int32_t ReadInteger(TAPIRegistry &reg, std::string_view name) {
    const TSetting &s = Get(name);
    if (s.defaultInteger && !reg.ValueExists(s.name))
        return *s.defaultInteger;
    int32_t value = reg.ReadInteger(s.name);
    if (value < s.minimum || value > s.maximum)
        throw AppError("Settings value '" + std::string(s.name) + "' is not valid (" + std::to_string(value) +
                       "): it takes " + RuleText(s));
    return value;
}

std::string GetText(std::string_view name) {
    TAPIRegistry reg(FolderOf(Get(name)), true);
    return ReadText(reg, name);
}

int32_t GetInteger(std::string_view name) {
    TAPIRegistry reg(FolderOf(Get(name)), true);
    return ReadInteger(reg, name);
}

std::vector<std::string> SplitIdList(std::string_view text) {
    std::vector<std::string> ids;
    std::string current;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!current.empty())
                ids.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        ids.push_back(current);
    return ids;
}

std::string WithUnit(const TSetting &s, const std::string &shown) {
    std::string out = shown;
    if (*s.unit && !shown.empty())
        out += std::string(" ") + s.unit;
    if (s.rule == TRule::Time) {
        if (auto n = strutil::TryParseInt32(shown); n && *n >= 0 && *n < 24 * 60)
            out += " (" + Hhmm(*n) + ")";
    }
    return out;
}

} // namespace catalogue
