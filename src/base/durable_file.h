#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Writes that survive a crash or a power cut once they return true.

// Writes all of text to the descriptor, through short writes and EINTR.
bool write_all(int fd, std::string_view text);

// Flushes a folder's entries: a file just created or renamed there keeps its
// name after a crash only once this is done.
bool sync_folder(const std::filesystem::path& folder);

// Writes text to path so that a crash leaves the old file or the new one: a
// temporary file beside it (mode 0600), fsync, rename, fsync of the folder.
// False with the reason in error.
bool replace_file_atomically(const std::filesystem::path& path, std::string_view text, std::string& error);
