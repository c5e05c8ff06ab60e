#pragma once

#include <filesystem>
#include <string>

// Paths travel through the programs as UTF-8 text. std::filesystem reads a narrow string in the
// ANSI code page on Windows, so a path that is not ASCII ("C:\Año é") goes through these, which
// say the text is UTF-8 on every platform.
inline std::filesystem::path Utf8Path(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string PathUtf8(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
