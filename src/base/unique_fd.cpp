/*
 * Replaces the held descriptor, closing the old one before storing the new one.
 */
#include "base/unique_fd.h"

#include <unistd.h>

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(std::exchange(other._fd, -1));
    return *this;
}

void UniqueFd::reset(int fd) {
    if (_fd >= 0)
        close(_fd);
    _fd = fd;
}
