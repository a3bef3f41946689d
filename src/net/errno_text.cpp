/*
 * Copies the system's message for an errno value and lowers its first letter.
 */
#include "net/errno_text.h"

#include <cctype>
#include <cstring>

std::string errno_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}
