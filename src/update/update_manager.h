#pragma once
// The updater: fetches the maker's update manifest, offers a newer version,
// downloads the installer, checks its SHA-256 against the manifest and hands
// only a verified file to the system opener.
//
// Contents:
//   UpdateState, Manifest, Version   records
//   fetchManifest ... sha256File     free functions
//   UpdateManager                    the state machine with its two threads

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvel::update {

enum class UpdateState : int32_t {
    Idle = 0,
    Checking = 1,
    UpToDate = 2,
    Available = 3,
    Downloading = 4,
    Ready = 5,
    Failed = 6,
};

// A parsed manifest; `ok` false with the reason in `error`.
struct Manifest {
    bool ok = false;
    std::string error;
    std::string version;
    std::string url;     // https address of the installer
    std::string sha256;  // 64 lower-case hex digits
    std::string notes;
    bool mandatory = false;
};

struct Version {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
};

// GETs and parses the manifest; https only, at most 64 KiB, 30 s in all.
// `cancel` (may be null) ends the request early.
Manifest fetchManifest(const std::string& url, const std::atomic<bool>* cancel = nullptr);
Manifest parseManifest(const std::string& text);
// Exactly 64 ASCII hex digits, either case.
bool isSha256Hex(const std::string& text);
// "1.3.3", "v1.4", "2" (2.0.0); false, `out` untouched, when no number leads or a part has over 9 digits.
bool parseVersion(const std::string& text, Version& out);
// -1, 0 or 1.
int compareVersions(const Version& a, const Version& b);
// <temp>/orvel_update/<last path segment of the URL, query dropped> ("orvel_setup"
// when that is empty, "." or ".."); empty when the temporary folder is unknown or
// "orvel_update" is not a folder of this user's own with mode 0700.
std::string defaultDownloadPath(const std::string& url);
// Streams `url` into a new file beside `path` and renames it over `path` when
// the whole body arrived; nothing is left behind on failure.
bool downloadToFile(const std::string& url, const std::string& path, const std::function<void(double)>& progress,
                    std::string* error);
// SHA-256 of a file as 64 lower-case hex digits.
bool sha256File(const std::string& path, std::string* hex);

class UpdateManager {
public:
    // Runs the system opener on a path; returns its exit status (-1: not started).
    using Opener = std::function<int(const std::string& path)>;

    UpdateManager() = default;
    ~UpdateManager();  // cancels a running check or download and joins
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Idle -> Checking and starts the check; returns the state found before.
    UpdateState startCheck(std::string manifest_url, std::string current_version);
    // Available -> Downloading and starts the download; returns the state found before.
    UpdateState startDownload();
    // Available -> UpToDate (declined for this run); returns the state found before.
    UpdateState dismiss();
    // In Ready: opens the verified installer and waits; true only for exit status 0.
    bool launch();

    Manifest manifest() const;
    void markPrompted();
    bool prompted() const;
    std::string failure() const;        // why the state is Failed
    std::string installerPath() const;  // set in Ready

    UpdateState state() const { return static_cast<UpdateState>(state_.load()); }
    double progress() const { return progress_.load(); }

    // Replaces the system opener (tests).
    void setOpener(Opener opener);

private:
    void runCheck();
    void runDownload();
    void fail(const std::string& text);

    std::atomic<int32_t> state_{0};
    std::atomic<double> progress_{0.0};
    std::atomic<bool> cancel_{false};  // set by the destructor; ends the request in flight
    mutable std::mutex mutex_;          // guards everything below
    Manifest manifest_;
    std::string failure_;
    std::string installer_path_;
    std::string manifest_url_;
    std::string current_version_;
    bool prompted_ = false;
    Opener opener_;
    std::thread check_thread_;
    std::thread download_thread_;
};

}  // namespace orvel::update
