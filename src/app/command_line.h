#pragma once

#include <optional>
#include <span>

#include "app/config_file.h"
#include "app/miner_options.h"

// Reads and checks the options, then completes them from the configuration
// file given with -c (the command line wins). A bad option, option value or
// configuration file is reported in one line and gives the exit status to
// return, as do --help and --version; a missing -o/-u/-p or a bad pool
// address is reported and aborts the process.
std::optional<int> parse_command_line(int argc, char** argv, MinerOptions& options);

// The keys a configuration file may hold: the long names of the options.
std::span<const ConfigKey> config_file_keys();

void print_connection_parameters(const MinerOptions& options);
