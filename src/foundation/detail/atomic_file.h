#pragma once
// Whole-file replacement shared by the settings and tuning-profile files.

#include <string>
#include <sys/types.h>

namespace orvel::detail {

// Writes `text` to `path` + ".tmp" with permissions `mode`, flushes it to disk and
// renames it over `path`, then syncs the folder so the new name survives a crash.
// A reader sees either the old file or the new one, never a truncated mix. On
// failure the old file is untouched, the temporary is removed, and
// std::runtime_error is thrown: "<owner>: cannot open file for writing: " + path
// when the temporary cannot be opened, "<owner>: cannot write file: " + path when
// writing, flushing or renaming fails. Concurrent saves of one
// path are the callers' to serialise.
void replaceFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                           const char* owner);

// Creates `dir` and every missing folder above it with permissions `mode`
// (existing folders keep theirs); throws std::filesystem::filesystem_error.
void createFolders(const std::string& dir, mode_t mode);

}  // namespace orvel::detail
