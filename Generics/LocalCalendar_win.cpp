/*
 * Relies on localtime_s, whose Windows form takes the result first and returns zero on success.
 */
#include "Generics/LocalCalendar.h"

bool LocalCalendar(std::time_t t, std::tm &out) {
    return ::localtime_s(&out, &t) == 0;
}
