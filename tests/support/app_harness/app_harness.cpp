/*
 * Builds the shared harness for app tests. AppEnvironment points HOME, the XDG folders, TZ and the
 * working folder at a fresh temp tree and restores them on destruction. The settings helpers write
 * a Config-based JSON file under that environment. FakeRegistry answers lookups from one mutex and
 * condition variable, with latches, failures and per-UIN counts. ScriptedPipeline picks its answer
 * from the grey level of each frame. AppRig wires the registry, a counting beeper and the model
 * store into the seams, and lockstepTick advances the app one tick and waits for the worker's job.
 */
#include "support/app_harness/app_harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core_eval/core_eval.h"
#include "foundation/config.h"
#include "scenes/scene.h"
#include "source/video_file.h"
#include "support/media/media_fixtures.h"
#include "support/paths/paths.h"

namespace orvel::testsupport {

namespace fs = std::filesystem;

namespace {

// FFmpeg is restricted before main, before any thread exists, as the program does at start-up.
const bool kRestricted = [] {
    source::restrictVideoProtocols();
    return true;
}();

// Returns the whole file as bytes, and throws if it cannot be opened.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// ------------------------------------------------------------ environment

AppEnvironment::AppEnvironment() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-app-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of tmpl is passed.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* sub : {"home", "config", "data", "work"}) fs::create_directories(fs::path(root_) / sub);
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"HOME", root_ + "/home"},
        {"XDG_CONFIG_HOME", root_ + "/config"},
        {"XDG_DATA_HOME", root_ + "/data"},
        {"TZ", "UTC"},
    };
    for (const auto& [name, value] : vars) {
        // An unset variable is saved as nullopt, so the destructor can tell whether to restore it
        // or unset it.
        const char* old = std::getenv(name.c_str());
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::tzset();
    // The old working folder is saved first, so relative paths used by the app land in work/ and
    // the destructor can return.
    old_cwd_ = fs::current_path().string();
    fs::current_path(root_ + "/work");
}

// Every step uses the error_code overloads, so the destructor never throws. Write permission for
// the owner is added through the whole tree before remove_all, so folders a test made read-only do
// not block the removal.
AppEnvironment::~AppEnvironment() {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    for (const auto& [name, value] : saved_env_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ::tzset();
    // A test may have made a folder read-only.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

std::string AppEnvironment::settingsPath() const { return Config::default_path(); }

// The defaults turn off consent, update checks and the presence gate, and set a fixed device id. A
// top-level override replaces its key whole, except that an object given for pipeline_params is
// merged key by key. So {"pipeline_params": {"x": 1}} keeps presence_gate_enabled false and adds
// x.
nlohmann::json AppEnvironment::testSettings(const nlohmann::json& overrides) {
    Config c;
    c.upload_consent = false;
    c.auto_update_check = false;
    c.device_id = "d-00c0ffee";
    c.pipeline_params = {{"presence_gate_enabled", false}};
    nlohmann::json j = c;
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (it.key() == "pipeline_params" && it.value().is_object()) {
            for (auto p = it.value().begin(); p != it.value().end(); ++p) j["pipeline_params"][p.key()] = p.value();
        } else {
            j[it.key()] = it.value();
        }
    }
    return j;
}

void AppEnvironment::writeSettings(const nlohmann::json& overrides) const {
    writeSettingsText(testSettings(overrides).dump(2));
}

// Creates the parent folder, truncates any old file, and throws if the stream failed during the
// write.
void AppEnvironment::writeSettingsText(const std::string& text) const {
    const fs::path path = settingsPath();
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ------------------------------------------------------------ models

std::string shippedModelsDir() { return testsupport::sourceDir() + "/models"; }

// Each name in requiredNames is looked up in byName. A name missing from the map makes at() throw,
// and a missing file makes readBytes throw.
void fillShippedModels(ModelStore& store) {
    const core_eval::ModelFiles f = core_eval::modelFiles(shippedModelsDir());
    const std::map<std::string, std::string> byName = {
        {"aligned_detector", f.detector},       {"aligned_constellation_rect", f.rectField},
        {"aligned_constellation_square", f.squareField}, {"square", f.squareDecoder},
        {"rect", f.rectDecoder},                {"aligned_square16", f.square16},
    };
    for (const std::string& name : ModelStore::requiredNames()) store.put(name, readBytes(byName.at(name)));
}

// ------------------------------------------------------------ registry

giis::GIISInfo FakeRegistry::defaultCard(const std::string& uin) {
    // This is the card a lookup returns for any UIN without a setCard entry. Only the item name
    // depends on the UIN.
    giis::GIISInfo card;
    card.ok = true;
    card.status_text = "Продано";
    card.status_good = true;
    card.item_name = "Кольцо " + uin;
    card.metal = "Золото";
    card.probe = "585";
    card.mass = "2.15";
    return card;
}

void FakeRegistry::setCard(const std::string& uin, giis::GIISInfo card) {
    std::lock_guard<std::mutex> lock(mu_);
    cards_[uin] = std::move(card);
}

// Makes every lookup for this UIN wait until release. With honourCancel set, a raised cancel flag
// ends the wait early with the error "cancelled".
void FakeRegistry::latch(const std::string& uin, bool honourCancel) {
    std::lock_guard<std::mutex> lock(mu_);
    latched_[uin] = honourCancel;
}

// The entry is erased under the lock, and the waiters are woken after it is dropped.
void FakeRegistry::release(const std::string& uin) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        latched_.erase(uin);
    }
    cv_.notify_all();
}

