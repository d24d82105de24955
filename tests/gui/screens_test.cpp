// The screens without a window: layout, notice, keys, settings rows, preview
// fit and peaks, cards, history dots and copy, auto-connect, free file names,
// the opener, the release notes and the update dialog's states, and the whole
// screen over a scripted App in Scanning and Confirm. Each table runs at the UI
// scales 1 and 2 on the kit's headless harness with the real fonts; the
// harness (and the App, where one is used) starts and ends with each test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/screen.h"
#include "pipeline/pipeline.h"
#include "support/app_harness/app_harness.h"
#include "support/ui_harness/ui_harness.h"
#include "ui/kit.h"
#include "update/update_manager.h"
#include "yolo/box_detector.h"

namespace orvel::gui {
namespace {

using testsupport::UiHarness;

class Screens : public ::testing::TestWithParam<float> {
protected:
    void SetUp() override {
        harness = std::make_unique<UiHarness>(GetParam());
        ASSERT_TRUE(harness->fontsLoaded());
        s = ui::scale();
        ASSERT_FLOAT_EQ(s, GetParam());
        detail::resetScreenState();
    }
    void TearDown() override { harness.reset(); }

    std::unique_ptr<UiHarness> harness;
    float s = 1.0f;
};

INSTANTIATE_TEST_SUITE_P(Scales, Screens, ::testing::Values(1.0f, 2.0f));

// The window of the last frame whose name holds `part` (child windows are
// named "parent/##child_<id>").
ImGuiWindow* windowNamed(const char* part) {
    for (ImGuiWindow* w : GImGui->Windows)
        if (w->WasActive && std::string(w->Name).find(part) != std::string::npos) return w;
    return nullptr;
}

// Where a text drawn with the kit's regular font lies among the vertices of
// the current frame: the pen position of each occurrence. A text is known by
// its glyphs' atlas coordinates, taken by drawing it once more in a window of
// its own; call from inside the frame, after the drawing, and only in a frame
// after one that drew the same texts (so no glyph is new to the atlas).
std::vector<ImVec2> findText(const char* text, float size, ImGuiWindow* only = nullptr) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);  // no glyph falls outside its clip
    ImGui::Begin("##glyph_reference", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs);
    ImDrawList* ref = ImGui::GetWindowDrawList();
    const int first = ref->VtxBuffer.Size;
    const ImVec2 pen(std::floor(ImGui::GetWindowPos().x), std::floor(ImGui::GetWindowPos().y));
    ui::text(ref, pen, 0xffffffffu, text, size, 0.0f);
    std::vector<ImVec2> uvs;
    for (int v = first; v + 3 < ref->VtxBuffer.Size; v += 4) uvs.push_back(ref->VtxBuffer[v].uv);
    const ImVec2 bearing(ref->VtxBuffer[first].pos.x - pen.x, ref->VtxBuffer[first].pos.y - pen.y);
    ImGui::End();

    std::vector<ImVec2> found;
    const size_t n = uvs.size();
    for (ImGuiWindow* w : GImGui->Windows) {
        if (!w->Active || std::string(w->Name) == "##glyph_reference" || (only && w != only)) continue;
        const ImVector<ImDrawVert>& vtx = w->DrawList->VtxBuffer;
        for (int v = 0; n > 0 && v + static_cast<int>(4 * n) <= vtx.Size; ++v) {
            bool match = true;
            for (size_t k = 0; k < n && match; ++k) {
                const ImVec2 uv = vtx[v + static_cast<int>(4 * k)].uv;
                match = uv.x == uvs[k].x && uv.y == uvs[k].y;
            }
            if (match) found.emplace_back(vtx[v].pos.x - bearing.x, vtx[v].pos.y - bearing.y);
        }
    }
    return found;
}

// ---------------------------------------------------------------- main screen

TEST_P(Screens, ColumnGeometry) {
    struct Case {
        ImVec2 work;
        bool settingsHidden, historyHidden, debug;
        float left, right, video, strip;  // design units
    };
    const Case cases[] = {
        {{1280, 720}, false, false, false, 290, 290, 700, 0},
        {{1280, 720}, true, true, false, 0, 0, 1280, 0},
        {{600, 720}, false, false, true, 290, 290, 400, 150},  // narrow: V stays 400
        {{1280, 720}, true, false, true, 0, 290, 990, 150},
    };
    for (const Case& c : cases) {
        const ImVec2 work(c.work.x * s, c.work.y * s);
        const MainLayout m = computeMainLayout(work, c.settingsHidden, c.historyHidden, c.debug);
        EXPECT_FLOAT_EQ(m.left, c.left * s);
        EXPECT_FLOAT_EQ(m.right, c.right * s);
        EXPECT_FLOAT_EQ(m.video, c.video * s);
        EXPECT_FLOAT_EQ(m.strip, c.strip * s);
        EXPECT_FLOAT_EQ(m.height, work.y);
    }
}

TEST_P(Screens, DebugStripShowsOnlyTheThumbnailsThatFit) {
    // Strip 150·s high: images 122·s high; a 4:3 image is 162.67·s wide.
    std::vector<DebugFrameTex> thumbs = {{1, 400, 300, "a"}, {0, 400, 300, "no texture"},
                                         {2, 400, 300, "b"}, {3, 400, 300, "c"}};
    const float width = 400.0f * s;
    const auto places = placeDebugThumbnails(thumbs, ImVec2(10, 20), width, 150.0f * s);
    ASSERT_EQ(places.size(), 2u);  // 8 + 162.67 + 8 + 162.67 fits 400, a third does not
    EXPECT_EQ(places[0].index, 0u);
    EXPECT_EQ(places[1].index, 2u);
    EXPECT_FLOAT_EQ(places[0].pos.x, 10 + 8 * s);
    EXPECT_FLOAT_EQ(places[0].pos.y, 20 + 6 * s);
    EXPECT_NEAR(places[0].size.y, 122 * s, 1e-3);
    EXPECT_NEAR(places[1].pos.x, 10 + 8 * s + places[0].size.x + 8 * s, 1e-3);
    for (const auto& p : places) EXPECT_LE(p.pos.x + p.size.x, 10 + width);
}

TEST_P(Screens, NoticeHeightFollowsItsHintLines) {
    harness->frame([&] {
        const float w = 480.0f * s;
        for (int hint : {3, 7, -1}) EXPECT_FLOAT_EQ(keyboardNoticeHeight({"1234", false, hint}, w), 88.0f * s);
        for (int hint : {0, 1, 2}) {
            const auto lines = keyboardNoticeLines({"1234", true, hint}, w);
            ASSERT_GE(lines.size(), 1u);
            EXPECT_FLOAT_EQ(keyboardNoticeHeight({"1234", true, hint}, w),
                            (88.0f + 18.0f * static_cast<float>(lines.size())) * s);
        }
    });
}

