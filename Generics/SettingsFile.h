#pragma once

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"

#include <string>
#include <vector>

// Text form of one folder of the file-backed settings store. A file reads:
//
//   BS2V-SETTINGS 1
//   # \SYSTEM\CurrentControlSet\Services\BS2_VORLAN_CONF
//   sz "bs2-api-url" "http://10.0.0.5:80/api/"
//   dword "Left" -120
//
// The first line names the format. Then one value per line: its type (sz = text, dword = signed
// 32-bit integer), its name in double quotes, and its value (a text in double quotes, or a decimal
// integer). Inside quotes, \\ \" \n \r \t and \xHH (one byte) are escapes; every other byte stands
// for itself. Blank lines and lines starting with # are ignored, as are blanks between and
// around the fields. Names are compared ignoring case (ASCII and Latin-1 letters), so a file
// holding two names that differ only in case is damaged.
namespace settingsfile {

inline constexpr const char *Header = "BS2V-SETTINGS 1";

// A settings file that cannot be parsed: a store that must be repaired, not a lack of rights.
// Its message names the file and the line and ends with "correct or remove it".
class DamagedError : public AppError {
public:
    using AppError::AppError;
};

// Throws DamagedError naming `where` and the line when the text is not a valid settings file.
std::vector<TAPIRegistry::TValueInfo> Parse(const std::string &text, const std::string &where);
// The file text; keyPath goes into a comment line for the reader's benefit.
std::string Render(const std::vector<TAPIRegistry::TValueInfo> &values, const std::string &keyPath);

// The form under which two names (or folder names) are the same.
std::string FoldName(const std::string &name);

} // namespace settingsfile
