#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Pool input ends up in log lines: keep it on one line, printable and short
// enough that a hostile peer cannot flood the terminal through it.

// Control and non-ASCII bytes escaped as \xNN, cut after max_len bytes.
std::string printable_excerpt(std::string_view text, size_t max_len);

// The same in double quotes, with quotes and backslashes escaped.
std::string quoted_excerpt(std::string_view text, size_t max_len = 96);

// Compact JSON as the library writes it; invalid UTF-8 is replaced instead of
// throwing, since it comes from the pool.
std::string json_for_log(const nlohmann::json& value);

// Writes the line and its newline in one piece and flushes, so lines of the
// network and mining threads never interleave within a line.
void log_line(std::ostream& os, std::string_view line);
