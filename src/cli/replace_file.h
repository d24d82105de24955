#pragma once
// Whole-file replacement for zavelctl's output files.

#include <string>

namespace orvel::cli {

// The replacement of the file at `path`, begun before its content is known:
// the temporary beside the target (path + ".tmp.XXXXXX", a fresh name, never
// an existing file or link) is made at once, so an output that cannot be
// written is known before the scan is asked for. The temporary gets the mode
// a new file would get (0666 less the umask). Until commit, the temporary is
// removed when the object goes.
class FileReplacement {
public:
    explicit FileReplacement(std::string path);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The temporary is there (and the target is not a directory).
    bool ready() const { return fd_ >= 0; }
    // Also removes the temporary when SIGINT, SIGTERM or SIGHUP (unless
    // ignored) end the process before commit. For one replacement at a time,
    // on the main thread: zavelctl's output while it waits for the scan.
    void removeOnSignals();
    // Writes `bytes` into the temporary, flushes them to disk and renames it
    // over the target. False on any failure; the temporary is then removed
    // and an earlier file at the target stays as it was. Once only.
    bool commit(const std::string& bytes);

private:
    void discard();

    std::string path_;
    std::string tmp_;
    int fd_ = -1;
    bool onSignals_ = false;
};

// Replaces the file at `path` with `bytes` at once through a FileReplacement.
// Concurrent writers of one path each leave a whole file; the last rename wins.
bool replaceFile(const std::string& path, const std::string& bytes);

}  // namespace orvel::cli
