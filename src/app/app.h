#pragma once
// The application core: one object per process between the screen, the main
// loop and the daemon session on one side and the recognition pipeline, the
// frame sources, the recorder and the online services on the other.
//
// Contents:
//   App::State, TickStats, LogEntry, RecognitionAnchor, ConfirmedGiis,
//   LocalizerDebugSnapshot, PipelinePerf     records
//   init / buildPipelineConfig / shutdown     life cycle
//   tick                                      the per-frame step (main thread)
//   confirm / dismiss and the readers         the Confirm state and the registry
//   openFile / closeFile, switches, readers   sources, settings and statistics
//
// Locks: the App mutex, then the registry mutex, never the reverse. The
// registry flags, the shutting-down flag and the screen's switches are atomics.
// Threads (pipeline worker, recorder, upload worker, registry lookups) are
// moved out under the App mutex and stopped or joined outside it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "app/detail/camera_slot.h"
#include "diag/diag.h"
#include "giis/card.h"
#include "imgproc/destripe/destripe.h"
#include "pipeline/pipeline.h"
#include "record/upload_meta.h"
#include "source/camera_info.h"
#include "source/camera_source.h"
#include "source/frame_source.h"

namespace orvel {

class ModelStore;

namespace decoder {
class MicroUNetEngine;
class MicroUNet16Engine;
}  // namespace decoder
namespace pipeline {
class MicroUNetPipeline;
class GridSamplerPipeline;
class MicroUNet16Pipeline;
class PipelineWorker;
struct ProcOutput;
}  // namespace pipeline
namespace record {
class RecorderWorker;
}
namespace upload {
class UploadQueue;
class UploadWorker;
enum class Category : int;
}  // namespace upload
namespace update {
class UpdateManager;
}
namespace app::detail {
struct AppSeams;
struct AppTestAccess;
struct MediaTestAccess;
}  // namespace app::detail

class App {
public:
    enum class State : int32_t { Scanning = 0, Confirm = 1 };
    enum class CameraOpenState : int32_t { Closed = 0, Opening = 1, Open = 2, Failed = 3 };

    // Durations of one tick's stages in ms; a stage that did not run stays 0.
    struct TickStats {
        double total = 0.0;
        double lock_wait = 0.0;
        double capture = 0.0;
        double camera_checks = 0.0;
        double recording = 0.0;
        double results = 0.0;
        double submit = 0.0;
        double burst = 0.0;  // always 0
        double other = 0.0;  // total less the seven stages before, not below 0
    };

    // Where the code lies in the confirm frame; all zero when not valid.
    struct RecognitionAnchor {
        bool valid = false;
        std::array<float, 8> quad{};  // x0, y0, ..., x3, y3 normalised to the frame
        int32_t width = 0;
        int32_t height = 0;
        int64_t time = 0;             // steady ms when Confirm was entered
    };

    // One history row.
    struct LogEntry {
        std::string uin;
        std::string status_text;
        bool status_good = false;
        std::string time;             // local "%H:%M" of the confirmation
        giis::GIISInfo card;
        bool card_ready = false;
        bool lookup_skipped = false;  // registry lookups were off at confirmation
    };

    // The last confirmed UIN with the card it had when confirmed.
    struct ConfirmedGiis {
        std::string uin;
        giis::GIISInfo card;
        bool ready = false;
    };

    struct LocalizerDebugSnapshot {
        std::shared_ptr<LocalizerDebug> record;
        bool stale = true;
        bool valid = false;
    };

    // The pipeline worker's statistics; zeros without a worker.
    struct PipelinePerf {
        bool busy = false;
        double last_processing_ms = 0.0;
        int32_t jobs_done = 0;
    };

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- life cycle
    // Builds engines, pipelines, workers and services; true when ready to scan.
    // Runs once: a second call returns false and changes nothing.
    bool init();
    // The pipeline configuration: defaults, the settings' overrides, the detector keys.
    nlohmann::json buildPipelineConfig() const;
    // Ordered stop; later calls return at once.
    void shutdown();

    // ---- per frame (main thread)
    TickStats tick();

