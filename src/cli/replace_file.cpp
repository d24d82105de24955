#include "cli/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvel::cli {

namespace {

// The process's umask without changing it: /proc tells it directly; the
// set-and-restore fallback is only safe in a single thread, which zavelctl is.
mode_t currentUmask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The temporary of the replacement in progress, for the signal handler: a
// zavelctl stopped while the operator scans leaves no stray file behind.
char g_pendingTmp[4096];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removePendingAndDie(int sig) {
    if (g_pendingTmp[0] != '\0') ::unlink(g_pendingTmp);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void setPending(const std::string& tmp) {
    if (tmp.size() >= sizeof g_pendingTmp) return;  // mkostemp would not have made it
    std::memcpy(g_pendingTmp, tmp.c_str(), tmp.size() + 1);
    for (int sig : kCleanupSignals) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // the caller wants this one ignored
        struct sigaction sa {};
        sa.sa_handler = removePendingAndDie;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

void clearPending() {
    for (int sig : kCleanupSignals) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        if (old.sa_handler == removePendingAndDie) ::signal(sig, SIG_DFL);
    }
    g_pendingTmp[0] = '\0';
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {
    // A directory at the target would refuse the final rename.
    if (path_.empty() || isDirectory(path_)) return;
    // mkostemp makes a new name with O_EXCL: a file or link planted beside the
    // target is never opened, and two writers never share a temporary.
    std::string tmpl = path_ + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return;
    tmp_ = name.data();
    if (::fchmod(fd, 0666 & ~currentUmask()) != 0) {
        ::close(fd);
        ::unlink(tmp_.c_str());
        return;
    }
    fd_ = fd;
}

void FileReplacement::removeOnSignals() {
    if (fd_ < 0 || onSignals_) return;
    setPending(tmp_);
    onSignals_ = true;
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
    if (onSignals_) clearPending();
    onSignals_ = false;
}

bool FileReplacement::commit(const std::string& bytes) {
    if (fd_ < 0) return false;
    const bool written = writeAll(fd_, bytes) && ::fsync(fd_) == 0;
    const int fd = fd_;
    fd_ = -1;
    const bool ok = (::close(fd) == 0) && written && ::rename(tmp_.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(tmp_.c_str());
    if (onSignals_) clearPending();
    onSignals_ = false;
    return ok;
}

bool replaceFile(const std::string& path, const std::string& bytes) {
    FileReplacement out(path);
    return out.commit(bytes);
}

}  // namespace orvel::cli
