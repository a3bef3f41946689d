#pragma once

#include <chrono>
#include <string>

// Figures as the miner's log lines and summaries write them.

// "42s", "3m07s", "1h02m", "2d05h".
std::string format_uptime(double seconds);
// "86 °C": a temperature rounded to the degree.
std::string format_celsius(double celsius);
// The shortest form with at most that many significant digits, as printf's
// %g writes it: number_text(0.00431, 3) is "0.00431", number_text(1e7, 3) "1e+07".
std::string number_text(double value, int significant_digits);
// "10 s", "0.25 s": a duration for log lines.
std::string seconds_text(std::chrono::milliseconds duration);
