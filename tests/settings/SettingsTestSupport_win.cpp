/*
 * Gives the service panel's expected state on Windows, where "Create" is enabled.
 */
#include "SettingsTestSupport.h"

namespace settingstest {

TNoService NoService() {
    return {QStringLiteral("Not Exist"), QStringLiteral("VORLAN service not created."), true};
}

} // namespace settingstest
