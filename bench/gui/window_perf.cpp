// gui_window_perf: the real program for a minute under a private Xvfb, with
// Mesa's software GL (LIBGL_ALWAYS_SOFTWARE=1), "--auto-confirm" and the
// development camera playing an easy 14 x 14 symbol at 1280 x 720 and 30 fps
// (every frame holds the code, so recognition runs on every frame). It reads
// the main loop's "[perf/gui]" and "[perf/tick]" lines, leaves out the first
// three frames and reports the median and maximum of total, app_tick and
// ui_build beside worker_proc, with the two targets: a median UI frame under
// 16 ms, and app_tick far below worker_proc (recognition never runs on the UI
// thread).
//
//   gui_window_perf [--seconds N]     (default 60; at least ten lines are read)
//
// Not a test: run it by hand on a quiet machine. It starts the program
// normally, so it needs the machine's instance guard port free (no other
// zavelscan running). Xvfb and the program are its children: the program is
// asked to close (the window's close message) and killed by its pid if it
// does not; Xvfb is ended when the tool exits. Exit code 0 with a report, 2
// when the run failed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "foundation/config.h"
#include "main/process.h"
#include "support/app_harness/app_harness.h"
#include "support/media/media_fixtures.h"
#include "support/xvfb/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The number after " key=" in a log line; -1 when absent.
double field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1.0;
    return std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

struct Samples {
    std::vector<double> total, appTick, uiBuild, workerProc;
    int scans = 0;
};

// The timing lines of frames 3 and later.
Samples parse(const std::string& err) {
    Samples s;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("[giis] looking up UIN") != std::string::npos) ++s.scans;
        const bool gui = line.rfind("[perf/gui] ", 0) == 0, tick = line.rfind("[perf/tick] ", 0) == 0;
        if ((!gui && !tick) || field(line, "frame") < 3) continue;
        if (gui) {
            s.total.push_back(std::strtod(line.c_str() + line.find("total=") + 6, nullptr));
            s.appTick.push_back(field(line, "app_tick"));
            s.uiBuild.push_back(field(line, "ui_build"));
        } else {
            s.workerProc.push_back(field(line, "worker_proc"));
        }
    }
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double maximum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// Whether the process is still running (a zombie is not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: gui_window_perf [--seconds N]\n");
            return 2;
        }
    }
    if (seconds < 1) seconds = 1;

    orvel::testsupport::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "[window-perf] Xvfb did not start\n");
        return 2;
    }
    orvel::scanner::test::ScannerRun run;  // temporary HOME and settings
    const std::string clip = run.inStart("easy14.avi");
    {
        const cv::Mat scene = orvel::testsupport::writeSceneClip(run.inStart("scene.avi"), false,
                                                                 "1234567890123456", 11, 0, 1);
        orvel::testsupport::writeMjpgClip(clip, std::vector<cv::Mat>(30, scene), 30.0);
    }
    {
        const std::string path = orvel::Config::default_path();
        nlohmann::json j = nlohmann::json::parse(std::ifstream(path));
        j["camera_id"] = "fake://orvel/snap-camera-0";
        j["camera_name"] = "ORVEL Fake Camera (Snap)";
        j["camera_user_selected"] = true;
        std::ofstream(path) << j.dump(2);
    }
    setenv("ORVEL_CAM_BACKEND", "fake", 1);
    setenv("ORVEL_CAM_FAKE_VIDEO", clip.c_str(), 1);
    setenv("ORVEL_CAM_FAKE_FPS", "30", 1);
    const pid_t pid = run.start({"--auto-confirm"}, xvfb.display());
    if (pid <= 0) {
        std::fprintf(stderr, "[window-perf] the program did not start\n");
        return 2;
    }
    std::fprintf(stderr, "[window-perf] running for %d s...\n", seconds);

    // The minute counts from the first timing line; at least ten lines after
    // the first three are waited for, within three times the time asked.
    const auto giveUp = Clock::now() + std::chrono::seconds(3 * seconds + 60);
    std::optional<Clock::time_point> first;
    Samples samples;
    while (Clock::now() < giveUp && running(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string err = run.errSoFar();
        if (!first && err.find("[perf/gui] frame=0 ") != std::string::npos) first = Clock::now();
        samples = parse(err);
        if (first && Clock::now() - *first >= std::chrono::seconds(seconds) && samples.total.size() >= 10 &&
            samples.workerProc.size() >= 10)
            break;
    }
    const double ran = first ? std::chrono::duration<double>(Clock::now() - *first).count() : 0.0;
    const auto window = orvel::testsupport::findWindowByClass(xvfb.display(), "orvel-scanner");
    if (window.found) orvel::testsupport::sendDeleteWindow(xvfb.display(), window.id);
    const orvel::scanner::test::RunResult result = run.wait(std::chrono::seconds(30));
    samples = parse(result.err);
    if (samples.total.size() < 10 || samples.workerProc.size() < 10) {
        std::fprintf(stderr, "[window-perf] only %zu timing lines after the first three; the program said:\n%s\n",
                     samples.total.size(), result.err.substr(result.err.size() > 4000 ? result.err.size() - 4000 : 0).c_str());
        return 2;
    }

    std::printf("gui_window_perf: %.0f s under Xvfb, software GL, --auto-confirm, development camera 1280x720 at 30 fps\n",
                ran);
    std::printf("timing lines after the first three: %zu; scans read: %d; exit code %d\n", samples.total.size(),
                samples.scans, result.code);
    std::printf("%-12s %10s %10s\n", "(ms)", "median", "max");
    const struct {
        const char* name;
        const std::vector<double>& v;
    } rows[] = {{"total", samples.total},
                {"app_tick", samples.appTick},
                {"ui_build", samples.uiBuild},
                {"worker_proc", samples.workerProc}};
    for (const auto& r : rows) std::printf("%-12s %10.1f %10.1f\n", r.name, median(r.v), maximum(r.v));
    const double frame = median(samples.total), tick = median(samples.appTick), proc = median(samples.workerProc);
    std::printf("target: median UI frame under 16 ms: %.1f ms, %s\n", frame, frame < 16.0 ? "met" : "NOT met");
    // "Far below": under a quarter of the recognition time.
    std::printf("target: app_tick far below worker_proc (under a quarter): %.1f ms against %.1f ms, %s\n", tick, proc,
                proc > 0.0 && tick < 0.25 * proc ? "met" : "NOT met");
    return 0;
}