TEST_P(Screens, CaptureKeysRepeatInScanningAndDoNothingInConfirm) {
    ImGuiIO& io = ImGui::GetIO();
    for (ImGuiKey key : {ImGuiKey_RightBracket, ImGuiKey_Equal, ImGuiKey_LeftBracket, ImGuiKey_Minus}) {
        const float sign = (key == ImGuiKey_RightBracket || key == ImGuiKey_Equal) ? 1.0f : -1.0f;
        for (bool scanning : {true, false}) {
            io.AddKeyEvent(key, true);
            int steps = 0;
            for (int i = 0; i < 60; ++i) {  // held for one second
                harness->frame([&] {
                    const float d = captureRegionKeyDelta(scanning);
                    if (d != 0.0f) {
                        EXPECT_FLOAT_EQ(d, 0.05f * sign);
                        ++steps;
                    }
                });
            }
            io.AddKeyEvent(key, false);
            harness->idle(2);
            if (scanning) EXPECT_GT(steps, 5) << "held key repeats";
            else EXPECT_EQ(steps, 0);
        }
    }
}

TEST_P(Screens, HeldEnterConfirmsOnlyOnce) {
    ImGuiIO& io = ImGui::GetIO();
    for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeypadEnter}) {
        io.AddKeyEvent(key, true);
        int presses = 0;
        for (int i = 0; i < 90; ++i) harness->frame([&] { presses += confirmKeyPressed() ? 1 : 0; });
        io.AddKeyEvent(key, false);
        harness->idle(2);
        EXPECT_EQ(presses, 1);
    }
}

// ---------------------------------------------------------------- settings

TEST_P(Screens, BackgroundTypingRowOnlyWithTheDevelopmentCamera) {
    const char* old = std::getenv("ORVEL_CAM_BACKEND");
    const std::string saved = old ? old : "";
    struct Case {
        const char* value;
        bool shown;
    };
    const Case cases[] = {{"fake", true}, {"FAKE", true}, {"Fake", false}, {"fake ", false},
                          {"v4l2", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        if (c.value) setenv("ORVEL_CAM_BACKEND", c.value, 1);
        else unsetenv("ORVEL_CAM_BACKEND");
        EXPECT_EQ(backgroundTypingRowShown(), c.shown) << (c.value ? c.value : "(unset)");
    }
    if (old) setenv("ORVEL_CAM_BACKEND", saved.c_str(), 1);
    else unsetenv("ORVEL_CAM_BACKEND");
}

TEST_P(Screens, PercentagesOfTheSliders) {
    EXPECT_EQ(exposurePercent(-5.0), 53);
    EXPECT_EQ(exposurePercent(-13.0), 0);
    EXPECT_EQ(exposurePercent(2.0), 100);
    EXPECT_EQ(exposurePercent(-20.0), 0);
    EXPECT_EQ(exposurePercent(9.0), 100);
    EXPECT_EQ(regionPercent(0.1f), 10);
    EXPECT_EQ(regionPercent(0.7f), 70);
    EXPECT_EQ(regionPercent(1.0f), 100);
}

TEST_P(Screens, DeviceStateTable) {
    constexpr unsigned int green = 0xff38cd00u, red = 0xff0000ffu, dim = 0x5affffffu;
    struct Case {
        bool file, lost, open, blocked, opening, empty;
        std::string text;
        unsigned int colour;
    };
    const Case cases[] = {
        {true, true, true, true, true, true, "Файл", green},
        {false, true, true, true, true, false, "Отключена", red},
        {false, false, true, true, true, false, "Нет доступа", red},
        {false, false, false, true, true, false, "Подключение", dim},
        {false, false, true, false, false, false, "Активно", green},
        {false, false, false, false, false, true, "Нет камер", dim},
        {false, false, false, false, false, false, "Не подключена", dim},
    };
    for (const Case& c : cases) {
        const DeviceStateText d = deviceState(c.file, c.lost, c.open, c.blocked, c.opening, c.empty);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.colour, c.colour) << c.text;
    }
}

