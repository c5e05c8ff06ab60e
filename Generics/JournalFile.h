#pragma once

#include <string>

// The one place that lays down the empty journal "bbdd.db3" beside the service executable (the
// journal never creates its own file): at --install and at the settings program's "Create".
namespace journalfile {

inline constexpr const char *kJournalFileName = "bbdd.db3";

// The journal's path in a folder (which may or may not end with a separator).
std::string JournalPath(const std::string &folder);

// Creates the file empty, readable and writable by its owner alone, when nothing is at that path;
// whatever is there (a journal, a link) is kept and never written through. True when it was
// created. AppError "Cannot create the journal <path>: <reason>" otherwise.
bool EnsureEmptyJournal(const std::string &path);

} // namespace journalfile
