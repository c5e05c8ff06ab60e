#pragma once

// history NIF [--days N] [--json] [--dir DIR]: one employee's audit lines, read from the audit
// files of the data folder (audit/audit_yyyymmdd.jsonl), oldest first and newest last. A damaged
// line is left out with a note naming its file and line; it never ends the reading.
#include "Generics/DateTime.h"
#include "service/CommandLine.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace history {

// At most this many notes of damaged lines per file; the rest are counted.
inline constexpr size_t kNotesPerFile = 10;

struct THistory {
    std::vector<std::string> lines; // the audit lines of the nif, as they are in the files
    std::vector<std::string> notes; // damaged lines and files that could not be read
    bool incomplete = false;        // a file or the folder could not be read
    size_t files = 0;               // audit files read
};

// The audit lines of `nif` in `dataFolder` (ending in a separator) over the last `days` local days
// up to `today` (today is one), or every day kept when `days` is 0.
THistory ReadHistory(const std::string &dataFolder, const std::string &nif, int days,
                     const dt::LocalTime &today);

// One audit line for a person: "2025-03-10 09:30:21 UTC  update  ok  expiry: ... -> ...".
// Throws AppError when the line is not an audit line.
std::string LineText(const std::string &auditLine);

// The command; `exeFolder` stands in when the service records no ImagePath. Exit 0 when the
// files were read (whether or not they hold the nif), 1 when one could not be.
int RunHistoryCommand(const ServiceOptions &options, const std::string &exeFolder, std::ostream &out,
                      std::ostream &err);

} // namespace history