// HOME and the XDG folders in a temporary folder for the test's life: the
// controls clicked below save settings and make the output folder.
class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/screens_home_XXXXXX";
        root_ = mkdtemp(tmpl);
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    }
    ~TempHome() {
        for (auto& [k, v] : saved_) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(Screens, EmptyCameraListShowsNoCamerasTwiceAndOpensNoPopup) {
    TempHome home;
    App app;  // not initialised: no camera, no file
    ScreenState& st = screenState();
    st.listRefreshRequested = false;
    ASSERT_TRUE(st.cameras.empty());
    EXPECT_EQ(cameraComboText(st), "Нет камер");
    EXPECT_STREQ(deviceState(false, false, false, false, false, true).text, "Нет камер");
    const ImVec2 origin(0, 0);
    const float h = 720.0f * s;
    harness->frame([&] { drawSettingsPanel(app, origin, h); });
    // Click the combo field's place: 24·s in, below the camera title rows.
    // Click every row of the column's control area: no popup ever opens.
    bool popupOpen = false;
    for (float y = 100 * s; y < 600 * s && !popupOpen; y += 10 * s) {
        harness->click(ImVec2(80 * s, y), [&] { drawSettingsPanel(app, origin, h); });
        harness->frame([&] {
            drawSettingsPanel(app, origin, h);
            popupOpen = ImGui::IsPopupOpen("##cam_popup", ImGuiPopupFlags_AnyPopupId);
        });
    }
    EXPECT_FALSE(popupOpen);
    // With a remembered camera the field names the selected entry.
    st.cameras = {{0, "Cam A", "a", true, false}, {1, "Cam B", "b", true, false}};
    st.rememberedName = "Gone";
    st.selectedCamera = 1;
    EXPECT_EQ(cameraComboText(st), "Cam B");
    st.rememberedName.clear();
    EXPECT_EQ(cameraComboText(st), "Выберите камеру");
}

// The drawn device row: the state text right-aligned to x0 + 242·s with its
// dot 7·s to the left, and the combo field's text under it.
TEST_P(Screens, DeviceRowAsDrawnWithAndWithoutCameras) {
    TempHome home;
    App app;  // not initialised: no camera, no file
    ScreenState& st = screenState();
    st.listRefreshRequested = false;
    const ImVec2 origin(0, 0);
    const float h = 720.0f * s, x0 = origin.x + 24.0f * s;
    ImGui::GetIO().DisplaySize = ImVec2(1280.0f * s, h);  // the whole column on the display
    struct Case {
        std::vector<source::CameraInfo> cameras;
        const char* state;
        const char* combo;
    };
    const Case cases[] = {
        {{}, "Нет камер", "Нет камер"},
        {{{0, "Cam A", "a", true, false}}, "Не подключена", "Выберите камеру"},
    };
    for (const Case& c : cases) {
        st.cameras = c.cameras;
        const char* absent = c.cameras.empty() ? "Не подключена" : "Нет камер";
        std::vector<ImVec2> state, combo, other;
        harness->frame([&] { drawSettingsPanel(app, origin, h); });  // the glyphs into the atlas
        harness->frame([&] {
            drawSettingsPanel(app, origin, h);
            state = findText(c.state, 14.0f);
            combo = findText(c.combo, 14.0f);
            other = findText(absent, 14.0f);
        });
        SCOPED_TRACE(c.state);
        EXPECT_TRUE(other.empty());
        // Both texts the same: found twice in each list.
        const size_t both = std::string(c.state) == c.combo ? 2u : 1u;
        ASSERT_EQ(state.size(), both);
        ASSERT_EQ(combo.size(), both);
        const ImVec2 line = state.front().y < state.back().y ? state.front() : state.back();
        const ImVec2 field = combo.front().y > combo.back().y ? combo.front() : combo.back();
        const float width = ui::textSize(c.state, 14.0f, 0.0f).x;
        EXPECT_NEAR(line.x, std::floor(x0 + 242.0f * s - width), 1.0f);
        EXPECT_NEAR(field.x, std::floor(x0 + 10.0f * s), 1.0f);
        EXPECT_GT(field.y, line.y + 22.0f * s - 1.0f);
        // The dot, white at alpha 90, centred 7·s left of the text on its line.
        ImGuiWindow* column = windowNamed("##left_mid");
        ASSERT_NE(column, nullptr);
        const ImVec2 dot(line.x - 7.0f * s, ui::textMidY(line.y, 14.0f));
        int dotVertices = 0;
        for (const ImDrawVert& v : testsupport::verticesIn(column->DrawList, ImVec2(dot.x - 5 * s, dot.y - 5 * s),
                                                            ImVec2(dot.x + 5 * s, dot.y + 5 * s)))
            dotVertices += v.col == 0x5affffffu;
        EXPECT_GT(dotVertices, 4);
    }
}

// ---------------------------------------------------------------- preview

TEST_P(Screens, PreviewFitAndZoom) {
    struct Case {
        float zoom;
        float fx, fy;
    };
    const Case cases[] = {{1.0f, 0.5625f, 1.0f}, {2.0f, 0.28125f, 0.5f}, {4.0f, 0.1875f, 1.0f / 3.0f},
                          {3.0f, 0.1875f, 1.0f / 3.0f}, {0.5f, 0.5625f, 1.0f}};
    const ImVec2 panel(640 * s, 640 * s);
    for (const Case& c : cases) {
        const PreviewFit f = fitPreview(ImVec2(10, 20), panel, 1280, 720, c.zoom, false);
        ASSERT_TRUE(f.valid);
        EXPECT_NEAR(f.visibleFrac.x, c.fx, 1e-5) << c.zoom;
        EXPECT_NEAR(f.visibleFrac.y, c.fy, 1e-5) << c.zoom;
        EXPECT_NEAR(f.layout.imageSize.x, panel.x, 1e-3);
        EXPECT_NEAR(f.layout.cropMin.x, (1 - c.fx) / 2, 1e-5);
    }
    EXPECT_FALSE(fitPreview(ImVec2(0, 0), ImVec2(0, 640), 1280, 720, 1, false).valid);
    EXPECT_FLOAT_EQ(fitPreview(ImVec2(0, 0), ImVec2(0, 640), 1280, 720, 1, false).visibleFrac.x, 1.0f);
}

TEST_P(Screens, PeakColourClassesAndMinimumPeaks) {
    struct Case {
        float score;
        bool registered;
        bool shown, weak;
        unsigned int rgb;
        float radius;
    };
    const unsigned int pink = IM_COL32(235, 80, 140, 0), teal = IM_COL32(64, 224, 208, 0),
                       amber = IM_COL32(255, 176, 32, 0);
    // cut-off 0.05, threshold 0.3
    const Case cases[] = {{0.01f, true, false, false, 0, 0}, {0.2f, true, true, true, pink, 1.8f},
                          {0.2f, false, true, true, pink, 1.8f}, {0.9f, true, true, false, teal, 2.5f},
                          {0.9f, false, true, false, amber, 2.5f}, {1.5f, true, true, false, teal, 2.5f}};
    for (const Case& c : cases) {
        const PeakLook p = peakLook(c.score, 0.05f, 0.3f, c.registered);
        EXPECT_EQ(p.shown, c.shown);
        if (!c.shown) continue;
        EXPECT_EQ(p.weak, c.weak);
        EXPECT_EQ(p.colour & 0x00ffffffu, c.rgb);
        EXPECT_FLOAT_EQ(p.radius, c.radius * s);
        const float a = 0.3f + 0.7f * std::min(c.score, 1.0f);
        EXPECT_EQ(p.colour >> 24, static_cast<unsigned>(std::lround(255 * a)));
    }
    EXPECT_FALSE(localizerRecordShown(59, 60));
    EXPECT_TRUE(localizerRecordShown(60, 60));
}

TEST_P(Screens, InformationLineFitsIn192Bytes) {
    LocalizerDebug rec;
    rec.class_name = "dm_square";
    rec.confidence = 0.87f;
    rec.peak_count = 123;
    rec.loc_peak_thr = 0.3f;
    rec.failure = std::string(100, 'x') + std::string(60, '\xD0') ;  // long text
    std::string line = localizerInfoLine(rec, 100, 7);
    EXPECT_LT(line.size(), 192u);
    EXPECT_EQ(line.rfind("dm_square 0.87 | prod=123 (thr 0.30) показано=100 слабых=7 | reg=FAIL(", 0), 0u);
    rec.failure = "квадрат не сошёлся с сеткой по длинным сторонам и по коротким тоже, попробуйте ещё раз";
    line = localizerInfoLine(rec, 100, 7);
    EXPECT_LT(line.size(), 192u);
    // Never a broken character at the end.
    const unsigned char last = static_cast<unsigned char>(line.back());
    EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80);
    rec.failure.clear();
    rec.class_name.clear();
    EXPECT_EQ(localizerInfoLine(rec, 1, 0), "? 0.87 | prod=123 (thr 0.30) показано=1 слабых=0 | reg=FAIL(-)");
    rec.has_quad = true;
    rec.quad = std::make_unique<Quad2f>();
    rec.grid_cols = 14;
    rec.grid_rows = 14;
    rec.l_corner = 2;
    EXPECT_EQ(localizerInfoLine(rec, 1, 0), "? 0.87 | prod=123 (thr 0.30) показано=1 слабых=0 | reg=OK 14x14 L=2");
}

// ---------------------------------------------------------------- confirmation

TEST_P(Screens, ConfirmationTiming) {
    App::RecognitionAnchor a;
    EXPECT_DOUBLE_EQ(anchorAge(a, 5000), 999.0);
    EXPECT_TRUE(confirmCardVisible(anchorAge(a, 5000), a.valid));  // no anchor: at once
    a.valid = true;
    a.time = 10000;
    EXPECT_FALSE(confirmCardVisible(anchorAge(a, 10849), a.valid));
    EXPECT_TRUE(confirmCardVisible(anchorAge(a, 10850), a.valid));
}

