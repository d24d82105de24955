/*
 * Holds the upload queue as a vector of UploadItem in memory and mirrors it to index.json, with
 * one mutex around every operation and an exclusive flock on index.lock held for the object's
 * life. load takes the lock, then parses the file into a fresh vector and swaps it in only when
 * every element converts; a bad file is renamed aside. Each mutator finds the item by id under the
 * mutex, edits it and calls persist, which trims old finished items and then rewrites the whole
 * list atomically. Without the lock, changes stay in memory and the file is never written.
 */
#include "upload/upload_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "foundation/detail/atomic_file.h"
#include "foundation/detail/config_file.h"
#include "upload/detail/queue_limits.h"

namespace orvel::upload {

using nlohmann::json;

namespace {

// Wall-clock milliseconds since the epoch; setAside appends it so that repeated set-asides get
// distinct file names.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Only these two statuses may be dropped by trimFinished; "pending" and "uploading" items never
// count as finished.
bool isFinished(const UploadItem& item) {
    return item.status == "uploaded" || item.status == "failed";
}

// Leaves `out` untouched when the key is absent, so the caller's default survives; a present key
// of another type makes get<T> throw the library's type_error, which load turns into a set-aside.
template <typename T>
void readKey(const json& j, const char* key, T& out) {
    const auto it = j.find(key);
    if (it != j.end()) out = it->template get<T>();
}

}  // namespace

std::string to_string(Category category) { return category == Category::scan ? "scan" : "video"; }

Category categoryFromString(const std::string& text) {
    return text == "scan" ? Category::scan : Category::video;
}

void to_json(json& j, const UploadItem& item) {
    j = json{{"id", item.id},
             {"file_path", item.file_path},
             {"category", to_string(item.category)},
             {"content_type", item.content_type},
             {"size_bytes", item.size_bytes},
             {"duration_ms", item.duration_ms},
             {"capture_context", item.capture_context},
             {"status", item.status},
             {"object_key", item.object_key},
             {"attempts", item.attempts},
             {"created_at", item.created_at}};
}

void from_json(const json& j, UploadItem& item) {
    // A non-object element would otherwise pass with every field at its default; throwing here
    // makes load reject the whole file.
    if (!j.is_object()) throw json::type_error::create(302, "upload item is not an object", &j);
    readKey(j, "id", item.id);
    readKey(j, "file_path", item.file_path);
    // Seeded with the current category so a missing key keeps it; any text other than "scan"
    // becomes video.
    std::string category = to_string(item.category);
    readKey(j, "category", category);
    item.category = categoryFromString(category);
    readKey(j, "content_type", item.content_type);
    readKey(j, "size_bytes", item.size_bytes);
    readKey(j, "duration_ms", item.duration_ms);
    // Copied as whatever JSON type it holds; a non-object context is not refused here, but
    // isAllowedUploadItem rejects it before any upload.
    if (const auto it = j.find("capture_context"); it != j.end()) item.capture_context = *it;
    readKey(j, "status", item.status);
    readKey(j, "object_key", item.object_key);
    readKey(j, "attempts", item.attempts);
    readKey(j, "created_at", item.created_at);
}

bool isAllowedUploadSource(const std::string& source) {
    return source == "recording" || source == "screenshot" || source == "confidence_hold" ||
           source == "decoded_frame";
}

// A missing, non-string or unlisted source fails, and the worker then removes the item instead of
// sending it.
bool isAllowedUploadItem(const UploadItem& item) {
    if (!item.capture_context.is_object()) return false;
    const auto it = item.capture_context.find("source");
    return it != item.capture_context.end() && it->is_string() &&
           isAllowedUploadSource(it->get_ref<const std::string&>());
}

// ---- queue ----------------------------------------------------------------------

UploadQueue::UploadQueue(std::string dir)
    : dir_(std::move(dir)), index_path_((dir_.empty() ? std::string() : dir_ + "/") + "index.json") {}

UploadQueue::~UploadQueue() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the flock
}

std::string UploadQueue::default_dir() { return orvel::detail::settingsFolderEntry("upload_queue"); }

