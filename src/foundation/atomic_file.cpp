#include "foundation/detail/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvel::detail {

namespace {

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// fsync of the folder after the rename: until the folder's entry reaches the
// disk, a crash can bring back the old name or none. Best effort: the new file
// is already in place, so a folder that cannot be synced is not a failed write.
void syncParentFolder(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void replaceFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                           const char* owner) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error(std::string(owner) + ": cannot open file for writing: " + path);

    // fchmod: a temporary left by a crash keeps the permissions it was made with.
    // fsync before the rename: after a crash the new name must not point at
    // blocks that never reached the disk.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        syncParentFolder(path);
        return;
    }

    ::unlink(tmp.c_str());
    throw std::runtime_error(std::string(owner) + ": cannot write file: " + path);
}

void createFolders(const std::string& dir, mode_t mode) {
    namespace fs = std::filesystem;
    if (dir.empty()) return;
    fs::path built;
    for (const auto& part : fs::path(dir)) {
        built /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(built.c_str(), mode) == 0) continue;
        const int err = errno;
        std::error_code ec;
        if (err == EEXIST && fs::is_directory(built, ec)) continue;
        throw fs::filesystem_error("cannot create directory", built,
                                   std::error_code(err == EEXIST ? ENOTDIR : err,
                                                   std::generic_category()));
    }
}

}  // namespace orvel::detail
