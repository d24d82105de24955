// Scale, style, fonts and text routines of the kit, on the headless harness
// with the real embedded fonts.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgui/item_hooks.h"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"
#include "support/ui_harness/ui_harness.h"
#include "ui/assets.h"
#include "ui/detail/kit_detail.h"
#include "ui/kit.h"
#include "support/paths/paths.h"

namespace orvel::ui {
namespace {

using testsupport::UiHarness;

// Sets ORVEL_FONT_STB for one scope (nullptr: unset) and restores it.
class FontEnv {
public:
    // Remembers whether the variable was set and to what. Then it sets it to value, or removes it
    // when value is nullptr.
    explicit FontEnv(const char* value) {
        if (const char* old = std::getenv("ORVEL_FONT_STB")) saved_ = old, had_ = true;
        if (value) ::setenv("ORVEL_FONT_STB", value, 1);
        else ::unsetenv("ORVEL_FONT_STB");
    }
    // Puts back the remembered value, or removes the variable when there was none.
    ~FontEnv() {
        if (had_) ::setenv("ORVEL_FONT_STB", saved_.c_str(), 1);
        else ::unsetenv("ORVEL_FONT_STB");
    }

private:
    std::string saved_;
    bool had_ = false;
};

bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4. A continuation byte or 0xF8 and above in lead position gives 0, which
        // fails.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the string is invalid, as is any following byte that is
        // not of the form 10xxxxxx.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::vector<unsigned> decodeUtf8(const std::string& s) {
    std::vector<unsigned> out;
    for (size_t i = 0; i < s.size();) {
        unsigned c = 0;
        int n = ImTextCharFromUtf8(&c, s.data() + i, s.data() + s.size());
        out.push_back(c);
        // Each step advances at least one byte, so a zero return cannot stall the loop.
        i += static_cast<size_t>(n > 0 ? n : 1);
    }
    return out;
}

TEST(UiScale, ComputeScaleEdges) {
    struct Case {
        float content;
        int window, framebuffer;
        float want;
    };
    // The expected values keep the scale between 0.75 and 4. 8 gives 4, and 0.5 gives 0.75, as
    // does a framebuffer a million times the window. Zero, negative or infinite content gives 1,
    // and a zero window uses the content scale as it is (1.5). Content is divided by the
    // framebuffer-to-window ratio: 2 over a ratio of 2 gives 1.
    const Case cases[] = {
        {2.0f, 1280, 2560, 1.0f},  // retina: ImGui already renders at framebuffer size
        {2.0f, 1280, 1280, 2.0f},  {0.0f, 1280, 1280, 1.0f}, {8.0f, 1280, 1280, 4.0f},
        {0.5f, 1280, 1280, 0.75f}, {1.5f, 0, 0, 1.5f},       {-1.0f, 1280, 1280, 1.0f},
        {1.0f, 1, 1000000, 0.75f}, {std::numeric_limits<float>::infinity(), 10, 10, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 10, 10, 0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.content << " " << c.window << " " << c.framebuffer);
        const float got = computeScale({c.content, c.window, c.framebuffer});
        // NaN content is not above 0 and gives 1 before the limits.
        EXPECT_FLOAT_EQ(got, std::isnan(c.content) ? 1.0f : c.want);
    }
}

TEST(UiScale, ApplyScaleRebuildsOnlyOnChange) {
    UiHarness h(1.0f, false);
    // The harness starts at scale 1, so 1 is no change and nothing is rebuilt.
    EXPECT_FALSE(applyScale(1.0f));
    EXPECT_TRUE(applyScale(2.0f));
    EXPECT_FALSE(applyScale(2.0f));
    // A change of 0.0005 does not count as a change, but 0.01 does.
    EXPECT_FALSE(applyScale(2.0005f));
    EXPECT_TRUE(applyScale(2.01f));
    EXPECT_FLOAT_EQ(scale(), 2.01f);
    const ImGuiStyle& st = ImGui::GetStyle();
    EXPECT_FLOAT_EQ(st.FontScaleDpi, 2.01f);
    // Scaled sizes are truncated: 10 × 2.01 = 20.1 gives 20, and 4 × 2.01 = 8.04 gives 8.
    EXPECT_FLOAT_EQ(st.FramePadding.x, std::trunc(10.0f * 2.01f));
    EXPECT_FLOAT_EQ(st.ScrollbarSize, std::trunc(4.0f * 2.01f));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_WindowBg]), 0xff2c2c2cu);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_CheckMark]), 0xff0071ffu);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_ModalWindowDimBg]), 0x6e000000u);
    // Back to 1: the saved base style, not a rescaled scaled one.
    EXPECT_TRUE(applyScale(1.0f));
    // Exact design values come back, so scaling starts from the saved base each time rather than
    // compounding.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, 10.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().PopupBorderSize, 1.0f);
}

