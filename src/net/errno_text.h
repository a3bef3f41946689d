#pragma once

#include <string>

// The system's words for an errno value, starting in lower case for use
// after a colon ("connection refused").
std::string errno_text(int error);
