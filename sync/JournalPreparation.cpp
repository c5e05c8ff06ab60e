#include "sync/JournalPreparation.h"

#include "Generics/AppError.h"
#include "Generics/DateTime.h"
#include "Generics/JournalFile.h"
#include "Generics/PrivateFile.h"
#include "sync/LastVorlanQuery.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace {

fs::path PathOf(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Why the file is unusable as a journal, when it is damaged; nullopt when it is sound. Other
// failures (rights, locks, I/O) are thrown: they say nothing about the file's content.
std::optional<std::string> Damage(const std::string &file, std::chrono::milliseconds busyTimeout) {
    try {
        SQLite::Database db(file, SQLite::OPEN_READWRITE, static_cast<int>(busyTimeout.count()));
        const std::string verdict = db.execAndGet("PRAGMA integrity_check").getString();
        if (verdict != "ok")
            return "integrity check: " + verdict.substr(0, verdict.find('\n'));
        // Writing needs the lock that another program may hold: find out now, once.
        db.exec("BEGIN IMMEDIATE");
        db.exec("ROLLBACK");
        return std::nullopt;
    } catch (const SQLite::Exception &e) {
        const int code = e.getErrorCode() & 0xff;
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
            return std::string(e.what());
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            throw AppError("The journal " + file + " is locked by another program (" + e.what() + ")");
        throw AppError("The journal " + file + " cannot be opened (" + e.what() + ")");
    }
}

std::string Stamp() {
    const dt::LocalTime t = dt::ToLocal(std::chrono::system_clock::now());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

// A name beside `file` that nothing uses yet, so an earlier damaged copy is never replaced.
std::string AsideName(const std::string &file) {
    const std::string base = file + ".damaged-" + Stamp();
    std::string name = base;
    std::error_code ec;
    for (int n = 2; fs::symlink_status(PathOf(name), ec).type() != fs::file_type::not_found; ++n)
        name = base + "-" + std::to_string(n);
    return name;
}

void Rename(const std::string &from, const std::string &to) {
    std::error_code ec;
    fs::rename(PathOf(from), PathOf(to), ec);
    if (ec)
        throw AppError("Cannot set the damaged journal aside as " + to + ": " + ec.message());
}

} // namespace

void PrepareJournal(TdmLastVorlanQuery &journal, const std::string &pathServei,
                    const std::function<void(const std::string &)> &log) {
    auto say = [&](const std::string &line) {
        if (log)
            log(line);
    };
    const std::string file = pathServei + TdmLastVorlanQuery::FileName;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(PathOf(file), ec);
    if (status.type() == fs::file_type::symlink && !fs::exists(PathOf(file), ec))
        throw AppError("The journal " + file +
                       " is a symbolic link to nothing; no journal is created through it");
    if (journalfile::EnsureEmptyJournal(file))
        say("Local D.B. - Created the empty journal " + file);
    // It holds identity numbers and names: never another user's, never readable by others.
    privatefile::NarrowPrivateFile(file);

    if (const auto damage = Damage(file, journal.BusyTimeout())) {
        const std::string aside = AsideName(file);
        Rename(file, aside);
        // The write-ahead log and the rollback journal belong to the damaged content; the shared
        // memory index is rebuilt from the log.
        for (const char *side : {"-wal", "-journal"})
            if (fs::exists(PathOf(file + side), ec))
                Rename(file + side, aside + side);
        fs::remove(PathOf(file + "-shm"), ec);
        journalfile::EnsureEmptyJournal(file);
        say("Local D.B. - The journal was damaged (" + *damage + "); it is kept as " + aside +
            " and an empty one replaces it");
    }
    journal.connectar(pathServei);
}
