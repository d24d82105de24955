// The whole recognition core, as the desktop assembles it from the shipped
// networks, on committed held-out scenes (tests/data/core_eval: JPEG frames
// from the scene renderer with seeds no training run used, and their truth):
// it must read most of them and never report a wrong UIN. Also the evaluation
// tool's own refusals of bad input and its figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core_eval/core_eval.h"
#include "support/paths/paths.h"

namespace {

using namespace orvel::core_eval;
namespace fs = std::filesystem;

// Models come from the source tree, so the suite always loads the networks committed with the
// code; modelFiles turns the folder into the file list that buildCore opens.
const std::string kModels = orvel::testsupport::sourceDir() + "/models";
// Holds the committed JPEG scenes and their truth.csv; every scene test below reads from here.
const std::string kScenes = orvel::testsupport::testDataDir() + "/core_eval";

// The shipped networks read all 12 committed scenes; the margin covers
// numeric differences between builds (ASan, another CPU).
constexpr int kMinRead = 10;

// The desktop's configuration without the presence gate: rendered metal lacks
// the texture of a real item under the lens, so the gate would call most
// scenes "empty" and the networks would never run.
nlohmann::json sceneConfig() {
    // Starts from evalPipelineConfig with the same flag that buildCore receives in SetUpTestSuite,
    // then overrides a single key.
    nlohmann::json cfg = evalPipelineConfig(true);
    cfg["presence_gate_enabled"] = false;
    return cfg;
}

class CoreEvalScenes : public ::testing::Test {
protected:
    // One Core serves every test in the suite because building it loads all the networks;
    // release() hands ownership to the raw pointer, which TearDownTestSuite deletes. If buildCore
    // throws here, core_ stays null.
    static void SetUpTestSuite() { core_ = buildCore(modelFiles(kModels), true).release(); }
    static void TearDownTestSuite() {
        delete core_;
        core_ = nullptr;
    }
    static Core* core_;