// Once the descriptor is held it stays until destruction, and a refusal is just as final, so a
// busy folder is reported once and never retried; other failures (folder or open errors) leave
// both flags clear and are tried again on the next persist.
bool UploadQueue::acquireLock(std::string& error) {
    if (lock_fd_ >= 0) return true;
    if (lock_refused_) return false;
    try {
        // The folder holds UINs in the capture contexts: the user's eyes only.
        orvel::detail::createFolders(dir_, 0700);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    const std::string lock_path = (dir_.empty() ? std::string() : dir_ + "/") + "index.lock";
    // O_NOFOLLOW refuses a symlink placed at index.lock; O_CLOEXEC keeps the descriptor out of
    // executed child processes, which would otherwise keep the flock alive after this process
    // closes it.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + lock_path + ": " + std::strerror(errno);
        return false;
    }
    int rc;
    do {
        // Non-blocking, so a second process gets EWOULDBLOCK at once instead of hanging; an EINTR
        // from a signal is retried.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        // Leaves `error` empty, which tells load not to log the refusal a second time.
        if (err == EWOULDBLOCK) {
            // Two writers would overwrite each other's changes: the first one owns
            // the file for as long as it lives, this one never writes it.
            lock_refused_ = true;
            std::fprintf(stderr, "[UploadQueue] %s is in use by another process; changes stay in memory\n",
                         dir_.c_str());
        } else {
            error = "cannot lock " + lock_path + ": " + std::strerror(err);
        }
        return false;
    }
    lock_fd_ = fd;
    return true;
}

// Read under the mutex because load and persist, possibly on the worker thread, set lock_fd_.
bool UploadQueue::ownsIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lock_fd_ >= 0;
}

void UploadQueue::setAside(const char* why) {
    if (lock_fd_ < 0) {
        // Another process owns the file; it is not ours to move.
        std::fprintf(stderr, "[UploadQueue] %s: %s (left alone)\n", index_path_.c_str(), why);
        return;
    }
    const std::string aside = index_path_ + ".corrupt-" + std::to_string(nowMs());
    if (::rename(index_path_.c_str(), aside.c_str()) == 0) {
        std::fprintf(stderr, "[UploadQueue] %s: %s; kept as %s\n", index_path_.c_str(), why, aside.c_str());
    } else {
        std::fprintf(stderr, "[UploadQueue] %s: %s; cannot move it aside: %s\n", index_path_.c_str(), why,
                     std::strerror(errno));
    }
}

void UploadQueue::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first so every early return below, missing file or set-aside alike, leaves an empty
    // queue rather than stale items.
    items_.clear();
    std::string error;
    // A lock failure does not stop the read: a second process still sees the queue, it just never
    // writes it.
    if (!acquireLock(error) && !error.empty()) std::fprintf(stderr, "[UploadQueue] %s\n", error.c_str());

    struct stat st {};
    // Only a missing file or path component means "no queue yet"; other stat errors fall through
    // to the read below.
    if (::stat(index_path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;  // no queue yet

    std::string text;
    {
        std::ifstream in;
        // Only a regular file is opened, so a directory or device at the index path is never read
        // as the queue.
        if (S_ISREG(st.st_mode)) in.open(index_path_, std::ios::binary);
        if (!in) return setAside("cannot be read");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return setAside("cannot be read");
    }
    // Bounds the nesting before parsing so a deeply nested file cannot exhaust the stack of the
    // recursive parser.
    if (!orvel::detail::nestingWithin(text, orvel::detail::kMaxJsonNesting)) return setAside("nests too deep");
    // Parsing without exceptions: invalid text yields a discarded value, checked next.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return setAside("is not valid JSON");
    if (!doc.is_array()) return setAside("is not a JSON array");

    // Parsed into a local vector so one bad element rejects the file as a whole; items_ stays
    // empty instead of holding a partial queue.
    std::vector<UploadItem> loaded;
    loaded.reserve(doc.size());
    try {
        for (const auto& element : doc) {
            UploadItem item;
            from_json(element, item);
            loaded.push_back(std::move(item));
        }
    } catch (const std::exception&) {
        return setAside("holds a malformed item");
    }
    items_ = std::move(loaded);
}

bool UploadQueue::enqueue(const UploadItem& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only "pending" items count toward kMaxPending; "uploading", "uploaded" and "failed" ones
    // never block new work.
    const size_t pending = static_cast<size_t>(
        std::count_if(items_.begin(), items_.end(), [](const UploadItem& i) { return i.status == "pending"; }));
    if (pending >= detail::kMaxPending) {
        std::fprintf(stderr, "[UploadQueue] queue full (%zu pending); not queued: %s\n", pending, item.id.c_str());
        return false;
    }
    try {
        // A text that is not valid UTF-8 would make every later write of the file fail.
        (void)json(item).dump();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[UploadQueue] item cannot be stored (%s); not queued\n", e.what());
        return false;
    }
    // Returns true even when persist fails; the item then lives only in memory until a later write
    // succeeds.
    items_.push_back(item);
    persist();
    return true;
}

std::vector<UploadItem> UploadQueue::listPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UploadItem> out;
    for (const auto& item : items_)
        if (item.status == "pending") out.push_back(item);
    return out;
}

