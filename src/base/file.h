#pragma once
// The few file operations that differ between Windows and POSIX: files and folders
// readable by the owner only, and replacing a file in one step. Implemented in
// file_posix.cpp and file_win.cpp.

#include <cstdio>
#include <filesystem>

#include "base/error.h"

namespace orvanta {

// Opens path for writing, appending or truncated, creating it readable and writable by
// the owner only (0600) where the system has such modes; nullptr with errno set on
// failure.
std::FILE* OpenWrite(const std::filesystem::path& path, bool append);
// Opens path for reading; nullptr with errno set on failure.
std::FILE* OpenRead(const std::filesystem::path& path);

// Makes dir and its missing parents, each readable by the owner only (0700) where the
// system has such modes. True when the folder exists afterwards.
bool MakeFolder(const std::filesystem::path& dir);

// Puts the file from in the place of to in one step, replacing to when it exists and
// writing through to the disk. When it fails, to is left as it was.
Error MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The value of an environment variable as a path; empty when it is not set.
std::filesystem::path EnvPath(const char* name);

}  // namespace orvanta