    // The folder name carries the process id, so parallel test processes never share scratch
    // files; it is created again on each call, because TearDown removes it after every test.
    fs::path scratch(const std::string& name) {
        const fs::path dir = fs::temp_directory_path() / ("core_eval_test_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir / name;
    }
    // The error_code overload keeps a missing or busy folder from throwing, and each test starts
    // without the files of the one before.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("core_eval_test_" + std::to_string(::getpid())), ec);
    }
};
Core* CoreEvalScenes::core_ = nullptr;

// Binary mode writes "\r\n" and the BOM byte for byte, which the CSV line-end test depends on.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

TEST_F(CoreEvalScenes, ReadsHeldOutScenesAndNeverAWrongUin) {
    // Requires at least twelve rows, the count of committed scenes on which kMinRead is based.
    const auto rows = readTruthCsv(kScenes + "/truth.csv");
    ASSERT_GE(rows.size(), 12u);
    const auto outcomes = evaluate(*core_, rows, kScenes, sceneConfig());
    // evaluate gives exactly one Outcome per truth row, in row order.
    ASSERT_EQ(outcomes.size(), rows.size());
    const auto summaries = summarise(outcomes);
    std::printf("%s", formatReport(summaries).c_str());
    for (const Outcome& o : outcomes)
        std::printf("  %s %s %s: %s %s\n", o.row->file.c_str(), o.row->level.c_str(), o.row->symbol.c_str(),
                    stopText(o.stop), o.detail.c_str());
    // The last summary is always the total over every level, as
    // SummaryPerLevelInOrderOfAppearanceAndTotal shows.
    const LevelSummary& all = summaries.back();
    EXPECT_EQ(all.level, "all");
    EXPECT_EQ(all.wrong, 0);
    EXPECT_GE(all.read, kMinRead);
}

TEST_F(CoreEvalScenes, TraceWritesTheRegisteredQuadrilateralOfEachReadFrame) {
    auto rows = readTruthCsv(kScenes + "/truth.csv");
    // The first four scenes are enough to exercise the trace columns and keep the test short.
    rows.resize(4);
    nlohmann::json cfg = sceneConfig();
    cfg["stage_trace"] = true;
    auto outcomes = evaluate(*core_, rows, kScenes, cfg);
    // Only row and stop are set; hasLocated, hasRegistered and hasBox stay false, and the CSV row
    // must still carry every column.
    Outcome unlocated;  // a frame that stopped before the localizer: its fields stay empty
    unlocated.row = &rows[0];
    unlocated.stop = Stop::DetectorGate;
    outcomes.push_back(unlocated);
    const fs::path path = scratch("quads.csv");
    std::string error;
    ASSERT_TRUE(writeQuadsCsv(path.string(), outcomes, &error)) << error;

    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // rfind(prefix, 0) == 0 is a starts-with check on the header.
    EXPECT_EQ(line.rfind("file,level,symbol,stop,l_corner,l0x,l0y,", 0), 0u) << line;
    char x0[32];
    for (const Outcome& o : outcomes) {
        ASSERT_TRUE(std::getline(in, line));
        // 25 commas means 26 fields in every row, whatever stage the frame stopped at.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 25) << line;
        if (o.stop != Stop::Read) continue;
        EXPECT_TRUE(o.hasLocated && o.hasRegistered && o.hasBox) << o.row->file;
        // The detector's box holds the symbol's centre (frame pixels, the last five fields).
        const double* q = o.row->quad;
        // The centre of the truth quad is the mean of its four corners, in frame pixels.
        const double cx = (q[0] + q[2] + q[4] + q[6]) / 4.0, cy = (q[1] + q[3] + q[5] + q[7]) / 4.0;
        EXPECT_TRUE(o.box[0] < cx && cx < o.box[2] && o.box[1] < cy && cy < o.box[3]) << line;
        // box[4] is printed with two decimals, the same format the CSV uses, so the row must end
        // with exactly that text.
        std::snprintf(x0, sizeof x0, "%.2f", o.box[4]);
        EXPECT_EQ(line.substr(line.size() - std::strlen(x0) - 1), "," + std::string(x0)) << line;
        EXPECT_GE(o.lCorner, 0) << o.row->file;
        // A registration error above 1.5 would put the decoders' samples too far off the modules,
        // so a frame read from it would be suspect.
        EXPECT_LT(o.regError, 1.5) << o.row->file;  // the decoders read from it
        std::snprintf(x0, sizeof x0, "%.2f", o.registered[0]);
        EXPECT_NE(line.find(x0), std::string::npos) << line;
    }
    // After the loop, line holds the unlocated frame's row: l_corner is written as -1 and all 21
    // coordinate fields after it are left empty.
    EXPECT_EQ(line.substr(line.size() - 24), ",-1,,,,,,,,,,,,,,,,,,,,,") << line;
}

TEST_F(CoreEvalScenes, MissingImageIsAnErrorNamingIt) {
    const fs::path csv = scratch("truth.csv");
    // The image named in the row does not exist in the folder.
    writeText(csv, "file,uin\nnot_there.png,1234567890123456\n");
    try {
        // A missing file is thrown as a runtime_error naming it, unlike an unreadable file, which
        // only becomes an Error outcome (see the next test).
        evaluate(*core_, readTruthCsv(csv.string()), csv.parent_path().string(), evalPipelineConfig(true));
        ADD_FAILURE() << "a missing image was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not_there.png"), std::string::npos) << e.what();
    }
}

