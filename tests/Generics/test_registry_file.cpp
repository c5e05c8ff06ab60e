// The file-backed settings store: its layout, text form, permissions and failure modes.

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

const std::string kFolder = "BS2_VORLAN_CONF";
// Errors name the folder by its registry path with backslashes, not by its place on disk, so the
// text is the same for any root.
const std::string kOpenError = "Error opening \\SYSTEM\\CurrentControlSet\\Services\\BS2_VORLAN_CONF";

// Mirrors the store's layout: every part of the registry path is a directory below the root, and
// the values lie in the innermost one.
fs::path FolderDir(const fs::path &root, const std::string &folder = kFolder) {
    return root / "SYSTEM" / "CurrentControlSet" / "Services" / folder;
}

// The mask keeps the twelve permission bits and drops the file type, so results can be compared
// with 0700 or 0600. If stat fails, the test is marked as failed and the zeroed struct gives 0.
mode_t ModeOf(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> Entries(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to allow comparison with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs f and returns the text of its AppError. If nothing is thrown, the test is marked as failed
// and an empty text comes back; an exception of another type is not caught here.
template <typename F> std::string ErrorOf(F f) {
    try {
        f();
    } catch (const AppError &e) {
        return e.what();
    }
    ADD_FAILURE() << "no AppError";
    return {};
}

// Points the store at a given root for the life of the object.
class EnvRoot {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive a change of the environment.
    explicit EnvRoot(const fs::path &root) {
        if (const char *v = std::getenv("BS2_VORLAN_REGISTRY_ROOT"))
            previous_ = v;
        ::setenv("BS2_VORLAN_REGISTRY_ROOT", root.c_str(), 1);
    }
    // A variable that was not set before is removed again, not left as an empty string.
    ~EnvRoot() {
        if (previous_)
            ::setenv("BS2_VORLAN_REGISTRY_ROOT", previous_->c_str(), 1);
        else
            ::unsetenv("BS2_VORLAN_REGISTRY_ROOT");
    }

private:
    // Empty when the variable was not set, which differs from being set to an empty text.
    std::optional<std::string> previous_;
};

TEST(RegistryFile, LayoutAndPermissions) {
    testsupport::ScopedRegistryRoot root;
    // A single write has to create the whole chain of directories and both files, whose modes are
    // checked next.
    TAPIRegistry::SetString(kFolder, "bs2-password", "scrambled");
    fs::path dir = FolderDir(root.root());
    EXPECT_EQ(ModeOf(root.root() / "SYSTEM"), 0700u);
    EXPECT_EQ(ModeOf(root.root() / "SYSTEM" / "CurrentControlSet"), 0700u);
    EXPECT_EQ(ModeOf(dir.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / "values.reg"), 0600u);
    EXPECT_EQ(ModeOf(dir / "values.lock"), 0600u);
    // No temporary file stays behind.
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"values.lock", "values.reg"}));
}

TEST(RegistryFile, MissingRootIsCreatedForTheOwnerOnly) {
    testsupport::TempDir tmp;
    // Neither "etc" nor "registry" exists yet, so two levels above the store's own path have to be
    // created too.
    fs::path root = tmp.path() / "etc" / "registry";
    EnvRoot env(root);
    // Opening with false must fail on a missing folder and create nothing, as the check after it
    // shows. The write further down is what creates the root.
    EXPECT_EQ(ErrorOf([] { TAPIRegistry reg(kFolder, false); }), kOpenError);
    EXPECT_FALSE(fs::exists(root));
    TAPIRegistry::SetInteger(kFolder, "Left", 3);
    EXPECT_EQ(ModeOf(tmp.path() / "etc"), 0700u);
    EXPECT_EQ(ModeOf(root), 0700u);
    EXPECT_EQ(TAPIRegistry::GetInteger(kFolder, "Left"), 3);
}

