// The file-backed settings store's parser on arbitrary text: it accepts a file or refuses it
// with an AppError, and what it accepts renders to a file that parses to the same values.
#include "FuzzSupport.h"

#include "Generics/AppError.h"
#include "Generics/SettingsFile.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(fuzz::Text(data, size));
    std::vector<TAPIRegistry::TValueInfo> values;
    try {
        values = settingsfile::Parse(text, "fuzz");
    } catch (const AppError &) {
        return 0;
    }
    const std::string rendered = settingsfile::Render(values, "\\SYSTEM\\CurrentControlSet\\Services\\FUZZ");
    std::vector<TAPIRegistry::TValueInfo> again;
    try {
        again = settingsfile::Parse(rendered, "fuzz (rendered)");
    } catch (const AppError &) {
        FUZZ_CHECK(!"a rendered file does not parse");
    }
    FUZZ_CHECK(again.size() == values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        FUZZ_CHECK(again[i].name == values[i].name);
        FUZZ_CHECK(again[i].type == values[i].type);
        if (values[i].type == TAPIRegistry::TValueType::String)
            FUZZ_CHECK(again[i].text == values[i].text);
        else
            FUZZ_CHECK(again[i].integer == values[i].integer);
    }
    return 0;
}