    // ---- Confirm and the registry
    void confirm();
    void dismiss();
    // After a confirm or a dismiss the same UIN is not offered again while it
    // stays in the picture; this lets it be offered at once (a scan asked for
    // from outside the window, for the item that lies there).
    void forgetDecidedUin();
    State state();
    std::string currentUIN();
    uint64_t confirmCount();
    std::vector<std::string> uinLog();
    RecognitionAnchor recognitionAnchor();
    cv::Mat currentFrame();
    ConfirmedGiis lastConfirmedGiis();
    std::vector<LogEntry> logEntries();
    giis::GIISInfo giisInfo();

    // ---- sources
    void openFile(const std::string& path);
    void closeFile();
    bool isFileOpen();

    // ---- switches and readers
    void setSoundEnabled(bool enabled);
    bool isSoundEnabled();
    void setAutoConfirm(bool enabled);
    diag::Quantiles procQuantiles();
    PipelinePerf pipelinePerf();
    uint64_t processedFrames();
    diag::ScanCounters scanCounters();

    // ---- public members (read and written directly by their users)
    bool mu16SquareEnabled = true;        // 16-module reader on
    bool mu16SquareSetByFlag = false;     // that choice came from the command line
    std::atomic<bool> cameraOpening{false};
    std::atomic<bool> daemonOwnsCamera{false};
    std::atomic<bool> giisLookupsEnabled{true};
    std::atomic<bool> backgroundTyping{false};
    std::atomic<bool> focusWheelTop{false};
    std::atomic<bool> pawnshopMode{false};
    std::atomic<bool> settingsPanelHidden{false};
    std::atomic<bool> historyPanelHidden{false};
    std::atomic<bool> giisInFlight{false};
    std::atomic<bool> giisReady{false};
    std::unique_ptr<update::UpdateManager> updater;
    std::atomic<bool> exitRequested{false};
    std::atomic<bool> initCancel{false};
    ModelStore* modelStore = nullptr;

private:
    friend struct app::detail::AppTestAccess;

    struct ConfidenceHold {
        uint8_t active = 0;
        uint8_t saved = 0;
        int64_t start = 0;
        int64_t last = 0;
    };
    // One registry lookup thread with its own cancel flag. A lookup is
    // cancelled only when its item was dismissed, and at shutdown: the lookup
    // of a confirmed item runs to its end, for the item's history row.
    struct LookupRun {
        uint64_t seq = 0;  // the Confirm it was started for
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };

    // init's steps
    bool initEnginesLocked_();
    bool initStageCancelled_(const char* stage);
    void initSettingsLocked_();
    void initServicesLocked_();

    // tick's steps (App mutex held)
    bool captureLocked_(cv::Mat& raw, TickStats& stats);
    void cameraChecksLocked_(const cv::Mat& raw, cv::Mat& destriped);
    void recordingLocked_(const cv::Mat& raw);
    void resultsLocked_();
    void submitLocked_(const cv::Mat& raw, const cv::Mat& destriped);
    void autoConfirmLocked_();
    void consumeProcOutputLocked_(pipeline::ProcOutput& out);
    void confidenceHoldLocked_(const pipeline::ProcOutput& out, const Result& result, bool accepted,
                               const cv::Mat& still);
    void clearHoldLocked_() { hold_ = {}; }
    void transitionToScanning();
    void transitionToConfirm(const std::string& uin, const cv::Mat& frame, const Result* result);
    void handleRecorderFailureLocked_();
    void recordConfirmationLocked_(bool withHistoryRow);
    void rememberDecidedLocked_();
    bool decidedStillThereLocked_(const std::string& code, int64_t frameMs);

    // media hand-off (stills, clips, uploads)
    void finishRecordingLocked_();
    void saveConfidenceFrameLocked_(const cv::Mat& image, float confidence);
    void saveDecodedFrameLocked_(const cv::Mat& image, const std::string& uin);
    void enqueueFromRecorderUnlocked_(const std::string& path, const record::UploadMeta& meta, bool ok);

    // registry lookups
    void startLookupLocked_(const std::string& uin);
    void runLookup_(const std::string& uin, uint64_t seq, const std::shared_ptr<std::atomic<bool>>& cancel);
    std::vector<std::thread> takeFinishedLookupsLocked_();

    void beep_();
    int64_t steadyNs_() const;
    int64_t steadyMs_() const { return steadyNs_() / 1000000; }

