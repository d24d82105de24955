// Every branch of the cascade reads a clean scene through the real readers and
// engines; the pooling test decoders read bright modules as dark, so the network
// branches get light-on-dark symbols (or the L-polarity inversion of dark ones)
// and the grid sampler branches dark-on-light ones, which the networks cannot read.

#include <gtest/gtest.h>

#include <cmath>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "pipeline/cascade.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "support/pipeline_scene/scene.h"
#include "support/testmodels/test_models.h"

namespace orvel::pipeline {
namespace {

using namespace orvel::testsupport;

using testsupport::readTestModel;

// One reader of each kind, built once and shared by every branch, turn and polarity; the two
// network readers load the pooling test models, square and rectangle for the first and the
// 16-module model for the second.
struct Readers {
    pipeline::MicroUNetPipeline mu{std::make_shared<decoder::MicroUNetEngine>(
        readTestModel("dec_square_pool"), readTestModel("dec_rect_pool"))};
    pipeline::MicroUNet16Pipeline mu16{
        std::make_shared<decoder::MicroUNet16Engine>(readTestModel("mu16_pool"))};
    pipeline::GridSamplerPipeline gs;
};

// One cascade configuration and the reader expected to produce the code; its fields go straight
// into CascadeContext and decodeQuad.
struct Branch {
    const char* name;
    bool rect;
    bool l;           // hand the cascade the L corner (else -1)
    bool mu16;        // 16-module reader enabled
    bool lMode;
    int fixed;
    bool lightOnDark; // polarity the branch's reader wants
    const char* reader;
    double gsCount;   // "dp.n_gs" expected (NaN: not checked)
};

// Rows with the gridsampler reader also require dp.n_gs to equal exactly 1. The last row turns L
// mode off and fixes corner 2, with no L corner given.
const Branch kBranches[] = {
    {"mu16", false, true, true, true, -1, true, "microunet16_experimental", NAN},
    {"mu16_path_grid_sampler", false, true, true, true, -1, false, "gridsampler", 1},
    {"mu_square_aligned", false, true, false, true, -1, true, "microunet", NAN},
    {"mu_rect_aligned", true, true, false, true, -1, true, "microunet", NAN},
    {"mu_raw_square", false, false, true, true, -1, true, "microunet", NAN},
    {"mu_raw_rect", true, false, false, true, -1, true, "microunet", NAN},
    {"gs_l_corner_last", false, true, false, true, -1, false, "gridsampler", 1},
    {"gs_unaligned_main", false, false, false, true, -1, false, "gridsampler", 1},
    {"gs_rect_unaligned_main", true, false, false, true, -1, false, "gridsampler", 1},
    {"gs_rect_aligned", true, true, false, true, -1, false, "gridsampler", 1},
    {"gs_fixed_corner_second", false, false, false, false, 2, false, "gridsampler", 1},
};

TEST(CascadeEngines, EveryBranchReadsACleanSceneInEveryTurnAndPolarity) {
    Readers readers;
    for (const auto& b : kBranches) {
        for (int turn = 0; turn < 4; ++turn) {
            for (bool invert : {false, true}) {
                SCOPED_TRACE(std::string(b.name) + " turn " + std::to_string(turn) +
                             (invert ? " inverted" : ""));
                // Rectangles get a 360 x 360 scene and squares a 152 x 152 one; the same side sets
                // ctx.W and ctx.H so the quad's fractions map onto this image.
                const int side = b.rect ? 360 : 152;
                Look look;
                // For mu16 (lightOnDark true) with invert true, look.inverted is false: the scene
                // draws dark-on-light, and ctx.invertL asks the cascade to flip it back to what
                // the reader needs.
                look.inverted = b.lightOnDark != invert;
                look.blur = 0.6;
                // The code is "70" and a 14-digit number, varied by turn and shape; for turn 2 on
                // a rectangle, 10000000000000 + 15838 + 1 gives "7010000000015839".
                const std::string uin = "70" + std::to_string(10000000000000LL + turn * 7919 + b.rect);
                const Scene s = centredScene(uin, b.rect ? SymbolSize::Rect8x32 : SymbolSize::Square14,
                                             side, side, b.rect ? 9.5 : 9.0, turn * 90.0 + 2.0, look);
                Frame frame;
                frame.image = std::make_shared<const cv::Mat>(s.image);
                const nlohmann::json cfg = nlohmann::json::object();
                // true enables the statistics; disabled ones record nothing, and dp.n_gs could not
                // be checked.
                pipeline::StageStats stats{true, {}};
                pipeline::CascadeContext ctx;
                ctx.invertL = invert;
                ctx.stats = &stats;
                ctx.mu16Enabled = b.mu16;
                ctx.W = ctx.H = side;
                ctx.frame = &frame;
                // All three readers are offered in every case; the flags set around them decide
                // which one the cascade reaches.
                ctx.microUNet16 = pipeline::readerCall(&readers.mu16);
                ctx.microUNet = pipeline::readerCall(&readers.mu);
                ctx.gridSampler = pipeline::readerCall(&readers.gs);
                ctx.cfg = &cfg;
                ctx.rect = b.rect;
                ctx.lMode = b.lMode;
                ctx.fixedCorner = b.fixed;
                // The decoder input is 256 x 64 for rectangles and 112 x 112 for squares.
                ctx.decoderInput = b.rect ? cv::Size(256, 64) : cv::Size(112, 112);
                ctx.classText = b.rect ? "dm_rect" : "dm_square";

                // -1 hands the cascade no L corner, as the Branch field l describes.
                auto r = pipeline::decodeQuad(ctx, b.l ? s.lCorner : -1, "reg", s.quad);
                ASSERT_TRUE(r);
                EXPECT_TRUE(r->valid);
                EXPECT_EQ(r->code, uin);
                EXPECT_EQ(r->pipeline, b.reader);
                if (!std::isnan(b.gsCount)) {
                    // The count must match the row's value exactly, 1 for every grid sampler row.
                    EXPECT_EQ(stats.entries["dp.n_gs"], b.gsCount);
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvel::pipeline
