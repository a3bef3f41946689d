/*
 * Sends lines to one of two streams through log_line, with quiet and colour fixed at construction.
 * Only verbose lines obey quiet; tinting just builds a string and prints nothing.
 */
#include "base/console.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/log_text.h"

namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view plain = "\x1b[0m";

}  // namespace

Console::Console(std::ostream& out, std::ostream& err, bool quiet, bool colour)
    : _out(out), _err(err), _quiet(quiet), _colour(colour) {}

Console Console::for_standard_streams(bool quiet) {
    // Only stdout is tested, so redirecting stderr alone does not change the colour choice.
    return Console(std::cout, std::cerr, quiet, colour_wanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR")));
}

const Console& Console::unquiet() {
    // Built on the first call and kept for the rest of the run, so callers may hold the reference.
    static const Console console(std::cout, std::cerr, false, false);
    return console;
}

bool Console::colour_wanted(bool stdout_is_terminal, const char* no_color_variable) {
    // The null test comes first because the second one reads through the pointer.
    return stdout_is_terminal && (no_color_variable == nullptr || *no_color_variable == '\0');
}

void Console::verbose(std::string_view line) const {
    if (!_quiet)
        log_line(_out, line);
}

void Console::event(std::string_view line) const {
    log_line(_out, line);
}

void Console::error(std::string_view line) const {
    log_line(_err, line);
}

std::string Console::tinted(std::string_view word, Tint tint, bool colour) {
    if (!colour)
        return std::string(word);
    return std::string(tint == Tint::good ? green : red) + std::string(word) + std::string(plain);
}
