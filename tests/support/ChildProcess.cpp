// What a child wrote, read back from its output files: the same on every platform.
#include "support/ChildProcess.h"

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string> &argv) : ChildProcess(argv, Options{}) {}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    std::optional<std::string> line;
    auto take = [&] {
        const std::string out = Output();
        const auto nl = out.find('\n', consumed_);
        if (nl == std::string::npos)
            return false;
        line = out.substr(consumed_, nl - consumed_);
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        consumed_ = nl + 1;
        return true;
    };
    // An ended child writes nothing more: one last look, then no line.
    WaitUntil(
        [&] {
            if (take())
                return true;
            if (Ended())
                take();
            return Ended();
        },
        timeout);
    return line;
}

std::string ChildProcess::Output() const {
    return ReadFileText(io_.path() / "out");
}

std::string ChildProcess::Errors() const {
    return ReadFileText(io_.path() / "err");
}

} // namespace testsupport
