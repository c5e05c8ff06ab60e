/*
 * Turns one JSON list element into a checked employee record, and derives texts and an expiry date
 * from it. ReadEmployee is strict and says why it refuses an element; ReadLeaver reads the same
 * members leniently and keeps the element only when its latest readable entry marks the worker
 * inactive. Both hold the nif to NifProblem without altering it, while names and company go
 * through CleanText and the reason through ValidUtf8. The methods of TEmployeeView read texts the
 * view does not own, so the record behind a view has to outlive it.
 */
#include "sync/EmployeeRecord.h"

#include "Generics/StrUtils.h"

#include <chrono>
#include <exception>

namespace emp {

namespace {

constexpr auto kDay = std::chrono::hours(24);

// Reads member `name` of `obj`; false (and the problem) when it is missing.
bool ReadMember(const json::Value &obj, const char *name, std::string &out, std::string &problem,
                const char *where = nullptr) {
    const json::Value *v = json::FindFirst(obj, name);
    // A member that is present but null passes and reads as empty; only an absent one fails, and
    // `out` then keeps its old value.
    if (!v) {
        problem = std::string("member '") + name + "' is missing";
        if (where)
            problem += std::string(" in ") + where;
        return false;
    }
    out = MemberText(*v);
    return true;
}

// Tab and line breaks are not listed because NifProblem asks IsControl first.
bool IsBlank(char32_t c) {
    switch (c) {
    case U' ':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
    case U'\uFEFF':
        return true;
    default:
        // The range ends with the zero width space U+200B, so a blank that cannot be seen counts
        // like the others.
        return c >= U'\u2000' && c <= U'\u200B';
    }
}

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Most names and ids are plain ASCII, which reads as it is: no decoding into code points needed.
bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

// The order of the parts belongs to the stored form: moving a field would give another text for
// the same employee.
std::string TEmployeeView::RecordString() const {
    std::string s;
    s.reserve(nif.size() + name.size() + firstSurname.size() + secondSurname.size() + nameCompany.size() +
              cutDate.size() + reason.size());
    for (std::string_view part : {nif, name, firstSurname, secondSurname, nameCompany, cutDate, reason})
        s += part;
    return s;
}

// Both blanks are written even when a surname is empty: "Ana", "Puig" and no second surname give
// "Ana Puig " with a blank at the end.
std::string TEmployeeView::FullName() const {
    std::string s;
    s.reserve(name.size() + firstSurname.size() + secondSurname.size() + 2);
    s += name;
    s += ' ';
    s += firstSurname;
    s += ' ';
    s += secondSurname;
    return s;
}

std::string TEmployeeView::DetailText() const {
    std::string s(nif);
    s += " / ";
    s += FullName();
    for (std::string_view part : {nameCompany, cutDate, reason}) {
        s += " / ";
        s += part;
    }
    return s;
}

dt::TDateTime TEmployeeView::Expiry(int32_t incDays) const {
    // Kept inside the years that dates can be written in, whatever the setting says.
    static const dt::TDateTime lowest = dt::Make(1, 1, 1);
    static const dt::TDateTime highest = dt::Make(9999, 12, 31);
    // The product is formed in 64 bits. In 32 bits the milliseconds would overflow from 25 days on
    // (25 * 86,400,000 = 2,160,000,000).
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(kDay) * static_cast<int64_t>(incDays);
    // The span is compared with the room left before anything is added, so the sum cannot pass the
    // limit. A cut date of 30/12/9999 with 5 days has one day of room and gives 31/12/9999.
    if (incDays > 0 && span > highest - cutDay)
        return highest;
    if (incDays < 0 && -span > cutDay - lowest)
        return lowest;
    return cutDay + span;
}

std::string MemberText(const json::Value &v) {
    return v.IsNull() ? std::string() : json::ValueText(v);
}

std::optional<TEmployeeRecord> ReadEmployee(const json::Value &jv, std::string &problem) {
    problem.clear();
    if (!jv.IsObject()) {
        problem = "the list element is not an object";
        return std::nullopt;
    }
    TEmployeeRecord e;
    if (!ReadMember(jv, "nif", e.nif, problem) || !ReadMember(jv, "name", e.name, problem) ||
        !ReadMember(jv, "firstSurname", e.firstSurname, problem) ||
        !ReadMember(jv, "secondSurname", e.secondSurname, problem) ||
        !ReadMember(jv, "nameCompany", e.nameCompany, problem))
        return std::nullopt;
    // The nif is judged as it came, before any cleaning: a control character that would become a
    // blank in a name makes the whole element unusable here.
    if (auto p = NifProblem(e.nif)) {
        problem = *p;
        return std::nullopt;
    }
    for (std::string *text : {&e.name, &e.firstSurname, &e.secondSurname, &e.nameCompany})
        *text = CleanText(*text);

    const json::Value *dates = json::FindFirst(jv, "datesCortsCenters");
    if (!dates) {
        problem = "member 'datesCortsCenters' is missing";
        return std::nullopt;
    }
    if (!dates->IsArray()) {
        problem = "datesCortsCenters is not a list";
        return std::nullopt;
    }
    // The text of the last element is the cut date; the latest date strictly after
    // 1 January 2001 gives the reason, the first of equal dates winning.
    e.latest = dt::Make(2001, 1, 1);
    bool found = false;
    // Each pass overwrites cutDate and cutDay, whereas latest and reason change only on a later
    // date. With 05/03/2024 followed by 01/02/2023, cutDay ends as 01/02/2023 while latest and the
    // reason stay those of the first entry. One date that cannot be parsed refuses the whole
    // element.
    for (const auto &el : dates->GetArray()) {
        if (!ReadMember(el, "cutDate", e.cutDate, problem, "datesCortsCenters"))
            return std::nullopt;
        try {
            e.cutDay = dt::ParseDdMmYyyy(e.cutDate);
        } catch (const std::exception &ex) {
            problem = ex.what();
            return std::nullopt;
        }
        // A reason is required only of an entry that becomes the latest so far; an earlier date
        // without one goes unnoticed. An entry dated 01/01/2001 itself fails this strict
        // comparison.
        if (e.cutDay > e.latest) {
            if (!ReadMember(el, "reason", e.reason, problem, "datesCortsCenters"))
                return std::nullopt;
            e.latest = e.cutDay;
            found = true;
        }
    }
    if (!found) {
        problem = "no cut date after 01/01/2001";
        return std::nullopt;
    }
    e.reason = ValidUtf8(e.reason);
    return e;
}

std::optional<TEmployeeRecord> ReadLeaver(const json::Value &jv) {
    if (!jv.IsObject())
        return std::nullopt;
    auto text = [&jv](const char *name) {
        const json::Value *v = json::FindFirst(jv, name);
        return v ? MemberText(*v) : std::string();
    };
    TEmployeeRecord e;
    // Asked separately because text() cannot tell a missing member from an empty one.
    if (!json::FindFirst(jv, "nif"))
        return std::nullopt;
    e.nif = text("nif");
    if (NifProblem(e.nif))
        return std::nullopt;
    e.name = CleanText(text("name"));
    e.firstSurname = CleanText(text("firstSurname"));
    e.secondSurname = CleanText(text("secondSurname"));
    e.nameCompany = CleanText(text("nameCompany"));
    const json::Value *dates = json::FindFirst(jv, "datesCortsCenters");
    if (!dates || !dates->IsArray())
        return std::nullopt;
    e.latest = dt::Make(2001, 1, 1);
    bool found = false;
    for (const auto &el : dates->GetArray()) {
        const json::Value *date = el.IsObject() ? json::FindFirst(el, "cutDate") : nullptr;
        if (!date)
            continue;
        // Parsed into a local, so an entry that is passed over leaves the record as it was.
        dt::TDateTime day;
        try {
            day = dt::ParseDdMmYyyy(MemberText(*date));
        } catch (const std::exception &) {
            continue;
        }
        if (day > e.latest) {
            const json::Value *reason = json::FindFirst(el, "reason");
            // A missing reason overwrites the earlier one with the empty text. An older "inactive"
            // entry therefore cannot speak for a worker whose later entry gives no reason.
            e.reason = reason ? ValidUtf8(MemberText(*reason)) : std::string();
            e.cutDate = MemberText(*date);
            // Set only for the latest entry, so cutDate and cutDay belong to the same entry as the
            // reason here, not to the last one of the list as in ReadEmployee.
            e.cutDay = e.latest = day;
            found = true;
        }
    }
    // Tested after the loop, because any later entry may still replace the reason.
    if (!found || !e.Inactive())
        return std::nullopt;
    return e;
}

std::string CleanText(std::string_view s) {
    if (IsAscii(s)) {
        std::string out(s);
        // One blank per control character, so the length stays: "\r\n" becomes two blanks. U+0080
        // to U+009F need no test here, as their UTF-8 bytes are not ASCII and take the path below.
        for (char &c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = ' ';
        return out;
    }
    std::string out;
    out.reserve(s.size());
    for (char32_t c : strutil::DecodeUtf8(s))
        strutil::AppendUtf8(out, c < 0x20 || (c >= 0x7F && c <= 0x9F) ? U' ' : c);
    return out;
}

std::string ValidUtf8(std::string_view s) {
    if (IsAscii(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    // Decoding and encoding again is what repairs the text; valid sequences come back byte for
    // byte, which NifProblem relies on.
    for (char32_t c : strutil::DecodeUtf8(s))
        strutil::AppendUtf8(out, c);
    return out;
}

std::optional<std::string> NifProblem(const std::string &nif) {
    if (nif.empty())
        return "the nif is empty";
    if (nif == "." || nif == "..")
        return "the nif '" + nif + "' is not a user id";
    // Works on code points, so both paths below share it. The cast to char is sound because it is
    // reached only for "+" and "/".
    auto problemOf = [](char32_t c) -> std::optional<std::string> {
        if (IsControl(c))
            return std::string("the nif contains a control character");
        if (IsBlank(c))
            return std::string("the nif contains a blank");
        if (c == U'+' || c == U'/')
            return "the nif contains '" + std::string(1, static_cast<char>(c)) + "'";
        return std::nullopt;
    };
    if (IsAscii(nif)) {
        for (unsigned char c : nif)
            if (auto p = problemOf(c))
                return p;
        return std::nullopt;
    }
    // A nif that changes in the round trip held bytes that are not UTF-8. This has to come before
    // the loop, which would see only the replacement characters.
    if (ValidUtf8(nif) != nif)
        return std::string("the nif is not valid UTF-8");
    for (char32_t c : strutil::DecodeUtf8(nif))
        if (auto p = problemOf(c))
            return p;
    return std::nullopt;
}

int32_t IncCutDateDays(const std::string &text) {
    // Trimmed first, so " 30 " counts as 30.
    return strutil::TryParseInt32(strutil::Trim(text)).value_or(0);
}

std::string LogText(const std::string &s) {
    std::string r;
    r.reserve(s.size());
    // Works on bytes, not code points, so bytes that are not UTF-8 are copied as they are. C2 85
    // (NEL) becomes one blank, while C3 A9 (é) stays. A C2 at the very end is copied, since the
    // bound is tested before the next byte is read.
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            r += ' ';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080 to U+009F (NEL among them) break lines for some readers too.
            r += ' ';
            // Skips the second byte of the pair, which would otherwise be copied alone after the
            // blank.
            ++i;
        } else {
            r += s[i];
        }
    }
    return r;
}

} // namespace emp