    State state_ = State::Scanning;
    app::detail::CameraSlot camera_;
    std::unique_ptr<source::FrameSource> file_;
    std::string file_path_;
    bool video_file_open_ = false;
    std::shared_ptr<decoder::MicroUNetEngine> decoder_engine_;
    std::shared_ptr<pipeline::MicroUNetPipeline> micro_unet_;
    std::shared_ptr<pipeline::GridSamplerPipeline> grid_sampler_;
    std::shared_ptr<decoder::MicroUNet16Engine> mu16_engine_;
    std::shared_ptr<pipeline::MicroUNet16Pipeline> mu16_pipeline_;
    std::unique_ptr<Pipeline> detector_;
    std::unique_ptr<pipeline::PipelineWorker> worker_;
    nlohmann::json pipeline_cfg_;
    uint64_t generation_ = 0;
    std::string pending_uin_;
    std::string last_decoded_uin_;
    int64_t last_decoded_ms_ = 0;
    std::vector<std::string> uin_log_;
    uint64_t confirmations_ = 0;
    diag::ScanCounterTracker counters_;
    std::string last_confirmed_uin_;
    std::string decided_uin_;      // last confirmed or dismissed, while it stays in the picture
    int64_t decided_seen_ms_ = 0;  // steady ms of the decision or of its latest read since
    giis::GIISInfo last_confirmed_card_;
    bool card_ready_at_confirm_ = false;
    std::vector<LogEntry> history_;
    cv::Mat preview_;
    imgproc::FrameDestriper destriper_;
    cv::Mat confirm_frame_;
    RecognitionAnchor anchor_;
    float preview_zoom_ = 1.0f;
    float visible_x_ = 1.0f;
    float visible_y_ = 1.0f;
    bool recording_ = false;
    bool camera_open_ = false;
    std::thread camera_open_thread_;
    bool camera_open_failed_ = false;
    int64_t camera_open_start_ = 0;
    bool camera_lost_ = false;
    int32_t lost_device_index_ = -1;
    bool frame_capture_enabled_ = true;
    int64_t no_frame_since_ns_ = 0;
    std::atomic<bool> camera_blocked_{false};
    std::atomic<int32_t> camera_privacy_{0};
    int32_t zero_frames_ = 0;
    bool sound_ = true;
    bool auto_confirm_ = false;
    std::unique_ptr<record::RecorderWorker> recorder_;
    uint64_t recording_session_ = 0;
    int64_t recording_start_ns_ = 0;
    std::string recording_path_;
    double proc_avg_ms_ = 0.0;
    uint64_t processed_ = 0;
    diag::SampleSet proc_samples_;
    ConfidenceHold hold_;
    uint32_t frame_counter_ = 0;
    std::vector<std::pair<std::string, cv::Mat>> debug_frames_;
    std::shared_ptr<LocalizerDebug> loc_debug_;
    int64_t loc_debug_time_ms_ = 0;
    bool loc_debug_valid_ = false;
    int64_t last_good_read_ns_ = 0;
    double frame_interval_avg_ms_ = 0.0;
    giis::GIISInfo giis_result_;
    std::vector<std::unique_ptr<LookupRun>> lookups_;  // current one last; App mutex
    uint64_t lookup_seq_ = 0;                          // registry mutex
    std::mutex giis_mu_;
    std::map<std::string, giis::GIISInfo> giis_cache_;  // registry mutex
    std::unique_ptr<upload::UploadQueue> upload_queue_;
    std::unique_ptr<upload::UploadWorker> upload_worker_;
    std::string ingest_token_;
    bool upload_consent_ = false;
    std::atomic<bool> shutting_down_{false};
    std::atomic<bool> shut_down_once_{false};
    bool init_ran_ = false;
    std::unique_ptr<app::detail::AppSeams> seams_;
    std::mutex mu_;

    // ==================================================================
    // Camera management, saved and debug switches, stills, recordings and
    // the upload hand-off (app_camera.cpp, app_settings.cpp, app_media.cpp).
public:
    // The operator's remembered camera; both empty when none is remembered.
    struct CameraChoice {
        std::string unique_id;
        std::string name;
    };
    struct UploadStatus {
        uint64_t pending = 0;
        bool busy = false;
    };

