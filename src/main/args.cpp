/*
 * Turns the command line and the executable's location into start-up state. scanSwitches folds the
 * arguments into a Switches value, and guardWanted decides the one-instance guard from the same
 * arguments. setWorkingDirectory moves into the folder that holds the models, and loadModelFiles
 * then reads the model files by paths relative to that folder. scanSwitches resolves the file path
 * against the starting directory, so it has to run before setWorkingDirectory, and loadModelFiles
 * after it.
 */
#include "main/args.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "models/model_store.h"

namespace orvel::scanner {
namespace {

// Makes the path absolute against the current directory and normalises it lexically, so
// "a/../clip.mp4" run from /home/x gives /home/x/clip.mp4. The input comes back unchanged when it
// is empty or when absolute() reports an error.
std::string absoluteFromHere(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

}  // namespace

Switches scanSwitches(int argc, const char* const* argv) {
    Switches s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        if (a == "--file" || a == "-f") {
            // A trailing --file with nothing after it is ignored. The next argument is taken even
            // if it starts with '-', unlike in guardWanted.
            if (i + 1 < argc && argv[i + 1]) s.file = absoluteFromHere(argv[++i]);
        } else if (a == "--auto-confirm") {
            s.autoConfirm = true;
        } else if (a == "--debug-frames") {
            s.debugFrames = true;
        } else if (a == "--det-debug") {
            s.detectorDebug = true;
        } else if (a == "--loc-maps") {
            s.localizerMaps = true;
            // --loc-maps turns the overlay on as well, but --loc-overlay alone leaves the maps
            // off.
            s.localizerOverlay = true;
        } else if (a == "--loc-overlay") {
            s.localizerOverlay = true;
        } else if (a == "--mu16-square" || a == "--no-mu16-square") {
            s.mu16Square = a == "--mu16-square";
            // mu16SetByFlag tells an explicit flag apart from the default of true.
            s.mu16SetByFlag = true;
        }
    }
    return s;
}

bool guardWanted(int argc, const char* const* argv, bool e2eEnabled) {
    bool daemon = false;
    bool file = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        if (a == "--daemon") {
            daemon = true;
        } else if (a == "--file" || a == "-f") {
            // A value that looks like an option is not a file for this decision.
            if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '\0' && argv[i + 1][0] != '-') {
                file = true;
                // Skips the consumed value so it is not read as a switch on the next round.
                ++i;
            }
        }
    }
    // --daemon anywhere always takes the guard. Otherwise the guard is skipped only for an
    // end-to-end run with a real file: e2eEnabled with "-f clip.mp4" gives false, while "-f --x"
    // gives true.
    if (daemon) return true;
    return !(e2eEnabled && file);
}

std::string workingDirectoryFor(const std::string& exe) {
    const std::filesystem::path e = std::filesystem::path(exe).parent_path();
    const std::filesystem::path r = e.parent_path() / "Resources";
    std::error_code ec;
    // symlink_status also counts a dangling "models" link. With /opt/a/bin/scanner and
    // /opt/a/Resources/models present, the result is /opt/a/Resources.
    if (std::filesystem::symlink_status(r / "models", ec).type() !=
        std::filesystem::file_type::not_found && !ec)
        return r.string();
    return e.string();
}

void setWorkingDirectory() {
    char buffer[4096];
    // readlink does not terminate the string, so one byte is kept for the NUL. n <= 0 covers both
    // failure (-1) and an empty result.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return;
    buffer[n] = '\0';
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::canonical(buffer, ec);
    if (ec) return;
    // A failed change is not reported on its own; the log below shows whatever directory is
    // current afterwards.
    std::filesystem::current_path(workingDirectoryFor(exe.string()), ec);
    const std::string cwd = std::filesystem::current_path(ec).string();
    std::fprintf(stderr, "[scanner] CWD set to %s\n", cwd.c_str());
}

int loadModelFiles(ModelStore& store) {
    int stored = 0;
    for (const ModelFile& m : kModelFiles) {
        std::ifstream in(m.path, std::ios::binary);
        std::vector<uint8_t> bytes;
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A stream that never opened leaves bytes empty. A read that stopped on an error other
        // than end-of-file discards its partial bytes.
        if (!in.good() && !in.eof()) bytes.clear();
        // An empty file is treated like an unreadable one and is not counted.
        if (bytes.empty()) {
            std::fprintf(stderr, "[scanner] model file not readable: %s\n", m.path);
            continue;
        }
        store.put(m.name, std::move(bytes));
        ++stored;
    }
    return stored;
}

}  // namespace orvel::scanner
