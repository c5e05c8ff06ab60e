/*
 * Decides from the stored settings whether a refresh cycle may run, and answers with text rather
 * than a flag: an empty string means ready. The VORLAN address must be present and its host must
 * lie outside the reserved example domains, while the BioStar 2 address only has to be present.
 */
#include "sync/Readiness.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"

namespace syncrun {

namespace {

// The host of an http(s) URL, lower case; empty when there is none.
std::string HostOf(const std::string &url) {
    std::string rest = strutil::ToLowerAscii(url);
    const size_t scheme = rest.find("://");
    if (scheme == std::string::npos)
        return {};
    rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // An IPv6 literal has colons of its own, so it is cut at its bracket before the port is looked
    // for: "[::1]:8443" gives "[::1]".
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

// RFC 2606 reserves "example" (and example.com, .net, .org) for documentation: never a real host.
bool IsPlaceholderHost(const std::string &host) {
    // A fully qualified name may end in a dot, so "example.com." must compare equal to
    // "example.com".
    std::string h = host;
    while (!h.empty() && h.back() == '.')
        h.pop_back();
    for (const char *reserved : {"example", "example.com", "example.net", "example.org"}) {
        const std::string r = reserved;
        // The added dot makes this match whole labels: "api.example.com" is reserved,
        // "myexample.com" is not.
        if (h == r || strutil::EndsWith(h, "." + r))
            return true;
    }
    return false;
}

} // namespace

std::string NotConfiguredReason(TAPIRegistry &reg) {
    std::string reason;
    auto add = [&reason](const std::string &item) { reason += (reason.empty() ? "" : "; ") + item; };
    const std::string program = AppProgramName;
    const std::string vorlan = strutil::Trim(reg.ReadString(catalogue::E_api_url));
    if (vorlan.empty())
        add(std::string(catalogue::E_api_url) + " is not set (\"" + program + " config set " +
            catalogue::E_api_url + " URL\")");
    else if (IsPlaceholderHost(HostOf(vorlan)))
        add(std::string(catalogue::E_api_url) + " is still the placeholder " + vorlan + " (\"" + program +
            " config set " + catalogue::E_api_url + " URL\")");
    if (strutil::Trim(reg.ReadString(catalogue::bs2_api_url)).empty())
        add(std::string(catalogue::bs2_api_url) + " is not set (\"" + program +
            " config bs2 --host HOST --user USER\")");
    return reason;
}

std::string NotConfiguredReason() {
    TAPIRegistry reg(AppConfFolder, true);
    return NotConfiguredReason(reg);
}

} // namespace syncrun
