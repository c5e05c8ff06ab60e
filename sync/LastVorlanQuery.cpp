#include "sync/LastVorlanQuery.h"

#include "Generics/AppError.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <optional>
#include <thread>
#include <unordered_set>

TdmLastVorlanQuery::TdmLastVorlanQuery() = default;
TdmLastVorlanQuery::~TdmLastVorlanQuery() = default;

const std::vector<TdmLastVorlanQuery::TTaula> &TdmLastVorlanQuery::Taules() {
    static const std::vector<TTaula> taules = {
        {"last_query", "CREATE TABLE last_query(dades VARCHAR(255),llegit INTEGER)"},
        // Added to journals of earlier versions when they are opened for a run; their rows stay.
        {"leaver_since",
         "CREATE TABLE leaver_since(user_id VARCHAR(64) PRIMARY KEY, since VARCHAR(24) NOT NULL, "
         "how VARCHAR(16) NOT NULL)"},
    };
    return taules;
}

namespace {

// existeix and the update that marks a row seen look a row up by dades once per employee; without
// an index each reads the whole table. Not unique: a journal that already holds a duplicate row
// must still open, and its rows stay as they are.
constexpr const char *IndexDades = "CREATE INDEX IF NOT EXISTS last_query_dades ON last_query(dades)";

} // namespace

namespace {

// Leaves a kept statement ready for its next use whatever happened to this one: reset (which
// also ends the read it may hold open) and its parameters unbound.
class TResetAfterUse {
public:
    explicit TResetAfterUse(SQLite::Statement &s) : s_(s) {}
    ~TResetAfterUse() {
        s_.tryReset();
        try {
            s_.clearBindings(); // never fails: SQLite's clear always succeeds
        } catch (...) {
        }
    }
    TResetAfterUse(const TResetAfterUse &) = delete;
    TResetAfterUse &operator=(const TResetAfterUse &) = delete;

private:
    SQLite::Statement &s_;
};

} // namespace

SQLite::Statement &TdmLastVorlanQuery::Prepared(const std::string &query,
                                                std::optional<SQLite::Statement> &once) {
    for (const auto &s : prepared_)
        if (s->getQuery() == query)
            return *s;
    if (prepared_.size() >= kMaxPrepared)
        return once.emplace(db(), query);
    prepared_.push_back(std::make_unique<SQLite::Statement>(db(), query));
    return *prepared_.back();
}

void TdmLastVorlanQuery::ClosePrepared() noexcept {
    prepared_.clear();
}

SQLite::Database &TdmLastVorlanQuery::db() {
    if (!db_)
        throw AppError("Local D.B. not connected");
    return *db_;
}

bool TdmLastVorlanQuery::connectat() const {
    return db_ != nullptr;
}

namespace {

// A run commits a batch of rows at a time, into a write-ahead log that is synced at checkpoints
// instead of at each commit, which made the disk flushes the larger part of a run. A killed process loses
// nothing; a power cut loses at most the last rows, whose employees the next run applies again, and never
// damages the file. A run asks for its rows a few hundred at a time and writes them in batches: a small page
// cache serves it as well as SQLite's default of 2 MB, which a run of 50,000 employees would fill.
void UseSmallCache(SQLite::Database &db) {
    db.exec("PRAGMA cache_size=-512;");
}

void UseWriteAheadLog(SQLite::Database &db) {
    try {
        db.exec("PRAGMA journal_mode=WAL;");
        db.exec("PRAGMA synchronous=NORMAL;");
    } catch (const std::exception &) {
        // Where the log cannot be used (no shared memory on the file system), the rollback
        // journal with full syncs stays.
    }
}

} // namespace

void TdmLastVorlanQuery::connectar(const std::string &pathServei) {
    try {
        ClosePrepared();
        db_.reset();
        readOnly_ = false;
        hasTable_ = true;
        hasLeaverTable_ = true;
        const std::string file = pathServei + FileName;
        // Never created here: a missing journal is an installation fault that must show.
        auto db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE);
        busySpent_ = std::chrono::milliseconds(0);
        busyGaveUp_ = false;
        sqlite3_busy_handler(db->getHandle(), &TdmLastVorlanQuery::OnBusy, this);
        // SQLite falls back to read-only on a write-protected file; the journal must be writable,
        // or every run would silently lose what it applied.
        if (sqlite3_db_readonly(db->getHandle(), "main") == 1)
            throw AppError(sqlite3_errstr(SQLITE_READONLY));
        // Opening is lazy: read the schema now so that a file that is not a database fails here.
        db->exec("PRAGMA schema_version;");
        UseWriteAheadLog(*db);
        UseSmallCache(*db);
        db_ = std::move(db);
        comprovarTaules();
    } catch (const std::exception &e) {
        ClosePrepared();
        db_.reset();
        throw AppError(e.what());
    }
}