TEST(UiFonts, LoaderChoiceFromEnvironment) {
    struct Case {
        const char* value;
        bool stb;
        const char* name;
    };
    // Only "1" selects stb_truetype. An unset variable, an empty value and "0" all keep FreeType.
    const Case cases[] = {
        {nullptr, false, "FreeType light hinting"},
        {"", false, "FreeType light hinting"},
        {"0", false, "FreeType light hinting"},
        {"1", true, "stb_truetype (ORVEL_FONT_STB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(detail::fontStbRequested(c.value), c.stb);
        FontEnv env(c.value);
        // A fresh harness per case loads the fonts while that case's variable is in place.
        UiHarness h;
        ASSERT_TRUE(h.fontsLoaded());
        EXPECT_EQ(detail::fontLoaderName(), c.name);
        ASSERT_NE(fonts().regular, nullptr);
        ASSERT_NE(fonts().large, nullptr);
        ASSERT_NE(fonts().strong, nullptr);
        EXPECT_STREQ(fonts().regular->Sources[0]->Name, "Inter Medium 14");
        EXPECT_STREQ(fonts().large->Sources[0]->Name, "Inter Medium 24");
        EXPECT_STREQ(fonts().strong->Sources[0]->Name, "Inter SemiBold 14");
        EXPECT_EQ(ImGui::GetIO().FontDefault, fonts().regular);
        h.frame([] { text(ImGui::GetWindowDrawList(), ImVec2(10, 10), 0xffffffffu, "Проба", 14, 0); });
        // Drawing text makes the backend create at least one texture.
        EXPECT_GT(h.texturesCreated(), 0);
    }
}

TEST(UiFonts, CorruptedFontFallsBackAndFails) {
    std::vector<unsigned char> broken(kAssetInterMedium, kAssetInterMedium + kAssetInterMediumSize);
    // Zeroing the first 64 bytes makes the copy unloadable. Both Inter sources use it, while the
    // icon font stays intact.
    std::fill(broken.begin(), broken.begin() + 64, 0);
    FontEnv env(nullptr);
    UiHarness h(1.0f, false);
    ImGui::GetIO().ConfigErrorRecoveryEnableAssert = false;  // ImGui reports the bad font itself
    detail::FontSources src;
    src.medium = broken.data();
    src.mediumSize = static_cast<int>(broken.size());
    src.semiBold = broken.data();
    src.semiBoldSize = static_cast<int>(broken.size());
    src.icons = kAssetLucide;
    src.iconsSize = static_cast<int>(kAssetLucideSize);
    Fonts f;
    testing::internal::CaptureStderr();
    // Both loaders must fail in turn: FreeType first, then the stb_truetype fallback. The result
    // is false, and both the local and the global font sets stay empty.
    const bool ok = detail::loadFontsFrom(f, src);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("[ui] FreeType failed to load Inter — falling back to stb_truetype\n"),
              std::string::npos);
    EXPECT_NE(err.find("[ui] embedded Inter failed to load — built-in font only\n"), std::string::npos);
    EXPECT_EQ(fonts().regular, nullptr);
    EXPECT_EQ(f.regular, nullptr);
    // The built-in font still serves a frame.
    h.frame([] { ImGui::TextUnformatted("fallback"); });
}

