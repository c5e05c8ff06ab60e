#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TAPIRegistry;

// The one table of every settings value of the system: its name, type, default, whether it is a
// secret, the rule its field applies and its unit. The settings program, the "config" commands,
// the first-start defaults and the service read names, defaults and rules from here only.
namespace catalogue {

// ---------------------------------------------------------------- names

// Window geometry (settings program).
inline constexpr const char *Left = "Left";
inline constexpr const char *Top = "Top";
inline constexpr const char *Width = "Width";
inline constexpr const char *Height = "Height";
inline constexpr const char *WindowState = "WindowState";
// BioStar 2 connection.
inline constexpr const char *bs2_api_protocol = "bs2-api-protocol";
inline constexpr const char *bs2_api_ip = "bs2-api-ip";
inline constexpr const char *bs2_api_port = "bs2-api-port";
inline constexpr const char *bs2_api_url = "bs2-api-url";
inline constexpr const char *bs2_userid = "bs2-userid";
inline constexpr const char *bs2_password = "bs2-password";
inline constexpr const char *bs2_api_ca_file = "bs2-api-ca-file";
inline constexpr const char *bs2_api_timeout = "bs2-api-timeout";
inline constexpr const char *bs2_page_size = "bs2-page-size";
inline constexpr const char *bs2_connections = "bs2-connections";
// Application parameters (the names of their edit fields).
inline constexpr const char *E_user_group = "E_user_group";
inline constexpr const char *E_api_url = "E_api_url";
inline constexpr const char *E_api_suburl_employees = "E_api_suburl_employees";
inline constexpr const char *E_api_suburl_recalculate_dni = "E_api_suburl_recalculate_dni";
inline constexpr const char *E_api_version = "E_api_version";
inline constexpr const char *E_Ocp_Apim_Subscription_Key = "E_Ocp_Apim_Subscription_Key";
inline constexpr const char *E_TenantId = "E_TenantId";
inline constexpr const char *E_userId = "E_userId";
inline constexpr const char *E_userPassword = "E_userPassword";
inline constexpr const char *E_uniqueID = "E_uniqueID";
inline constexpr const char *E_num_center = "E_num_center";
inline constexpr const char *E_inc_cut_date = "E_inc_cut_date";
// VORLAN request bound and the run's own values.
inline constexpr const char *vorlan_api_total_timeout = "vorlan-api-total-timeout";
inline constexpr const char *metrics_file = "metrics-file";
inline constexpr const char *delete_brake_count = "delete-brake-count";
inline constexpr const char *delete_brake_percent = "delete-brake-percent";
inline constexpr const char *delete_brake_min = "delete-brake-min";
inline constexpr const char *protected_users = "protected-users";
inline constexpr const char *leaver_action = "leaver-action";
inline constexpr const char *leaver_delete_after_days = "leaver-delete-after-days";
inline constexpr const char *orphan_action = "orphan-action";
inline constexpr const char *write_unchanged_users = "write-unchanged-users";
inline constexpr const char *log_retention_days = "log-retention-days";
// Alerts: a failed cycle, deletions held by the brake, and the recovery after them.
inline constexpr const char *alert_after_failures = "alert-after-failures";
inline constexpr const char *alert_command = "alert-command";
inline constexpr const char *alert_smtp_url = "alert-smtp-url";
inline constexpr const char *alert_smtp_user = "alert-smtp-user";
inline constexpr const char *alert_smtp_password = "alert-smtp-password";
inline constexpr const char *alert_smtp_ca_file = "alert-smtp-ca-file";
inline constexpr const char *alert_mail_from = "alert-mail-from";
inline constexpr const char *alert_mail_to = "alert-mail-to";
inline constexpr const char *alert_site = "alert-site";
// The service's own folder (AppServiceName).
inline constexpr const char *Description = "Description";
inline constexpr const char *ImagePath = "ImagePath";

// Job settings are the job's name followed by one of these suffixes.
inline constexpr const char *kPeriodicallyStartTime = "-timer-periodically-start-time";
inline constexpr const char *kPeriodicallyRepetitions = "-timer-periodically-repetitions";
inline constexpr const char *kPeriodicallyDescripcio = "-timer-periodically-descripcio";
inline constexpr const char *kPeriodicallyDay = "-timer-periodically-day";
inline constexpr const char *kRepeatedlyFrequency = "-timer-repeatedly-frequency";
inline constexpr const char *kRepeatedlyDescripcio = "-timer-repeatedly-descripcio";
inline constexpr const char *kApiUrl = "-api-url";
inline constexpr const char *kApiBasicAuthUsername = "-api-basic-auth-username";
inline constexpr const char *kApiBasicAuthPassword = "-api-basic-auth-password";

// The system's one job and its schedule defaults.
inline constexpr const char *RefreshJobName = "refresh-users";
inline constexpr const char *RefreshJobDescription = "Refresh users";
inline constexpr int32_t RefreshDefaultStartMinute = 0;
inline constexpr int32_t RefreshDefaultRepetitions = 240;
std::string RefreshUsers(const char *suffix); // RefreshJobName + suffix

// ---------------------------------------------------------------- the table

enum class TKind { Text, Integer };
enum class TFolder { Conf, Service }; // AppConfFolder or AppServiceName
// Who owns a value: the window, the BioStar 2 connection panel, the application parameters, the
// run's own values, the alerts, the refresh schedule, the service's own folder.
enum class TGroup { Window, Bs2, Parameters, Run, Alerts, Schedule, Service };

// What a value accepts. Integer rules use the entry's minimum and maximum.
enum class TRule {
    None,      // any text
    TwoDigits, // empty, or one or two digits
    Url,       // http:// or https:// and a host
    Bs2ApiUrl, // Url without a path, or with the path /api/
    Path,      // an absolute path
    Host,      // a host name or an IP address
    Port,      // 1 to 65535
    Protocol,  // "http" or "https"
    Choice,    // one of the entry's choices
    IdList,    // user ids apart by commas or blanks
    Range,     // an integer from minimum to maximum
    Time,      // minutes as an integer from minimum to maximum, also given as hh:mm
    MailUrl,   // smtp:// or smtps:// and a host
    Mail,      // one mail address, name@domain
    MailList,  // mail addresses apart by commas or blanks
    Line,      // one line of text: no control characters
};

struct TSetting {
    const char *name;
    TKind kind;
    TFolder folder;
    TRule rule;
    bool secret;
    // What an absent value reads as through ReadText/ReadInteger. Integers without a default
    // keep the store's error for an absent value.
    const char *defaultText;
    std::optional<int32_t> defaultInteger;
    // Written at the first start (settings program, "config defaults") when nothing is stored.
    bool firstStart;
    const char *firstStartText;
    int32_t minimum, maximum;
    const char *choices; // Choice: the accepted texts apart by "|"
    const char *unit;    // shown after the value by "config list"; empty for none
    const char *help;    // one line for "config keys" and the man page
    TGroup group;
    // The settings program's field: its caption (empty: the program shows no field of its own
    // making for the value) and what its tooltip explains (empty: the help line).
    const char *caption = "";
    const char *tip = "";
};

const std::vector<TSetting> &All();
// Case-insensitive, as the store's names are; nullptr when the catalogue does not know it.
const TSetting *Find(std::string_view name);
// The entry of a name the code itself uses; a name missing from the table is a programming error.
const TSetting &Get(std::string_view name);

// A secret: a catalogue entry marked so, or a name the field builders use for a password
// ("...-password", "...-secret", and their numbered forms).
bool IsSecret(std::string_view name);

// The first-start default of a value; empty when it has none.
const char *FirstStartText(std::string_view name);
// The most digits a digits-only field takes; -1 for a value that is not digits only.
int MaxDigits(std::string_view name);

// What the rule accepts, for messages: "one or two digits", "an integer from 0 to 100", ...
std::string RuleText(const TSetting &s);
// Why `value` is refused, naming the value by `label` (its name, or a field's caption):
// "<label>: '<value>' is not valid: it takes <rule>".
std::string RefusalText(std::string_view label, const TSetting &s, const std::string &value);

// Checks a value to be stored against its rule and gives it in the form to store (integers as
// decimal text, "hh:mm" turned into minutes). AppError "<name>: '<value>' is not valid: it takes
// <rule>" otherwise.
std::string CheckValue(const TSetting &s, const std::string &value);
// The same check for an integer value.
void CheckInteger(const TSetting &s, int32_t value);

// Reading with the default and the rule: an absent value gives its default; a present value that
// breaks its rule fails with AppError "Settings value '<name>' ..." naming the rule.
std::string ReadText(TAPIRegistry &reg, std::string_view name);
int32_t ReadInteger(TAPIRegistry &reg, std::string_view name);
// One-shot forms that open the entry's folder for the one read.
std::string GetText(std::string_view name);
int32_t GetInteger(std::string_view name);

// The user ids of an id list ("12, 15 20" gives 12, 15 and 20): apart by commas or any blanks
// (spaces, tabs, line breaks, no-break spaces). The addresses of a mail list alike.
std::vector<std::string> SplitIdList(std::string_view text);
// Whether `text` is one mail address as the Mail rule takes it.
bool IsMailAddress(std::string_view text);

// A stored value as "config list" shows it: with its unit, and a time also as hh:mm.
std::string WithUnit(const TSetting &s, const std::string &shown);

} // namespace catalogue
