#include "service/AlertPlatform.h"

#include "Generics/SystemReport.h"
#include "Generics/WinApi.h"

namespace alerts {

std::string MachineName() {
    wchar_t name[256] = {0};
    DWORD size = static_cast<DWORD>(sizeof name / sizeof name[0]);
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    return winapi::Narrow(name, size);
}

void WriteEventLogEntry(TEventType type, const std::string &text) {
    // The source the service registers at --install, whose message file shows the text as it is.
    HANDLE source = ::RegisterEventSourceW(nullptr, winapi::Widen(kEventLogSource).c_str());
    if (!source)
        return;
    const WORD kind = type == TEventType::Error     ? EVENTLOG_ERROR_TYPE
                      : type == TEventType::Warning ? EVENTLOG_WARNING_TYPE
                                                    : EVENTLOG_INFORMATION_TYPE;
    // Event Viewer shows the text as it is: its lines end in CR LF.
    std::string lines;
    for (char c : text) {
        if (c == '\n' && (lines.empty() || lines.back() != '\r'))
            lines += '\r';
        lines += c;
    }
    const std::wstring wide = winapi::Widen(lines);
    LPCWSTR strings[] = {wide.c_str()};
    ::ReportEventW(source, kind, 0, kEventLogMessageId, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
}

} // namespace alerts
