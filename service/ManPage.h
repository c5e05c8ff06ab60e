#pragma once

#include <string>
#include <string_view>

// The manual pages, written from what the programs themselves know: the service's command line
// (the definition that parses it), the exit codes and the settings catalogue. A template holds
// the prose; its placeholders take the generated sections:
//   @VERSION@      the project's version
//   @SYNOPSIS@     one line per command
//   @OPTIONS@      the switches without a command
//   @COMMANDS@     every command with its own switches and arguments
//   @EXIT_STATUS@  the exit codes
//   @SETTINGS@     every settings value with its type, rule, unit and default
//   @HELP@         (settings program) its --help text, given by the caller
namespace manpage {

// Text as roff prints it: backslashes, leading dots and quotes escaped, `code` spans in bold.
std::string Roff(std::string_view text);

// BS2_VORLAN(8) from its template.
std::string ServicePage(const std::string &tmpl);

// BS2_VORLAN_Settings(8) from its template and the program's --help text.
std::string SettingsPage(const std::string &tmpl, const std::string &helpText);

// Placeholders left in a page; empty when every one was replaced.
std::string Unreplaced(const std::string &page);

} // namespace manpage
