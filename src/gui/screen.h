#pragma once
// The operator's main screen: one borderless window over the work area with
// the settings column, the video area (preview and debug strip) and the
// history column, and above it the confirmation card, the history card and
// the update dialog. Everything here runs on the main thread inside a Dear
// ImGui frame; the App is reached through its public operations and atomics.
//
// Files: main_screen.cpp (renderUI, layout, notice, keys), settings_panel.cpp,
// preview_panel.cpp, history_panel.cpp (history column, confirmation and
// history-card layers), camera_connect.cpp (auto-connect and housekeeping),
// output_files.cpp (output folder, free names, openPath), update_dialog.cpp.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "gui/renderer.h"
#include "imgui.h"
#include "source/camera_info.h"
#include "ui/anchor.h"
#include "ui/fx.h"

namespace orvel::gui {

// The UIN that background typing could not deliver, shown over the video.
struct KeyboardInputNotice {
    std::string text;
    bool partial = false;  // only part of it was typed
    int hint = 0;          // 0..2; anything else shows no hint line
};

// Everything of the screen that outlives one frame; created on first use.
struct ScreenState {
    // cameras
    std::vector<source::CameraInfo> cameras;
    bool listRefreshRequested = true;
    float listTimer = 0.0f;
    bool firstListingDone = false;
    bool autoConnectPending = false;
    int selectedCamera = 0;
    std::string rememberedUniqueId;
    std::string rememberedName;
    float reconnectCooldown = 0.0f;
    double focusLostTime = -1.0;
    // settings column
    float exposureValue = -5.0f;
    bool exposureKnown = false;
    bool debugSectionSeen = false;
    float peakCutoff = 0.05f;
    float mapOpacity = 0.45f;
    int minPeaks = 60;
    // preview
    double previewFadeStart = -1.0;
    ui::PreviewLayout previewLayout;
    ImVec2 previewPanelSize = ImVec2(0.0f, 0.0f);
    bool previewLayoutValid = false;
    ui::AnchorSmoother anchorSmoother;
    ImVec2 videoPos = ImVec2(0.0f, 0.0f);
    ImVec2 videoSize = ImVec2(0.0f, 0.0f);
    // history
    std::vector<double> historyAppear;
    bool historySeen = false;
    size_t lastHistoryCount = 0;
    bool newestFirst = true;
    std::string copiedUin;
    double copiedUntil = 0.0;
    App::LogEntry historyCardEntry;
    bool historyCardShown = false;
    double confirmCopiedUntil = 0.0;
    double historyCopiedUntil = 0.0;
    // layers
    ui::PopupTransition confirmTransition;
    ui::PopupTransition historyTransition;
    ui::PopupTransition updateTransition;
    bool updateDialogHidden = false;
    bool installerLaunched = false;
};

// The process's screen state.
ScreenState& screenState();

// One frame of the main screen; true when the operator clicked the notice away.
bool renderUI(App& app, uint64_t previewTexture, int frameWidth, int frameHeight,
              const std::vector<DebugFrameTex>& debugThumbnails, const DebugFrameTex& localizerMap,
              const KeyboardInputNotice& notice);

// ---- main screen (main_screen.cpp)

// Column widths and heights of one frame, pixels.
struct MainLayout {
    float left = 0.0f;   // settings column
    float right = 0.0f;  // history column
    float video = 0.0f;  // video area, never below 400·s
    float strip = 0.0f;  // debug strip height
    float height = 0.0f;
};
MainLayout computeMainLayout(ImVec2 workSize, bool settingsHidden, bool historyHidden,
                             bool hasDebugThumbnails);

// Where each debug thumbnail goes: those that fit the strip completely, in order.
struct ThumbnailPlace {
    size_t index = 0;
    ImVec2 pos;   // image top-left
    ImVec2 size;  // image size
};
std::vector<ThumbnailPlace> placeDebugThumbnails(const std::vector<DebugFrameTex>& thumbnails,
                                                 ImVec2 stripPos, float stripWidth, float stripHeight);

// The hint text of a notice, empty for an unknown number.
const char* keyboardNoticeHint(int hint);
// The notice's wrapped hint lines and height for a banner width (pixels).
std::vector<std::string> keyboardNoticeLines(const KeyboardInputNotice& notice, float width);
float keyboardNoticeHeight(const KeyboardInputNotice& notice, float width);

// Capture-region change asked by the keys in this frame: +0.05, -0.05 or 0.
// Nothing outside Scanning or while a text field is active.
float captureRegionKeyDelta(bool scanning);
// Enter or keypad Enter newly pressed (never a repeat of a held key).
bool confirmKeyPressed();

// ---- settings column (settings_panel.cpp)

void drawSettingsPanel(App& app, ImVec2 origin, float height);
float drawToggleRow(const char* id, const char* label, const char* help, bool* value, bool* changed,
                    ImVec2 origin);
bool drawSliderRow(const char* id, const char* label, float* value, float minimum, float maximum,
                   float* y, float x);

// The device state line of the settings column.
struct DeviceStateText {
    const char* text;
    unsigned int colour;
};
DeviceStateText deviceState(bool fileOpen, bool lost, bool open, bool blocked, bool opening,
                            bool listEmpty);
// The percentages shown beside the sliders.
int exposurePercent(double exposure);
int regionPercent(float regionFrac);
// Whether the background-typing switch is offered (development camera only).
bool backgroundTypingRowShown();
// The combo field's text.
std::string cameraComboText(const ScreenState& st);

// ---- preview (preview_panel.cpp)

void drawPreviewPanel(App& app, uint64_t texture, int frameWidth, int frameHeight,
                      const DebugFrameTex& localizerMap, ImVec2 origin, ImVec2 size);

// The picture's fit in the panel at a zoom (clamped to 1..3).
struct PreviewFit {
    bool valid = false;       // false for an empty panel or frame
    ui::PreviewLayout layout;
    ImVec2 visibleFrac = ImVec2(1.0f, 1.0f);
};
PreviewFit fitPreview(ImVec2 panelOrigin, ImVec2 panelSize, int frameWidth, int frameHeight,
                      float zoom, bool rotated180);

// A localizer peak as drawn: colour (packed, with alpha) and radius (pixels).
struct PeakLook {
    bool shown = false;
    bool weak = false;
    unsigned int colour = 0;
    float radius = 0.0f;
};
PeakLook peakLook(float score, float cutoff, float threshold, bool registered);
// Whether a record with this many peaks is drawn at all.
bool localizerRecordShown(int peakCount, int minPeaks);
// The information line (at most 191 bytes and never a split character).
std::string localizerInfoLine(const LocalizerDebug& rec, int drawn, int weak);

// ---- history and confirmation (history_panel.cpp)

void drawHistoryColumn(App& app, ImVec2 origin, float height);
// The scrolling list of the history column (entries oldest first).
void drawHistoryList(const std::vector<App::LogEntry>& entries, int pawnshop, ImVec2 regionPos, ImVec2 regionSize);
void drawConfirmLayer(App& app);
void drawHistoryCardLayer(App& app);
// The history card over the given entries (the App's log, oldest first).
void drawHistoryCard(const std::vector<App::LogEntry>& entries, int pawnshop);
// Steps the transition closed and, while it closes, dims and replays its ghost.
void drawPopupTransitionOverlay(ui::PopupTransition& transition);

// The card's design width and top-left for a viewport and video rectangle.
struct CardPlacement {
    float widthUnits = 408.0f;
    ImVec2 pos;
    float bodyHeight = 0.0f;
};
CardPlacement placeCard(ImVec2 viewportPos, ImVec2 viewportSize, ImVec2 videoPos, ImVec2 videoSize,
                        float contentHeight);
// Seconds since the anchor's time (999 without a valid, timed anchor).
double anchorAge(const App::RecognitionAnchor& anchor, int64_t nowMs);
bool confirmCardVisible(double age, bool anchorValid);
// The status dot of a history row; false when no dot is drawn.
bool historyDotColour(const App::LogEntry& entry, int pawnshop, double uiTime, unsigned int* colour);

// ---- camera auto-connect (camera_connect.cpp)

bool isKnownMicroscopeName(const std::string& name);
bool isRememberedCamera(const ScreenState& st, const source::CameraInfo& entry);
int findAutoConnectCamera(const std::vector<source::CameraInfo>& list,
                          const App::CameraChoice& choice);

// What the housekeeping needs of the App; the program passes the App itself.
class CameraHost {
public:
    virtual ~CameraHost() = default;
    virtual bool isFileOpen() = 0;
    virtual bool cameraOpening() = 0;
    virtual bool daemonOwnsCamera() = 0;
    virtual bool isCameraOpen() = 0;
    virtual bool isCameraLost() = 0;
    virtual bool isCameraBlocked() = 0;
    virtual std::vector<source::CameraInfo> listCamerasFast() = 0;
    virtual App::CameraChoice operatorCameraChoice() = 0;
    virtual void rememberCameraSelection(const source::CameraInfo& info, bool userSelected) = 0;
    virtual void openCamera(int index, int width, int height) = 0;
    virtual void markCameraLost() = 0;
};
// The App behind CameraHost.
class AppCameraHost : public CameraHost {
public:
    explicit AppCameraHost(App& app) : app_(app) {}
    bool isFileOpen() override { return app_.isFileOpen(); }
    bool cameraOpening() override { return app_.cameraOpening.load(); }
    bool daemonOwnsCamera() override { return app_.daemonOwnsCamera.load(); }
    bool isCameraOpen() override { return app_.isCameraOpen(); }
    bool isCameraLost() override { return app_.isCameraLost(); }
    bool isCameraBlocked() override { return app_.isCameraBlocked(); }
    std::vector<source::CameraInfo> listCamerasFast() override { return app_.listCamerasFast(); }
    App::CameraChoice operatorCameraChoice() override { return app_.operatorCameraChoice(); }
    void rememberCameraSelection(const source::CameraInfo& info, bool userSelected) override {
        app_.rememberCameraSelection(info, userSelected);
    }
    void openCamera(int index, int width, int height) override { app_.openCamera(index, width, height); }
    void markCameraLost() override { app_.markCameraLost(); }

private:
    App& app_;
};

void reconnectSelectedCamera(CameraHost& host, ScreenState& st);
// One frame of the camera housekeeping; dt the frame's step, uiTime the UI
// clock, focused whether the application has the focus.
void cameraHousekeeping(CameraHost& host, ScreenState& st, float dt, double uiTime, bool focused);

// ---- output files and the system opener (output_files.cpp)

std::string ensureOutputDir();
std::string outputFilePath(const std::string& name);
// A free path: the path itself, else stem_1.ext .. stem_99999.ext. A path
// handed out before in this run counts as taken, so two clicks in one second
// never share a name while the recorder has not written the first file yet.
std::string uniqueFilePath(const std::string& path);
// Opens a folder or web address with the system on a thread of its own.
void openPath(const std::string& target);

// ---- update dialog (update_dialog.cpp)

// What the dialog needs of the updater.
class UpdaterView {
public:
    virtual ~UpdaterView() = default;
    virtual int state() = 0;  // update::UpdateState as its number
    virtual double progress() = 0;
    virtual std::string version() = 0;  // of the manifest
    virtual std::string notes() = 0;
    virtual bool prompted() = 0;
    virtual void markPrompted() = 0;
    virtual void dismiss() = 0;
    virtual void startDownload() = 0;
    virtual bool launch() = 0;
};
// The release notes as card rows.
struct NoteRow {
    std::string label;
    std::string value;
};
std::vector<NoteRow> parseReleaseNotes(const std::string& notes);
// One Scanning frame of the dialog; exitRequested is set after a good launch.
void drawUpdateDialog(UpdaterView* updater, ScreenState& st, std::atomic<bool>& exitRequested);
// The App's updater (null without one) behind the view.
void drawUpdateDialog(App& app);

namespace detail {
// Puts the screen state back to a fresh one (tests).
void resetScreenState();
// The opener that openPath runs (tests record the calls).
using Opener = std::function<int(const std::string&)>;
void setOpener(Opener opener);
}  // namespace detail

}  // namespace orvel::gui
