#pragma once

// Files that hold identity numbers and names (log, audit and status files): on Linux created with
// mode 0600 in folders made 0700, and never opened through a symbolic link; on Windows they
// inherit the folder's permissions.
#include <memory>
#include <string>

namespace privatefile {

// Makes the service's own new files private (umask 077 on Linux; nothing on Windows).
void RestrictNewFiles();

// Creates `folder` (UTF-8) and its missing parents, each new one private. AppError naming the
// folder when it cannot be made or is not a folder.
void EnsureFolder(const std::string &folder);

// A file open for appending; each Append is one write, so an entry is never interleaved.
class TAppendFile {
public:
    // Opens or creates `path` (UTF-8). AppError "Cannot open file ..." with the system's reason.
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

// Replaces `path` with `content` atomically: a temporary file in the same folder, written,
// flushed to disk, then renamed over it. Readers see the old file or the new one, never half of
// one. AppError naming the file on failure (the old file is then left as it was).
void WriteAtomically(const std::string &path, const std::string &content);

// The text of a whole file (not followed through a link on Linux); empty with `found` false when
// it does not exist.
std::string ReadAll(const std::string &path, bool &found);

} // namespace privatefile