TEST(RegistryFile, FileIsPlainTextAnAdministratorCanRead) {
    testsupport::ScopedRegistryRoot root;
    {
        TAPIRegistry reg(kFolder, true);
        reg.WriteString("bs2-api-url", "http://10.0.0.5:80/api/");
        reg.WriteInteger("Left", -120);
        reg.WriteString("note", "two\nlines \"quoted\" \\ \xC3\xB1");
        // 0x01 is a control character and 0xFF never occurs in UTF-8, so both are written as \x
        // escapes. The two bytes of the letter in "note" are valid UTF-8 and stay readable.
        reg.WriteString("bytes", "\x01\xFF");
        reg.WriteInteger("LEFT", 7); // replaces Left in place, keeping its case
    }
    // Values stand in the order they were first written. "Left" keeps its second place and its
    // spelling although the last write said LEFT, and its -120 is gone. The path in the comment
    // line has its backslashes doubled.
    EXPECT_EQ(ReadFileText(FolderDir(root.root()) / "values.reg"),
              "BS2V-SETTINGS 1\n"
              "# \\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\BS2_VORLAN_CONF\n"
              "sz \"bs2-api-url\" \"http://10.0.0.5:80/api/\"\n"
              "dword \"Left\" 7\n"
              "sz \"note\" \"two\\nlines \\\"quoted\\\" \\\\ \xC3\xB1\"\n"
              "sz \"bytes\" \"\\x01\\xFF\"\n");
}

TEST(RegistryFile, HandEditedFileIsRead) {
    testsupport::ScopedRegistryRoot root;
    fs::path dir = FolderDir(root.root());
    fs::create_directories(dir);
    // Mixes what an editor may leave behind: CR LF and LF line ends, blank lines, indentation, a
    // tab between fields, trailing spaces and a plus sign before a number.
    WriteFileText(dir / "values.reg", "BS2V-SETTINGS 1\r\n"
                                      "# edited by hand\r\n"
                                      "\r\n"
                                      "   sz   \"E_api_version\"\t\"1.0\"   \r\n"
                                      "  # indented comment\n"
                                      "dword \"refresh-users-timer-periodically-repetitions\" +240\n"
                                      "sz \"raw\" \"tab\there \\x41\\x42\"\n"
                                      "sz \"E_num_center\" \"\"\n");
    TAPIRegistry reg(kFolder, true);
    // The name in the file is spelled "E_api_version", so this read also shows that case is
    // ignored when looking up a value.
    EXPECT_EQ(reg.ReadString("e_api_version"), "1.0");
    EXPECT_EQ(reg.ReadInteger("refresh-users-timer-periodically-repetitions"), 240);
    // A raw tab inside the quotes is accepted as it is, and \x41\x42 is decoded to "AB".
    EXPECT_EQ(reg.ReadString("raw"), "tab\there AB");
    // A value holding an empty text still exists. ReadString alone could not show the difference
    // from a missing one.
    EXPECT_TRUE(reg.ValueExists("E_num_center"));
    // Only the four value lines count; comments and blank lines do not.
    EXPECT_EQ(reg.ListValues().size(), 4u);
}

TEST(RegistryFile, BytesThatAreNotUtf8RoundTrip) {
    testsupport::ScopedRegistryRoot root;
    // Covers several ways to break UTF-8: bytes that never occur in it, a lead byte followed by a
    // space, an overlong form and an encoded surrogate.
    const std::string odd = "\xFF\xFE half \xC3 and overlong \xC0\xAF end \xED\xA0\x80";
    // The same bytes serve as name and as value, so both have to be escaped and read back alike.
    TAPIRegistry::SetString(kFolder, odd, odd);
    EXPECT_EQ(TAPIRegistry::GetString(kFolder, odd), odd);
    std::string file = ReadFileText(FolderDir(root.root()) / "values.reg");
    // Each offending byte gets its own escape, while the ASCII text between them stays plain.
    EXPECT_NE(file.find("\\xFF\\xFE half \\xC3 and overlong \\xC0\\xAF end \\xED\\xA0\\x80"),
              std::string::npos);
}

