/*
 * Writes the text to standard error first, so it is out even when no event source opens, then
 * sends it as one error event.
 */
#include "Generics/SystemReport.h"

#include "Generics/WinApi.h"

#include <iostream>

void ReportSystemError(const std::string &text) {
    std::cerr << text << std::endl;
    HANDLE source = ::RegisterEventSourceW(nullptr, winapi::Widen(kEventLogSource).c_str());
    if (!source)
        return;
    const std::wstring wide = winapi::Widen(text);
    LPCWSTR strings[] = {wide.c_str()};
    ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kEventLogMessageId, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
}