TEST_P(Screens, CardIs408WideCentredAndShrinksInANarrowViewport) {
    const ImVec2 vp(0, 0);
    {
        const ImVec2 vpSize(1280 * s, 720 * s), videoPos(290 * s, 0), videoSize(700 * s, 720 * s);
        const CardPlacement p = placeCard(vp, vpSize, videoPos, videoSize, 330 * s);
        EXPECT_FLOAT_EQ(p.widthUnits, 408.0f);
        EXPECT_FLOAT_EQ(p.pos.x, std::floor(videoPos.x + (videoSize.x - 408 * s) / 2));
        EXPECT_FLOAT_EQ(p.bodyHeight, 330 * s);
        EXPECT_FLOAT_EQ(p.pos.y, std::floor((720 * s - (88 * s + 330 * s + 87 * s)) / 2));
    }
    {
        const ImVec2 vpSize(300 * s, 720 * s);
        const CardPlacement p = placeCard(vp, vpSize, ImVec2(0, 0), ImVec2(400 * s, 720 * s), 330 * s);
        EXPECT_NEAR(p.widthUnits, 300.0f - 32.0f, 1e-3);
        EXPECT_FLOAT_EQ(p.pos.x, 16 * s);  // the left margin wins
    }
    {
        const CardPlacement p = placeCard(vp, ImVec2(1280 * s, 200 * s), ImVec2(0, 0), ImVec2(700 * s, 200 * s), 330 * s);
        EXPECT_FLOAT_EQ(p.bodyHeight, 80 * s);  // never below 80·s
    }
}

// ---------------------------------------------------------------- the App in Confirm

// The whole screen over a real App: a scripted pipeline reads
// "1234567890123456" in every frame of a grey 1280 x 720 clip, the registry is
// a fake. The App starts with init and stops with shutdown in each case.
class ScreensOverApp : public Screens {
protected:
    static constexpr const char* kUin = "1234567890123456";
    void SetUp() override {
        Screens::SetUp();
        env.writeSettings();
        scripted = rig.installScripted();
        testsupport::ScriptedPipeline::Action read;
        read.code = kUin;
        scripted->actions[120] = read;
        ASSERT_TRUE(rig.app.init());
        const std::string clip = env.file("grey.avi");
        testsupport::writeGreyClip(clip, std::vector<int>(4, 128), {1280, 720});
        rig.app.openFile(clip);
        ASSERT_TRUE(rig.app.isFileOpen());
        screenState().listRefreshRequested = false;  // no device listing
    }
    void TearDown() override {
        rig.app.shutdown();
        Screens::TearDown();
    }
    bool reachConfirm() {
        return testsupport::tickUntil(rig.app, [&] { return rig.app.state() == App::State::Confirm; }, 20);
    }
    // One frame of the whole screen with the picture (1280 x 720 unless the
    // test opened another clip) as texture 1.
    void screenFrame(const std::function<void()>& after = {}) {
        harness->frame([&] {
            renderUI(rig.app, 1, frameSize.width, frameSize.height, {}, DebugFrameTex(), notice);
            if (after) after();
        });
    }
    // One frame with `key` down; released before the next.
    void pressDuringFrame(ImGuiKey key) {
        ImGui::GetIO().AddKeyEvent(key, true);
        screenFrame();
        ImGui::GetIO().AddKeyEvent(key, false);
    }

    testsupport::AppEnvironment env;
    testsupport::AppRig rig;
    std::shared_ptr<testsupport::ScriptedPipeline::Shared> scripted;
    cv::Size frameSize{1280, 720};
    KeyboardInputNotice notice;
};

INSTANTIATE_TEST_SUITE_P(Scales, ScreensOverApp, ::testing::Values(1.0f, 2.0f));

// In Confirm the frozen picture stays, but the capture square, the status
// line and the zoom controls go.
TEST_P(ScreensOverApp, ConfirmHidesTheCaptureSquareStatusLineAndZoom) {
    struct Seen {
        bool picture = false, square = false, status = false, zoom = false;
    };
    const auto look = [&] {
        Seen seen;
        screenFrame();  // the glyphs into the atlas
        screenFrame([&] {
            ImGuiWindow* video = windowNamed("##video");
            ASSERT_NE(video, nullptr);
            for (const ImDrawCmd& cmd : video->DrawList->CmdBuffer)
                seen.picture |= cmd.TexRef.GetTexID() == static_cast<ImTextureID>(1) && cmd.ElemCount > 0;
            seen.square = testsupport::hasColour(video->DrawList, 0xff38cd00u);
            seen.status = findText("Поиск DataMatrix…", 14.0f, video).size() == 1;
            for (const char* id : {"##zoom_minus", "##zoom", "##zoom_plus"})
                seen.zoom |= harness->hasItem(video->GetID(id));
        });
        return seen;
    };
    ASSERT_TRUE(testsupport::lockstepTick(rig.app));
    ASSERT_EQ(rig.app.state(), App::State::Scanning);
    const Seen scanning = look();
    EXPECT_TRUE(scanning.picture);
    EXPECT_TRUE(scanning.square);
    EXPECT_TRUE(scanning.status);
    EXPECT_TRUE(scanning.zoom);

    ASSERT_TRUE(reachConfirm());
    const Seen confirm = look();
    EXPECT_TRUE(confirm.picture);
    EXPECT_FALSE(confirm.square);
    EXPECT_FALSE(confirm.status);
    EXPECT_FALSE(confirm.zoom);
}

