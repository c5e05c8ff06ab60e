/*
 * Builds the journal's path from its folder; an empty folder gives the bare file name, relative to
 * the working directory.
 */
#include "Generics/JournalFile.h"

namespace journalfile {

std::string JournalPath(const std::string &folder) {
    if (folder.empty())
        return kJournalFileName;
    const char last = folder.back();
    return (last == '/' || last == '\\') ? folder + kJournalFileName : folder + "/" + kJournalFileName;
}

} // namespace journalfile
