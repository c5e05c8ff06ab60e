#pragma once

// Values derived from one element of the VORLAN employee list, as pure functions.
#include "Generics/DateTime.h"
#include "Generics/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emp {

// The reason that marks a worker who is no longer active (compared case included).
inline constexpr const char *InactiveReason = "Trabajador inactivo";

// What the synchroniser derives from one employee's texts, over texts held elsewhere (a run's
// list holds each once): no copy is made to read them.
struct TEmployeeView {
    std::string_view nif;
    std::string_view name;
    std::string_view firstSurname;
    std::string_view secondSurname;
    std::string_view nameCompany;
    std::string_view cutDate; // text of the last element of datesCortsCenters
    std::string_view reason;  // reason of the element with the latest date
    dt::TDateTime cutDay{};   // date of cutDate at 00:00
    dt::TDateTime latest{};   // the latest cut date

    // The journal's dades: the seven texts joined with nothing between them. Stored journals
    // depend on this form.
    std::string RecordString() const;
    // name + " " + firstSurname + " " + secondSurname
    std::string FullName() const;
    // The user group of the employee.
    std::string_view GroupName() const { return nameCompany; }
    // nif / full name / company / cut date / reason, for the log.
    std::string DetailText() const;
    bool Inactive() const { return reason == InactiveReason; }
    // The cut date at 00:00 plus incDays whole days.
    dt::TDateTime Expiry(int32_t incDays) const;
};

// One employee as the synchroniser handles it. Texts are the member texts as VORLAN sent them.
struct TEmployeeRecord {
    std::string nif;
    std::string name;
    std::string firstSurname;
    std::string secondSurname;
    std::string nameCompany;
    std::string cutDate;  // text of the last element of datesCortsCenters
    std::string reason;   // reason of the element with the latest date
    dt::TDateTime cutDay; // date of cutDate at 00:00
    dt::TDateTime latest; // the latest cut date

    TEmployeeView View() const {
        return {nif, name, firstSurname, secondSurname, nameCompany, cutDate, reason, cutDay, latest};
    }
    std::string RecordString() const { return View().RecordString(); }
    std::string FullName() const { return View().FullName(); }
    const std::string &GroupName() const { return nameCompany; }
    std::string DetailText() const { return View().DetailText(); }
    bool Inactive() const { return reason == InactiveReason; }
    dt::TDateTime Expiry(int32_t incDays) const { return View().Expiry(incDays); }
};

// Text of a member for the synchroniser: the JSON text, except that null is the empty text
// (a missing second surname must not read "null").
std::string MemberText(const json::Value &v);

// Reads one list element. Returns the record, or sets `problem` to why it cannot be handled: not
// an object, a member missing, a nif that cannot be a user id, a cut date that is not a valid
// dd/mm/yyyy date, no cut date after 1 January 2001. Names and the company come cleaned
// (CleanText), the reason as valid UTF-8.
std::optional<TEmployeeRecord> ReadEmployee(const json::Value &jv, std::string &problem);

// An element that ReadEmployee refuses, read as far as a leaver needs: a usable nif and a latest
// readable cut date entry whose reason marks the worker inactive. Members that are missing read as
// empty; entries whose date cannot be read are passed over. Nothing for any other element, so
// that no incomplete record of an active employee is ever written.
std::optional<TEmployeeRecord> ReadLeaver(const json::Value &jv);

// A text from outside as it may be sent and stored: control characters (U+0000 to U+001F and
// U+007F to U+009F) become blanks and bytes that are not UTF-8 become U+FFFD.
std::string CleanText(std::string_view s);
// Bytes that are not UTF-8 become U+FFFD; everything else stays.
std::string ValidUtf8(std::string_view s);

// Why a nif cannot serve as a BioStar 2 user id, or nothing when it can. The server splits the
// ids of a deletion at "+", and "/", "." and ".." would change the request path.
std::optional<std::string> NifProblem(const std::string &nif);

// The E_inc_cut_date setting as whole days; text that is not an integer gives 0.
int32_t IncCutDateDays(const std::string &text);

// A value as one log line: line breaks and other control characters become blanks, so that no
// value from outside can forge a log entry.
std::string LogText(const std::string &s);

} // namespace emp
