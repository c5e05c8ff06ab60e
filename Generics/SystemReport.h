#pragma once

#include <string>

// Reports a failure outside the service's own files: on standard error (under systemd that is the
// journal) and, on Windows, in the Application event log with the source "BS2_VORLAN".
void ReportSystemError(const std::string &text);

// The event-log source, registered with the service (its program is the source's message file),
// and the one message of that file: "%1", the report's text as it is.
inline constexpr const char *kEventLogSource = "BS2_VORLAN";
inline constexpr unsigned kEventLogMessageId = 1;