void TdmLastVorlanQuery::connectarLectura(const std::string &pathServei) {
    try {
        ClosePrepared();
        db_.reset();
        readOnly_ = true;
        hasTable_ = true;
        auto db = std::make_unique<SQLite::Database>(pathServei + FileName, SQLite::OPEN_READONLY);
        busySpent_ = std::chrono::milliseconds(0);
        busyGaveUp_ = false;
        sqlite3_busy_handler(db->getHandle(), &TdmLastVorlanQuery::OnBusy, this);
        db->exec("PRAGMA schema_version;");
        UseSmallCache(*db);
        db_ = std::move(db);
        hasTable_ = existeixTaula("last_query");
        hasLeaverTable_ = existeixTaula(LeaverTable);
    } catch (const std::exception &e) {
        ClosePrepared();
        db_.reset();
        throw AppError(e.what());
    }
}

int TdmLastVorlanQuery::OnBusy(void *self, int attempt) {
    auto &q = *static_cast<TdmLastVorlanQuery *>(self);
    if (q.busyGaveUp_ || q.busySpent_ >= q.busyTimeout_) {
        q.busyGaveUp_ = true;
        return 0;
    }
    // Short waits first, as SQLite's own handler makes them.
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const int step = kSteps[std::min<size_t>(static_cast<size_t>(attempt), std::size(kSteps) - 1)];
    const auto wait = std::min(std::chrono::milliseconds(step), q.busyTimeout_ - q.busySpent_);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(wait);
    q.busySpent_ += std::max(
        wait, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from));
    return 1;
}

