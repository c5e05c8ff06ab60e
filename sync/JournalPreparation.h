#pragma once

#include <functional>
#include <string>

class TdmLastVorlanQuery;

// Readies the journal pathServei + "bbdd.db3" for a run and connects it. The journal only
// records what was applied, so a lost journal costs one run that writes every listed employee
// again, while a journal that cannot be opened would stop every run for ever:
// - a missing journal is created empty (mode 0600, never through a symbolic link), with a line;
// - one that is not a database or fails SQLite's integrity check is renamed
//   "bbdd.db3.damaged-<yyyymmddhhmmss>" (its side files with it) and replaced by an empty one,
//   with a line;
// - one held locked by another program fails after the journal's busy time-out, once;
// - anything else that keeps it from opening (rights, a folder in its place) fails with the
//   database's message, and nothing is moved.
// Lines go to `log` when it is set.
void PrepareJournal(TdmLastVorlanQuery &journal, const std::string &pathServei,
                    const std::function<void(const std::string &)> &log);
