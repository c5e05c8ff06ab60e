/*
 * Gives the service panel's expected state on Linux, where "Create" stays disabled.
 */
#include "SettingsTestSupport.h"

namespace settingstest {

TNoService NoService() {
    return {QStringLiteral("No systemd"),
            QStringLiteral("VORLAN service cannot be created: systemd is not running on this machine."),
            false};
}

} // namespace settingstest