    // ---- camera (returns at once; the device opens on its own thread)
    void openCamera(int index, int width, int height);
    void closeCamera();
    void markCameraLost();  // the open camera's device left the system
    CameraOpenState cameraOpenState();
    bool isCameraOpen();
    bool isCameraLost();
    int32_t cameraPrivacy();  // no App mutex
    bool isCameraBlocked();   // no App mutex
    std::vector<source::CameraInfo> listCamerasFast();
    void rememberCameraSelection(const source::CameraInfo& info, bool userSelected);
    CameraChoice operatorCameraChoice();
    void setCameraFrameCaptureEnabled(bool enabled);
    bool pollHardwareSnap();
    bool hasHardwareSnap();

    // ---- switches saved in the settings file
    void setBackgroundEnabled(bool enabled);
    void setFocusWheelTop(bool enabled);
    void setPawnshopMode(bool enabled);
    void setSettingsPanelHidden(bool hidden);
    void setHistoryPanelHidden(bool hidden);
    void setPreviewZoomFrac(float z);
    float previewZoomFrac();
    void setRegionFrac(float r);
    float regionFrac();
    void setPreviewVisibleFrac(float x, float y);
    // The part of the frame the pipeline searches, centred on the frame's
    // centre, as fractions of the frame's width and height.
    struct SearchRegion {
        float x = 0.7f;
        float y = 0.7f;
    };
    // regionFrac of the part the preview shows (visibleX by visibleY of the
    // frame), never less than 0.05 of the frame where that much shows.
    static SearchRegion searchRegionFor(float regionFrac, float visibleX, float visibleY);
    // The region the next frame is searched in.
    SearchRegion searchRegion();

    // ---- debug switches (pipeline configuration keys, not saved)
    void setDetectorDebug(bool enabled);
    void setDebugFramesEnabled(bool enabled);
    void setLocalizerOverlay(bool enabled);
    void setLocalizerMaps(bool enabled);
    void setRegPeakThr(float t);
    bool debugFramesEnabled();
    bool localizerOverlay();
    bool localizerMaps();
    float regPeakThr();
    void setCameraExposure(double e);  // no App mutex
    double cameraExposure();           // no App mutex
    std::vector<std::pair<std::string, cv::Mat>> debugFrames();
    std::shared_ptr<LocalizerDebug> localizerDebug();
    LocalizerDebugSnapshot localizerDebugSnapshot();

    // ---- recordings, screenshots, uploads
    void startRecording(const std::string& path);
    void stopRecording();
    bool isRecording();
    void takeScreenshot(const std::string& path);
    std::string lastDecodedUIN();
    int64_t lastDecodedAgeMs();  // -1 when no code was read
    UploadStatus uploadStatus();
    void submitTelemetry(nlohmann::json record, bool coalesce);

    // A still's path: the data folder's "output" (made 0700), or "output" in the
    // working folder without one; stem_<local time>_<nonce>_<counter>.jpg.
    static std::string mediaFilePath(const std::string& stem);
    // 16 lower-case hex digits made once per process.
    static std::string mediaNonce();
    // The file name's stem, "-" and 8 random lower-case hex digits.
    static std::string makeUploadId(const std::string& path);

private:
    friend struct app::detail::MediaTestAccess;

    // One camera open: its thread and whether it has finished.
    struct OpenRun {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };
    void cameraOpenThread_(uint64_t attempt, int index, int width, int height,
                           std::shared_ptr<std::atomic<bool>> finished);
    // Ends the open in progress: its thread will close what it opened and publish nothing.
    void retireCameraOpenLocked_();
    SearchRegion searchRegionLocked_() const;
    void finishRecordingIfAnyLocked_() {
        if (recording_) finishRecordingLocked_();
    }
    // Queues a finished file; false when it is not queued.
    static bool enqueueUploadUnlocked_(upload::UploadQueue* queue, upload::UploadWorker* worker,
                                       const std::string& path, upload::Category category,
                                       const std::string& contentType, int64_t durationMs,
                                       const nlohmann::json& extra);

    std::vector<OpenRun> camera_openers_;        // App mutex; joined when finished and at shutdown
    uint64_t camera_attempt_ = 0;                // App mutex; the open that may publish
    std::function<void(int index)> camera_open_hook_;  // tests: in the open thread, before the device opens
};

}  // namespace orvel
