#pragma once

#include <string>

// Reports a failure outside the service's own files: on standard error (under systemd that is the
// journal) and, on Windows, in the Application event log with the source "BS2_VORLAN".
void ReportSystemError(const std::string &text);
