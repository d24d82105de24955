#pragma once
// Whole-file replacement for zavelctl's output files.

#include <string>

namespace orvel::cli {

// Replaces the file at `path` with `bytes`: a fresh temporary beside it
// (path + ".tmp.XXXXXX", never an existing file or link), the mode a new file
// would get (0666 less the umask), written, flushed to disk and renamed over
// `path`. False on any failure; the temporary is then removed and an earlier
// file at `path` stays as it was. Concurrent writers of one path each leave a
// whole file; the last rename wins.
bool replaceFile(const std::string& path, const std::string& bytes);

}  // namespace orvel::cli
