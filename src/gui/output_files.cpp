/*
 * Puts output files in an output folder under the app data directory, hands out file names that do
 * not clash, and opens paths with the desktop's handler. One mutex guards both the set of names
 * handed out in this run and the opener function, which detail::setOpener can replace.
 * uniqueFilePath reserves every name it returns, so two callers never get the same path, even
 * before either file exists. openPath runs the opener on its own detached thread.
 */
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "foundation/open_with_system.h"
#include "gui/screen.h"
#include "source/app_data_dir.h"

namespace orvel::gui {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::set<std::string> g_handedOut;  // paths uniqueFilePath returned in this run

detail::Opener& opener() {
    static detail::Opener o = [](const std::string& target) { return platform::openWithSystem(target); };
    return o;
}

// A path is taken when anything exists there, even a dangling symlink, or when it was already
// handed out. The caller must hold g_mu.
bool taken(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || g_handedOut.count(p.string()) != 0;
}

}  // namespace

std::string ensureOutputDir() {
    const std::string base = platform::appDataDir();
    // Without an app data directory, the folder is "output" relative to the working directory.
    const fs::path dir = base.empty() ? fs::path("output") : fs::path(base) / "output";
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    // Creates the folder when it is missing or its status cannot be read.
    if (ec || !fs::exists(st)) fs::create_directories(dir, ec);
    return dir.string();
}

std::string outputFilePath(const std::string& name) { return (fs::path(ensureOutputDir()) / name).string(); }

std::string uniqueFilePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mu);
    const fs::path p(path);
    fs::path chosen = p;
    if (taken(p)) {
        const std::string stem = p.stem().string();
        const std::string ext = p.extension().string();
        chosen = p;  // all taken: the path itself
        // Tries stem_1.ext, stem_2.ext and so on. For example, report.csv becomes report_1.csv
        // when report.csv is taken.
        for (int i = 1; i <= 99999; ++i) {
            fs::path candidate = p.parent_path() / (stem + "_" + std::to_string(i) + ext);
            if (!taken(candidate)) {
                chosen = std::move(candidate);
                break;
            }
        }
    }
    g_handedOut.insert(chosen.string());
    return chosen.string();
}

void openPath(const std::string& target) {
    detail::Opener run;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // The opener is copied under the lock, so a concurrent setOpener cannot change the copy
        // the thread runs.
        run = opener();
    }
    // The opener waits for the desktop's command; the UI thread must not.
    std::thread([run = std::move(run), target] { run(target); }).detach();
}

namespace detail {

void setOpener(Opener o) {
    std::lock_guard<std::mutex> lock(g_mu);
    // An empty opener restores the default, which opens the path with the system.
    opener() = o ? std::move(o) : Opener([](const std::string& t) { return platform::openWithSystem(t); });
}

}  // namespace detail

}  // namespace orvel::gui