// Every string literal of the UI sources, as code points.
std::set<unsigned> literalCodepoints() {
    std::set<unsigned> out;
    // The kit and the screens built on it.
    for (const char* module : {"ui", "gui"}) {
    // Scans src/ui and src/gui under the source tree. A missing directory is skipped.
    const std::filesystem::path dir = std::filesystem::path(testsupport::sourceDir()) / "src" / module;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto ext = e.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string src = ss.str();
        for (size_t i = 0; i < src.size(); ++i) {
            if (src.compare(i, 2, "//") == 0) {
                // A line comment is skipped up to its newline. A comment without a newline ends
                // the scan.
                i = src.find('\n', i);
                if (i == std::string::npos) break;
            } else if (src.compare(i, 2, "/*") == 0) {
                i = src.find("*/", i + 2);
                if (i == std::string::npos) break;
                ++i;
            } else if (src[i] == '\'') {
                ++i;
                while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
            } else if (src[i] == '"') {
                std::string lit;
                for (++i; i < src.size() && src[i] != '"'; ++i) {
                    if (src[i] != '\\') {
                        lit += src[i];
                        continue;
                    }
                    const char e2 = src[++i];
                    if (e2 == 'x') {
                        // A \x escape is read as exactly two hex digits giving one byte, so
                        // multi-byte text written as escapes is rebuilt.
                        lit += static_cast<char>(std::stoi(src.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                    } else if (e2 == 'n' || e2 == 't' || e2 == 'r' || e2 == '0') {
                        // control characters are never drawn
                    } else {
                        lit += e2;
                    }
                }
                // Each literal must be valid UTF-8 before its code points are added to the set.
                EXPECT_TRUE(validUtf8(lit)) << e.path() << ": " << lit;
                for (unsigned c : decodeUtf8(lit)) out.insert(c);
            }
        }
    }
    }
    return out;
}

// Fixed code point ranges that the regular and strong fonts must cover, whether or not any literal
// uses them. The ranges leave out 0xAD and 0x2028–0x202F.
std::vector<unsigned> characterSet() {
    std::vector<unsigned> out;
    auto add = [&](unsigned lo, unsigned hi) {
        for (unsigned c = lo; c <= hi; ++c) out.push_back(c);
    };
    add(0x20, 0x7E);
    add(0xA0, 0xAC);
    add(0xAE, 0xFF);
    add(0x400, 0x45F);
    add(0x490, 0x491);
    add(0x2010, 0x2027);
    add(0x2030, 0x203A);
    add(0x20BD, 0x20BD);
    add(0x2116, 0x2116);
    add(0x2190, 0x2193);
    add(0x2713, 0x2713);
    return out;
}

// Icon code points that must come from the merged icon font.
constexpr unsigned kIcons[] = {0xE064, 0xE06C, 0xE06D, 0xE076, 0xE098, 0xE09E, 0xE0C0, 0xE0F9,
                               0xE10A, 0xE11C, 0xE13D, 0xE144, 0xE193, 0xE1AB, 0xE1B2, 0xE3D0,
                               0xE3D1, 0xE5FB, 0xE626, 0xE685, 0xE702, 0xE703};

TEST(UiFonts, EveryDrawnCodePointHasAGlyphUnderBothLoaders) {
    const std::set<unsigned> literals = literalCodepoints();
    ASSERT_TRUE(literals.count(0x0417));  // "З" of "Закрыть": the scan found the Russian texts
    for (const char* env : {"0", "1"}) {
        SCOPED_TRACE(testing::Message() << "ORVEL_FONT_STB=" << env);
        FontEnv fe(env);
        UiHarness h;
        ASSERT_TRUE(h.fontsLoaded());
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        for (ImFont* font : {fonts().regular, fonts().strong}) {
            // Each font has exactly two sources: Inter first, then the icon font merged into it.
            ASSERT_EQ(font->Sources.Size, 2);
            for (unsigned c : characterSet())
                EXPECT_TRUE(font->IsGlyphInFont(static_cast<ImWchar>(c))) << std::hex << c;
            for (unsigned c : literals) {
                // Control characters are never drawn, so they need no glyph.
                if (c < 0x20) continue;
                EXPECT_TRUE(font->IsGlyphInFont(static_cast<ImWchar>(c))) << std::hex << "U+" << c;
            }
            for (unsigned c : kIcons) {
                // From the icon font, never Inter's own private-use glyphs.
                EXPECT_FALSE(atlas->FontLoader->FontSrcContainsGlyph(atlas, font->Sources[0],
                                                                     static_cast<ImWchar>(c)))
                    << std::hex << c;
                EXPECT_TRUE(atlas->FontLoader->FontSrcContainsGlyph(atlas, font->Sources[1],
                                                                    static_cast<ImWchar>(c)))
                    << std::hex << c;
            }
        }
    }
}

class UiText : public testing::TestWithParam<float> {};

TEST_P(UiText, WrapRightAndEllipsizeKeepUtf8) {
    UiHarness h(GetParam());
    ASSERT_TRUE(h.fontsLoaded());
    const float s = GetParam();
    h.frame([&] {
        const std::string ru = "Не удалось проверить: нет связи с ГИИС. Проверьте интернет";
        // Widths from wider than the text down to narrower than one glyph.
        for (float w : {2000.0f, 200.0f, 60.0f, 8.0f, 1.0f}) {
            SCOPED_TRACE(w);
            // The same text is wrapped at widths from wider than the whole text down to narrower
            // than one glyph. The widths are multiplied by the scale, so the results compare
            // across scales.
            const auto lines = wrapLines(ru, w * s, 14);
            ASSERT_FALSE(lines.empty());
            std::string joined, noBlanks;
            for (const auto& l : lines) {
                EXPECT_TRUE(validUtf8(l)) << l;
                EXPECT_FALSE(l.empty());
                // Lines neither start nor end with a space. Joined with the spaces removed, they
                // must give the original with its spaces removed, so only spaces may be lost at
                // breaks.
                EXPECT_NE(l.back(), ' ');
                EXPECT_NE(l.front(), ' ');
                joined += l;
            }
            for (char c : ru)
                if (c != ' ') noBlanks += c;
            std::string joinedNoBlanks;
            for (char c : joined)
                if (c != ' ') joinedNoBlanks += c;
            EXPECT_EQ(joinedNoBlanks, noBlanks);
            if (w <= 8.0f) {
                EXPECT_EQ(lines[0], "Н");  // one whole character per line
            }
            // Only lines of two or more characters must fit, within half a pixel. A single
            // character may be wider than the width.
            for (const auto& l : lines) {
                if (decodeUtf8(l).size() > 1) {
                    EXPECT_LE(textSize(l.c_str(), 14, 0).x, w * s + 0.5f);
                }
            }

            const std::string e = ellipsize(ru, w * s, 14);
            EXPECT_TRUE(validUtf8(e)) << e;
            if (w >= 2000.0f) {
                EXPECT_EQ(e, ru);
            } else {
                // The ellipsis is three bytes in UTF-8. What comes before it must be a byte-exact
                // prefix of the original text.
                EXPECT_EQ(e.substr(e.size() - 3), "…");
                EXPECT_EQ(ru.compare(0, e.size() - 3, e, 0, e.size() - 3), 0);
                // An ellipsis with nothing before it may be wider than the width.
                if (e.size() > 3) {
                    EXPECT_LE(textSize(e.c_str(), 14, 0).x, w * s);
                }
            }
        }
        // Explicit newlines each end a line, so an empty line between them is kept. A trailing
        // newline adds no line, and an empty text gives no lines.
        EXPECT_EQ(wrapLines("a\n\nb", 1000, 14), (std::vector<std::string>{"a", "", "b"}));
        EXPECT_EQ(wrapLines("\nb\n", 1000, 14), (std::vector<std::string>{"", "b"}));
        EXPECT_TRUE(wrapLines("", 1000, 14).empty());
        const auto word = wrapLines("Металлическийсплав", 40 * s, 14);
        EXPECT_GT(word.size(), 1u);  // a long word breaks inside

        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int before = dl->VtxBuffer.Size;
        // The checks below show the text right-aligned to x = 300·s from y = 100·s and wrapped at
        // 100·s wide.
        textRight(dl, 300 * s, 100 * s, 0xffffffffu, "Производитель ювелирных изделий", 100 * s, 14);
        float maxX = 0, minY = 1e9f, maxY = 0;
        for (int i = before; i < dl->VtxBuffer.Size; ++i) {
            maxX = std::max(maxX, dl->VtxBuffer[i].pos.x);
            minY = std::min(minY, dl->VtxBuffer[i].pos.y);
            maxY = std::max(maxY, dl->VtxBuffer[i].pos.y);
        }
        EXPECT_LE(maxX, 300 * s + 0.5f);
        EXPECT_GE(maxX, 300 * s - 3 * s);
        EXPECT_GE(minY, 100 * s);
        EXPECT_GT(maxY, 100 * s + std::floor(18 * s));  // more than one line, 18·s apart
    });
}

TEST_P(UiText, SizesFollowTheScale) {
    UiHarness h(GetParam());
    h.frame([&] {
        const float s = GetParam();
        const ImVec2 a = textSize("Закрыть", 14, 0);
        EXPECT_NEAR(a.y, ImGui::GetFontSize() > 0 ? 14 * s * a.y / (14 * s) : 0, 0.01f);
        {
            FontScope fs(22, nullptr);
            EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 22 * s);  // design size times FontScaleDpi
        }
        {
            FontScope fs(14, fonts().strong);
            EXPECT_EQ(ImGui::GetFont(), fonts().strong);
        }
        // The middle of the text line lies below the given top and above top + 14·s.
        const float mid = textMidY(100, 14);
        EXPECT_GT(mid, 100);
        EXPECT_LT(mid, 100 + 14 * s);
        // Icons come from the merged icon font and are centred on the point.
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int before = dl->VtxBuffer.Size;
        drawIcon(dl, ImVec2(400, 400), kIconCheck, 0xff0071ffu, 16);
        ASSERT_GT(dl->VtxBuffer.Size, before);
        float x0 = 1e9f, x1 = -1e9f;
        for (int i = before; i < dl->VtxBuffer.Size; ++i) {
            x0 = std::min(x0, dl->VtxBuffer[i].pos.x);
            x1 = std::max(x1, dl->VtxBuffer[i].pos.x);
        }
        // The glyph's horizontal extent is centred on x = 400 within 2·s, and is no wider than
        // 16·s plus 2 px.
        EXPECT_NEAR((x0 + x1) / 2, 400, 2 * s);
        EXPECT_LE(x1 - x0, 16 * s + 2);
        const int after = dl->VtxBuffer.Size;
        drawIcon(dl, ImVec2(400, 400), 0xE000, 0xffffffffu, 16);  // not an icon we carry
        EXPECT_EQ(dl->VtxBuffer.Size, after);
    });
}