// One damaged file: its full text and the line number the error must name.
struct DamageRow {
    const char *name;
    std::string text;
    const char *lineHint; // part of the message that points at the fault
};

class RegistryDamagedFile : public ::testing::TestWithParam<DamageRow> {};

TEST_P(RegistryDamagedFile, IsAClearErrorAndIsNeverOverwritten) {
    const auto &row = GetParam();
    testsupport::ScopedRegistryRoot root;
    fs::path dir = FolderDir(root.root());
    fs::create_directories(dir);
    const fs::path file = dir / "values.reg";
    WriteFileText(file, row.text);

    TAPIRegistry reg(kFolder, true); // opening does not read the values
    // This message becomes the reference: each call below must fail with exactly the same text.
    std::string message = ErrorOf([&] { reg.ReadString("a"); });
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
    EXPECT_NE(message.find("damaged"), std::string::npos) << message;
    EXPECT_NE(message.find(row.lineHint), std::string::npos) << message;

    // Every other way in reports the same damage, including the ones that otherwise hide errors.
    EXPECT_EQ(ErrorOf([&] { reg.ReadInteger("a"); }), message);
    EXPECT_EQ(ErrorOf([&] { reg.ValueExists("a"); }), message);
    EXPECT_EQ(ErrorOf([&] { reg.ListValues(); }), message);
    // A write has to read the existing values first, so it fails on the damage before anything is
    // replaced.
    EXPECT_EQ(ErrorOf([&] { reg.WriteString("a", "new"); }), message);
    EXPECT_EQ(ErrorOf([&] { reg.WriteInteger("b", 1); }), message);
    EXPECT_EQ(ErrorOf([&] { reg.DeleteValue("a"); }), message);
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetInteger(kFolder, "a"); }), message);
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetBool(kFolder, "a"); }), message);
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::SetString(kFolder, "a", "x"); }), message);

    // After all the failed writes and the delete, the file must still hold the damaged text byte
    // for byte, so that it can be repaired by hand.
    EXPECT_EQ(ReadFileText(file), row.text);
    // The lock file was created along the way, but no temporary file may remain from the failed
    // writes.
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"values.lock", "values.reg"}));
}

