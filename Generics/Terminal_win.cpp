#include "Generics/Terminal.h"

#include "Generics/WinApi.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <streambuf>

namespace terminal {

namespace {

bool IsConsole(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// How many bytes at the end of `s` begin a UTF-8 sequence that is not complete yet.
size_t IncompleteTail(const std::string &s) {
    size_t n = 0;
    for (size_t i = s.size(); i > 0 && n < 4; --i, ++n) {
        const auto c = static_cast<unsigned char>(s[i - 1]);
        if ((c & 0xC0) != 0x80) { // a lead byte (or ASCII): is its sequence whole?
            const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            return length > n + 1 ? n + 1 : 0;
        }
    }
    return 0;
}

// UTF-8 written to the stream reaches the console as UTF-16. A character split between two
// writes waits for its last byte.
class TConsoleOut : public std::streambuf {
public:
    explicit TConsoleOut(HANDLE h) : h_(h) {}

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            pending_ += static_cast<char>(c);
            if (c == '\n')
                Flush();
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        pending_.append(s, static_cast<size_t>(n));
        if (pending_.find('\n') != std::string::npos)
            Flush();
        return n;
    }
    int sync() override { return Flush() ? 0 : -1; }

private:
    bool Flush() {
        const size_t keep = IncompleteTail(pending_);
        const std::wstring text = winapi::Widen(pending_.substr(0, pending_.size() - keep));
        pending_.erase(0, pending_.size() - keep);
        size_t done = 0;
        while (done < text.size()) {
            DWORD written = 0;
            const auto chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 8192));
            if (!::WriteConsoleW(h_, text.data() + done, chunk, &written, nullptr) || written == 0)
                return false;
            done += written;
        }
        return true;
    }

    HANDLE h_;
    std::string pending_;
};

// What is typed at the console, read as UTF-16 and handed on as UTF-8.
class TConsoleIn : public std::streambuf {
public:
    explicit TConsoleIn(HANDLE h) : h_(h) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        wchar_t buf[1024];
        DWORD read = 0;
        if (!::ReadConsoleW(h_, buf, static_cast<DWORD>(std::size(buf)), &read, nullptr) || read == 0)
            return traits_type::eof();
        std::wstring wide(buf, read);
        // A surrogate pair split by the end of the buffer: take its second half too.
        if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
            wchar_t low = 0;
            DWORD more = 0;
            if (::ReadConsoleW(h_, &low, 1, &more, nullptr) && more == 1)
                wide += low;
        }
        // Ctrl+Z at the start of a line is the console's end of input.
        if (wide.rfind(L"\x1A", 0) == 0)
            return traits_type::eof();
        data_ = winapi::Narrow(wide);
        setg(data_.data(), data_.data(), data_.data() + data_.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    HANDLE h_;
    std::string data_;
};

} // namespace

bool StdinIsTerminal() {
    return IsConsole(::GetStdHandle(STD_INPUT_HANDLE));
}

void UseUnicodeConsole() {
    // For the life of the process: the standard streams use them until it ends.
    static TConsoleOut *out = nullptr, *err = nullptr;
    static TConsoleIn *in = nullptr;
    if (out || err || in)
        return;
    // A file or a pipe gets the bytes as written, as on Linux: no CR put before each LF, so that
    // "status --json" is the status file as it is.
    if (HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE); IsConsole(h)) {
        out = new TConsoleOut(h);
        std::cout.flush();
        std::cout.rdbuf(out);
    } else {
        std::cout.flush();
        _setmode(_fileno(stdout), _O_BINARY);
    }
    if (HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE); IsConsole(h)) {
        err = new TConsoleOut(h);
        std::cerr.flush();
        std::cerr.rdbuf(err);
        std::clog.rdbuf(err);
    } else {
        std::cerr.flush();
        _setmode(_fileno(stderr), _O_BINARY);
    }
    if (HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE); IsConsole(h)) {
        in = new TConsoleIn(h);
        std::cin.rdbuf(in);
    }
}

std::optional<std::string> ReadHiddenLine(const std::string &prompt) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (::GetConsoleMode(in, &saved) == 0)
        return std::nullopt;
    // Quiet before the prompt shows, so that nothing typed after it is echoed.
    ::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::cerr << prompt << std::flush;
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    ::SetConsoleMode(in, saved);
    std::cerr << std::endl;
    if (!ok)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace terminal