// The green frame is drawn around the region the App searches: the capture
// region of the part of the frame the preview shows, after zoom, the frame's
// shape and the half turn. The oracle is the region the pipeline was given,
// in frame pixels as the stage chain cuts it, scaled by the cover fit about
// the panel's centre (the shown part of the frame is centred in the panel).
TEST_P(ScreensOverApp, CaptureFrameIsTheSearchedRegion) {
    struct Case {
        float region, zoom;
        int width, height;
        bool turned;
    };
    const Case cases[] = {
        {0.7f, 1.0f, 1280, 720, false},  // the default: the frame is wider than the panel
        {0.1f, 1.0f, 1280, 720, false},
        {1.0f, 1.0f, 1280, 720, false},  // all that shows: just inside the panel
        {0.7f, 2.0f, 1280, 720, true},
        {0.1f, 3.0f, 1280, 720, false},  // never below 0.05 of the frame
        {0.5f, 1.0f, 720, 1280, false},  // a tall frame: cropped top and bottom
        {0.7f, 1.5f, 640, 480, true},
    };
    const unsigned int green = 0xff38cd00u;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "region " << c.region << " zoom " << c.zoom << " frame " << c.width
                                          << "x" << c.height << (c.turned ? " turned" : ""));
        rig.app.setRegionFrac(c.region);
        rig.app.setPreviewZoomFrac(c.zoom);
        rig.app.focusWheelTop.store(c.turned);
        const std::string clip = env.file("frame" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".avi");
        testsupport::writeGreyClip(clip, {40, 40}, {c.width, c.height});
        rig.app.openFile(clip);
        frameSize = cv::Size(c.width, c.height);
        screenFrame();  // the preview tells the App what part of the frame shows
        ASSERT_TRUE(testsupport::lockstepTick(rig.app));
        nlohmann::json cfg;
        {
            std::lock_guard<std::mutex> lock(scripted->mu);
            ASSERT_EQ(scripted->lastSize, frameSize);
            cfg = scripted->lastCfg;
        }
        const yolo::SearchRegion searched = yolo::SearchRegion::centered(
            c.width, c.height, cfg.at("det_region_frac_x").get<float>(), cfg.at("det_region_frac_y").get<float>());
        ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
        screenFrame([&] {
            ImGuiWindow* video = windowNamed("##video");
            ASSERT_NE(video, nullptr);
            for (const ImDrawVert& v : video->DrawList->VtxBuffer) {
                if (v.col != green) continue;
                lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
                hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
            }
        });
        ASSERT_LT(lo.x, hi.x) << "no capture frame drawn";
        const ImVec2 o = screenState().previewLayout.panelOrigin, p = screenState().previewPanelSize;
        const float k = std::max(p.x / static_cast<float>(c.width), p.y / static_cast<float>(c.height)) *
                        std::clamp(c.zoom, 1.0f, 3.0f);
        const auto onScreen = [&](float px, int frame, float origin, float panel, bool far) {
            const float at = origin + panel / 2 + (px - static_cast<float>(frame) / 2) * k;
            return far ? std::min(at, origin + panel - 1.0f) : std::max(at, origin + 1.0f);
        };
        // A frame pixel of the region's rounding, the line's width and the
        // 2 px that the anti-aliased line's quads reach past it.
        const float tolerance = k + std::max(s, 1.0f) + 2.0f;
        EXPECT_NEAR(lo.x, onScreen(static_cast<float>(searched.x), c.width, o.x, p.x, false), tolerance);
        EXPECT_NEAR(hi.x, onScreen(static_cast<float>(searched.x + searched.w), c.width, o.x, p.x, true), tolerance);
        EXPECT_NEAR(lo.y, onScreen(static_cast<float>(searched.y), c.height, o.y, p.y, false), tolerance);
        EXPECT_NEAR(hi.y, onScreen(static_cast<float>(searched.y + searched.h), c.height, o.y, p.y, true), tolerance);
    }
}

// The zoom slider lies on the row of its - and + buttons, centred 56 px above
// the video area's bottom and inside it.
TEST_P(ScreensOverApp, ZoomRowIsLevelWithItsButtonsInsideTheVideoArea) {
    ASSERT_TRUE(testsupport::lockstepTick(rig.app));
    ImRect minus, slider, plus;
    screenFrame();  // the child windows exist from the second frame on
    screenFrame([&] {
        ImGuiWindow* video = windowNamed("##video");
        ASSERT_NE(video, nullptr);
        minus = harness->itemRect(video->GetID("##zoom_minus"));
        slider = harness->itemRect(video->GetID("##zoom"));
        plus = harness->itemRect(video->GetID("##zoom_plus"));
    });
    const ImVec2 o = screenState().videoPos, size = screenState().videoSize;
    const float top = o.y + size.y - 56 * s;
    const float left = std::floor(o.x + (size.x - 242 * s) / 2);
    for (const ImRect& r : {minus, slider, plus}) {
        EXPECT_FLOAT_EQ(r.Min.y, top);
        EXPECT_FLOAT_EQ(r.GetHeight(), 40 * s);
        EXPECT_GE(r.Min.x, o.x);
        EXPECT_LE(r.Max.x, o.x + size.x);
        EXPECT_LE(r.Max.y, o.y + size.y);
        EXPECT_LE(r.Max.y, ImGui::GetIO().DisplaySize.y);
    }
    EXPECT_FLOAT_EQ(minus.Min.x, left);
    EXPECT_FLOAT_EQ(slider.Min.x, left + 42 * s);
    EXPECT_FLOAT_EQ(slider.GetWidth(), 158 * s);
    EXPECT_FLOAT_EQ(plus.Min.x, left + 202 * s);
}

// Enter counts only once the card shows (0.85 s after the code was seen);
// Esc dismisses at once, without a history row.
TEST_P(ScreensOverApp, EnterWaitsForTheCardAndEscDismissesAtOnce) {
    ASSERT_TRUE(reachConfirm());
    screenFrame();
    pressDuringFrame(ImGuiKey_Enter);  // a fresh anchor: still flying in
    EXPECT_EQ(rig.app.state(), App::State::Confirm);
    pressDuringFrame(ImGuiKey_Escape);
    EXPECT_EQ(rig.app.state(), App::State::Scanning);
    EXPECT_TRUE(rig.app.logEntries().empty());
    // The dismissed item still lies there and is not offered again, unless a
    // scan is asked for from outside.
    EXPECT_FALSE(reachConfirm());
    rig.app.forgetDecidedUin();

    ASSERT_TRUE(reachConfirm());
    // The anchor's time is the App's steady clock, the card's age the screen's:
    // wait the fly-in out for real.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    screenFrame();
    screenFrame();
    EXPECT_EQ(rig.app.state(), App::State::Confirm);
    // The card stays open from frame to frame: no closing copy of it is drawn
    // over it.
    EXPECT_TRUE(screenState().confirmTransition.open);
    EXPECT_FALSE(screenState().confirmTransition.closing());
    pressDuringFrame(ImGuiKey_Enter);
    EXPECT_EQ(rig.app.state(), App::State::Scanning);
    EXPECT_TRUE(screenState().confirmTransition.closing());  // it fades out through its ghost
    const std::vector<App::LogEntry> rows = rig.app.logEntries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uin, kUin);
}

// ---------------------------------------------------------------- history

App::LogEntry entry(const std::string& uin, bool ready, bool skipped, const std::string& status, bool ok = true) {
    App::LogEntry e;
    e.uin = uin;
    e.time = "12:34";
    e.card_ready = ready;
    e.lookup_skipped = skipped;
    e.card.ok = ok;
    e.card.status_text = status;
    if (!ok) e.card.error = status;
    return e;
}

TEST_P(Screens, HistoryDotsByClass) {
    struct Case {
        App::LogEntry e;
        int pawnshop;
        bool dot;
        unsigned int colour;
    };
    const Case cases[] = {
        {entry("1", true, true, "Продано"), 1, false, 0},
        {entry("1", true, false, "Продано"), 1, false, 0},  // Good: no dot
        {entry("1", true, false, "В продаже в магазине"), 1, true, 0xff0071ffu},
        {entry("1", true, false, "В доставке"), 1, true, 0xff0000ffu},
        {entry("1", true, false, "registry: item not found", false), 0, true, 0xff0000ffu},
        {entry("1", true, false, "timeout", false), 0, true, 0x5affffffu},
    };
    for (const Case& c : cases) {
        unsigned int colour = 0;
        EXPECT_EQ(historyDotColour(c.e, c.pawnshop, 0.0, &colour), c.dot) << c.e.card.status_text;
        if (c.dot) {
            EXPECT_EQ(colour, c.colour) << c.e.card.status_text;
        }
    }
    // Pending: a grey that pulses between alpha 50 and 90 over 1.6 s.
    unsigned int at0 = 0, atHalf = 0;
    ASSERT_TRUE(historyDotColour(entry("1", false, false, ""), 0, 0.0, &at0));
    ASSERT_TRUE(historyDotColour(entry("1", false, false, ""), 0, 0.8, &atHalf));
    EXPECT_EQ(at0, 0x5affffffu);
    EXPECT_EQ(atHalf, 0x32ffffffu);
}

