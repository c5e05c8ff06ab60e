#pragma once

// The people an administrator has to look after, as the decisions of a run or a plan show them:
// the employees whose BioStar 2 access ends soon (whose documents the compliance office chases)
// and the orphans (users of the company groups whose ids the list no longer holds). The report
// command prints the first; each cycle keeps both in the data folder for the settings program's
// status page.
#include "Generics/DateTime.h"
#include "sync/Decision.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace syncrun {

// The days ahead the report looks by default, and that a cycle keeps.
inline constexpr int32_t kExpiringDays = 14;
// The file of a data folder where a cycle keeps them.
inline constexpr const char *kPeopleReportFileName = "people.json";

// An employee whose access ends soon.
struct TExpiring {
    std::string nif, name, company;
    dt::TDateTime expiry = dt::Unset(); // as BioStar 2 keeps it once the list is applied
    int32_t daysLeft = 0;               // calendar days from today to the expiry's day
    std::string cutDate;                // the cut date the expiry comes from, as VORLAN sent it
    std::string reason;                 // the latest cut date's reason
    bool operator==(const TExpiring &) const = default;
};

// The active employees whose user's expiry, once the list is applied (what a cycle writes: the
// last cut date plus E_inc_cut_date), lies after `now` and no more than `days` calendar days
// ahead of today; by company, then by expiry, then by nif. Expiries are wall-clock times of the
// machine's zone kept as UTC, so `now` is taken so too.
std::vector<TExpiring> ExpiringEmployees(const std::vector<TDecision> &decisions, dt::TDateTime now,
                                         int32_t days);

// An orphan as a cycle met it.
struct TOrphanSeen {
    std::string nif, name, group;
    std::string action; // "report", "expire", "disable", "delete", "held", "unchanged"
    std::string result; // "ok", "refused", "failed"; empty when nothing was sent
    bool operator==(const TOrphanSeen &) const = default;
};

struct TPeopleReport {
    dt::TDateTime generated = dt::Unset();
    std::vector<TOrphanSeen> orphans;
    std::string orphanProblem; // why the orphans could not be found; empty when they were
    int32_t days = kExpiringDays;
    std::vector<TExpiring> expiring;
};

std::string PeopleReportJson(const TPeopleReport &report);
// Fails with an AppError when the text is not such a report.
TPeopleReport ParsePeopleReport(const std::string &text);
// The report kept in `folder` (ending in a separator); nothing when there is none. AppError naming
// the file when it cannot be read.
std::optional<TPeopleReport> ReadPeopleReport(const std::string &folder);
// Keeps it there, atomically (it names people: private). AppError naming the file on failure.
void StorePeopleReport(const std::string &folder, const TPeopleReport &report);

// The expiring list for people: one block per company, a row per employee.
std::string ExpiringText(const std::vector<TExpiring> &rows, int32_t days, dt::TDateTime generated);
// As JSON: {"generated", "days", "employees", "companies": [{"company", "employees": [...]}]}.
std::string ExpiringJson(const std::vector<TExpiring> &rows, int32_t days, dt::TDateTime generated);
// As CSV (RFC 4180, lines ending CRLF), a header line and one line per employee.
std::string ExpiringCsv(const std::vector<TExpiring> &rows);

// One CSV field: quoted when it holds a comma, a quote, CR or LF (quotes doubled); a text that a
// spreadsheet would take for a formula (starting with =, +, - or @) gets a leading apostrophe.
std::string CsvField(const std::string &text);

} // namespace syncrun