// The failure is thrown only after any latch on the same UIN is released.
void FakeRegistry::failWith(const std::string& uin, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    throws_[uin] = what;
}

int FakeRegistry::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

int FakeRegistry::started(const std::string& uin) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = started_.find(uin);
    return it == started_.end() ? 0 : it->second;
}

// Wakes whenever lookup bumps started_ and notifies, and returns false if n starts are not reached
// before the timeout.
bool FakeRegistry::waitStarted(const std::string& uin, int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        const auto it = started_.find(uin);
        return it != started_.end() && it->second >= n;
    });
}

// The call counts are raised and the waiters notified before any latch wait, so waitStarted sees a
// lookup that is still blocked. The latch loop wakes every 2 ms because the cancel flag is an
// atomic that never signals cv_.
giis::GIISInfo FakeRegistry::lookup(const std::string& uin, const std::atomic<bool>* cancel) {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    ++started_[uin];
    cv_.notify_all();
    for (;;) {
        const auto it = latched_.find(uin);
        if (it == latched_.end()) break;
        if (it->second && cancel && cancel->load()) {
            giis::GIISInfo card;
            card.error = "cancelled";
            return card;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    if (const auto t = throws_.find(uin); t != throws_.end()) throw std::runtime_error(t->second);
    const auto c = cards_.find(uin);
    return c != cards_.end() ? c->second : defaultCard(uin);
}

// The lambda captures this, so the registry must outlive whatever holds the function.
app::detail::LookupFn FakeRegistry::fn() {
    return [this](const std::string& uin, const std::atomic<bool>* cancel) { return lookup(uin, cancel); };
}

// ------------------------------------------------------------ scripted pipeline

int ScriptedPipeline::levelOf(const cv::Mat& image) {
    // The mean of the first channel is rounded, then snapped to the nearest multiple of 40, with a
    // remainder of 20 rounding up. For example, 128 gives 148/40 = 3, which is 120, and 60 gives
    // 80/40 = 2, which is 80.
    const cv::Scalar m = cv::mean(image);
    const int level = static_cast<int>(m[0] + 0.5);
    return (level + 20) / 40 * 40;
}

std::unique_ptr<Result> ScriptedPipeline::process(const Frame& frame, const json& cfg) {
    Action action;
    {
        // The count, the last config, the last size and the action lookup all happen under the
        // shared mutex. The action itself runs after the lock is dropped, so a blocking action
        // does not hold the table.
        std::lock_guard<std::mutex> lock(shared_->mu);
        ++shared_->processed;
        shared_->lastCfg = cfg;
        shared_->lastSize = frame.image->size();
        const auto it = shared_->actions.find(levelOf(*frame.image));
        if (it != shared_->actions.end()) {
            action = it->second;
            // codeFor receives the count of frames processed so far, including this one, so a
            // script can change the code from frame to frame.
            if (action.kind == Action::Answer && shared_->codeFor) action.code = shared_->codeFor(shared_->processed);
        } else {
            // A level with no scripted action answers with found and valid both false.
            action.found = false;
            action.valid = false;
        }
    }
    switch (action.kind) {
        case Action::Throw:
            throw std::runtime_error(action.text);
        case Action::Null:
            return nullptr;
        // Polls the cancel token every 1 ms. Without a token or a cancel, this case never returns.
        case Action::BlockUntilCancelled:
            ++shared_->blocked;
            for (;;) {
                if (token_ && token_->cancelled.load()) {
                    --shared_->blocked;
                    throw OperationCancelled();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        // Waits for latch_open on the shared condition variable. It wakes at least every 1 ms to
        // check the token, because cancelling does not notify cv.
        case Action::BlockOnLatch: {
            ++shared_->blocked;
            std::unique_lock<std::mutex> lock(shared_->mu);
            while (!shared_->latch_open) {
                if (token_ && token_->cancelled.load()) {
                    --shared_->blocked;
                    throw OperationCancelled();
                }
                shared_->cv.wait_for(lock, std::chrono::milliseconds(1));
            }
            --shared_->blocked;
            break;
        }
        case Action::Answer:
            break;
    }
    // The frame's index and timestamp are copied through, so tests can match each answer to the
    // frame it came from.
    auto r = std::make_unique<Result>();
    r->code = action.code;
    r->found = action.found;
    r->valid = action.valid;
    r->frame_index = frame.index;
    r->frame_ts_ms = frame.timestamp_ms;
    r->pipeline = "scripted";
    return r;
}

// ------------------------------------------------------------ clips

cv::Mat writeSceneClip(const std::string& path, bool rect, const std::string& uin, uint64_t seed, int blanks,
                       int repeats, bool noBanding) {
    // Renders one Easy 1280x720 colour scene. Banding can be turned off. The clip holds `blanks`
    // grey-128 frames followed by `repeats` copies of the scene, written at 10 fps, and the scene
    // is returned for comparisons.
    scenes::SceneOptions o;
    o.seed = seed;
    o.difficulty = scenes::Difficulty::Easy;
    o.frameSize = cv::Size(1280, 720);
    o.colour = true;
    o.symbol = rect ? scenes::Symbol::Rect8x32 : scenes::Symbol::Square14;
    o.uin = uin;
    o.regionFrac = 0.7;
    scenes::SceneParams params = scenes::sampleParams(o);
    if (noBanding) params.bandingAmplitude = 0.0;
    const cv::Mat scene = scenes::renderScene(params).image;
    std::vector<cv::Mat> frames = solidFrames(std::vector<int>(static_cast<size_t>(blanks), 128), scene.size());
    for (int i = 0; i < repeats; ++i) frames.push_back(scene);
    writeMjpgClip(path, frames, 10.0);
    return scene;
}

void writeGreyClip(const std::string& path, const std::vector<int>& greys, cv::Size size) {
    writeMjpgClip(path, solidFrames(greys, size), 10.0);
}

// ------------------------------------------------------------ rig and ticking

AppRig::AppRig() {
    // The beeper factory captures beeps by value, not this, so each beeper it makes gets that same
    // value.
    seams().lookup = registry.fn();
    auto count = beeps;
    seams().makeBeeper = [count] { return std::make_unique<CountingBeeper>(count); };
    app.modelStore = &store;
}

// Returns the shared state through which the test scripts actions, opens the latch and reads the
// counters.
std::shared_ptr<ScriptedPipeline::Shared> AppRig::installScripted() {
    auto shared = std::make_shared<ScriptedPipeline::Shared>();
    seams().pipeline = std::make_unique<ScriptedPipeline>(shared);
    return shared;
}

// done() is checked before the deadline on every pass, so a condition met at the deadline still
// returns true. The result is false only once the timeout has passed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// If the tick leaves the app outside Scanning, no job is awaited and the result is true. Otherwise
// the result says whether jobs_done rose before the timeout.
bool lockstepTick(App& app, std::chrono::milliseconds timeout) {
    const int32_t before = app.pipelinePerf().jobs_done;
    app.tick();
    if (app.state() != App::State::Scanning) return true;
    const bool done = waitFor([&] { return app.pipelinePerf().jobs_done > before; }, timeout);
    // The worker counts a job just before it queues the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return done;
}

// done() is checked before each tick and once more after the last one. The timeout result of each
// tick is ignored, so only done() decides the answer.
bool tickUntil(App& app, const std::function<bool()>& done, int maxTicks) {
    for (int i = 0; i < maxTicks; ++i) {
        if (done()) return true;
        lockstepTick(app);
    }
    return done();
}

}  // namespace orvel::testsupport
