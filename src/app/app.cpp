/*
 * Brings the App up and takes it down. init holds the App mutex throughout. It builds the decoder,
 * detector and constellation engines and their pipelines from the model store, or takes a pipeline
 * handed in through the seams. It then starts the pipeline worker and the recorder, loads the
 * saved settings, starts the update check and the upload worker, and finally installs the beeper.
 * buildPipelineConfig layers the saved overrides and detector keys over the defaults. shutdown
 * runs once: it stops threads in a fixed order, logs the time of each step, and destroys every
 * owned resource only after releasing the mutex.
 */
#include "app/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "app/detail/seams.h"
#include "app/detail/settings_lock.h"
#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "foundation/beeper.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/product.h"
#include "localizer/model/field_constellation_model.h"
#include "models/model_store.h"
#include "pipeline/defaults.h"
#include "pipeline/detector_pipeline.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "pipeline/worker.h"
#include "record/recorder.h"
#include "update/update_manager.h"
#include "upload/upload_queue.h"
#include "upload/upload_worker.h"
#include "yolo/angle_detector.h"

namespace orvel {

namespace {

// The process-wide beeper: init fills it, shutdown empties it.
std::mutex g_beeper_mu;
// Guarded by g_beeper_mu; while empty (before init, after shutdown) beep_ does nothing.
std::unique_ptr<platform::IBeeper> g_beeper;

// A missing name throws, naming the model, so each of init's try blocks turns it into a logged
// failure.
std::vector<uint8_t> modelBytes(const ModelStore& store, const std::string& name) {
    if (!store.has(name)) throw std::runtime_error("ModelStore missing '" + name + "'");
    return store.bytes(name);
}

int64_t sinceMs(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Runs one shutdown step and logs its duration.
template <typename F>
void timedStep(const char* name, F&& step) {
    const auto t0 = std::chrono::steady_clock::now();
    step();
    slog("[App::shutdown] %s: %ldms\n", name, static_cast<long>(sinceMs(t0)));
}

}  // namespace


// seams_ starts default-constructed, so every hook is empty and the real clock, engines and beeper
// are used.
App::App()
    : destriper_(imgproc::DestripeParams{2.5, 11.0, 6.0, 15.0, 0.002, 6.0, 30, 4, 0, 0.005, 0}),
      seams_(std::make_unique<app::detail::AppSeams>()) {}

App::~App() {
    // A no-op when shutdown already ran, because of shut_down_once_.
    shutdown();
}

int64_t App::steadyNs_() const {
    // A seam clock, when set, replaces the steady clock for every time the App reads.
    if (seams_->steadyNowNs) return seams_->steadyNowNs();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void App::beep_() {
    std::lock_guard<std::mutex> lock(g_beeper_mu);
    if (g_beeper) g_beeper->success();
}

// ------------------------------------------------------------------ init

bool App::initStageCancelled_(const char* stage) {
    // The hook sees each stage name, including the stage that turns out to be cancelled.
    if (seams_->onInitStage) seams_->onInitStage(stage);
    // Cancellation is only seen between stages; a model load already under way completes first.
    if (!initCancel.load()) return false;
    std::fprintf(stderr, "[App::init] cancelled %s\n", stage);
    return true;
}

// Steps 1 to 8: the engines and the pipelines from the model store.
bool App::initEnginesLocked_() {
    if (modelStore == nullptr || !modelStore->ready()) {
        std::fputs("[App::init] ERROR: the model store holds no models\n", stderr);
        return false;
    }
    auto failed = [](const std::exception& e) {
        std::fprintf(stderr, "[App::init] ERROR loading models from ModelStore: %s\n", e.what());
        return false;
    };
    try {
        decoder_engine_ = std::make_shared<decoder::MicroUNetEngine>(modelBytes(*modelStore, "square"),
                                                                     modelBytes(*modelStore, "rect"));
    } catch (const std::exception& e) {
        return failed(e);
    }
    if (initStageCancelled_("after decoder models")) return false;
    // Held locally until DetectorPipeline takes them; on cancel or error they are destroyed when
    // init returns.
    std::unique_ptr<yolo::AngleDetector> detector;
    std::unique_ptr<localizer::FieldConstellationModel> constellation;
    try {
        detector = std::make_unique<yolo::AngleDetector>(modelBytes(*modelStore, "aligned_detector"));
        if (initStageCancelled_("after detector")) return false;
        constellation = std::make_unique<localizer::FieldConstellationModel>(
            modelBytes(*modelStore, "aligned_constellation_rect"),
            modelBytes(*modelStore, "aligned_constellation_square"));
    } catch (const std::exception& e) {
        return failed(e);
    }
    if (initStageCancelled_("after constellation")) return false;
    try {
        // Taken even with the reader off, so a missing model always fails the start.
        std::vector<uint8_t> bytes16 = modelBytes(*modelStore, "aligned_square16");
        if (mu16SquareEnabled) mu16_engine_ = std::make_shared<decoder::MicroUNet16Engine>(std::move(bytes16));
    } catch (const std::exception& e) {
        return failed(e);
    }
    if (initStageCancelled_("before workers")) return false;
    if (!mu16SquareEnabled) {
        std::fprintf(stderr, "[App::init] MU16 ML снят рычагом --no-mu16-square%s — поведение комплекта не эталонное\n",
                     mu16SquareSetByFlag ? "" : " (не по флагу)");
    }
    micro_unet_ = std::make_shared<pipeline::MicroUNetPipeline>(decoder_engine_);
    grid_sampler_ = std::make_shared<pipeline::GridSamplerPipeline>();
    // With the 16-module reader off this stays null, and the detector pipeline is given null.
    if (mu16_engine_) mu16_pipeline_ = std::make_shared<pipeline::MicroUNet16Pipeline>(mu16_engine_);
    try {
        // A constellation model without a field for either symbol is refused here.
        detector_.reset();
        detector_ = std::make_unique<pipeline::DetectorPipeline>(std::move(detector), std::move(constellation),
                                                                 micro_unet_, grid_sampler_, mu16_pipeline_);
    } catch (const std::exception& e) {
        return failed(e);
    }
    return true;
}

// Step 12: the settings the App keeps.
void App::initSettingsLocked_() {
    Config cfg;
    try {
        // The same mutex guards the settings load in buildPipelineConfig.
        std::lock_guard<std::mutex> settingsLock(app::detail::settingsMutex());
        cfg = Config::load();
    } catch (const std::exception& e) {
        // The device id could not be saved (a read-only settings folder): run on the defaults.
        std::fprintf(stderr, "[App::init] settings: %s; using defaults\n", e.what());
        cfg = Config::default_config();
    }
    ingest_token_ = cfg.ingest_token;
    upload_consent_ = cfg.upload_consent;
    const char* backend = std::getenv("ORVEL_CAM_BACKEND");
    // Background typing needs the camera backend variable to be exactly "fake" or "FAKE" and the
    // saved switch on; any other backend leaves it off.
    const bool fake = backend != nullptr && (std::string(backend) == "fake" || std::string(backend) == "FAKE");
    backgroundTyping.store(fake && cfg.snap_background_enabled);
    focusWheelTop.store(cfg.focus_wheel_top);
    pawnshopMode.store(cfg.pawnshop_mode);
    settingsPanelHidden.store(cfg.settings_panel_hidden);
    historyPanelHidden.store(cfg.history_panel_hidden);
    float zoom = static_cast<float>(cfg.preview_zoom_frac);
    // The negated test also sends NaN to 1. The zoom ends in [1, 3]: 0.5 gives 1, 4.2 gives 3.
    if (!(zoom >= 1.0f)) zoom = 1.0f;
    if (zoom > 3.0f) zoom = 3.0f;
    preview_zoom_ = zoom;

    // Steps 13 to 15 read the same record.
    updater = std::make_unique<update::UpdateManager>();
    // No check starts without both the switch on and a manifest URL.
    if (cfg.auto_update_check && !cfg.update_manifest_url.empty())
        updater->startCheck(cfg.update_manifest_url, kProductVersion);

    // Any earlier worker is released before the queue it reads is replaced.
    upload_worker_.reset();
    upload_queue_ = std::make_unique<upload::UploadQueue>(upload::UploadQueue::default_dir());
    upload_queue_->load();
    upload_queue_->resetStaleUploading();
    size_t discarded = 0;
    // Items the upload filter rejects are removed and counted; allowed ones stay.
    for (const auto& item : upload_queue_->all()) {
        if (upload::isAllowedUploadItem(item)) continue;
        upload_queue_->remove(item.id);
        ++discarded;
    }
    if (discarded > 0) slog("[App::init] discarded %zu legacy upload item(s)\n", discarded);
    upload_worker_ = std::make_unique<upload::UploadWorker>(
        *upload_queue_,
        upload::WorkerConfig{cfg.ingest_base_url, ingest_token_, cfg.device_id, kProductVersion, "", ""},
        // Both members are written above, before the worker's thread starts, and never again.
        [this] { return upload_consent_ && !ingest_token_.empty(); });
    // Started only after the queue is cleaned and the consent predicate's members are set.
    upload_worker_->start();
}

bool App::init() {
    std::lock_guard<std::mutex> lock(mu_);
    if (init_ran_) {
        // The running worker uses the pipeline a second pass would replace.
        std::fputs("[App::init] ERROR: already initialised\n", stderr);
        return false;
    }
    // Set before any step can fail, so a failed init cannot be retried either.
    init_ran_ = true;
    // Once shutdown has begun, init builds nothing.
    if (shutting_down_.load()) return false;

    // A seam pipeline replaces all engine building. mu16_pipeline_ then stays null, so the config
    // below reports the 16-module reader off.
    if (seams_->pipeline) {
        detector_ = std::move(seams_->pipeline);
    } else if (!initEnginesLocked_()) {
        return false;
    }

    pipeline_cfg_ = buildPipelineConfig();
    // Written after the pipelines exist, so the key says whether the 16-module pipeline was
    // actually built.
    pipeline_cfg_["mu16_square_enabled"] = mu16_pipeline_ != nullptr;

    // The worker refers to *detector_, so shutdown destroys the worker before the detector.
    worker_ = std::make_unique<pipeline::PipelineWorker>(*detector_);
    worker_->start();

    if (!recorder_) {
        recorder_ = std::make_unique<record::RecorderWorker>(
            record::makeOpenCvSink(), [this](const std::string& path, const record::UploadMeta& meta, bool ok) {
                enqueueFromRecorderUnlocked_(path, meta, ok);
            });
        recorder_->start();
    }

    initSettingsLocked_();

    {
        std::lock_guard<std::mutex> beeperLock(g_beeper_mu);
        // The old beeper is released before its replacement is made, both under the beeper lock
        // that beep_ takes.
        g_beeper.reset();
        g_beeper = seams_->makeBeeper ? seams_->makeBeeper() : platform::makeBeeper();
    }
    std::fputs("[App::init] Pipeline ready.\n", stderr);
    return true;
}

nlohmann::json App::buildPipelineConfig() const {
    // Later layers win: the defaults first, then the saved pipeline params, then the detector
    // keys. A key set in both the params and the detector settings takes the detector's value.
    nlohmann::json cfg = pipeline::guiPipelineDefaults();
    try {
        Config settings;
        {
            std::lock_guard<std::mutex> settingsLock(app::detail::settingsMutex());
            settings = Config::load();
        }
        const nlohmann::json& params = settings.pipeline_params;
        if (params.is_object()) {
            for (auto it = params.begin(); it != params.end(); ++it) cfg[it.key()] = it.value();
        } else if (params.is_array()) {
            // Array elements are keyed by index: "0", "1" and so on.
            for (size_t i = 0; i < params.size(); ++i) cfg[std::to_string(i)] = params[i];
        } else if (!params.is_null()) {
            cfg[""] = params;
        }
        const nlohmann::json yolo = settings.yolo.to_pipeline_params();
        for (auto it = yolo.begin(); it != yolo.end(); ++it) cfg[it.key()] = it.value();
    } catch (...) {
        // Unreadable settings: what was merged stays.
    }
    // The grid sampler reads its keys strictly: a value it cannot use would
    // fail every frame, so it is refused here, once, and its default applies.
    for (const std::string& why : pipeline::checkGridSamplerSettings(cfg))
        slog("[App::init] %s\n", why.c_str());
    // Set after every merge, so no saved setting can turn it off.
    cfg["ingest_capture"] = true;
    return cfg;
}

// ------------------------------------------------------------------ shutdown

void App::shutdown() {
    // Only the first caller proceeds; a concurrent second call returns at once, even while the
    // first is still stopping things.
    if (shut_down_once_.exchange(true)) return;
    // From here a later init returns false.
    shutting_down_.store(true);
    const auto t0 = std::chrono::steady_clock::now();

    timedStep("giis join", [&] {
        std::vector<std::unique_ptr<LookupRun>> runs;
        {
            std::lock_guard<std::mutex> lock(mu_);
            runs = std::move(lookups_);
            lookups_.clear();
        }
        // Every flag is set before the first join, so the lookups wind down together rather than
        // one after another.
        for (auto& run : runs) run->cancel->store(true);
        for (auto& run : runs)
            if (run->thread.joinable()) run->thread.join();
    });
    timedStep("upload worker stop", [&] {
        upload::UploadWorker* worker = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Only the pointer is taken under the lock; stop runs outside it, and the object stays
            // owned until the release step.
            worker = upload_worker_.get();
        }
        if (worker) worker->stop();
    });
    timedStep("pipeline worker stop", [&] {
        pipeline::PipelineWorker* worker = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            worker = worker_.get();
        }
        if (worker) worker->stop();
    });
    // Camera open threads are joined before the recorder stops and before the camera is closed
    // below.
    timedStep("camera open thread join", [&] {
        std::thread opener;
        std::vector<OpenRun> openers;
        {
            std::lock_guard<std::mutex> lock(mu_);
            opener = std::move(camera_open_thread_);
            openers = std::move(camera_openers_);
            camera_openers_.clear();
        }
        if (opener.joinable()) opener.join();
        for (auto& run : openers)
            if (run.thread.joinable()) run.thread.join();
    });
    timedStep("recorder worker stop", [&] {
        cameraOpening.store(false);
        record::RecorderWorker* recorder = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A recording in progress is finished under the lock, so its file reaches the recorder
            // before the recorder stops.
            if (recording_) finishRecordingLocked_();
            recorder = recorder_.get();
        }
        if (recorder) recorder->stop();
    });
    timedStep("resource release", [&] {
        // Everything with a thread is moved out under the mutex and destroyed after it.
        std::unique_ptr<pipeline::PipelineWorker> worker;
        std::unique_ptr<record::RecorderWorker> recorder;
        std::unique_ptr<Pipeline> detector;
        std::unique_ptr<upload::UploadWorker> uploadWorker;
        std::unique_ptr<upload::UploadQueue> uploadQueue;
        std::unique_ptr<source::FrameSource> file;
        std::unique_ptr<platform::IBeeper> beeper;
        std::shared_ptr<decoder::MicroUNetEngine> engine;
        std::shared_ptr<pipeline::MicroUNetPipeline> microUnet;
        std::shared_ptr<pipeline::GridSamplerPipeline> gridSampler;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // From here the App holds no camera, file, frames, pending UIN or anchor, and is back
            // in Scanning.
            camera_.close();
            camera_open_ = false;
            if (file_) file_->close();
            file = std::move(file_);
            video_file_open_ = false;
            file_path_.clear();
            worker = std::move(worker_);
            recorder = std::move(recorder_);
            detector = std::move(detector_);
            engine = std::move(decoder_engine_);
            microUnet = std::move(micro_unet_);
            gridSampler = std::move(grid_sampler_);
            uploadWorker = std::move(upload_worker_);
            uploadQueue = std::move(upload_queue_);
            {
                std::lock_guard<std::mutex> beeperLock(g_beeper_mu);
                beeper = std::move(g_beeper);
            }
            preview_ = cv::Mat();
            confirm_frame_ = cv::Mat();
            pending_uin_.clear();
            anchor_ = RecognitionAnchor{};
            state_ = State::Scanning;
        }
        worker.reset();  // before the pipeline it runs
        detector.reset();
        // The remaining locals, including the recorder, engines and beeper, are destroyed at the
        // end of the lambda in reverse declaration order, with the mutex already released.
        uploadWorker.reset();  // before the queue it reads
    });
    // The total runs from before the first step, so it covers every timed step.
    slog("[App::shutdown] total: %ldms\n", static_cast<long>(sinceMs(t0)));
}

}  // namespace orvel
