/*
 * Turns service names, display names and executable paths into systemd unit text, and systemd's
 * state words back into service states. UnitFileText gets its Description and ExecStart values
 * from the two functions that check them, so a refused value throws before any unit text is put
 * together. Escaping differs from place to place because systemd does not read quotes, "%" and "$"
 * alike in every setting. Nothing here keeps state, touches the disk or runs a command.
 */
#include "Generics/SystemdUnit.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <filesystem>

namespace systemdunit {

namespace {

bool HasControlCharacter(std::string_view s) {
    for (char c : s) {
        // Compared as unsigned: where char is signed, the bytes of "ñ" (C3 B1) would be negative
        // and count as below 0x20.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return true;
    }
    return false;
}

// Text passes when decoding it and encoding it again gives the same bytes, so whatever the decoder
// replaces or drops shows as a difference.
bool IsUtf8(std::string_view s) {
    auto cps = strutil::DecodeUtf8(s);
    return strutil::EncodeUtf8(std::u32string(cps.begin(), cps.end())) == s;
}

// Refused text is echoed in messages with its control characters shown as "?".
std::string Printable(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            c = '?';
    }
    return out;
}

// Does not return, so each check in ExecStartValue can build on the ones before it.
[[noreturn]] void RefusePath(std::string_view path, const std::string &why) {
    throw AppError("The service executable path '" + Printable(path) + "' " + why);
}

} // namespace

bool IsValidServiceName(std::string_view name) {
    if (name.empty() || name.size() > kMaxServiceNameLength)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // The ranges are spelled out so that the locale has no say and no byte of a non-ASCII
        // letter passes.
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '_')
            continue;
        // Allowed from the second character on: "a-b.c" is valid, while "-a" and ".a" fall through
        // to the refusal.
        if ((c == '-' || c == '.') && i > 0)
            continue;
        return false;
    }
    return true;
}

void CheckServiceName(std::string_view name) {
    if (!IsValidServiceName(name))
        throw AppError("Invalid service name: '" + Printable(name) + "'");
}

// The name is joined as given; checking it is the separate step of CheckServiceName.
std::string UnitName(std::string_view serviceName) {
    return std::string(serviceName) + ".service";
}

