#pragma once

#include "Generics/ServiceManager.h"

#include <string>
#include <string_view>

// The systemd side of service control as pure functions: names, the unit file a service is
// registered with, and how systemd's unit states read as service states. The unit runs as root,
// so nothing taken from a folder name or a display name may add lines or change the command:
// control characters are refused and every value is escaped as systemd reads it.
namespace systemdunit {

// Letters, digits, "_", "-" and "." only, starting with a letter, a digit or "_" (so the name
// can never read as an option or a hidden file), at most kMaxServiceNameLength characters.
inline constexpr size_t kMaxServiceNameLength = 200;
bool IsValidServiceName(std::string_view name);
// AppError "Invalid service name: '<name>'" for a name IsValidServiceName refuses.
void CheckServiceName(std::string_view name);

// "<name>.service"
std::string UnitName(std::string_view serviceName);

// One command-line word in double quotes, with backslash, double quote, "%" and "$" written as
// systemd reads them back (\\, \", %% and $$); AppError for a control character or text that is
// not UTF-8.
std::string QuoteWord(std::string_view text);

// The value of ExecStart= that runs exactly the executable at path, without arguments. The path
// must be absolute and normalised, with no control character and none of "\"", "'" or "\\"
// (systemd refuses those in an executable name however they are escaped); "%" is doubled. The
// executable name gets no variable expansion but the program's argv[0] does, so a path holding
// "$" names argv[0] separately ("@" form) with "$" written "$$" there.
std::string ExecStartValue(std::string_view path);

// The value of Description=: control characters and a final backslash (a line continuation)
// refused, "%" doubled.
std::string DescriptionValue(std::string_view displayName);

// The folder of the settings store below which the service writes (its default root lives there).
inline constexpr const char *kSettingsFolder = "/etc/bs2_vorlan";

// The whole unit file of the service, the only source of its text (the package's unit is
// written from it at build time): simple foreground daemon, restarted on failure, a stop given two
// minutes, started with the multi-user target, in a sandbox that lets it write only its data
// folder (the executable's folder) and the settings folder.
std::string UnitFileText(std::string_view displayName, std::string_view executablePath);

// ImagePath as the service control manager records it: the path in double quotes.
std::string ImagePathValue(std::string_view executablePath);

// A unit as systemd reports it. exists is false for LoadState "not-found" (or none); the status
// carries the service state (0 for an active state this system does not know) and accepts the
// stop while running.
struct TUnitStatus {
    bool exists = false;
    TServiceStatus status;
};
TUnitStatus StatusFromUnitState(std::string_view loadState, std::string_view activeState);

} // namespace systemdunit
