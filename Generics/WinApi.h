#pragma once

// The one place that includes the Windows headers, in the order they need (Winsock before
// windows.h), with the macros that keep them from clashing with the standard library.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h, which they need.
#include <sddl.h>

#include "Generics/AppError.h"

#include <memory>
#include <string>

namespace winapi {

// UTF-8 to UTF-16; every byte counts (embedded NULs too). Invalid UTF-8 becomes U+FFFD.
inline std::wstring Widen(const std::string &s) {
    if (s.empty())
        return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
inline std::string Narrow(const wchar_t *w, size_t count) {
    if (count == 0)
        return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(count), s.data(), n, nullptr, nullptr);
    return s;
}
inline std::string Narrow(const std::wstring &w) {
    return Narrow(w.data(), w.size());
}

// The system's text for an error code, without the trailing line break.
inline std::string ErrorText(DWORD code) {
    wchar_t *buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
    std::string text = n && buf ? Narrow(buf, n) : "error " + std::to_string(code);
    if (buf)
        ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The security of the data files (journal, logs, audit, status): an explicit DACL, not inherited
// from the folder above, that gives SYSTEM (the service) and Administrators full control and
// nobody else any access. A folder's entries are inherited by what is created in it.
class TPrivateSecurity {
public:
    enum class TKind { File, Folder };
    explicit TPrivateSecurity(TKind kind) {
        const wchar_t *sddl =
            kind == TKind::Folder ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
            throw AppError("Cannot make the security descriptor of the data files: " +
                           ErrorText(::GetLastError()));
        sd_.reset(sd);
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = sd_.get();
        attributes_.bInheritHandle = FALSE;
    }
    SECURITY_ATTRIBUTES *Attributes() { return &attributes_; }
    PSECURITY_DESCRIPTOR Descriptor() const { return sd_.get(); }

private:
    struct TFree {
        void operator()(void *p) const { ::LocalFree(p); }
    };
    std::unique_ptr<void, TFree> sd_;
    SECURITY_ATTRIBUTES attributes_{};
};

} // namespace winapi
#endif
