#pragma once
// Whole-file replacement shared by the settings and tuning-profile files.

#include <string>
#include <sys/types.h>

namespace orvel::detail {

// Writes `text` to `path` + ".tmp" with permissions `mode`, flushes it to disk and
// renames it over `path`, so a reader sees either the old file or the new one,
// never a truncated mix. On failure the old file is untouched, the temporary is
// removed, and std::runtime_error is thrown: `open_error` + path when the
// temporary cannot be created, "<prefix>: cannot write file: " + path otherwise
// (prefix is the text of `open_error` before its first colon).
void replaceFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                           const std::string& open_error);

// Creates `dir` and every missing folder above it with permissions `mode`
// (existing folders keep theirs); throws std::filesystem::filesystem_error.
void createFolders(const std::string& dir, mode_t mode);

}  // namespace orvel::detail