TEST_P(Screens, CopyButtonPutsExactlyTheUinOnTheClipboardForOneSecond) {
    ScreenState& st = screenState();
    std::vector<App::LogEntry> entries = {entry("1111222233334444", true, false, "Продано"),
                                          entry("5555666677778888", true, false, "Продано")};
    const ImVec2 pos(100 * s, 50 * s), size(246 * s, 400 * s);
    const auto draw = [&] { drawHistoryList(entries, 0, pos, size); };
    // Newest first: the newest entry is the first row.
    harness->mouseMove(pos.x + 100 * s, pos.y + 20 * s);
    for (int i = 0; i < 30; ++i) harness->frame(draw);
    ImGui::SetClipboardText("");
    harness->click(ImVec2(pos.x + 222 * s, pos.y + 20 * s), draw);
    harness->frame(draw);
    EXPECT_STREQ(ImGui::GetClipboardText(), "5555666677778888");
    EXPECT_EQ(st.copiedUin, "5555666677778888");
    EXPECT_FALSE(st.historyCardShown);  // the copy button does not open the card
    const double shownUntil = st.copiedUntil;
    harness->frame(draw);
    EXPECT_NEAR(shownUntil - ImGui::GetTime(), 1.0, 0.1);
    // The row itself opens the card.
    harness->click(ImVec2(pos.x + 60 * s, pos.y + 20 * s), draw);
    EXPECT_TRUE(st.historyCardShown);
    EXPECT_EQ(st.historyCardEntry.uin, "5555666677778888");
}

TEST_P(Screens, NewEntryScrollsToTheTopOrTheEnd) {
    ScreenState& st = screenState();
    std::vector<App::LogEntry> entries;
    for (int i = 0; i < 20; ++i) entries.push_back(entry("10000000000000" + std::to_string(10 + i), true, true, ""));
    const ImVec2 pos(0, 0), size(246 * s, 200 * s);
    float scroll = -1, maxScroll = -1;
    const auto draw = [&] {
        drawHistoryList(entries, 0, pos, size);
    };
    const auto read = [&] {
        for (ImGuiWindow* w : GImGui->Windows) {
            if (std::string(w->Name).find("##history") != std::string::npos) {
                scroll = w->Scroll.y;
                maxScroll = w->ScrollMax.y;
            }
        }
    };
    st.newestFirst = false;
    for (int i = 0; i < 5; ++i) harness->frame(draw);
    entries.push_back(entry("9999999999999999", true, true, ""));
    for (int i = 0; i < 5; ++i) harness->frame(draw);
    read();
    EXPECT_GT(maxScroll, 0.0f);
    // Oldest first: to the end (the new row still grows in after the jump).
    EXPECT_GE(scroll, maxScroll - 48 * s);
    EXPECT_GT(scroll, 0.0f);
    st.newestFirst = true;
    entries.push_back(entry("8888888888888888", true, true, ""));
    for (int i = 0; i < 5; ++i) harness->frame(draw);
    read();
    EXPECT_FLOAT_EQ(scroll, 0.0f);  // newest first: to the top
}

TEST_P(Screens, LongHistoryDrawsTheRowsInViewAndScrollsItsWholeLength) {
    ScreenState& st = screenState();
    st.newestFirst = true;
    const int n = 2000;
    const auto uinOf = [](int i) {
        std::string digits = std::to_string(i);
        return "1" + std::string(15 - digits.size(), '0') + digits;
    };
    std::vector<App::LogEntry> entries;
    for (int i = 0; i < n; ++i) entries.push_back(entry(uinOf(i), true, true, ""));
    const ImVec2 pos(0, 0), size(246 * s, 200 * s);
    ImGuiWindow* list = nullptr;
    const auto draw = [&] {
        drawHistoryList(entries, 0, pos, size);
        for (ImGuiWindow* w : GImGui->Windows)
            if (std::string(w->Name).find("##history") != std::string::npos) list = w;
    };
    for (int i = 0; i < 3; ++i) harness->frame(draw);
    ASSERT_NE(list, nullptr);
    // Every row keeps its 48-pixel place, drawn or not.
    EXPECT_GE(list->ScrollMax.y, (n * 48.0f - 8.0f) * s - size.y);

    std::vector<ImVec2> newest, oldest;
    harness->frame([&] {
        draw();
        newest = findText(uinOf(n - 1).c_str(), 14.0f, list);
        oldest = findText(uinOf(0).c_str(), 14.0f, list);
    });
    EXPECT_EQ(newest.size(), 1u);
    EXPECT_TRUE(oldest.empty());

    // Scrolled to the end, the oldest row is drawn inside the list.
    list->Scroll.y = list->ScrollMax.y;
    for (int i = 0; i < 2; ++i) harness->frame(draw);
    harness->frame([&] {
        draw();
        newest = findText(uinOf(n - 1).c_str(), 14.0f, list);
        oldest = findText(uinOf(0).c_str(), 14.0f, list);
    });
    EXPECT_TRUE(newest.empty());
    ASSERT_EQ(oldest.size(), 1u);
    EXPECT_GT(oldest[0].y, pos.y);
    EXPECT_LT(oldest[0].y, pos.y + size.y);
}

TEST_P(Screens, OpenHistoryCardShowsALateRegistryAnswer) {
    ScreenState& st = screenState();
    st.videoPos = ImVec2(290 * s, 0);
    st.videoSize = ImVec2(700 * s, 720 * s);
    std::vector<App::LogEntry> entries = {entry("1111222233334444", false, false, "")};
    st.historyCardEntry = entries[0];
    st.historyCardShown = true;
    harness->frame([&] { drawHistoryCard(entries, 0); });
    EXPECT_FALSE(st.historyCardEntry.card_ready);
    entries[0] = entry("1111222233334444", true, false, "Продано");  // the answer arrives
    harness->frame([&] { drawHistoryCard(entries, 0); });
    EXPECT_TRUE(st.historyCardEntry.card_ready);
    EXPECT_EQ(st.historyCardEntry.card.status_text, "Продано");
    EXPECT_TRUE(st.historyCardShown);
    // Esc closes it.
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Escape, true);
    harness->frame([&] { drawHistoryCard(entries, 0); });
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Escape, false);
    EXPECT_FALSE(st.historyCardShown);
}

// ---------------------------------------------------------------- auto-connect

