/*
 * Gives tests private temporary folders, bounded waiting, nested JSON text, whole-file reading and
 * writing, and the paths of the build and source trees. TempDir owns its folder from construction
 * to destruction, while the other helpers keep no state between calls.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    // With an error code, create_directory returns false for a name already in use, so a collision
    // just draws another number. Only a folder created here is adopted, because the destructor
    // deletes it with its contents.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("bs2v-test-" + std::to_string(gen()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders made read-only by a test must still go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The loop visits only what lies below path_, and removing entries needs write permission on
    // the folder holding them. Errors go to ec so that the destructor does not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::withSeparator() const {
    std::string s = path_.string();
    if (s.empty() || s.back() != static_cast<char>(fs::path::preferred_separator))
        s += static_cast<char>(fs::path::preferred_separator);
    return s;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string NestedJson(size_t depth, const std::string &inner, bool objects) {
    std::string text;
    // An object level takes six characters, five to open and one to close; an array level takes
    // two. Depth 3 around "1" gives "[[[1]]]", 3 * 2 + 1 = 7.
    text.reserve(depth * (objects ? 6 : 2) + inner.size());
    for (size_t i = 0; i < depth; ++i)
        text += objects ? "{\"a\":" : "[";
    text += inner;
    text.append(depth, objects ? '}' : ']');
    return text;
}

std::string ReadFileText(const fs::path &p) {
    // Binary mode keeps line endings as stored. A file that cannot be opened yields an empty
    // string.
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFileText(const fs::path &p, const std::string &text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

fs::path BinaryDir() {
#ifdef BS2V_BINARY_DIR
    // Absolute with its drive on Windows, so other processes (a service) find it too.
    return fs::absolute(BS2V_BINARY_DIR);
#else
    return fs::current_path();
#endif
}

fs::path TestChildProgram() {
    return BinaryDir() / "tests" / "bs2v_test_child";
}

fs::path SourceDir() {
#ifdef BS2V_SOURCE_DIR
    return fs::absolute(BS2V_SOURCE_DIR);
#else
    return fs::current_path();
#endif
}

} // namespace testsupport
