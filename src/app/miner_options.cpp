/*
 * Works out settings that follow from the parsed options.
 */
#include "app/miner_options.h"

double MinerOptions::summary_interval() const {
    // An explicit 0 wins over quiet mode's 60, since only an unset value takes the default.
    return summary_interval_seconds.value_or(quiet ? 60 : 0);
}

ConnectionSettings MinerOptions::connection_settings() const {
    ConnectionSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(int64_t(connect_timeout_seconds * 1000));
    settings.proxy = proxy;
    settings.tls.ca_file = tls_ca_file;
    settings.dns_servers = dns_servers;
    return settings;
}