const std::string kHead = "BS2V-SETTINGS 1\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryDamagedFile,
    ::testing::Values(DamageRow{"Empty", "", "line 1"}, DamageRow{"NoHeader", "sz \"a\" \"x\"\n", "line 1"},
                      DamageRow{"OtherFormat", "BS2V-SETTINGS 2\nsz \"a\" \"x\"\n", "line 1"},
                      DamageRow{"UnknownType", kHead + "sz \"a\" \"x\"\nbinary \"b\" \"00\"\n", "line 3"},
                      DamageRow{"UnquotedName", kHead + "sz a \"x\"\n", "line 2"},
                      DamageRow{"UnterminatedText", kHead + "sz \"a\" \"x\n", "line 2"},
                      DamageRow{"MissingText", kHead + "sz \"a\"\n", "line 2"},
                      DamageRow{"UnknownEscape", kHead + "sz \"a\" \"\\q\"\n", "line 2"},
                      DamageRow{"ShortHexEscape", kHead + "sz \"a\" \"\\x4\"\n", "line 2"},
                      DamageRow{"IntegerTooLarge", kHead + "dword \"a\" 2147483648\n", "line 2"},
                      DamageRow{"IntegerWithText", kHead + "dword \"a\" 12abc\n", "line 2"},
                      DamageRow{"IntegerMissing", kHead + "dword \"a\"\n", "line 2"},
                      DamageRow{"TextAfterValue", kHead + "sz \"a\" \"x\" \"y\"\n", "line 2"},
                      DamageRow{"SameNameTwiceIgnoringCase",
                                kHead + "sz \"Left\" \"x\"\n# between\ndword \"LEFT\" 1\n", "line 4"},
                      DamageRow{"SameLatin1NameIgnoringCase",
                                kHead + "sz \"contrase\xC3\xB1"
                                        "a\" \"x\"\nsz \"CONTRASE\xC3\x91"
                                        "A\" \"y\"\n",
                                "line 3"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RegistryFile, UnwritableRootGivesTheOpeningError) {
    testsupport::TempDir tmp;
    WriteFileText(tmp.path() / "plain-file", "not a folder");
    // The root would lie beneath a regular file, so creating it fails for any user, even the
    // superuser. This is why the test needs no skip.
    EnvRoot env(tmp.path() / "plain-file" / "registry");
    EXPECT_EQ(ErrorOf([] { TAPIRegistry reg(kFolder, true); }), kOpenError);
    // The one-shot calls must pass the opening error on, not answer with an empty text or a zero.
    EXPECT_EQ(ErrorOf([] { TAPIRegistry::GetString(kFolder, "bs2-api-url"); }), kOpenError);
    EXPECT_EQ(ErrorOf([] { TAPIRegistry::SetString(kFolder, "bs2-api-url", "x"); }), kOpenError);
    EXPECT_EQ(ErrorOf([] { TAPIRegistry::GetInteger(kFolder, "Left"); }), kOpenError);
}

TEST(RegistryFile, FolderInTheWayOfAFileGivesTheOpeningError) {
    testsupport::ScopedRegistryRoot root;
    fs::path dir = FolderDir(root.root());
    fs::create_directories(dir.parent_path());
    // A regular file takes the exact place of the settings folder, so the folder can be neither
    // opened nor created.
    WriteFileText(dir, "a file where the folder should be");
    EXPECT_EQ(ErrorOf([] { TAPIRegistry reg(kFolder, true); }), kOpenError);
}

TEST(RegistryFile, ReadOnlyFolderGivesTheOpeningError) {
    // Permission bits do not bind user 0, so the expected errors would not occur.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    testsupport::ScopedRegistryRoot root;
    TAPIRegistry::SetString(kFolder, "a", "x");
    // Read and execute without write: the folder can be listed and entered, but nothing can be
    // created in it. Opening with true must already fail here, not just the first write.
    fs::permissions(FolderDir(root.root()), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(ErrorOf([] { TAPIRegistry reg(kFolder, true); }), kOpenError);
    // A folder that cannot be created gives the same error.
    fs::permissions(FolderDir(root.root()).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    // Needs a folder name that does not exist yet, because the parent's missing write permission
    // only matters when something has to be created in it.
    EXPECT_EQ(ErrorOf([] { TAPIRegistry reg("BS2_VORLAN_Service", true); }),
              "Error opening \\SYSTEM\\CurrentControlSet\\Services\\BS2_VORLAN_Service");
}

TEST(RegistryFile, InstanceWhoseFolderTurnsReadOnlyFailsToWrite) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    testsupport::ScopedRegistryRoot root;
    // Opened while the folder is still writable, so the error has to come from the write itself
    // and names the value instead of the folder.
    TAPIRegistry reg(kFolder, true);
    reg.WriteString("a", "x");
    fs::permissions(FolderDir(root.root()), fs::perms::owner_read | fs::perms::owner_exec);
    std::string message = ErrorOf([&] { reg.WriteString("a", "y"); });
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves the system's reason open.
    EXPECT_EQ(message.rfind("Failed to set data for 'a'", 0), 0u) << message;
    // The failed write must leave the old value readable.
    EXPECT_EQ(reg.ReadString("a"), "x");
}

TEST(RegistryFile, RootIsTakenFromTheEnvironmentAtEachOpen) {
    testsupport::TempDir a, b;
    // Declared outside the blocks so that the instance outlives the environment setting it was
    // opened under.
    std::optional<TAPIRegistry> openOnA;
    {
        EnvRoot env(a.path());
        TAPIRegistry::SetString(kFolder, "where", "a");
        openOnA.emplace(kFolder, true);
    }
    {
        EnvRoot env(b.path());
        // The folder does not exist under the second root. The one-shot read gives an empty text
        // for that instead of an error.
        EXPECT_EQ(TAPIRegistry::GetString(kFolder, "where"), "");
        TAPIRegistry::SetString(kFolder, "where", "b");
        // An open instance stays with the folder it opened.
        openOnA->WriteString("later", "a too");
    }
    // Back on the first root: "where" must still be "a", so the write of "b" went elsewhere, and
    // "later" must be there although the variable named the second root when it was written.
    EnvRoot env(a.path());
    EXPECT_EQ(TAPIRegistry::GetString(kFolder, "where"), "a");
    EXPECT_EQ(TAPIRegistry::GetString(kFolder, "later"), "a too");
}

TEST(RegistryFile, FolderNamesIgnoreCase) {
    testsupport::ScopedRegistryRoot root;
    TAPIRegistry::SetString("BS2_VORLAN_CONF", "a", "x");
    EXPECT_EQ(TAPIRegistry::GetString("bs2_vorlan_conf", "a"), "x");
    TAPIRegistry::SetString("Bs2_Vorlan_Conf", "b", "y");
    // The second spelling found the existing directory: there is still one entry, and it keeps the
    // case of the first write.
    EXPECT_EQ(Entries(FolderDir(root.root()).parent_path()), (std::vector<std::string>{"BS2_VORLAN_CONF"}));
    EXPECT_EQ(TAPIRegistry::GetString(kFolder, "b"), "y");
}

TEST(RegistryFile, SubFoldersNestAndUnsafeNamesAreRefused) {
    testsupport::ScopedRegistryRoot root;
    // A backslash in the folder name separates levels, so this makes Parameters a directory inside
    // BS2_VORLAN_Service.
    TAPIRegistry::SetString("BS2_VORLAN_Service\\Parameters", "a", "x");
    EXPECT_TRUE(
        fs::is_regular_file(FolderDir(root.root(), "BS2_VORLAN_Service") / "Parameters" / "values.reg"));

    // Covers empty names and empty parts, dot names, a slash, and a NUL inside the name. The last
    // one needs its length given, or the string would end at the NUL and become a plain "a".
    const std::string unsafe[] = {
        "", "..", ".", "a/b", "..\\..\\..\\escape", "a\\\\b", "a\\", std::string("a\0b", 3)};
    for (const std::string &bad : unsafe) {
        SCOPED_TRACE(bad);
        // (what() ends at a NUL)
        EXPECT_EQ(ErrorOf([&] { TAPIRegistry reg(bad, true); }),
                  ("Error opening \\SYSTEM\\CurrentControlSet\\Services\\" + bad).c_str());
    }
    // Three steps up from Services lead to the root, so a followed "..\\..\\..\\escape" would
    // appear here as a second entry beside SYSTEM.
    EXPECT_EQ(Entries(root.root()), (std::vector<std::string>{"SYSTEM"}));
    // None of the refused names may leave a directory behind, not even one created before the
    // refusal.
    EXPECT_EQ(Entries(FolderDir(root.root()).parent_path()),
              (std::vector<std::string>{"BS2_VORLAN_Service"}));
}

TEST(RegistryFile, UnchangedWriteLeavesTheFileAlone) {
    testsupport::ScopedRegistryRoot root;
    TAPIRegistry reg(kFolder, true);
    reg.WriteString("a", "x");
    const fs::path file = FolderDir(root.root()) / "values.reg";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Another spelling of the name with the same text counts as unchanged, so nothing may be
    // written.
    reg.WriteString("A", "x");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Replacing the file would give it a new inode.
    EXPECT_EQ(before.st_ino, after.st_ino);
    reg.WriteString("a", "y");
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A changed value does replace the file as a whole, which also proves that comparing inodes
    // can tell the two cases apart.
    EXPECT_NE(before.st_ino, after.st_ino);
}

} // namespace
