#pragma once

#include <array>

// The exit statuses of BS2_VORLAN, for scripts and for systemd: the one place they are defined.
// --help, the man page and the operator's guide's table are written from kExitCodes.
inline constexpr int kExitOk = 0;                  // done; a cycle that completed cleanly
inline constexpr int kExitFailed = 1;              // the operation, or the cycle, failed
inline constexpr int kExitUsage = 2;               // the command line, or a value on it, was refused
inline constexpr int kExitCompletedWithErrors = 3; // a cycle completed with an employee skipped or refused
inline constexpr int kExitNoRunRecorded = 4;       // status: no run recorded yet

struct TExitCode {
    int code;
    const char *meaning; // one sentence, plain text with `code` spans for the command names
};

inline constexpr std::array<TExitCode, 5> kExitCodes{{
    {kExitOk,
     "done; for `--run-once` and `sync --only`, the cycle completed with nothing skipped or refused; "
     "for `status`, the last run completed"},
    {kExitFailed, "the operation failed: settings store, network, BioStar 2 login, service control, a cycle "
                  "that did not complete; for `status`, the last run failed"},
    {kExitUsage, "the command line, or a value given on it, was refused (an unknown command, an unknown "
                 "settings value, a value against its rule); nothing was changed"},
    {kExitCompletedWithErrors, "`--run-once`, `sync --only`: completed, but an employee was skipped or a "
                               "BioStar 2 change refused; `status`: the last run completed with errors"},
    {kExitNoRunRecorded, "`status`: no run recorded yet"},
}};
