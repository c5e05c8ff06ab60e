#pragma once

#include <string>

// Creation of the journal file, the one platform-dependent step of preparing it.
namespace journalfile {

// Creates `file` empty when nothing is at that path, never through a symbolic link (a dangling
// link counts as something there), readable and writable by the service's account alone (mode
// 0600 on Linux). True when it created the file; false when something was already there.
// AppError "Cannot create the journal <file>: <reason>" otherwise.
bool CreateEmptyIfMissing(const std::string &file);

} // namespace journalfile
