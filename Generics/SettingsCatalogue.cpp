#include "Generics/SettingsCatalogue.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/StrUtils.h"
#include "Generics/UrlParts.h"

#include <cctype>
#include <limits>

namespace catalogue {

namespace {

// Deployment value: the address of the VORLAN API gateway.
const char *const kDefaultApiUrl = "https://gateway.vorlan.example/api/vorlancae";
// As an entry's bounds these two stand for "no limit": RuleText leaves them out of its message
// instead of printing the numbers.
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
// A value with a field of its own in the settings program.
TSetting Field(TSetting s, const char *caption, const char *tip = "") {
    s.caption = caption;
    s.tip = tip;
    return s;
}
// A value whose field the program lays out itself, with the tooltip its field shows.
TSetting Tip(TSetting s, const char *tip) {
    s.tip = tip;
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
    add(Tip(Text(bs2_api_protocol, TRule::Protocol, "BioStar 2 protocol"),
            "How the BioStar 2 server is reached: HTTPS, unless the server offers plain HTTP only"));
    add(Tip(Text(bs2_api_ip, TRule::Host, "BioStar 2 server address"),
            "Address of the BioStar 2 server: its IP address or host name"));
    add(Tip(Text(bs2_api_port, TRule::Port, "BioStar 2 server port"),
            "Port of the BioStar 2 server (443 for HTTPS, 80 for HTTP, unless the server was set up "
            "otherwise)"));
    add(Text(bs2_api_url, TRule::Bs2ApiUrl, "BioStar 2 API address the service uses, ending in /api/"));
    add(Tip(Text(bs2_userid, TRule::None, "BioStar 2 administrator login"),
            "Login id of a BioStar 2 administrator: the service logs in with it"));
    add(Tip(Secret(bs2_password, "BioStar 2 administrator password (scrambled)"),
            "Password of that administrator, typed again at every start of this program (stored "
            "scrambled)"));
    add(Tip(Text(bs2_api_ca_file, TRule::Path, "PEM file of certificates trusted besides the system's"),
            "For a server whose certificate is of its own making: the PEM file of that certificate, "
            "trusted besides the system's store. Empty: the system's store only"));
    add(Field(Integer(bs2_api_timeout, 1, kIntMax, 60, "time-out of one BioStar 2 request", "seconds"),
              "BioStar 2 time-out", "How long one BioStar 2 request may wait without any progress"));
    add(Field(Integer(bs2_page_size, 1, 5000, 500, "users read in one request of the BioStar 2 users list",
                      "users"),
              "BioStar 2 page size", "How many users one request of the BioStar 2 users list reads"));
    add(Field(
        Integer(bs2_connections, 1, 16, 4,
                "BioStar 2 requests a run keeps in flight at once; 1 sends one at a time, in list order",
                "connections"),
        "BioStar 2 parallel requests",
        "How many BioStar 2 requests a run keeps in flight at once; 1 sends them one at a time, in "
        "list order"));

    group = TGroup::Parameters;
    add(Field(
        FirstStart(Text(E_user_group, TRule::None, "parent user group of the company groups"), "Externos"),
        "Users Group", "BioStar 2 user group below which the company groups are made"));
    add(Field(FirstStart(Text(E_api_url, TRule::Url, "VORLAN API address"), kDefaultApiUrl), "URL",
              "Address of the VORLAN API gateway; the two paths below are added to it"));
    add(Field(FirstStart(Text(E_api_suburl_employees, TRule::None, "path of the employee list"),
                         "/access-control/employees"),
              "SubURL - employees", "Path of the employee list of a work centre, after the URL"));
    add(Field(FirstStart(Text(E_api_suburl_recalculate_dni, TRule::None, "path of the employee state"),
                         "/access-control/employees-accomplishment-states"),
              "SubURL - recalculate DNI", "Path of one employee's compliance state, after the URL"));
    add(Field(FirstStart(Text(E_api_version, TRule::None, "api-version header"), "1.0"), "API-Version",
              "Sent as the api-version header of both requests"));
    add(Field(Secret(E_Ocp_Apim_Subscription_Key, "Ocp-Apim-Subscription-Key header (scrambled)"),
              "Ocp-Apim-Subscription-Key",
              "Subscription key of the API gateway, sent as the Ocp-Apim-Subscription-Key header (stored "
              "scrambled)"));
    add(Field(Text(E_TenantId, TRule::None, "TenantID header"), "TenantId",
              "Sent as the TenantID header of the employee state request"));
    add(Field(Text(E_userId, TRule::None, "userId of the request body"), "API Body - userId",
              "userId of the API user, sent in the body of the employee list request"));
    add(Field(Secret(E_userPassword, "userPassword of the request body (scrambled)"),
              "API Body - userPassword",
              "userPassword of the API user, sent in the body of the employee list request (stored "
              "scrambled)"));
    add(Field(Text(E_uniqueID, TRule::None, "uniqueID of the request body"), "API Body - uniqueID",
              "uniqueID of the API user, sent in the body of the employee list request"));
    add(Field(Text(E_num_center, TRule::TwoDigits, "work centre; empty for all centres"),
              "API Body - Num.Center",
              "Work centre whose employees are synchronised (up to two digits); empty for all centres"));
    add(Field(Text(E_inc_cut_date, TRule::TwoDigits, "days added to the cut date; empty for none", "days"),
              "Inc. Cut Date (days)", "Days added to every cut date (up to two digits); empty for none"));

    group = TGroup::Run;
    add(Field(
        Integer(vorlan_api_total_timeout, 1, kIntMax, 1800, "time limit of one VORLAN request", "seconds"),
        "VORLAN time limit",
        "How long one VORLAN request may take in all, however steadily its reply arrives"));
    add(Field(Text(metrics_file, TRule::Path, "file the service writes its metrics to; empty for none"),
              "Metrics file",
              "File the service writes its metrics to after every cycle (Prometheus text format); empty "
              "for none"));
    add(Field(Integer(delete_brake_count, 0, kIntMax, 50,
                      "most deletions (or expirations) one run makes, more are all held; 0 = no limit"),
              "Deletion brake: count",
              "Most deletions (or expirations) one run makes: when more are due, all of them are held "
              "until released; 0 = no limit"));
    add(Field(Integer(delete_brake_percent, 0, 100, 10,
                      "most deletions one run makes, in percent of the employees listed, once they number "
                      "delete-brake-min or more; 0 = no limit",
                      "percent"),
              "Deletion brake: percent",
              "Most deletions one run makes, in percent of the employees listed, once they number the "
              "minimum below or more: when more are due, all of them are held until released; 0 = no "
              "limit"));
    add(Field(
        Integer(delete_brake_min, 0, kIntMax, 5,
                "fewest deletions the percent limit holds: fewer always pass it (a short list's share is 0)",
                "deletions"),
        "Deletion brake: minimum",
        "Fewest deletions that the percent limit holds: fewer always pass it, so that a short list's "
        "small share is not held"));
    add(Field(
        Text(protected_users, TRule::IdList, "user ids never written or deleted, apart by commas or blanks"),
        "Protected users",
        "BioStar 2 user ids that the synchronisation never writes, deletes or reads, apart by commas "
        "or blanks (user 1 always is)"));
    TSetting leaver = Text(leaver_action, TRule::Choice, "what happens to the user of a leaver");
    leaver.defaultText = "delete";
    leaver.choices = "delete|expire|disable";
    add(Field(leaver, "Leaver action",
              "What happens to the BioStar 2 user of an employee who left: deleted, kept with its "
              "validity ended (expire), or kept disabled with its cards and credentials (disable)"));
    add(Field(Integer(leaver_delete_after_days, 0, kIntMax, 0,
                      "days after which a user this service expired or disabled is deleted; 0 = never",
                      "days"),
              "Delete expired/disabled leavers after",
              "Days after which a user that this service expired or disabled (a leaver, or an orphan) is "
              "deleted; a worker listed as active again within them is enabled again. 0 = never"));
    TSetting orphan = Text(orphan_action, TRule::Choice,
                           "what happens to a user of a company group whose id the employee list no "
                           "longer holds");
    orphan.defaultText = "report";
    orphan.choices = "report|expire|disable|delete";
    add(Field(orphan, "Orphan action",
              "What happens to a BioStar 2 user of a company group whose id is no longer in the VORLAN "
              "list: only reported, access kept (report), its validity ended (expire), disabled with "
              "its cards (disable), or deleted; never while the list is empty"));
    add(Field(Integer(write_unchanged_users, 0, 1, 1, "1 writes users whose data did not change"),
              "Write unchanged users",
              "Checked: every listed user is written, also when BioStar 2 holds its values already. "
              "Unchecked: such users are left alone, which saves a write for each"));
    add(Field(Integer(log_retention_days, 0, kIntMax, 0,
                      "log and audit files older than this are removed; 0 = keep all", "days"),
              "Log retention", "Log and audit files older than this many days are removed; 0 = keep all"));

    group = TGroup::Alerts;
    add(Field(Integer(alert_after_failures, 1, kIntMax, 1, "failed cycles in a row before an alert is sent",
                      "cycles"),
              "Alert after failures", "How many refresh cycles must fail in a row before an alert is sent"));
    add(Field(Text(alert_command, TRule::Path,
                   "program run at each alert (the outcome in its environment, the status on its standard "
                   "input); empty for none"),
              "Alert program",
              "Program run at each alert, with the outcome in its environment and the status on its "
              "standard input; empty for none"));
    add(Field(Text(alert_smtp_url, TRule::MailUrl,
                   "mail server of the alerts: smtps://host:465, or smtp://host:587 with STARTTLS; empty for "
                   "no mail"),
              "Alert mail server",
              "Mail server of the alerts: smtps://host:465, or smtp://host:587 (STARTTLS required); empty "
              "for no mail"));
    add(Field(Text(alert_smtp_user, TRule::None, "login at the mail server; empty to send without one"),
              "Alert mail login", "Login at the mail server; empty to send without one"));
    add(Field(Secret(alert_smtp_password, "password of alert-smtp-user at the mail server (scrambled)"),
              "Alert mail password", "Password of that login at the mail server (stored scrambled)"));
    add(Field(Text(alert_smtp_ca_file, TRule::Path,
                   "PEM file of certificates trusted for the mail server besides the system's"),
              "Alert mail CA file",
              "For a mail server whose certificate is of its own making: the PEM file of that certificate, "
              "trusted besides the system's store. Empty: the system's store only"));
    add(Field(Text(alert_mail_from, TRule::Mail, "sender address of the alert mails"), "Alert mail from",
              "Sender address of the alert mails"));
    add(Field(
        Text(alert_mail_to, TRule::MailList, "recipients of the alert mails, apart by commas or blanks"),
        "Alert mail to", "Recipients of the alert mails, apart by commas or blanks"));
    add(Field(
        Text(alert_site, TRule::Line, "the site the alerts name; empty: the host name and the work centre"),
        "Alert site", "The site the alerts name in their subject; empty: the host name and the work centre"));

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

// True for empty text as well. TwoDigits relies on that to accept an empty value; IsUrl and
// ParseTime test for empty text themselves.
bool AllDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Every blank an operator may type or paste between ids (tab, line break, no-break space) as a
// space.
std::string BlanksAsSpaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            out += ' ';
        } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
            out += ' ';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

bool HasControl(std::string_view s) {
    for (char c : s) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
        // below 0x20; the cast keeps them acceptable.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return true;
    }
    return false;
}

// "/..." on Linux; "X:\...", "X:/..." or "\\server\share..." on Windows. Both forms pass on either
// system: the catalogue is the same for both.
bool IsAbsolutePath(const std::string &v) {
    // Reads the first character unchecked, so the value must not be empty; TextMeetsRule tests
    // that first.
    if (v.front() == '/')
        return true;
    const bool drive = v.size() >= 3 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
                       (v[2] == '\\' || v[2] == '/');
    return drive || v.rfind("\\\\", 0) == 0;
}

// Tests length and characters rather than looking the name up. Colons are accepted for IPv6
// addresses, whose enclosing brackets are removed before the character test.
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

// An address of one of two schemes (given in lower case, with "://") and a host.
bool IsUrlOf(std::string_view s, std::string_view scheme, std::string_view secureScheme) {
    if (HasControl(s) || s.find(' ') != std::string_view::npos)
        return false;
    const auto parts = urlparts::Split(s, scheme, secureScheme);
    return parts && IsHost(parts->host);
}

bool IsUrl(std::string_view s) {
    return IsUrlOf(s, "http://", "https://");
}

// The BioStar 2 API lies at /api/ of its server: an address with another path, a query or a
// fragment names something else. An IPv6 host needs its brackets, or its last group reads as
// the port.
bool IsBs2ApiUrl(std::string_view s) {
    if (!IsUrl(s))
        return false;
    const auto parts = urlparts::Split(s);
    if (parts->host.find(':') != std::string_view::npos && parts->host.front() != '[')
        return false;
    const std::string_view rest = parts->rest;
    return rest.empty() || rest == "/" || rest == "/api" || rest == "/api/";
}

// The comparison is exact, so "Delete" does not match the choice "delete".
bool InChoices(const TSetting &s, std::string_view value) {
    for (const auto &c : strutil::Split(s.choices, '|'))
        if (c == value)
            return true;
    return false;
}

// Joins the choices as a sentence would: two give "a" or "b", three give "a", "b" or "c", each in
// its quotes.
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
    // The hour may have one digit but the minutes need two, so "7:05" passes and "7:5" does not.
    // These tests also ensure that both parses below succeed, which is why their results are used
    // unchecked.
    if (h.empty() || h.size() > 2 || m.size() != 2 || !AllDigits(h) || !AllDigits(m))
        return std::nullopt;
    int32_t hours = *strutil::TryParseInt32(h), minutes = *strutil::TryParseInt32(m);
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    // "7:05" gives 7 * 60 + 5 = 425; the largest result is 1439, for "23:59".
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
    case TRule::Bs2ApiUrl:
        return v.empty() || IsBs2ApiUrl(v);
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
        return !HasControl(BlanksAsSpaces(v));
    case TRule::MailUrl:
        return v.empty() || IsUrlOf(v, "smtp://", "smtps://");
    case TRule::Mail:
        return v.empty() || IsMailAddress(v);
    case TRule::MailList: {
        for (const std::string &a : SplitIdList(v))
            if (!IsMailAddress(a))
                return false;
        return !HasControl(BlanksAsSpaces(v));
    }
    case TRule::Line:
        return !HasControl(v);
    case TRule::Range:
    case TRule::Time:
        return true;
    }
    return true;
}

