#pragma once
// Another process that owns an upload queue folder: a forked child loads the
// queue (taking its lock), optionally enqueues an item, and holds the lock until
// this object is destroyed, which releases the child and waits for it.

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "upload/upload_queue.h"

namespace orvel::upload::test {

class LockHolder {
public:
    explicit LockHolder(const std::string& dir, const UploadItem* item = nullptr) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            UploadQueue owner(dir);
            owner.load();
            if (item) owner.enqueue(*item);
            char c = owner.ownsIndex() ? 1 : 0;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release_[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() {
        char c = 0;
        (void)!::write(release_[1], &c, 1);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(release_[0]);
        ::close(release_[1]);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // The child took the lock.
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

}  // namespace orvel::upload::test
