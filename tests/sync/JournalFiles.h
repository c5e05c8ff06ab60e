#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace synctest {

// An empty journal (a zero-byte file), as the installation leaves it.
void CreateEmptyJournal(const std::filesystem::path &file);

// Every row of last_query, ordered by dades, read through a connection of its own.
struct TJournalRow {
    std::string dades;
    int llegit = 0;
    bool operator==(const TJournalRow &) const = default;
};
std::vector<TJournalRow> ReadJournal(const std::filesystem::path &file);

// Makes a file impossible to write for this process while the object lives: on Linux mode 0444,
// and for root (whom modes do not stop) the file system's immutable flag; on Windows the read-only
// attribute and a handle that denies writing to others. Ready() is false when none can take effect
// here.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(std::filesystem::path file);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;
    bool Ready() const { return ready_; }

private:
    std::filesystem::path file_;
    bool immutable_ = false;
    bool ready_ = false;
    void *holder_ = nullptr; // Windows: the handle that denies writing
};

} // namespace synctest