[[noreturn]] void Refuse(const TSetting &s, const std::string &value) {
    throw AppError(RefusalText(s.name, s, value));
}

std::string FolderOf(const TSetting &s) {
    return s.folder == TFolder::Service ? AppServiceName : AppConfFolder;
}

} // namespace

std::string RefreshUsers(const char *suffix) {
    return std::string(RefreshJobName) + suffix;
}

// The table is built by the first call and is constant afterwards, so the pointers and references
// that Find and Get hand out stay valid while the program runs.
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

// An unknown name throws through Get, while a known entry without a first-start value gives an
// empty text.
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
    // Only names outside the catalogue are judged by their spelling; for a known entry its flag
    // decides, even if it says no. "x-password" and "x-password-2" count as secrets.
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
    case TRule::Bs2ApiUrl:
        return "an http:// or https:// address with a host, and no path or the path /api/";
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
    case TRule::MailUrl:
        return "an smtp:// or smtps:// address with a host";
    case TRule::Mail:
        return "one mail address (name@domain)";
    case TRule::MailList:
        return "mail addresses (name@domain) apart by commas or blanks";
    case TRule::Line:
        return "one line of text";
    }
    return "any text";
}

std::string RefusalText(std::string_view label, const TSetting &s, const std::string &value) {
    return std::string(label) + ": '" + strutil::OneLine(value) + "' is not valid: it takes " + RuleText(s);
}

