#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
class Statement;
} // namespace SQLite

// The journal of the synchronisation: the employee records already applied to BioStar 2, in
// the table last_query of the SQLite file "bbdd.db3". The file must already exist (installation
// creates it, and PrepareJournal before each run); a zero-byte file is a valid empty database.
// One caller at a time.
class TdmLastVorlanQuery {
public:
    // The settings program's manual run and the service may share one file: wait for a lock
    // rather than fail at once, but at most this long in all for one connection, so that a
    // journal held locked by another program costs one time-out per run, not one per statement.
    static constexpr std::chrono::milliseconds DefaultBusyTimeout{5000};

    TdmLastVorlanQuery();
    ~TdmLastVorlanQuery();
    TdmLastVorlanQuery(const TdmLastVorlanQuery &) = delete;
    TdmLastVorlanQuery &operator=(const TdmLastVorlanQuery &) = delete;

    // Opens pathServei + "bbdd.db3" (plain concatenation) for reading and writing, closing any
    // open connection first, and creates the table when missing. Fails with the database's message.
    void connectar(const std::string &pathServei);
    // Opens the journal for reading only (plan, explain): no table is created and the file is not
    // changed; a journal without its table holds no rows. Fails with the database's message.
    void connectarLectura(const std::string &pathServei);
    void desconnectar();
    bool connectat() const;

    // Runs one statement with its parameters bound to the given texts, in order. False on any
    // failure, which is kept for LastError() and not raised.
    bool executar(const std::string &query, const std::vector<std::string> &params = {});
    // True when a row has exactly this dades value. Fails with the database's message.
    bool existeix(const std::string &dades);
    // Column camp of the first row of a SELECT, as an integer. Fails with the database's message.
    int32_t comptar(const std::string &query, const std::string &camp);

    // --- What a run does with the journal, each a named operation ---
    // Every row unseen, at the start of a whole run.
    bool MarkAllUnseen();
    // Which of these record strings the journal holds, in their order, asked a few hundred at a
    // time. Fails with the database's message.
    std::vector<bool> Holds(const std::vector<std::string> &dades);
    // One record a run applied: its row marked seen when the journal held it, else inserted as
    // seen (unless a row of that text is there already, so each text stays once).
    struct TRecord {
        std::string dades;
        bool held = false;
    };
    // A batch of them in one transaction. The outcome of each, in order; when the batch cannot be
    // written (the journal locked, say) every one failed, and LastError() says why.
    std::vector<bool> Record(const std::vector<TRecord> &records);
    // The rows no longer met, at the end of a whole run.
    bool DeleteUnseen();

    // --- The users this service expired or disabled, for the grace period before their deletion
    // (table leaver_since: one row per user id, since when, and how: "expire" or "disable") ---
    struct TLeaverRow {
        std::string since; // yyyy-mm-ddThh:nn:ss.zzzZ
        std::string how;
        bool operator==(const TLeaverRow &) const = default;
    };
    // Every row, by user id; none when the journal has no such table yet (a read-only journal of
    // an earlier version). Fails with the database's message.
    std::map<std::string, TLeaverRow> LeaverRows();
    // Marks and unmarks in one transaction: a mark is kept once, with its first date (a user
    // marked already keeps its date); an unmark removes the row. False when the transaction
    // failed, and LastError() says why.
    struct TLeaverChange {
        std::string userId;
        bool mark = true; // false: the mark is removed
        TLeaverRow row;   // when marking
    };
    bool RecordLeavers(const std::vector<TLeaverChange> &changes);

    static constexpr const char *MarkAllUnseenStatement = "update last_query set llegit=0;";
    static constexpr const char *MarkSeenStatement = "update last_query set llegit=1 where dades=?;";
    // A row is inserted only where none holds its record string yet (two nifs may give one).
    static constexpr const char *HasRowQuery = "select 1 from last_query where dades = ? limit 1;";
    static constexpr const char *InsertStatement = "insert into last_query (dades, llegit) values (?, 1);";
    static constexpr const char *DeleteUnseenStatement = "delete from last_query where llegit=0;";
    static constexpr const char *LeaverTable = "leaver_since";
    // Record strings asked for in one query by Holds.
    static constexpr size_t kHoldsBatch = 500;

    // Message of the last executar that failed.
    const std::string &LastError() const { return lastError_; }

    // The waiting allowed for other programs' locks, per connection; tests shorten it.
    void SetBusyTimeout(std::chrono::milliseconds t) { busyTimeout_ = t; }
    std::chrono::milliseconds BusyTimeout() const { return busyTimeout_; }
    // True once this connection has spent its waiting on another program's lock; existeix then
    // fails, which ends the run.
    bool Locked() const { return busyGaveUp_; }
    // Fails with "The journal is locked by another program (...)" once the waiting is used up: a
    // run must end then rather than go on without recording what it applied.
    void FailIfLocked() const;

    static constexpr const char *FileName = "bbdd.db3";
    // The query of existeix: one integer column camp, 1 when a row has the bound dades.
    static constexpr const char *ExisteixQuery =
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM last_query WHERE dades = ?) THEN 1 ELSE 0 END AS camp";

private:
    struct TTaula {
        const char *nom;
        const char *creacio;
    };
    static const std::vector<TTaula> &Taules();

    bool comprovarTaules();
    bool existeixTaula(const std::string &nom);
    bool crearTaula(size_t index);
    SQLite::Database &db();
    // The connection's statement for this text, prepared at its first use; once the connection
    // holds kMaxPrepared of them, one prepared into `once` for this use only.
    SQLite::Statement &Prepared(const std::string &query, std::optional<SQLite::Statement> &once);
    void ClosePrepared() noexcept;

    static int OnBusy(void *self, int attempt);

    std::unique_ptr<SQLite::Database> db_;
    // A run sends the same few statements once or twice per employee: they are prepared once per
    // connection and reset after each use. Declared after db_, so destroyed before it.
    static constexpr size_t kMaxPrepared = 8;
    std::vector<std::unique_ptr<SQLite::Statement>> prepared_;
    std::string lastError_;
    bool readOnly_ = false;
    bool hasTable_ = true;
    bool hasLeaverTable_ = true;
    std::chrono::milliseconds busyTimeout_ = DefaultBusyTimeout;
    std::chrono::milliseconds busySpent_{0};
    bool busyGaveUp_ = false;
};
