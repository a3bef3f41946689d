#pragma once

#include <string>

// Rates, difficulties and expected times as the summaries and warnings write them.

// The three rates in the unit that suits the first: "47.1 MH/s (avg 46.9, from shares 45.2)".
std::string format_rates(double rate, double average, double from_shares);
// Three significant digits, SI suffixes from a thousand up: "0.0043", "5.39", "12.3k", "1.23G".
std::string format_difficulty(double difficulty);
// Expected time to a block at this rate: "~45 s", "~12 min", "~3.5 h", "~4.2 d", "~3.1 y", "~2.7e+08 y";
// "n/a" when the rate or the network difficulty is not known.
std::string format_block_time(double network_difficulty, double rate);