void TdmLastVorlanQuery::desconnectar() {
    try {
        ClosePrepared();
        db_.reset();
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

bool TdmLastVorlanQuery::comprovarTaules() {
    bool result = true;
    const auto &taules = Taules();
    for (size_t i = 0; i < taules.size(); ++i) {
        try {
            if (!existeixTaula(taules[i].nom) && !crearTaula(i))
                result = false;
        } catch (const std::exception &) {
            result = false;
        }
    }
    // A journal made before the index gets it here; without it the journal still works, slower.
    try {
        db().exec(IndexDades);
    } catch (const std::exception &) {
        result = false;
    }
    return result;
}

bool TdmLastVorlanQuery::existeixTaula(const std::string &nom) {
    try {
        SQLite::Statement q(db(), "SELECT 1 FROM SQLITE_MASTER WHERE UPPER(TYPE) = 'TABLE' AND NAME = ?");
        q.bind(1, nom);
        return q.executeStep();
    } catch (const std::exception &) {
        return false;
    }
}

bool TdmLastVorlanQuery::crearTaula(size_t index) {
    try {
        db().exec(Taules().at(index).creacio);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool TdmLastVorlanQuery::executar(const std::string &query, const std::vector<std::string> &params) {
    try {
        std::optional<SQLite::Statement> once;
        SQLite::Statement &q = Prepared(query, once);
        const TResetAfterUse reset(q);
        for (size_t i = 0; i < params.size(); ++i)
            q.bind(static_cast<int>(i + 1), params[i]);
        q.exec();
        return true;
    } catch (const std::exception &e) {
        lastError_ = e.what();
        return false;
    }
}

void TdmLastVorlanQuery::FailIfLocked() const {
    if (Locked())
        throw AppError(std::string("The journal is locked by another program (") +
                       sqlite3_errstr(SQLITE_BUSY) + ")");
}

bool TdmLastVorlanQuery::existeix(const std::string &dades) {
    if (readOnly_ && !hasTable_ && db_)
        return false;
    try {
        // A write-ahead log lets reads pass another program's lock: the writes it blocks are
        // what tell, and once they have used up the waiting the run must end, not go on
        // without recording anything.
        if (db_)
            FailIfLocked();
        std::optional<SQLite::Statement> once;
        SQLite::Statement &q = Prepared(ExisteixQuery, once);
        const TResetAfterUse reset(q);
        q.bind(1, dades);
        if (!q.executeStep())
            return false;
        return q.getColumn("camp").getInt() == 1;
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

int32_t TdmLastVorlanQuery::comptar(const std::string &query, const std::string &camp) {
    try {
        SQLite::Statement q(db(), query);
        if (!q.executeStep())
            throw AppError("No rows");
        return q.getColumn(camp.c_str()).getInt();
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

bool TdmLastVorlanQuery::MarkAllUnseen() {
    return executar(MarkAllUnseenStatement);
}

bool TdmLastVorlanQuery::DeleteUnseen() {
    return executar(DeleteUnseenStatement);
}

std::vector<bool> TdmLastVorlanQuery::Holds(const std::vector<std::string> &dades) {
    std::vector<bool> held(dades.size(), false);
    if (readOnly_ && !hasTable_ && db_)
        return held;
    try {
        if (db_)
            FailIfLocked();
        for (size_t from = 0; from < dades.size(); from += kHoldsBatch) {
            const size_t n = std::min(kHoldsBatch, dades.size() - from);
            std::string query = "SELECT dades FROM last_query WHERE dades IN (?";
            for (size_t i = 1; i < n; ++i)
                query += ",?";
            query += ")";
            std::optional<SQLite::Statement> once;
            SQLite::Statement &q = Prepared(query, once);
            const TResetAfterUse reset(q);
            std::unordered_set<std::string_view> asked;
            for (size_t i = 0; i < n; ++i) {
                q.bind(static_cast<int>(i + 1), dades[from + i]);
                asked.insert(dades[from + i]);
            }
            std::unordered_set<std::string> found;
            while (q.executeStep())
                found.insert(q.getColumn(0).getString());
            for (size_t i = 0; i < n; ++i)
                held[from + i] = found.contains(dades[from + i]);
        }
        return held;
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

std::vector<bool> TdmLastVorlanQuery::Record(const std::vector<TRecord> &records) {
    std::vector<bool> done(records.size(), false);
    if (records.empty())
        return done;
    try {
        db().exec("BEGIN IMMEDIATE");
    } catch (const std::exception &e) {
        lastError_ = e.what();
        return done;
    }
    // The check and the insert as two statements: an insert that selects from its own table
    // would copy the selection into a temporary table first, each time.
    auto hasRow = [this](const std::string &dades) {
        std::optional<SQLite::Statement> once;
        SQLite::Statement &q = Prepared(HasRowQuery, once);
        const TResetAfterUse reset(q);
        q.bind(1, dades);
        return q.executeStep();
    };
    for (size_t i = 0; i < records.size(); ++i) {
        const TRecord &r = records[i];
        if (r.held) {
            done[i] = executar(MarkSeenStatement, {r.dades});
            continue;
        }
        try {
            done[i] = hasRow(r.dades) || executar(InsertStatement, {r.dades});
        } catch (const std::exception &e) {
            lastError_ = e.what();
        }
    }
    try {
        db().exec("COMMIT");
    } catch (const std::exception &e) {
        lastError_ = e.what();
        try {
            db().exec("ROLLBACK");
        } catch (const std::exception &) {
        }
        done.assign(records.size(), false);
    }
    return done;
}

std::map<std::string, TdmLastVorlanQuery::TLeaverRow> TdmLastVorlanQuery::LeaverRows() {
    std::map<std::string, TLeaverRow> rows;
    if (readOnly_ && !hasLeaverTable_ && db_)
        return rows;
    try {
        SQLite::Statement q(db(), "SELECT user_id, since, how FROM leaver_since");
        while (q.executeStep())
            rows[q.getColumn(0).getString()] = {q.getColumn(1).getString(), q.getColumn(2).getString()};
        return rows;
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

bool TdmLastVorlanQuery::RecordLeavers(const std::vector<TLeaverChange> &changes) {
    if (changes.empty())
        return true;
    try {
        db().exec("BEGIN IMMEDIATE");
    } catch (const std::exception &e) {
        lastError_ = e.what();
        return false;
    }
    bool ok = true;
    for (const TLeaverChange &c : changes) {
        ok = (c.mark ? executar("INSERT OR IGNORE INTO leaver_since (user_id, since, how) VALUES (?, ?, ?)",
                                {c.userId, c.row.since, c.row.how})
                     : executar("DELETE FROM leaver_since WHERE user_id = ?", {c.userId})) &&
             ok;
    }
    try {
        if (!ok)
            throw AppError(lastError_);
        db().exec("COMMIT");
        return true;
    } catch (const std::exception &e) {
        lastError_ = e.what();
        try {
            db().exec("ROLLBACK");
        } catch (const std::exception &) {
        }
        return false;
    }
}
