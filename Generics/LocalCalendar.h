#pragma once

#include <ctime>

// The machine's local calendar time (zone and daylight saving applied) of `t`, safe to call
// from any thread. False when the system cannot convert it.
bool LocalCalendar(std::time_t t, std::tm &out);
