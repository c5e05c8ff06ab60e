/*
 * Writes the failure text to standard error and flushes it.
 */
#include "Generics/SystemReport.h"

#include <iostream>

void ReportSystemError(const std::string &text) {
    std::cerr << text << std::endl;
}
