#pragma once
// The persistent list of recorded media waiting for the ingest server, and the
// short list of capture sources whose files may be uploaded at all.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::upload {

// Media kind of a queued file.
enum class Category : int { video = 0, scan = 1 };

// "scan" for scan, "video" for anything else.
std::string to_string(Category category);
// "scan" gives scan, any other text video.
Category categoryFromString(const std::string& text);

// One queued file.
struct UploadItem {
    std::string id;              // unique key (file stem, a dash, 8 random hex digits)
    std::string file_path;       // absolute path of the media file
    Category category = Category::video;
    std::string content_type;    // MIME type, sent in the ticket and with the upload
    int64_t size_bytes = 0;      // file size when queued
    int64_t duration_ms = 0;     // clip length, 0 for stills
    nlohmann::json capture_context = nlohmann::json::object();  // sent unchanged in the ticket
    std::string status = "pending";  // "pending", "uploading", "uploaded" or "failed"
    std::string object_key;      // the server's key, once uploaded
    int32_t attempts = 0;        // failed attempts that count against the limit
    int64_t created_at = 0;      // ms since the Unix epoch when queued
};

// All eleven keys.
void to_json(nlohmann::json& j, const UploadItem& item);
// Missing keys keep their defaults; a present key of the wrong type throws the JSON library's error.
void from_json(const nlohmann::json& j, UploadItem& item);

// True exactly for "recording", "screenshot", "confidence_hold" and "decoded_frame".
bool isAllowedUploadSource(const std::string& source);
// True when capture_context is an object whose "source" is a string that isAllowedUploadSource accepts.
bool isAllowedUploadItem(const UploadItem& item);

// The queue, kept in "index.json" inside its folder. Every change is written at
// once (temporary file, fsync, rename). While one object has loaded the folder it
// holds an exclusive lock on "index.lock"; a second process that finds the lock
// taken keeps its changes in memory only, and its worker must send nothing
// (ownsIndex() is false). All operations are serialised by one mutex.
class UploadQueue {
public:
    // Remembers the folder; no file access.
    explicit UploadQueue(std::string dir);
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // "upload_queue" in the settings folder ($XDG_CONFIG_HOME/radirudu-scanner,
    // else $HOME/.config/radirudu-scanner), else "upload_queue" in the working folder.
    static std::string default_dir();

    // Takes the folder's lock (once) and replaces the items by the file's contents.
    // A missing file gives an empty queue; a file that cannot be read or is not a
    // valid queue is renamed "index.json.corrupt-<ms>" (when the lock is held) and
    // gives an empty queue. Never writes index.json.
    void load();

    // Appends a copy and writes the file; false (logged) while the pending cap is
    // reached or when the item cannot be stored as JSON.
    bool enqueue(const UploadItem& item);

    std::vector<UploadItem> listPending() const;  // items with status exactly "pending", in order
    std::vector<UploadItem> all() const;          // every item, in order

    // Each changes the first item with `id` and writes the file; an unknown id
    // changes and writes nothing.
    void markUploading(const std::string& id);
    void markUploaded(const std::string& id, const std::string& object_key);
    void markFailed(const std::string& id);
    void requeue(const std::string& id);           // "pending", attempts unchanged
    void requeueTransient(const std::string& id);  // "pending", attempts + 1
    void remove(const std::string& id);

    // Every "uploading" item back to "pending"; writes only when something changed.
    void resetStaleUploading();

    size_t pendingCount() const;
    // Items with status "uploaded", and all items.
    void counts(uint64_t& uploaded, uint64_t& total) const;

    // Whether this object holds the folder's lock, so its changes reach the file.
    bool ownsIndex() const;

    const std::string& dir() const { return dir_; }
    const std::string& indexPath() const { return index_path_; }

private:
    bool acquireLock(std::string& error);  // mutex held; false with `error` empty when another process holds it
    void noteWriteFailure(const std::string& error);  // mutex held; logs once per streak
    void setAside(const char* why);     // mutex held: renames a bad index.json out of the way
    void trimFinished();                // mutex held: keeps the newest finished items within the cap
    bool persist();                     // mutex held; never throws
    UploadItem* find(const std::string& id);

    const std::string dir_;
    const std::string index_path_;
    mutable std::mutex mutex_;
    std::vector<UploadItem> items_;
    int lock_fd_ = -1;          // "index.lock", held with flock(LOCK_EX) for the queue's life
    bool lock_refused_ = false; // another process held it: this object never writes
    bool persist_failing_ = false;  // one log line per streak of failed writes
};

}  // namespace orvel::upload
