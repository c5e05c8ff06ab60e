/*
 * Asks Windows for the module path, doubling the buffer until it fits.
 */
#include "Generics/ExePath.h"

#include "Generics/WinApi.h"

#include <vector>

std::string ExePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return {};
        // A truncated copy reports the full buffer size, so only a smaller count is complete.
        if (n < buf.size())
            return winapi::Narrow(buf.data(), n);
        // Truncated: try again with a larger buffer (long paths).
        if (buf.size() >= 32768)
            return {};
        buf.resize(buf.size() * 2);
    }
}
