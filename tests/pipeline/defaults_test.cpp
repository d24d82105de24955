#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/defaults.h"
#include "support/paths/paths.h"

namespace {

using nlohmann::json;

json readGolden() {
    std::ifstream in(orvel::testsupport::testDataDir() + "/pipeline/gui_defaults.json");
    return json::parse(in);
}

// The dump keeps the number kinds apart ("0.0" against "0"), so equal dumps
// mean equal keys, values and JSON types.
TEST(GuiPipelineDefaults, MatchesTheGoldenObjectWithItsTypes) {
    const json golden = readGolden();
    const json defaults = orvel::pipeline::guiPipelineDefaults();
    ASSERT_TRUE(defaults.is_object());
    EXPECT_EQ(defaults.size(), 44u);
    EXPECT_EQ(defaults.dump(2), golden.dump(2));
}

TEST(GuiPipelineDefaults, IntegerAndFloatKeysKeepTheirKinds) {
    const json d = orvel::pipeline::guiPipelineDefaults();
    for (const char* key : {"module_px", "mu_max_corrected", "presence_white_level", "presence_grid",
                            "presence_tile", "presence_circle_inset_px"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(d.at(key).is_number_integer());
    }
    // A reader that asks for a double must not meet an integer 0.
    EXPECT_TRUE(d.at("det_pad_frac").is_number_float());
    EXPECT_TRUE(d.at("soft_confirm_window_ms").is_number_float());
    EXPECT_TRUE(d.at("mu_orient_mode").is_string());
    EXPECT_TRUE(d.at("roi_highlight").is_boolean());
}

TEST(GuiPipelineDefaults, EachCallBuildsAFreshObject) {
    json a = orvel::pipeline::guiPipelineDefaults();
    a["soft_erasure"] = false;
    a.erase("det_conf");
    const json b = orvel::pipeline::guiPipelineDefaults();
    EXPECT_EQ(b.at("soft_erasure"), true);
    EXPECT_TRUE(b.contains("det_conf"));
}

}  // namespace
