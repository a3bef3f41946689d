#pragma once

#include <ostream>
#include <string>
#include <string_view>

// Where the miner's lines go, decided once at start-up and handed to every
// part that prints. Quiet mode keeps events, verdicts, refusals and
// summaries, and drops protocol traffic, job details and periodic statistics.
class Console {
public:
    Console(std::ostream& out, std::ostream& err, bool quiet, bool colour);

    // For the process's own stdout and stderr: colour only on a terminal and
    // when NO_COLOR is unset or empty.
    static Console for_standard_streams(bool quiet);
    static bool colour_wanted(bool stdout_is_terminal, const char* no_color_variable);
    // Everything on the process's streams, uncoloured: what a part prints
    // before it is given a console of its own.
    static const Console& unquiet();

    bool quiet() const { return _quiet; }

    // Protocol lines, job details, count-based statistics: not in quiet mode.
    void verbose(std::string_view line) const;
    // Connection events and summaries: always, on stdout.
    void event(std::string_view line) const;
    // Refused input and failures: always, on stderr.
    void error(std::string_view line) const;
    bool colour() const { return _colour; }

    enum class Tint { good, bad };
    // The word in green or red when colour is on, as it is otherwise.
    static std::string tinted(std::string_view word, Tint tint, bool colour);

private:
    std::ostream& _out;
    std::ostream& _err;
    const bool _quiet;
    const bool _colour;
};
