#include "base/console.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/log_text.h"
#include "base/text_format.h"

namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view plain = "\x1b[0m";

// A rejection reason comes from the pool: one printable line of bounded size.
constexpr size_t max_reason_length = 200;

}  // namespace

Console::Console(std::ostream& out, std::ostream& err, bool quiet, bool colour)
    : _out(out), _err(err), _quiet(quiet), _colour(colour) {}

Console Console::for_standard_streams(bool quiet) {
    return Console(std::cout, std::cerr, quiet, colour_wanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR")));
}

const Console& Console::unquiet() {
    static const Console console(std::cout, std::cerr, false, false);
    return console;
}

bool Console::colour_wanted(bool stdout_is_terminal, const char* no_color_variable) {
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

void Console::share_verdict(const ShareVerdict& verdict) const {
    log_line(_out, verdict_line(verdict, _colour));
}

std::string Console::verdict_line(const ShareVerdict& verdict, bool colour) {
    const std::string word = verdict.accepted ? "accepted" : "rejected";
    const std::string shown =
        colour ? std::string(verdict.accepted ? green : red) + word + std::string(plain) : word;
    const uint64_t verdicts = verdict.accepted_count + verdict.rejected_count;
    const uint64_t count = verdict.accepted ? verdict.accepted_count : verdict.rejected_count;
    std::string line = "[share] " + shown + " " + std::to_string(count) + "/" + std::to_string(verdicts) +
                       ", difficulty " + format_difficulty(verdict.difficulty) + ", job " +
                       printable_excerpt(verdict.job_id, 64);
    if (!verdict.accepted)
        line += ": " + (verdict.reason.empty() ? std::string("no reason given")
                                               : printable_excerpt(verdict.reason, max_reason_length));
    return line;
}
