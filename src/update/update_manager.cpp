/*
 * Runs the updater as a state machine held in the atomic state_. startCheck and startDownload each
 * move it by compare-and-swap and start one background thread: runCheck ends in Available,
 * UpToDate or Failed, and runDownload ends in Ready or Failed. Strings shared with those threads
 * live under mutex_, and each worker stores its result there before it publishes the new state, so
 * a reader who sees the state finds the data. No path returns to Idle, and only runCheck sets
 * Available, so each start succeeds at most once per object and neither thread member is assigned
 * while joinable.
 */
#include "update/update_manager.h"

#include <cctype>
#include <cstdio>

#include "foundation/open_with_system.h"
#include "update/detail/download.h"

namespace orvel::update {

namespace {

// On failure compare_exchange_strong writes the actual state into `expected`; on success it stays
// `from`. So `before` always reports the state found, and callers compare it with `from` to learn
// whether they won.
bool advance(std::atomic<int32_t>& state, UpdateState from, UpdateState to, UpdateState& before) {
    int32_t expected = static_cast<int32_t>(from);
    const bool swapped = state.compare_exchange_strong(expected, static_cast<int32_t>(to));
    before = static_cast<UpdateState>(expected);
    return swapped;
}

}  // namespace

UpdateManager::~UpdateManager() {
    // The flag is set before joining because each request in flight was handed &cancel_, so it can
    // end early instead of holding the destructor for its whole timeout.
    cancel_ = true;
    if (check_thread_.joinable()) check_thread_.join();
    if (download_thread_.joinable()) download_thread_.join();
}

void UpdateManager::setOpener(Opener opener) {
    std::lock_guard<std::mutex> lock(mutex_);
    opener_ = std::move(opener);
}

UpdateState UpdateManager::startCheck(std::string manifest_url, std::string current_version) {
    UpdateState before;
    if (!advance(state_, UpdateState::Idle, UpdateState::Checking, before)) return before;
    {
        // The URL and version are stored before the thread starts, so runCheck's locked read
        // always sees them.
        std::lock_guard<std::mutex> lock(mutex_);
        manifest_url_ = std::move(manifest_url);
        current_version_ = std::move(current_version);
    }
    check_thread_ = std::thread([this] { runCheck(); });
    return before;
}

UpdateState UpdateManager::startDownload() {
    UpdateState before;
    if (!advance(state_, UpdateState::Available, UpdateState::Downloading, before)) return before;
    progress_ = 0.0;
    download_thread_ = std::thread([this] { runDownload(); });
    return before;
}

UpdateState UpdateManager::dismiss() {
    UpdateState before;
    advance(state_, UpdateState::Available, UpdateState::UpToDate, before);
    return before;
}

bool UpdateManager::launch() {
    if (state() != UpdateState::Ready) return false;
    std::string path;
    Opener opener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = installer_path_;
        opener = opener_;
    }
    if (path.empty()) return false;
    const int status = opener ? opener(path) : platform::openWithSystem(path);
    if (status != 0) std::fprintf(stderr, "[updater] opening the installer failed: status %d\n", status);
    return status == 0;
}

Manifest UpdateManager::manifest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manifest_;
}

void UpdateManager::markPrompted() {
    std::lock_guard<std::mutex> lock(mutex_);
    prompted_ = true;
}

bool UpdateManager::prompted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompted_;
}

std::string UpdateManager::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

std::string UpdateManager::installerPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installer_path_;
}

void UpdateManager::fail(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = text;
    }
    // failure_ is written before state_, so anyone who sees Failed and then locks reads the
    // reason.
    state_ = static_cast<int32_t>(UpdateState::Failed);
}

void UpdateManager::runCheck() {
    try {
        std::string url, current;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            url = manifest_url_;
            current = current_version_;
        }
        const Manifest m = fetchManifest(url, &cancel_);
        if (!m.ok) return fail(m.error);
        Version offered, running;
        // If either version fails to parse, `newer` is false and the result is UpToDate, not
        // Failed; the manifest is stored either way.
        const bool newer = parseVersion(m.version, offered) && parseVersion(current, running) &&
                           compareVersions(offered, running) > 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            manifest_ = m;
        }
        state_ = static_cast<int32_t>(newer ? UpdateState::Available : UpdateState::UpToDate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[UpdateManager] check thread EXCEPTION: %s\n", e.what());
        fail(e.what());
    } catch (...) {
        std::fprintf(stderr, "[UpdateManager] check thread EXCEPTION: non-std\n");
        fail("update check failed");
    }
}

void UpdateManager::runDownload() {
    try {
        Manifest m;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            m = manifest_;
        }
        const std::string path = defaultDownloadPath(m.url);
        if (path.empty()) return fail("cannot resolve temp path");
        std::string expected = m.sha256;
        for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (expected.empty()) return fail("sha256 mismatch");

        std::string error;
        const bool ok = detail::downloadVerified(
            m.url, path, expected, [this](double fraction) { progress_ = fraction; }, &cancel_, &error);
        if (!ok) return fail(error);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            installer_path_ = path;
        }
        state_ = static_cast<int32_t>(UpdateState::Ready);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[UpdateManager] download thread EXCEPTION: %s\n", e.what());
        fail(e.what());
    } catch (...) {
        std::fprintf(stderr, "[UpdateManager] download thread EXCEPTION: non-std\n");
        fail("update download failed");
    }
}

}  // namespace orvel::update
