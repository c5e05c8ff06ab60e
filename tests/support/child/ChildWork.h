#pragma once

// What the test child writes, shared with the tests that check it afterwards.
#include <cstdio>
#include <string>

namespace childwork {

inline std::string SettingsName(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "field-%05d", i);
    return buf;
}

inline std::string SettingsValue(int i) {
    return "value " + std::to_string(i) + " with \"quotes\" and a \\ backslash";
}

inline std::string JournalRow(int i) {
    return "12345678Z" + std::to_string(i) + "AnaRuizPérezACME S.L.01/03/2025Fin de obra";
}

} // namespace childwork
