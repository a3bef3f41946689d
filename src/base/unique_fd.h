/*
 * Holds a descriptor with a single owner: a move leaves -1 in the source, which then has nothing
 * to close.
 */
#pragma once

#include <utility>

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return _fd; }
    // Descriptor 0 is a valid one, so only negative values count as empty.
    explicit operator bool() const { return _fd >= 0; }
    void reset(int fd = -1);

private:
    int _fd = -1;
};