// One image the decoder cannot read and one the pipeline refuses do not end
// the run: each counts as an error with its reason, and the scene after them
// is still read.
TEST_F(CoreEvalScenes, ImagesThatCannotBeProcessedAreCountedAsErrorsAndTheRunGoesOn) {
    const auto scenes = readTruthCsv(kScenes + "/truth.csv");
    // The file exists, but its bytes are not an image, so decoding fails.
    writeText(scratch("broken.png"), "this is not an image");
    // cv::Mat takes rows first: 5 rows by 7 columns, which the pipeline reports as "7x5".
    ASSERT_TRUE(cv::imwrite(scratch("tiny.png").string(), cv::Mat(5, 7, CV_8UC3, cv::Scalar::all(128))));
    // The copy keeps the scene's extension, so it is decoded the same way as in the held-out set.
    fs::copy_file(fs::path(kScenes) / scenes[0].file, scratch("scene" + fs::path(scenes[0].file).extension().string()));
    const fs::path csv = scratch("truth.csv");
    writeText(csv, "file,uin\nbroken.png,1234567890123456\ntiny.png,1234567890123456\nscene" +
                       fs::path(scenes[0].file).extension().string() + "," + scenes[0].uin + "\n");
    const auto rows = readTruthCsv(csv.string());
    const auto outcomes = evaluate(*core_, rows, csv.parent_path().string(), sceneConfig());
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].stop, Stop::Error);
    EXPECT_EQ(outcomes[0].detail, "cannot decode image");
    EXPECT_EQ(outcomes[1].stop, Stop::Error);
    EXPECT_EQ(outcomes[1].detail.rfind("DetectorPipeline: frame 7x5 cannot hold a symbol", 0), 0u) << outcomes[1].detail;
    EXPECT_EQ(outcomes[2].stop, Stop::Read);
    // Both failures land in the Error column of the total.
    EXPECT_EQ(summarise(outcomes).back().stops[int(Stop::Error)], 2);

    const fs::path out = scratch("out.csv");
    std::string error;
    ASSERT_TRUE(writeOutcomesCsv(out.string(), outcomes, &error)) << error;
    std::ifstream in(out);
    std::string header, line;
    std::getline(in, header);
    // The header and the broken.png row are skipped; the third getline yields the tiny.png row.
    std::getline(in, line);
    std::getline(in, line);
    EXPECT_EQ(line.rfind("tiny.png,", 0), 0u) << line;
    EXPECT_NE(line.find(",error,"), std::string::npos) << line;
    EXPECT_NE(line.find("cannot hold a symbol"), std::string::npos) << line;
}

// A grid-sampler key no frame could use is refused once, where the
// configuration is assembled, instead of throwing on every frame.
TEST_F(CoreEvalScenes, UnusableGridSamplerKeyIsRefusedOnceWhenAssembled) {
    std::vector<std::string> refused;
    const nlohmann::json cfg =
        assembleConfig(true, {{"presence_gate_enabled", false}, {"module_px", 100000}, {"gs_l_corner", 2}}, &refused);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("pipeline setting \"module_px\" = 100000 refused (outside ", 0), 0u) << refused[0];
    EXPECT_NE(refused[0].find("its default is used"), std::string::npos) << refused[0];
    // The refused key is dropped rather than clamped, so the pipeline's default applies.
    EXPECT_FALSE(cfg.contains("module_px"));
    EXPECT_EQ(cfg["gs_l_corner"], 2);
    EXPECT_EQ(cfg["presence_gate_enabled"], false);

    const auto rows = readTruthCsv(kScenes + "/truth.csv");
    const std::vector<TruthRow> two(rows.begin(), rows.begin() + 2);
    // Because the bad key was dropped at assembly, no frame throws and none ends as Error.
    for (const Outcome& o : evaluate(*core_, two, kScenes, cfg)) EXPECT_NE(o.stop, Stop::Error) << o.detail;
}

TEST_F(CoreEvalScenes, BadTruthCsvIsRefusedWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Each case pairs a bad file with a substring that the thrown message must contain.
    const Case cases[] = {
        {"", "no header"},
        {"name,uin\na.png,1\n", "\"file\""},
        {"file,code\na.png,1\n", "\"uin\""},
        {"file,uin\n", "no rows"},
        {"file,uin,level\na.png,1234\n", "fields"},
        {"file,uin\na.png,1234,extra\n", "fields"},
        {"file,uin\n,1234\n", "empty file name"},
        {"file,uin\na.png,\n", "empty uin"},
        {"file,uin\n\"a.png,1234\n", "unterminated quote"},
    };
    const fs::path csv = scratch("bad.csv");
    for (const Case& c : cases) {
        writeText(csv, c.text);
        try {
            readTruthCsv(csv.string());
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // A file that does not exist at all is also refused with a runtime_error.
    EXPECT_THROW(readTruthCsv((csv.parent_path() / "absent.csv").string()), std::runtime_error);
}

TEST_F(CoreEvalScenes, TruthCsvColumnsInAnyOrderWithQuotesAndLineEnds) {
    const fs::path csv = scratch("ok.csv");
    // Covers a UTF-8 BOM before the header, a quoted header name, CRLF endings, a quoted comma
    // inside a file name, a blank line and a UIN with leading zeros.
    writeText(csv, "\xEF\xBB\xBFuin,level,\"file\"\r\n0000111122223333,hard,\"a,b.png\"\r\n\r\n4444,easy,c.png\n");
    const auto rows = readTruthCsv(csv.string());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].file, "a,b.png");
    EXPECT_EQ(rows[0].uin, "0000111122223333");
    EXPECT_EQ(rows[0].level, "hard");
    // The file has no quad columns, so the row reports no quad.
    EXPECT_FALSE(rows[0].hasQuad);
    EXPECT_EQ(rows[1].file, "c.png");
    // line counts physical lines including the header and the blank one: header 1, first row 2,
    // blank 3, second row 4.
    EXPECT_EQ(rows[1].line, 4);
}

