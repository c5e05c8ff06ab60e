#pragma once

// What the alerts need of the platform: the machine's name for the site they name, and, on
// Windows, an entry in the Application event log (source "BS2_VORLAN"); Linux writes none.
#include <string>

namespace alerts {

enum class TEventType { Error, Warning, Information };

// The machine's host name; empty when the system gives none.
std::string MachineName();

// One entry of the event log. Never raises; an entry that cannot be written is left out.
void WriteEventLogEntry(TEventType type, const std::string &text);

} // namespace alerts