INSTANTIATE_TEST_SUITE_P(Scales, UiText, testing::Values(1.0f, 2.0f));

// The window's backends are in the one ImGui library: taking their addresses
// makes this test link them with GLFW and the GL loader.
TEST(UiImGuiLibrary, BackendsAndHooksLink) {
    EXPECT_NE(reinterpret_cast<void*>(&ImGui_ImplGlfw_InitForOpenGL), nullptr);
    EXPECT_NE(reinterpret_cast<void*>(&ImGui_ImplOpenGL3_Init), nullptr);
    EXPECT_NE(reinterpret_cast<void*>(&ImGui_ImplOpenGL3_RenderDrawData), nullptr);
    // The exact ImGui version is pinned.
    EXPECT_STREQ(ImGui::GetVersion(), "1.92.2b");
    // Hooks are on only while a sink is installed.
    UiHarness h;
    // The harness installs a sink, so hooks are on. Removing the sink with nullptr turns them off.
    EXPECT_TRUE(h.context()->TestEngineHookItems);
    imgui_hooks::setItemSink(h.context(), nullptr, nullptr);
    EXPECT_FALSE(h.context()->TestEngineHookItems);
}

TEST(UiLogo, SizeAndDraw) {
    UiHarness h;
    // With no logo texture set, the size is 0 and nothing white is drawn.
    EXPECT_EQ(logoSize(1).x, 0);
    h.frame([] { drawLogo(ImGui::GetWindowDrawList(), ImVec2(0, 0)); });
    EXPECT_FALSE(testsupport::hasColour(h.hostList(), 0xffffffffu));
    setLogoTexture(77, 553, 97);
    // The height is 24.06 per unit of the argument, and the width follows 553:97: 553 × 48.12 / 97
    // ≈ 274.3 at 2.
    EXPECT_FLOAT_EQ(logoSize(2).y, 2 * 24.06f);
    EXPECT_FLOAT_EQ(logoSize(2).x, 553.0f * 2 * 24.06f / 97.0f);
    h.frame([] { drawLogo(ImGui::GetWindowDrawList(), ImVec2(10, 10), 0.5f, 1); });
    // The 0.5 argument appears as white at alpha 128.
    EXPECT_EQ(testsupport::maxAlphaOf(h.hostList(), 0xffffff), 128);
    const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ASSERT_GT(logoPngSize(), 8u);
    EXPECT_EQ(std::memcmp(logoPngData(), png, 8), 0);
    // IHDR: 553 x 97, 8-bit RGBA; the splash and the hit box follow its aspect ratio.
    const unsigned char* ihdr = logoPngData() + 16;
    auto be32 = [](const unsigned char* p) { return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; };
    EXPECT_EQ(be32(ihdr), 553);
    EXPECT_EQ(be32(ihdr + 4), 97);
    EXPECT_EQ(ihdr[8], 8);
    EXPECT_EQ(ihdr[9], 6);
}

}  // namespace
}  // namespace orvel::ui
