#pragma once

#include <string>
#include <vector>

// Regional format settings as one record, so that a formatting routine can be handed a fixed set
// instead of the machine's. Members left empty mean "not set".
struct TFormatSettings {
    std::string CurrencyString;
    std::string CurrencyFormat;
    std::string CurrencyDecimals;
    std::string DateSeparator;
    std::string TimeSeparator;
    std::string ListSeparator;
    std::string ShortDateFormat;
    std::string LongDateFormat;
    std::string TimeAMString;
    std::string TimePMString;
    std::string ShortTimeFormat;
    std::string LongTimeFormat;
    std::vector<std::string> ShortMonthNames;
    std::vector<std::string> LongMonthNames;
    std::vector<std::string> ShortDayNames;
    std::vector<std::string> LongDayNames;
    std::string ThousandSeparator;
    std::string DecimalSeparator;
    std::string NegCurrFormat;
};

// The common module, created first by each program's entry.
class TDM_Comuns {
public:
    TDM_Comuns();

    // Date "yyyy-mm-dd" with "-", time "hh:nn:ss" with ":"; every other member empty.
    TFormatSettings format_dt_hhnnss;
};
