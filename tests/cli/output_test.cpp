// The JSON result that scripts parse: exact keys, order and layout.
#include "cli/output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel::cli {
namespace {

TEST(ResultJson, WithAndWithoutCard) {
    ipc::Response r;
    r.status = ipc::Status::giis_partial;
    r.uin = "1234567890123456";
    r.giis_ok = false;
    EXPECT_EQ(resultJson(r),
              "{\n  \"giis_ok\": false,\n  \"status\": \"giis_partial\",\n  \"uin\": \"1234567890123456\"\n}");

    r.status = ipc::Status::ok;
    r.giis_ok = true;
    r.has_giis = true;
    r.giis.ok = true;
    r.giis.status_text = "Продано";
    r.giis.metals = {{"Золото", "585"}};
    const std::string text = resultJson(r);
    EXPECT_EQ(text.find("\"giis\": {\n    \"alloy\": [],\n    \"country\": \"\","), 4u) << text;
    EXPECT_NE(text.find("\"status_text\": \"Продано\""), std::string::npos);
    EXPECT_NE(text.find("\n  \"giis_ok\": true,\n  \"status\": \"ok\",\n  \"uin\": \"1234567890123456\"\n}"),
              std::string::npos);
    EXPECT_NE(text.back(), '\n');
    const auto back = nlohmann::json::parse(text);
    EXPECT_EQ(back["giis"].get<giis::GIISInfo>(), r.giis);
}

// A broken sequence in a card text (the registry's page is outside input)
// must not lose the scan: it becomes U+FFFD.
TEST(ResultJson, BrokenUtf8IsReplaced) {
    ipc::Response r;
    r.status = ipc::Status::ok;
    r.uin = "1234567890123456";
    r.has_giis = true;
    r.giis.seller_name = "ООО \xFF\xFE";
    const std::string text = resultJson(r);
    EXPECT_NE(text.find("\"seller_name\": \"ООО \xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
}

}  // namespace
}  // namespace orvel::cli
