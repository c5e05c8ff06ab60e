/*
 * Relies on localtime_r, which fills the caller's tm instead of a shared static one.
 */
#include "Generics/LocalCalendar.h"

bool LocalCalendar(std::time_t t, std::tm &out) {
    return ::localtime_r(&t, &out) != nullptr;
}
