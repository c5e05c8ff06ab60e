/*
 * Creates an empty journal as a plain file and reads journal rows back through SQLite.
 */
#include "JournalFiles.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <stdexcept>

namespace synctest {

namespace fs = std::filesystem;

// An existing file is cut to zero bytes, which SQLite accepts as an empty database.
void CreateEmptyJournal(const fs::path &file) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot create " + file.string());
}

std::vector<TJournalRow> ReadJournal(const fs::path &file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    // Sorting by llegit too fixes the order of rows with equal dades.
    SQLite::Statement q(db, "SELECT dades, llegit FROM last_query ORDER BY dades, llegit");
    std::vector<TJournalRow> rows;
    while (q.executeStep())
        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt()});
    return rows;
}

} // namespace synctest
