#pragma once

// Files that hold identity numbers and names (log, audit and status files): on Linux created with
// mode 0600 in folders made 0700, and never opened through a symbolic link; on Windows created
// with an explicit DACL that gives SYSTEM and Administrators alone access.
#include <memory>
#include <string>

namespace privatefile {

// Makes the service's own new files private (umask 077 on Linux; nothing on Windows).
void RestrictNewFiles();

// The data folder itself (where SQLite and the lock file create theirs too): on Windows its DACL
// becomes the explicit one of a private folder (SYSTEM and Administrators, inherited by everything
// in it); on Linux nothing changes (the folder holds the programs; the files are made private).
// AppError naming the folder when it cannot be set.
void RestrictDataFolder(const std::string &folder);

// Creates `folder` (UTF-8) and its missing parents, each new one private. AppError naming the
// folder when it cannot be made or is not a folder.
void EnsureFolder(const std::string &folder);

// EnsureFolder for a folder of the service's own inside its data folder (logs/, audit/): on
// Linux also refused, with an AppError naming it, when it is a symbolic link or belongs to
// another user than this process's (or root), and narrowed to 0700 when its mode is wider.
void EnsurePrivateFolder(const std::string &folder);

// A file of the service's own that exists already (the journal): on Linux refused when it
// belongs to another user than this process's (or root), and narrowed to 0600 when its mode is
// wider; a symbolic link is left as it is. Nothing when there is no such file.
void NarrowPrivateFile(const std::string &path);

// The data folder is where the service writes names and identity numbers and reads its brake
// release: on Linux refused, with an AppError that says why, when other users can write into it
// (sticky or not) or when it belongs to another user than this process's (or root).
void CheckDataFolder(const std::string &folder);

// A file open for appending; each Append is one write, so an entry is never interleaved.
class TAppendFile {
public:
    // Opens or creates `path` (UTF-8). AppError "Cannot open file ..." with the system's reason,
    // or because the file belongs to another user than this process's (or root).
    explicit TAppendFile(const std::string &path);
    ~TAppendFile();
    TAppendFile(const TAppendFile &) = delete;
    TAppendFile &operator=(const TAppendFile &) = delete;
    // AppError "Cannot write file ..." when not all of `data` reached the file.
    void Append(const std::string &data);
    // Whether the file was removed since it was opened (appends then reach no file); false where
    // an open file cannot be removed (Windows).
    bool Unlinked() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    std::string path_;
};

// Who may read a file written by WriteAtomically: its owner only (0600 on Linux), or every user
// (0644: a file without personal data that another program reads, such as the metrics file).
enum class TReaders { Owner, Everyone };

// Replaces `path` with `content` atomically: a temporary file in the same folder, written,
// flushed to disk, then renamed over it. Readers see the old file or the new one, never half of
// one. AppError naming the file on failure (the old file is then left as it was).
void WriteAtomically(const std::string &path, const std::string &content, TReaders readers = TReaders::Owner);

// The text of a whole file (not followed through a link on Linux); empty with `found` false when
// it does not exist. AppError naming it when it cannot be read, or (Linux) belongs to another user
// than this process's (or root): nothing that another user planted is taken in.
std::string ReadAll(const std::string &path, bool &found);

} // namespace privatefile