void CheckInteger(const TSetting &s, int32_t value) {
    if (value < s.minimum || value > s.maximum)
        Refuse(s, std::to_string(value));
}

std::string CheckValue(const TSetting &s, const std::string &value) {
    if (s.kind == TKind::Integer) {
        std::optional<int32_t> n = strutil::TryParseInt32(value);
        // The plain number is tried first and hh:mm second, for Time entries only. "04:30" becomes
        // 4 * 60 + 30 = 270, which still has to lie within the entry's bounds and is returned as
        // "270".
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

// The registry object must already be open on the entry's folder; GetText sees to that for a
// single read.
std::string ReadText(TAPIRegistry &reg, std::string_view name) {
    const TSetting &s = Get(name);
    std::string value = reg.ReadString(s.name);
    // A stored empty text is treated like an absent value, so it cannot be used to override a
    // default.
    if (value.empty())
        return s.defaultText;
    if (!TextMeetsRule(s, value))
        throw AppError("Settings value '" + std::string(s.name) + "' is not valid ('" +
                       strutil::OneLine(value) + "'): it takes " + RuleText(s));
    return value;
}

int32_t ReadInteger(TAPIRegistry &reg, std::string_view name) {
    const TSetting &s = Get(name);
    // The default covers absence only. A stored number out of bounds throws below instead of
    // falling back, so a wrong setting does not go unnoticed.
    if (s.defaultInteger && !reg.ValueExists(s.name))
        return *s.defaultInteger;
    int32_t value = reg.ReadInteger(s.name);
    if (value < s.minimum || value > s.maximum)
        throw AppError("Settings value '" + std::string(s.name) + "' is not valid (" + std::to_string(value) +
                       "): it takes " + RuleText(s));
    return value;
}

std::string GetText(std::string_view name) {
    // Get runs first, so an unknown name throws before any folder is opened.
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
    for (char c : BlanksAsSpaces(text)) {
        if (c == ',' || c == ' ') {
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

bool IsMailAddress(std::string_view text) {
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size() || text.size() > 254)
        return false;
    // The plain form of a local part: printable ASCII without blanks, quotes, brackets or the
    // separators of an address list; no display names, comments or quoted parts.
    for (char c : text.substr(0, at)) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || std::string_view("<>()[]\\,;:\"@").find(c) != std::string_view::npos)
            return false;
    }
    const std::string_view domain = text.substr(at + 1);
    return domain.front() != '[' && domain.find(':') == std::string_view::npos && IsHost(domain) &&
           domain.back() != '.' && domain.back() != '-';
}

std::string WithUnit(const TSetting &s, const std::string &shown) {
    std::string out = shown;
    if (*s.unit && !shown.empty())
        out += std::string(" ") + s.unit;
    // Parses the value as given, not out, which may already carry the unit. For a repetition of
    // 240 the result is "240 minutes (04:00)"; text that is not a minute of the day gets no clock
    // form.
    if (s.rule == TRule::Time) {
        if (auto n = strutil::TryParseInt32(shown); n && *n >= 0 && *n < 24 * 60)
            out += " (" + Hhmm(*n) + ")";
    }
    return out;
}

} // namespace catalogue
