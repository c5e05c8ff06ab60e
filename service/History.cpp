#include "service/History.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "Generics/StrUtils.h"
#include "service/Commands.h"
#include "service/LogRetention.h"
#include "service/RunReport.h"
#include "sync/PlanText.h"
#include "sync/StatusFile.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>
#include <utility>

namespace history {

namespace fs = std::filesystem;

namespace {

fs::path PathOf(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const fs::path &p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::string Member(const json::Value &obj, const char *name) {
    const json::Value *v = json::FindFirst(obj, name);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

struct TFields {
    std::string name, group, expiry;
};

// {"name", "group", "expiry"} of an audit line; nullopt for null or a missing member.
std::optional<TFields> FieldsOf(const json::Value &line, const char *member) {
    const json::Value *v = json::FindFirst(line, member);
    if (!v || !v->IsObject())
        return std::nullopt;
    TFields f{Member(*v, "name"), Member(*v, "group"), Member(*v, "expiry")};
    if (auto t = dt::TryParseIso8601(f.expiry))
        f.expiry = syncrun::ShortTime(*t);
    return f;
}

std::string FieldsText(const TFields &f) {
    return f.name + ", group " + f.group + ", expiry " + f.expiry;
}

std::string ChangesText(const std::optional<TFields> &before, const std::optional<TFields> &after) {
    if (!after)
        return before ? "was: " + FieldsText(*before) : std::string();
    if (!before)
        return FieldsText(*after);
    std::string out;
    auto add = [&](const char *what, const std::string &from, const std::string &to) {
        if (from != to)
            out += (out.empty() ? "" : "; ") + std::string(what) + ": " + from + " -> " + to;
    };
    add("name", before->name, after->name);
    add("group", before->group, after->group);
    add("expiry", before->expiry, after->expiry);
    return out.empty() ? "no change" : out;
}

// A line as a whole audit line has it: one JSON object on the line. Lines of other people are
// checked only this far, so that a long history is read without parsing every line of it.
bool LooksWhole(const std::string &line) {
    return line.size() >= 2 && line.front() == '{' && line.back() == '}';
}

struct TFile {
    date::sys_days day;
    fs::path path;
    std::string name;
};

} // namespace

std::string LineText(const std::string &auditLine) {
    auto doc = json::Parse(auditLine);
    if (!doc || !doc->IsObject())
        throw AppError("not a JSON object");
    const json::Value &l = *doc;
    std::string when = Member(l, "time");
    if (auto t = dt::TryParseIso8601(when)) {
        const std::string iso = dt::FormatIsoUtc(*t);
        when = iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
    }
    const std::string action = Member(l, "action"), result = Member(l, "result");
    std::string what = ChangesText(FieldsOf(l, "before"), FieldsOf(l, "after"));
    const std::string code = Member(l, "code"), message = Member(l, "message");
    if (!code.empty() || !message.empty()) {
        const std::string answer = code.empty()      ? message
                                   : message.empty() ? "code " + code
                                                     : code + ": " + message;
        what += (what.empty() ? "" : " ") + std::string("(") + answer + ")";
    }
    auto pad = [](const std::string &s, size_t width) {
        return s.size() < width ? s + std::string(width - s.size(), ' ') : s + " ";
    };
    return when + "  " + pad(action, 8) + pad(result, 9) + strutil::OneLine(what);
}

THistory ReadHistory(const std::string &dataFolder, const std::string &nif, int days,
                     const dt::LocalTime &today) {
    THistory h;
    const fs::path folder = PathOf(dataFolder) / runreport::kAuditFolderName;
    const date::sys_days now{date::year(today.year) / date::month(static_cast<unsigned>(today.month)) /
                             date::day(static_cast<unsigned>(today.day))};
    const date::sys_days first = now - date::days(days > 0 ? days - 1 : 0);

    std::vector<TFile> files;
    std::error_code ec;
    const fs::file_status kind = fs::symlink_status(folder, ec);
    if (!fs::exists(kind))
        return h; // no run has written an audit line yet
    if (!fs::is_directory(kind)) {
        // The service writes no audit line through a link; what one points at is not its own.
        h.notes.push_back(Utf8Of(folder) + " is not a folder (a link?): not read");
        h.incomplete = true;
        return h;
    }
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_regular_file(it->symlink_status(sec)))
            continue;
        const std::string name = Utf8Of(it->path().filename());
        const auto day = logretention::AuditFileDay(name);
        if (day && (days <= 0 || *day >= first))
            files.push_back({*day, it->path(), name});
    }
    if (ec) {
        h.notes.push_back(Utf8Of(folder) + ": cannot be read: " + ec.message());
        h.incomplete = true;
    }
    std::sort(files.begin(), files.end(), [](const TFile &a, const TFile &b) { return a.day < b.day; });

    for (const TFile &f : files) {
        std::ifstream in(f.path, std::ios::binary);
        if (!in) {
            h.notes.push_back(Utf8Of(f.path) + ": cannot be read");
            h.incomplete = true;
            continue;
        }
        ++h.files;
        size_t number = 0, damaged = 0;
        std::string line;
        auto noteDamaged = [&](const std::string &why) {
            if (++damaged <= kNotesPerFile)
                h.notes.push_back(std::string(runreport::kAuditFolderName) + "/" + f.name + " line " +
                                  std::to_string(number) + " is damaged (" + why + ") and left out");
        };
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            if (!LooksWhole(line)) {
                noteDamaged("not a whole JSON line");
                continue;
            }
            if (line.find(nif) == std::string::npos)
                continue;
            auto doc = json::Parse(line);
            if (!doc || !doc->IsObject()) {
                noteDamaged("not JSON");
                continue;
            }
            if (Member(*doc, "nif") == nif)
                h.lines.push_back(line);
        }
        if (in.bad()) {
            h.notes.push_back(Utf8Of(f.path) + ": reading stopped at line " + std::to_string(number));
            h.incomplete = true;
        }
        if (damaged > kNotesPerFile)
            h.notes.push_back(std::string(runreport::kAuditFolderName) + "/" + f.name + ": " +
                              std::to_string(damaged - kNotesPerFile) + " more damaged lines left out");
    }
    return h;
}

int RunHistoryCommand(const ServiceOptions &options, const std::string &exeFolder, std::ostream &out,
                      std::ostream &err) {
    const char *name = "BS2_VORLAN history: ";
    const std::string folder = DataFolder(options, exeFolder);
    try {
        const THistory h =
            ReadHistory(folder, options.nif, options.days, dt::ToLocal(std::chrono::system_clock::now()));
        for (const std::string &note : h.notes)
            err << name << note << "\n";
        for (const std::string &line : h.lines) {
            if (options.json) {
                out << line << "\n";
                continue;
            }
            try {
                out << LineText(line) << "\n";
            } catch (const std::exception &e) {
                out << line << "\n"; // the line is there; only its reading for people failed
            }
        }
        if (h.lines.empty() && !options.json)
            out << "No audit lines for " << options.nif << " in " << folder << runreport::kAuditFolderName
                << "/" << (options.days > 0 ? " over the last " + std::to_string(options.days) + " days" : "")
                << ".\n";
        err.flush();
        return h.incomplete ? runreport::kExitFailed : runreport::kExitCompleted;
    } catch (const std::exception &e) {
        err << name << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}

} // namespace history
