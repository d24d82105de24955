#pragma once
// The App under test without a window: a private HOME and settings, the
// shipped models, a fake registry, a counting beeper, MJPG clips written at
// test time, scripted pipelines, and lockstep ticking (one frame, then wait
// for the worker to finish its job). Shared by the App's tests and the scan
// host's tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "app/app.h"
#include "app/detail/seams.h"
#include "foundation/beeper.h"
#include "giis/card.h"
#include "models/model_store.h"
#include "pipeline/pipeline.h"

namespace orvel::testsupport {

// A temporary HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and working folder, and
// TZ=UTC, for the object's life; everything is put back and removed after.
class AppEnvironment {
public:
    AppEnvironment();
    ~AppEnvironment();
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    const std::string& root() const { return root_; }
    std::string file(const std::string& name) const { return root_ + "/" + name; }
    std::string settingsPath() const;

    // The test settings: consent off, no update check, the presence gate off;
    // `overrides` members replace top-level keys (an object "pipeline_params"
    // is merged key by key).
    static nlohmann::json testSettings(const nlohmann::json& overrides = nlohmann::json::object());
    void writeSettings(const nlohmann::json& overrides = nlohmann::json::object()) const;
    // Writes `text` as the settings file as it stands.
    void writeSettingsText(const std::string& text) const;

private:
    std::string root_;
    std::string old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The six shipped model files under their store names.
void fillShippedModels(ModelStore& store);
// The folder of the shipped models.
std::string shippedModelsDir();

// A beeper that counts its chirps.
class CountingBeeper : public platform::IBeeper {
public:
    explicit CountingBeeper(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    void success() override { ++*count_; }
    void startup() override {}

private:
    std::shared_ptr<std::atomic<int>> count_;
};

// The registry, scripted: a card per UIN (a default card otherwise), latches
// that hold a UIN's lookup until released, and a record of the calls.
class FakeRegistry {
public:
    // The card the registry gives `uin` unless one was set.
    static giis::GIISInfo defaultCard(const std::string& uin);

    void setCard(const std::string& uin, giis::GIISInfo card);
    // Lookups of `uin` wait until release(uin) (or, with `honourCancel`, until cancelled).
    void latch(const std::string& uin, bool honourCancel = false);
    void release(const std::string& uin);
    // Lookups of `uin` throw.
    void failWith(const std::string& uin, const std::string& what);

    int calls() const;
    // Lookups that have begun for `uin` (a latched one counts while it waits).
    int started(const std::string& uin) const;
    // Waits until `uin`'s lookup has begun `n` times.
    bool waitStarted(const std::string& uin, int n, std::chrono::milliseconds timeout) const;

    app::detail::LookupFn fn();

private:
    giis::GIISInfo lookup(const std::string& uin, const std::atomic<bool>* cancel);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, giis::GIISInfo> cards_;
    std::map<std::string, bool> latched_;  // uin -> honour cancel
    std::map<std::string, std::string> throws_;
    std::map<std::string, int> started_;
    int calls_ = 0;
};

// A pipeline whose answer depends on the frame's grey level: each level
// (rounded to the nearest multiple of 40) has a scripted action.
class ScriptedPipeline : public Pipeline {
public:
    struct Action {
        enum Kind { Answer, Throw, Null, BlockUntilCancelled, BlockOnLatch } kind = Answer;
        std::string code;
        bool found = true;
        bool valid = true;
        std::string text;  // the exception's text for Throw
    };

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::map<int, Action> actions;  // grey level (multiple of 40) -> action
        bool latch_open = false;
        int processed = 0;
        std::atomic<int> blocked{0};    // jobs now waiting
        // When set, an Answer's code is codeFor(number of jobs processed so far).
        std::function<std::string(int)> codeFor;
        // The configuration and frame size of the last job processed.
        json lastCfg;
        cv::Size lastSize;
    };

    explicit ScriptedPipeline(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    static int levelOf(const cv::Mat& image);

    std::string name() const override { return "scripted"; }
    std::unique_ptr<Result> process(const Frame& frame, const json& cfg) override;
    void setCancelToken(CancelToken* token) override { token_ = token; }

private:
    std::shared_ptr<Shared> shared_;
    CancelToken* token_ = nullptr;
};

// A 1280 x 720 MJPG AVI: `blanks` grey frames, then `repeats` copies of an easy
// rendered scene of `symbol` carrying `uin`, placed in the centred 0.7 region.
// With `noBanding` the scene has no row banding. Returns the scene's image
// (before compression).
cv::Mat writeSceneClip(const std::string& path, bool rect, const std::string& uin, uint64_t seed, int blanks,
                       int repeats, bool noBanding = false);
// An MJPG AVI of solid grey frames, one per level.
void writeGreyClip(const std::string& path, const std::vector<int>& greys, cv::Size size = {320, 240});

// The App of one test: seams installed (fake registry, counting beeper), the
// model store handed over.
struct AppRig {
    ModelStore store;
    FakeRegistry registry;
    std::shared_ptr<std::atomic<int>> beeps = std::make_shared<std::atomic<int>>(0);
    App app;

    AppRig();
    app::detail::AppSeams& seams() { return app::detail::AppTestAccess::seams(app); }
    // Installs a scripted pipeline (init then builds no engine).
    std::shared_ptr<ScriptedPipeline::Shared> installScripted();
};

// A gate a camera-open thread waits at (through the open hook) until the test
// releases it.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    void wait() {
        std::unique_lock<std::mutex> lock(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
    }
};

// One tick; when the App is Scanning afterwards, waits (up to `timeout`) until
// the worker has finished one more job. False on a time-out.
bool lockstepTick(App& app, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Lockstep ticks until `done` holds or `maxTicks` ticks ran; true when it held.
bool tickUntil(App& app, const std::function<bool()>& done, int maxTicks);
// Waits until `done` holds; true when it did within the timeout.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace orvel::testsupport