class FakeHost : public CameraHost {
public:
    bool fileOpen = false, opening = false, daemon = false, open = false, lost = false, blocked = false;
    std::vector<source::CameraInfo> list;
    App::CameraChoice choice;
    std::vector<int> opened;
    std::vector<std::pair<std::string, bool>> remembered;
    int lostMarks = 0;
    int listings = 0;

    bool isFileOpen() override { return fileOpen; }
    bool cameraOpening() override { return opening; }
    bool daemonOwnsCamera() override { return daemon; }
    bool isCameraOpen() override { return open; }
    bool isCameraLost() override { return lost; }
    bool isCameraBlocked() override { return blocked; }
    std::vector<source::CameraInfo> listCamerasFast() override {
        ++listings;
        return list;
    }
    App::CameraChoice operatorCameraChoice() override { return choice; }
    void rememberCameraSelection(const source::CameraInfo& info, bool user) override {
        remembered.emplace_back(info.name, user);
    }
    void openCamera(int index, int, int) override {
        opened.push_back(index);
        open = true;
        lost = false;
    }
    void markCameraLost() override {
        ++lostMarks;
        open = false;
        lost = true;
    }
};

source::CameraInfo cam(int index, const std::string& name, const std::string& id, bool virt = false) {
    return {index, name, id, true, virt};
}

TEST_P(Screens, KnownMicroscopeNamesAndChoices) {
    EXPECT_TRUE(isKnownMicroscopeName("USB 2.0 Camera"));
    EXPECT_TRUE(isKnownMicroscopeName("Generic uSb 2.0 CAMERA: video"));
    EXPECT_TRUE(isKnownMicroscopeName("KQ-M7X scope"));
    EXPECT_FALSE(isKnownMicroscopeName("Integrated Webcam"));
    const std::vector<source::CameraInfo> list = {cam(0, "Integrated Webcam", "w"),
                                                  cam(1, "usb 2.0 camera", "v", true),
                                                  cam(2, "USB 2.0 CAMERA", "m")};
    EXPECT_EQ(findAutoConnectCamera(list, {}), 2);  // the virtual one is skipped
    EXPECT_EQ(findAutoConnectCamera(list, {"w", ""}), 0);
    EXPECT_EQ(findAutoConnectCamera(list, {"gone", "Integrated Webcam"}), 0);  // id gone, name present
    EXPECT_EQ(findAutoConnectCamera(list, {"", "Integrated Webcam"}), 0);
    EXPECT_EQ(findAutoConnectCamera(list, {"gone", ""}), 2);
    EXPECT_EQ(findAutoConnectCamera({}, {"w", ""}), -1);
    EXPECT_EQ(findAutoConnectCamera({cam(0, "Webcam", "w")}, {}), -1);
}

TEST_P(Screens, AutoConnectAtStartAndWhilePending) {
    ScreenState& st = screenState();
    FakeHost host;
    host.list = {cam(3, "Integrated Webcam", "w"), cam(7, "usb 2.0 camera", "m")};
    host.fileOpen = true;  // a file is open: nothing connects
    cameraHousekeeping(host, st, 0.016f, 0.0, true);
    EXPECT_TRUE(host.opened.empty());
    EXPECT_FALSE(st.firstListingDone);
    host.fileOpen = false;
    host.daemon = true;  // the daemon owns the camera: decided but pending
    st.listRefreshRequested = true;
    cameraHousekeeping(host, st, 0.016f, 0.0, true);
    EXPECT_TRUE(st.firstListingDone);
    EXPECT_TRUE(st.autoConnectPending);
    EXPECT_TRUE(host.opened.empty());
    host.daemon = false;
    cameraHousekeeping(host, st, 0.016f, 0.0, true);
    ASSERT_EQ(host.opened, std::vector<int>{7});
    EXPECT_EQ(st.rememberedName, "usb 2.0 camera");
    ASSERT_EQ(host.remembered.size(), 1u);
    EXPECT_FALSE(host.remembered[0].second);  // not as the operator's own choice
}

TEST_P(Screens, SavedChoiceWhoseIdIsGoneConnectsByName) {
    ScreenState& st = screenState();
    FakeHost host;
    host.list = {cam(1, "usb 2.0 camera", "m"), cam(2, "Desk Cam", "new-id")};
    host.choice = {"old-id", "Desk Cam"};
    cameraHousekeeping(host, st, 0.016f, 0.0, true);
    EXPECT_EQ(host.opened, std::vector<int>{2});
}

TEST_P(Screens, LostCameraIsMarkedAndReconnectedAfterTheCooldown) {
    ScreenState& st = screenState();
    FakeHost host;
    host.list = {cam(0, "usb 2.0 camera", "m")};
    cameraHousekeeping(host, st, 0.016f, 0.0, true);
    ASSERT_EQ(host.opened.size(), 1u);
    st.reconnectCooldown = 0.0f;
    // Unplugged: the next listing (5 s later) marks it lost.
    host.list.clear();
    for (int i = 0; i < 320; ++i) cameraHousekeeping(host, st, 1.0f / 60.0f, 0.0, true);
    EXPECT_EQ(host.lostMarks, 1);
    // Plugged back in: reconnected at the next listing.
    host.list = {cam(4, "usb 2.0 camera", "m")};
    for (int i = 0; i < 320; ++i) cameraHousekeeping(host, st, 1.0f / 60.0f, 0.0, true);
    ASSERT_EQ(host.opened.size(), 2u);
    EXPECT_EQ(host.opened[1], 4);
    EXPECT_FLOAT_EQ(st.reconnectCooldown > 9.0f ? 10.0f : 0.0f, 10.0f);
    // Lost again at once: not retried before the 10 s cooldown has run out.
    host.list.clear();
    for (int i = 0; i < 320; ++i) cameraHousekeeping(host, st, 1.0f / 60.0f, 0.0, true);  // 5 s: lost
    host.list = {cam(4, "usb 2.0 camera", "m")};
    const int listingsBefore = host.listings;
    while (host.opened.size() == 2u && host.listings < listingsBefore + 10)
        cameraHousekeeping(host, st, 1.0f / 60.0f, 0.0, true);
    ASSERT_EQ(host.opened.size(), 3u);
    EXPECT_GE(host.listings - listingsBefore, 1);
    EXPECT_LE(st.reconnectCooldown, 10.0f);
}

TEST_P(Screens, NoKnownMicroscopeWaitsForTheOperator) {
    ScreenState& st = screenState();
    FakeHost host;
    host.list = {cam(0, "Integrated Webcam", "w")};
    cameraHousekeeping(host, st, 0.016f, 0.0, true);
    EXPECT_TRUE(host.opened.empty());
    EXPECT_TRUE(st.firstListingDone);
    // A known microscope plugged in later connects.
    host.list.push_back(cam(1, "KQ-M7X", "k"));
    for (int i = 0; i < 320; ++i) cameraHousekeeping(host, st, 1.0f / 60.0f, 0.0, true);
    EXPECT_EQ(host.opened, std::vector<int>{1});
}

