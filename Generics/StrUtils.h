#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strutil {

// Strict whole-text decimal integer parsing: optional sign, digits only, no blanks, in range.
// "12abc", "", " 1" and "1 " are not integers.
std::optional<int32_t> TryParseInt32(std::string_view text);
std::optional<int64_t> TryParseInt64(std::string_view text);
// As TryParseInt32, failing with the message "'<text>' is not a valid integer value".
int32_t ParseInt32(std::string_view text);
int64_t ParseInt64(std::string_view text);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperUtf8(std::string_view s); // ASCII and Latin-1 letters; others unchanged
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
std::string Trim(std::string_view s); // ASCII white space and control characters at both ends
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> Split(std::string_view s, char sep); // keeps empty pieces, last included

// UTF-8 code points. Invalid bytes decode one byte each as U+FFFD, so no input can make these fail.
std::vector<char32_t> DecodeUtf8(std::string_view s);
std::string EncodeUtf8(const std::u32string &cps);
void AppendUtf8(std::string &out, char32_t cp);
size_t Utf8Length(std::string_view s);                  // number of code points
std::string Utf8Left(std::string_view s, size_t count); // first count code points

// Percent-encoding of a URL path segment or query value: every byte outside A-Z a-z 0-9 - . _ ~
// is written as %XX, so no character can change the path or add query parameters.
std::string PercentEncode(std::string_view s);

// Line breaks (CR, LF) replaced by blanks: for values from outside that go into one log line.
std::string OneLine(std::string_view s);

} // namespace strutil