TEST(CoreEval, MissingModelFolderIsAnErrorNamingTheFile) {
    try {
        // The message must point into the missing folder, so the missing file can be identified.
        buildCore(modelFiles("/nonexistent/models"), true);
        FAIL() << "built without models";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/models/"), std::string::npos) << e.what();
    }
}

// Worked numbers: hard takes 10, 30 and 20 ms, sorted 10, 20, 30, for a median of 20 and a p95 of
// 30; easy takes 2 and 4, for a median of 3, the mean of the two middle values; all takes 2, 4,
// 10, 20 and 30, for a median of 10 and a p95 of 30.
TEST(CoreEval, SummaryPerLevelInOrderOfAppearanceAndTotal) {
    std::vector<TruthRow> rows(5);
    const char* levels[] = {"hard", "easy", "hard", "hard", "easy"};
    const Stop stops[] = {Stop::Read, Stop::Read, Stop::Wrong, Stop::Localizer, Stop::DetectorGate};
    const double ms[] = {10.0, 2.0, 30.0, 20.0, 4.0};
    std::vector<Outcome> outcomes(5);
    for (int i = 0; i < 5; ++i) {
        rows[i].level = levels[i];
        outcomes[i].row = &rows[i];
        outcomes[i].stop = stops[i];
        outcomes[i].cpuMs = ms[i];
    }
    const auto s = summarise(outcomes);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].level, "hard");
    EXPECT_EQ(s[0].images, 3);
    EXPECT_EQ(s[0].read, 1);
    EXPECT_EQ(s[0].wrong, 1);
    EXPECT_EQ(s[0].stops[int(Stop::Localizer)], 1);
    EXPECT_DOUBLE_EQ(s[0].medianMs, 20.0);
    EXPECT_DOUBLE_EQ(s[0].p95Ms, 30.0);
    EXPECT_EQ(s[1].level, "easy");
    EXPECT_DOUBLE_EQ(s[1].medianMs, 3.0);
    EXPECT_EQ(s[2].level, "all");
    EXPECT_EQ(s[2].images, 5);
    EXPECT_EQ(s[2].read, 2);
    EXPECT_DOUBLE_EQ(s[2].medianMs, 10.0);
    EXPECT_DOUBLE_EQ(s[2].p95Ms, 30.0);

    rows[0].symbol = "rect8x32";
    rows[2].symbol = "rect8x32";
    // Grouping by level and symbol: rows 0 and 2 form hard/rect8x32, rows 1 and 4 share easy/- (an
    // empty symbol shows as "-"), and row 3 is hard/-, giving three groups plus the total.
    const auto k = summarise(outcomes, true);
    ASSERT_EQ(k.size(), 4u);  // in order of appearance, then the total
    EXPECT_EQ(k[0].level, "hard/rect8x32");
    EXPECT_EQ(k[0].images, 2);
    EXPECT_EQ(k[0].wrong, 1);
    EXPECT_EQ(k[1].level, "easy/-");
    EXPECT_EQ(k[2].level, "hard/-");
    EXPECT_EQ(k[3].level, "all");
}

}  // namespace
