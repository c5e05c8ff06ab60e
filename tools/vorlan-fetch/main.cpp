// vorlan-fetch: stores VORLAN settings and prints the employee list that the VORLAN client fetches
// with them, as a table. Used by the demo; handy against a real gateway too.
#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/StrUtils.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Compared as a whole with the last cut's reason to count inactive workers, so accents, case and
// spaces all matter.
constexpr const char *kInactiveReason = "Trabajador inactivo";

// A missing member becomes empty text, so an incomplete employee prints with blank cells and does
// not stop the listing.
std::string Member(const json::Value &obj, const char *name) {
    const json::Value *v = json::FindFirst(obj, name);
    return v ? json::ValueText(*v) : std::string();
}

// Pads or cuts to a width counted in code points, so accented names keep the columns straight.
std::string Cell(const std::string &text, size_t width) {
    // Flattened before it is measured, so the length and the cut apply to the text really printed.
    std::string one = strutil::OneLine(text);
    size_t len = strutil::Utf8Length(one);
    // With width 10, a text of 12 code points becomes its first 9 and "~". Setting len to width
    // then makes the padding zero; otherwise the unsigned subtraction below would wrap. Width must
    // be at least 1 for the same reason.
    if (len > width) {
        one = strutil::Utf8Left(one, width - 1) + "~";
        len = width;
    }
    return one + std::string(width - len, ' ');
}

// One table line, already text; cutDate and reason stay empty for an employee without cuts.
struct Row {
    std::string nif, name, company, cutDate, reason;
};

// Returns the exit code for main: 1 when the reply has no list, after printing the reply to show
// what came instead, and 0 otherwise, also for an empty list.
int PrintEmployees(const json::Value &reply) {
    const json::Value *list = json::FindPath(reply, "EmployeesStatusResponse.Employees");
    if (!list || !list->IsArray()) {
        std::cout << "The reply holds no EmployeesStatusResponse.Employees list:\n"
                  << json::ToPrettyText(reply, 4) << "\n";
        return 1;
    }
    std::vector<Row> rows;
    for (const auto &e : list->GetArray()) {
        Row r;
        r.nif = Member(e, "nif");
        // The parts are joined with spaces whether present or not; Trim takes off those left at
        // the ends when, say, the surnames are missing.
        r.name = strutil::Trim(Member(e, "name") + " " + Member(e, "firstSurname") + " " +
                               Member(e, "secondSurname"));
        r.company = Member(e, "nameCompany");
        // The last cut the list gives is the one that counts.
        if (const json::Value *cuts = json::FindFirst(e, "datesCortsCenters");
            cuts && cuts->IsArray() && !cuts->Empty()) {
            const json::Value &last = (*cuts)[cuts->Size() - 1];
            r.cutDate = Member(last, "cutDate");
            r.reason = Member(last, "reason");
        }
        rows.push_back(std::move(r));
    }
    // The least widths. NAME and COMPANY start at the length of their headings, so Cell does not
    // cut a heading when the values are short.
    size_t wNif = 9, wName = 4, wCompany = 7;
    for (const auto &r : rows) {
        wNif = std::max(wNif, strutil::Utf8Length(r.nif));
        wName = std::max(wName, strutil::Utf8Length(r.name));
        wCompany = std::max(wCompany, strutil::Utf8Length(r.company));
    }
    // The caps keep one long value from stretching the table; Cell shortens what exceeds them.
    wNif = std::min<size_t>(wNif, 16);
    wName = std::min<size_t>(wName, 40);
    wCompany = std::min<size_t>(wCompany, 36);
    const std::string sep = "  ";
    std::cout << Cell("NIF", wNif) << sep << Cell("NAME", wName) << sep << Cell("COMPANY", wCompany) << sep
              << Cell("LAST CUT", 10) << sep << "REASON\n";
    // Four separators stand between the five columns, and 20 stands for REASON, which has no fixed
    // width. At the least widths that is 9 + 4 + 7 + 10 + 8 + 20 = 58 dashes.
    std::cout << std::string(wNif + wName + wCompany + 10 + 4 * sep.size() + 20, '-') << "\n";
    size_t inactive = 0;
    for (const auto &r : rows) {
        if (r.reason == kInactiveReason)
            ++inactive;
        // The reason comes last and unpadded, so it can have any length without shifting a column.
        std::cout << Cell(r.nif, wNif) << sep << Cell(r.name, wName) << sep << Cell(r.company, wCompany)
                  << sep << Cell(r.cutDate, 10) << sep << strutil::OneLine(r.reason) << "\n";
    }
    std::cout << rows.size() << " employees, " << inactive << " of them inactive workers (\""
              << kInactiveReason << "\")\n";
    return 0;
}

} // namespace

// Only the option declarations, which never fail once written right, throw outside the handled
// part.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char **argv) {
    CLI::App app{"Stores VORLAN settings and prints the employee list fetched with them.\n"
                 "The settings folder is the service's (BS2_VORLAN_REGISTRY_ROOT selects the store's root).",
                 "vorlan-fetch"};
    // Exactly one subcommand is accepted, so below, when it is not `set`, it is `employees`.
    app.require_subcommand(1);

    auto *set = app.add_subcommand("set", "Store one text setting");
    std::string name, value;
    bool scramble = false;
    set->add_option("name", name, "Setting name, e.g. E_api_url")->required();
    set->add_option("value", value, "Text to store")->required();
    set->add_flag("--scrambled", scramble, "Store the scrambled form (passwords and keys)");

    auto *employees = app.add_subcommand("employees", "Fetch and print the employee list of a centre");
    std::string center;
    employees->add_option("--center", center, "Centre code (empty: all centres)");

    CLI11_PARSE(app, argc, argv);
    // Done before either branch touches the settings.
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);

    try {
        // A subcommand converts to true when it was given on the command line.
        if (*set) {
            if (scramble) {
                // Tested before anything is stored, so a refused value leaves the setting as it
                // was.
                if (!TCrypt::CanEncode(value)) {
                    std::cerr << "vorlan-fetch: ERROR: " << name
                              << " holds a character that cannot be scrambled\n";
                    return 1;
                }
                value = ScrambleForStore(value);
            }
            TAPIRegistry::SetString(AppConfFolder, name, value);
            return 0;
        }
        TdmGetVorlanRequest dmGetVorlanRequest;
        // The reply is reached through a raw pointer, so it is printed while dmGetVorlanRequest is
        // still in scope.
        const json::Value *reply = dmGetVorlanRequest.getEmployees(center);
        if (!reply) {
            std::cout << "The reply is empty or not JSON\n";
            return 1;
        }
        return PrintEmployees(*reply);
    } catch (const std::exception &e) {
        std::cerr << "vorlan-fetch: ERROR: " << e.what() << "\n";
        return 1;
    }
}
