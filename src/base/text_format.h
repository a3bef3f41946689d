#pragma once

#include <chrono>
#include <string>

// Figures as the miner's log lines and summaries write them.

// "42s", "3m07s", "1h02m", "2d05h".
std::string format_uptime(double seconds);
// The three rates in the unit that suits the first: "47.1 MH/s (avg 46.9, from shares 45.2)".
std::string format_rates(double rate, double average, double from_shares);
// Three significant digits, SI suffixes from a thousand up: "0.0043", "5.39", "12.3k", "1.23G".
std::string format_difficulty(double difficulty);
// Expected time to a block at this rate: "~45 s", "~12 min", "~3.5 h", "~4.2 d", "~3.1 y", "~2.7e+08 y";
// "n/a" when the rate or the network difficulty is not known.
std::string format_block_time(double network_difficulty, double rate);
// "86 °C": a temperature rounded to the degree.
std::string format_celsius(double celsius);
// The shortest form with at most that many significant digits, as printf's
// %g writes it: number_text(0.00431, 3) is "0.00431", number_text(1e7, 3) "1e+07".
std::string number_text(double value, int significant_digits);
// "10 s", "0.25 s": a duration for log lines.
std::string seconds_text(std::chrono::milliseconds duration);
