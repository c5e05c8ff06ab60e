/*
 * The constructor sets four date and time members; the rest stay empty.
 */
#include "sync/Comuns.h"

TDM_Comuns::TDM_Comuns() {
    format_dt_hhnnss.DateSeparator = "-";
    format_dt_hhnnss.ShortDateFormat = "yyyy-mm-dd";
    format_dt_hhnnss.TimeSeparator = ":";
    format_dt_hhnnss.LongTimeFormat = "hh:nn:ss";
}