// ---------------------------------------------------------------- files and opener

TEST_P(Screens, UniqueFilePathSkipsTakenAndHandedOutNames) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("screens_unique_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(static_cast<int>(s)));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    touch(dir / "shot.png");
    touch(dir / "shot_1.png");
    EXPECT_EQ(uniqueFilePath((dir / "shot.png").string()), (dir / "shot_2.png").string());
    // Handed out but not written yet (the recorder is slow): still taken.
    EXPECT_EQ(uniqueFilePath((dir / "shot.png").string()), (dir / "shot_3.png").string());
    touch(dir / "noext");
    EXPECT_EQ(uniqueFilePath((dir / "noext").string()), (dir / "noext_1").string());
    const std::string fresh = (dir / "free.avi").string();
    EXPECT_EQ(uniqueFilePath(fresh), fresh);
    EXPECT_EQ(uniqueFilePath(fresh), (dir / "free_1.avi").string());
    fs::remove_all(dir);
}

TEST_P(Screens, OpenPathReturnsWhileTheOpenerStillRuns) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> seen;
    std::atomic<int> finished{0};
    detail::setOpener([&](const std::string& target) {
        std::unique_lock<std::mutex> lock(mu);
        seen.push_back(target);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        ++finished;
        return 0;
    });
    const std::string odd = "/tmp/a folder/with 'quotes' & $(echo no)";
    openPath(odd);
    openPath("https://radirudu.example/");
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
        EXPECT_EQ(finished.load(), 0);  // both openers still block; openPath returned
        release = true;
        cv.notify_all();
    }
    for (int i = 0; i < 1000 && finished.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), 2);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen[0], odd);
    EXPECT_EQ(seen[1], "https://radirudu.example/");
    detail::setOpener(nullptr);
}

// ---------------------------------------------------------------- update dialog

TEST_P(Screens, ReleaseNotesToRows) {
    struct Case {
        std::string notes;
        std::vector<NoteRow> rows;
    };
    const std::string longHeader = std::string(39, 'a') + ":";  // 40 bytes: an item
    const Case cases[] = {
        {"Исправлено:\n- первое\n- второе\n", {{"Исправлено", "первое"}, {"", "второе"}}},
        {"  * раз\r\nдва  \n", {{"Что нового", "раз"}, {"", "два"}}},
        {"Заголовок:\n", {{"Что нового", "Исправления и улучшения"}}},
        {"", {{"Что нового", "Исправления и улучшения"}}},
        {"\n \n", {{"Что нового", "Исправления и улучшения"}}},
        {longHeader, {{"Что нового", longHeader}}},
        {std::string(38, 'b') + ":\nx", {{std::string(38, 'b'), "x"}}},
        {"\xE2\x80\xA2 точка\n-дефис", {{"Что нового", "точка"}, {"", "-дефис"}}},
        {"A:\nB:\n- b1", {{"B", "b1"}}},
    };
    for (const Case& c : cases) {
        const std::vector<NoteRow> rows = parseReleaseNotes(c.notes);
        ASSERT_EQ(rows.size(), c.rows.size()) << c.notes;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].label, c.rows[i].label) << c.notes;
            EXPECT_EQ(rows[i].value, c.rows[i].value) << c.notes;
        }
    }
}

class ScriptedUpdater : public UpdaterView {
public:
    int st = static_cast<int>(update::UpdateState::Available);
    bool marked = false;
    bool launchResult = true;
    int launches = 0, dismissals = 0, downloads = 0;
    int state() override { return st; }
    double progress() override { return 0.5; }
    std::string version() override { return "1.4.0"; }
    std::string notes() override { return "Новое:\n- быстрее"; }
    bool prompted() override { return marked; }
    void markPrompted() override { marked = true; }
    void dismiss() override {
        ++dismissals;
        st = static_cast<int>(update::UpdateState::UpToDate);
    }
    void startDownload() override {
        ++downloads;
        st = static_cast<int>(update::UpdateState::Downloading);
    }
    bool launch() override {
        ++launches;
        return launchResult;
    }
};

bool layerShown() {
    ImGuiWindow* w = ImGui::FindWindowByName("##update_layer");
    return w != nullptr && w->WasActive;
}

TEST_P(Screens, UpdateDialogLaunchesOnceAndExits) {
    ScreenState& st = screenState();
    st.videoPos = ImVec2(290 * s, 0);
    st.videoSize = ImVec2(700 * s, 720 * s);
    ScriptedUpdater up;
    std::atomic<bool> exitRequested{false};
    harness->frame([&] { drawUpdateDialog(&up, st, exitRequested); });
    EXPECT_TRUE(up.marked);
    harness->frame([&] { EXPECT_TRUE(layerShown()); });
    up.st = static_cast<int>(update::UpdateState::Ready);
    for (int i = 0; i < 3; ++i) harness->frame([&] { drawUpdateDialog(&up, st, exitRequested); });
    EXPECT_EQ(up.launches, 1);
    EXPECT_TRUE(exitRequested.load());
}

TEST_P(Screens, UpdateDialogFailedLaunchHidesItForTheRun) {
    ScreenState& st = screenState();
    st.videoSize = ImVec2(700 * s, 720 * s);
    ScriptedUpdater up;
    up.launchResult = false;
    up.st = static_cast<int>(update::UpdateState::Available);
    std::atomic<bool> exitRequested{false};
    harness->frame([&] { drawUpdateDialog(&up, st, exitRequested); });
    up.st = static_cast<int>(update::UpdateState::Ready);
    for (int i = 0; i < 3; ++i) harness->frame([&] { drawUpdateDialog(&up, st, exitRequested); });
    EXPECT_EQ(up.launches, 1);
    EXPECT_FALSE(exitRequested.load());
    EXPECT_TRUE(st.updateDialogHidden);
    up.st = static_cast<int>(update::UpdateState::Available);
    harness->frame([&] { drawUpdateDialog(&up, st, exitRequested); });
    harness->frame([&] { EXPECT_FALSE(layerShown()); });
}

TEST_P(Screens, UpdateDialogLeavesInConfirmAndReturnsInScanning) {
    ScreenState& st = screenState();
    st.videoSize = ImVec2(700 * s, 720 * s);
    ScriptedUpdater up;
    std::atomic<bool> exitRequested{false};
    harness->frame([&] { drawUpdateDialog(&up, st, exitRequested); });
    EXPECT_TRUE(st.updateTransition.open);
    // Confirm: the confirmation layer steps the dialog's transition closed and does not draw it.
    harness->frame([&] { st.updateTransition.step(false); });
    harness->frame([&] { EXPECT_FALSE(layerShown()); });
    EXPECT_FALSE(st.updateTransition.open);
    harness->frame([&] { drawUpdateDialog(&up, st, exitRequested); });
    EXPECT_TRUE(st.updateTransition.open);
    harness->frame([&] { EXPECT_TRUE(layerShown()); });
}

}  // namespace
}  // namespace orvel::gui