std::string QuoteWord(std::string_view text) {
    if (HasControlCharacter(text))
        throw AppError("A control character cannot be written in a unit file: '" + Printable(text) + "'");
    if (!IsUtf8(text))
        throw AppError("Text that is not UTF-8 cannot be written in a unit file");
    // One pass over the input, so a character added as an escape is not escaped again: a"b$5%
    // becomes "a\"b$$5%%".
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string ExecStartValue(std::string_view path) {
    if (HasControlCharacter(path))
        RefusePath(path, "holds a control character");
    if (!IsUtf8(path))
        RefusePath(path, "is not UTF-8");
    // The empty test comes first because front() here and back() below need at least one
    // character.
    if (path.empty() || path.front() != '/')
        RefusePath(path, "is not absolute");
    // The final slash has its own test because normalising keeps it: "/opt/app/" comes back
    // unchanged. "/opt//app" and "/opt/x/../app" both become "/opt/app" and are refused as
    // different.
    if (path.back() == '/' || std::filesystem::path(path).lexically_normal().string() != path)
        RefusePath(path, "is not a normalised file path");
    if (path.find_first_of("\"'\\") != std::string_view::npos)
        RefusePath(path, "holds a quote or a backslash, which systemd refuses in an executable name");
    // Specifiers are resolved in the executable name too; variables are not.
    std::string executable = "\"" + strutil::ReplaceAll(std::string(path), "%", "%%") + "\"";
    if (path.find('$') == std::string_view::npos)
        return executable;
    // The first word is the file to run, the second its argv[0]: "/opt/a$b" gives @"/opt/a$b"
    // "/opt/a$$b".
    return "@" + executable + " " + QuoteWord(path);
}

std::string DescriptionValue(std::string_view displayName) {
    if (HasControlCharacter(displayName))
        throw AppError("The service display name '" + Printable(displayName) + "' holds a control character");
    if (!IsUtf8(displayName))
        throw AppError("The service display name is not UTF-8");
    // In UnitFileText the Documentation= line follows this value and would be joined to it. A
    // backslash elsewhere in the name passes unchanged.
    if (!displayName.empty() && displayName.back() == '\\')
        throw AppError("The service display name '" + std::string(displayName) + "' ends with a backslash");
    return strutil::ReplaceAll(std::string(displayName), "%", "%%");
}

std::string UnitFileText(std::string_view displayName, std::string_view executablePath) {
    std::string description = DescriptionValue(displayName);
    std::string execStart = ExecStartValue(executablePath);
    // ExecStartValue has refused quotes, backslashes and control characters in the path.
    auto pathWord = [](std::string_view p) {
        // "$" stays single, unlike in QuoteWord: systemd expands variables in command lines, not
        // in ReadWritePaths=.
        return "\"" + strutil::ReplaceAll(std::string(p), "%", "%%") + "\"";
    };
    const std::string dataFolder = std::filesystem::path(executablePath).parent_path().string();
    // The order of the SystemCallFilter= lines matters: the first sets the allowed calls, the "~"
    // line takes groups out, and the last puts @chown back. The empty CapabilityBoundingSet=
    // leaves root without capabilities, so ordinary file permissions bind it too. The "-" before
    // the settings folder lets the unit start when that folder does not exist.
    return "[Unit]\n"
           "Description=" +
           description +
           "\n"
           "Documentation=man:BS2_VORLAN(8)\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           execStart +
           "\n"
           "Restart=on-failure\n"
           "TimeoutStopSec=2min\n"
           // Root, for the root-only settings store, in a sandbox that leaves it nothing else: it
           // writes only its data folder (journal, logs, status, audit) and the settings store.
           "UMask=0077\n"
           "NoNewPrivileges=yes\n"
           "CapabilityBoundingSet=\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=" +
           pathWord(dataFolder) + " " + pathWord(std::string("-") + kSettingsFolder) +
           "\n"
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "PrivateMounts=yes\n"
           "PrivateDevices=yes\n"
           "DevicePolicy=closed\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "ProcSubset=pid\n"
           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "RemoveIPC=yes\n"
           "KeyringMode=private\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallFilter=~@privileged @resources\n"
           "# @privileged holds fchown, which SQLite running as root calls on its rollback journal:\n"
           "# without it the first cycle is killed with SIGSYS.\n"
           "SystemCallFilter=@chown\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Only adds the quotes: "%" is not doubled, since this value is not unit file text, and the path
// is not checked.
std::string ImagePathValue(std::string_view executablePath) {
    return "\"" + std::string(executablePath) + "\"";
}

TUnitStatus StatusFromUnitState(std::string_view loadState, std::string_view activeState) {
    TUnitStatus result;
    if (loadState.empty() || loadState == "not-found")
        return result;
    // Set before the active state is looked at, so a unit in an unknown state still counts as
    // existing.
    result.exists = true;
    result.status.dwServiceType = 0x10; // a service in its own process
    // "failed" reads as stopped just like "inactive", so the result does not tell a crash from a
    // normal stop.
    TServiceState state;
    if (activeState == "inactive" || activeState == "failed")
        state = TServiceState::ssStopped;
    else if (activeState == "activating")
        state = TServiceState::ssStartPending;
    else if (activeState == "deactivating")
        state = TServiceState::ssStopPending;
    else if (activeState == "active" || activeState == "reloading" || activeState == "refreshing")
        state = TServiceState::ssRunning;
    else
        return result; // state 0: "Service State unknown" when asked
    result.status.dwCurrentState = static_cast<uint32_t>(state);
    // "reloading" and "refreshing" were mapped to running above, so they accept a stop too; the
    // pending states accept no control.
    if (state == TServiceState::ssRunning)
        result.status.dwControlsAccepted = kServiceAcceptStop;
    return result;
}

} // namespace systemdunit
