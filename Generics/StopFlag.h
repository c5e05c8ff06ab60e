#pragma once

#include <atomic>

// The process-wide stop request. The platform's stop signal (SIGTERM / SIGINT, the Windows stop
// control) sets it at once, from its handler, besides posting the stop request to the service
// loop; long operations read it to give up early instead of holding the stop back. Setting and
// reading are lock-free, so safe from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
inline std::atomic<bool> ProcessStopFlag{false};

inline void RequestProcessStop() noexcept {
    ProcessStopFlag.store(true);
}

inline bool ProcessStopRequested() noexcept {
    return ProcessStopFlag.load();
}
