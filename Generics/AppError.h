#pragma once

#include <stdexcept>
#include <string>

// The one exception type of the system's own errors. Its message is the text the design gives;
// operations that "re-raise a plain error with the same message" catch any std::exception and
// throw an AppError carrying what().
class AppError : public std::runtime_error {
public:
    explicit AppError(const std::string &message) : std::runtime_error(message) {}
};

// Message text of any exception in flight, for re-raising with the same message.
inline std::string ExceptionMessage(const std::exception &e) {
    return e.what();
}
