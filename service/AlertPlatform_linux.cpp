#include "service/AlertPlatform.h"

#include <climits>
#include <unistd.h>

namespace alerts {

std::string MachineName() {
    char name[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// The journal already has the cycle's lines; there is no event log to write to.
void WriteEventLogEntry(TEventType, const std::string &) {}

} // namespace alerts