std::vector<UploadItem> UploadQueue::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

// Caller must hold mutex_; the pointer is valid only until items_ next grows or shrinks. With
// duplicate ids the first match wins.
UploadItem* UploadQueue::find(const std::string& id) {
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const UploadItem& i) { return i.id == id; });
    return it == items_.end() ? nullptr : &*it;
}

void UploadQueue::markUploading(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (UploadItem* item = find(id)) {
        item->status = "uploading";
        persist();
    }
}

void UploadQueue::markUploaded(const std::string& id, const std::string& object_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (UploadItem* item = find(id)) {
        item->status = "uploaded";
        item->object_key = object_key;
        persist();
    }
}

void UploadQueue::markFailed(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (UploadItem* item = find(id)) {
        item->status = "failed";
        persist();
    }
}

void UploadQueue::requeue(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (UploadItem* item = find(id)) {
        item->status = "pending";
        persist();
    }
}

void UploadQueue::requeueTransient(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (UploadItem* item = find(id)) {
        item->status = "pending";
        // Saturates at INT32_MAX so a long-lived item cannot overflow the counter.
        if (item->attempts < INT32_MAX) ++item->attempts;
        persist();
    }
}

void UploadQueue::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes only the first match; an unknown id writes nothing.
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const UploadItem& i) { return i.id == id; });
    if (it == items_.end()) return;
    items_.erase(it);
    persist();
}

// Returns items left "uploading" by a pass that never finished, such as one cut short by a crash,
// to the pending list.
void UploadQueue::resetStaleUploading() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = false;
    for (auto& item : items_) {
        if (item.status == "uploading") {
            item.status = "pending";
            changed = true;
        }
    }
    if (changed) persist();
}

size_t UploadQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(items_.begin(), items_.end(), [](const UploadItem& i) { return i.status == "pending"; }));
}

// Both values come from one lock hold, so uploaded never exceeds total within one answer.
void UploadQueue::counts(uint64_t& uploaded, uint64_t& total) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uploaded = static_cast<uint64_t>(
        std::count_if(items_.begin(), items_.end(), [](const UploadItem& i) { return i.status == "uploaded"; }));
    total = items_.size();
}

// Called from persist before the lock check, so the list stays bounded in memory even when this
// object never writes.
void UploadQueue::trimFinished() {
    size_t finished = static_cast<size_t>(std::count_if(items_.begin(), items_.end(), isFinished));
    if (finished <= detail::kMaxFinishedKept) return;
    // With a cap of N and N+3 finished items, drop is 3 and the first three finished items in list
    // order go; list order is insertion order because enqueue only appends.
    size_t drop = finished - detail::kMaxFinishedKept;
    // The oldest records go first; pending and busy items are never touched.
    std::erase_if(items_, [&](const UploadItem& i) {
        if (drop == 0 || !isFinished(i)) return false;
        --drop;
        return true;
    });
}

void UploadQueue::noteWriteFailure(const std::string& error) {
    // Logs only the first failure of a streak; persist clears the flag and logs once when a write
    // succeeds again.
    if (!persist_failing_) std::fprintf(stderr, "[UploadQueue] cannot write %s: %s\n", index_path_.c_str(), error.c_str());
    persist_failing_ = true;
}

bool UploadQueue::persist() {
    trimFinished();
    if (lock_refused_) return false;  // said once when the lock was refused
    std::string error;
    // Retries the lock on each write when an earlier attempt failed for a reason other than
    // another owner.
    if (!acquireLock(error)) {
        noteWriteFailure(error);
        return false;
    }
    try {
        // Recreated on each write in case the folder was removed after load.
        orvel::detail::createFolders(dir_, 0700);
        // The whole list is rewritten on every change, indented by two spaces and ending in a
        // newline.
        std::string text = json(items_).dump(2);
        text += '\n';
        // Mode 0600, like the lock file, so only the user can read the capture contexts.
        orvel::detail::replaceFileAtomically(index_path_, text, 0600, "upload queue");
    } catch (const std::exception& e) {
        // A failed write must not end the caller (the worker thread among them):
        // the change lives in memory and the next change writes it again.
        noteWriteFailure(e.what());
        return false;
    }
    if (persist_failing_) std::fprintf(stderr, "[UploadQueue] %s written again\n", index_path_.c_str());
    persist_failing_ = false;
    return true;
}

}  // namespace orvel::upload
