// The registry lookup against a local HTTPS fake of the registry site
// (tests/support/https): one Python server for the suite, started before the
// first test and killed by pid after the last (testsupport::HttpsServerTest). Only
// 127.0.0.1 is contacted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/test_env.h"
#include "giis/detail/lookup.h"
#include "giis/registry.h"
#include "support/https/https_test_fixture.h"
#include "support/paths/paths.h"

namespace orvel::giis {
namespace {

using nlohmann::json;
using testsupport::HttpsServer;

// Sixteen digits, the only shape InvalidUinSendsNothing leaves accepted; shorter, longer or
// non-digit values are refused before any request.
constexpr const char* kUin = "1234567890123456";
// The path the fake serves the form answer on, where the lookup's POST must go.
constexpr const char* kFormPath = "/local/templates/dmdk_new/services_ajax/ajax.php";

// Reads a fixture as raw bytes; a missing file yields an empty string and no test failure.
std::string fixture(const std::string& name) {
    std::ifstream in(testsupport::sourceDir() + "/tests/giis/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Wraps the given markup in a minimal home page, so any sessid input comes before the id input
// inside the search form.
std::string homePage(const std::string& form) {
    return "<html><body><form id=\"search\">" + form + "<input name=\"id\"></form></body></html>";
}

// Route for the home page; its Set-Cookie header, with attributes, lets tests check that only the
// name=value part is sent back on the POST.
json homeRoute(const std::string& body, int status = 200) {
    return {{"path", "/"},
            {"method", "GET"},
            {"status", status},
            {"headers", json::array({json::array({"Set-Cookie", "PHPSESSID=cookie42; Path=/; Secure"})})},
            {"body", body}};
}

// Route for the form POST, sending no headers of its own.
json formRoute(const std::string& body, int status = 200) {
    return {{"path", kFormPath}, {"method", "POST"}, {"status", status}, {"body", body}};
}

// Runs against the suite's shared server; server_ is taken only after the base SetUp has run.
class GiisLookup : public testsupport::HttpsServerTest {
protected:
    void SetUp() override {
        HttpsServerTest::SetUp();
        server_ = &server();
    }

    // Replaces every route with this home page and form answer; the sold fixture is the default
    // answer.
    void serve(const std::string& home, const std::string& answer = fixture("sold.html")) {
        server_->setRoutes(json::array({homeRoute(home), formRoute(answer)}));
    }

    HttpsServer* server_ = nullptr;
};

// One lookup must make exactly a GET of / and then a POST whose body, cookie and AJAX-style
// headers match what the search form sends, and the card must equal sold.json.
TEST_F(GiisLookup, SendsWhatTheSearchFormSends) {
    serve(homePage(R"(<input type="hidden" name="sessid" value="a1B2c3">)"));
    // Capture starts before the lookup so its log lines land in the file; text() restores stderr
    // before the checks run.
    testsupport::StderrCapture err;
    const GIISInfo card = lookupUIN(kUin, server_->host());
    const std::string log = err.text();

    EXPECT_EQ(json(card), json::parse(fixture("sold.json")));
    const auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/");
    const auto& post = seen[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, kFormPath);
    EXPECT_EQ(post.body, std::string("sessid=a1B2c3&type=jewel&id=") + kUin);
    EXPECT_EQ(post.header("Cookie"), "PHPSESSID=cookie42");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(post.header("X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(post.header("Origin"), "https://" + server_->host());
    EXPECT_EQ(post.header("Referer"), "https://" + server_->host() + "/");

    // The log names the UIN and the size of the answer, never the sessid or the
    // seller's details.
    EXPECT_NE(log.find(std::string("[giis] looking up UIN ") + kUin), std::string::npos);
    EXPECT_NE(log.find("[giis] got "), std::string::npos);
    // None of these strings from the home page or the answer may appear in the log.
    for (const char* secret : {"a1B2c3", "Ромашка", "7701234567", "Ленина", "search-result"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// Each case serves a different home page and checks which sessid value, if any, gets posted.
TEST_F(GiisLookup, SessidForms) {
    struct Case {
        const char* what;
        std::string home;
        std::string posted;  // "" when the lookup must stop before posting
    };
    // A double-quoted value wins whatever its position; a value ends at the first quote of either
    // kind; the value is percent-encoded for the form body; an empty, unterminated or missing
    // value stops the lookup after the GET.
    const Case cases[] = {
        {"single-quoted form only", homePage("<input name='sessid' value='xyz9'>"), "xyz9"},
        {"double-quoted form wins though later",
         homePage("<input name='sessid' value='single'><input name=\"sessid\" value=\"double\">"), "double"},
        {"a single quote ends a double-quoted value", homePage("<input name=\"sessid\" value=\"ab'cd\">"), "ab"},
        {"ampersand and equals are encoded", homePage("<input name=\"sessid\" value=\"a&b=c d%\">"), "a%26b%3Dc%20d%25"},
        {"empty value", homePage("<input name=\"sessid\" value=\"\">"), ""},
        {"no closing quote", "<input name=\"sessid\" value=\"abc", ""},
        {"no form value", homePage("<input name=\"sessid\">"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's requests so that seen counts only this lookup.
        server_->clearRequests();
        serve(c.home);
        testsupport::StderrCapture err;
        const GIISInfo card = lookupUIN(kUin, server_->host());
        const std::string log = err.text();
        const auto seen = server_->requests();
        if (c.posted.empty()) {
            EXPECT_FALSE(card.ok);
            EXPECT_EQ(card.error, "sessid not found on " + server_->host());
            EXPECT_EQ(seen.size(), 1u);
            continue;
        }
        EXPECT_TRUE(card.ok) << card.error;
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].body, "sessid=" + c.posted + "&type=jewel&id=" + kUin);
        // The sessid found on the page must not appear in the log.
        EXPECT_EQ(log.find(c.posted), std::string::npos);
    }
}

// Each error names the step that failed: a home page without the value, an empty page, an empty or
// unparsable form answer, an oversized answer. An HTTP error status alone fails nothing: a 503
// home page is still searched, and a 404 answer holding a card still gives ok.
TEST_F(GiisLookup, FailuresNameTheirStep) {
    const std::string home = homePage(R"(<input name="sessid" value="s1">)");
    const std::string host = server_->host();
    struct Case {
        const char* what;
        json routes;
        std::string error;
        bool ok = false;
    };
    // The oversized route repeats an 8-byte body 140,000 times, 1,120,000 bytes in all.
    const Case cases[] = {
        {"home page 503 without the form value",
         json::array({homeRoute("<html>Service unavailable</html>", 503)}), "sessid not found on " + host},
        {"empty home page", json::array({homeRoute("")}), "Empty response from " + host},
        {"empty form answer", json::array({homeRoute(home), formRoute("")}), "Empty AJAX response"},
        {"form answer 404 with HTML is parsed", json::array({homeRoute(home), formRoute("<html>Not found</html>", 404)}),
         "Could not parse response (item not found?)"},
        {"form answer 404 holding a card is parsed",
         json::array({homeRoute(home), formRoute(fixture("status_only.html"), 404)}), "", true},
        {"form answer too large",
         json::array({homeRoute(home), {{"path", kFormPath}, {"body", "<p>x</p>"}, {"repeat", 140000}}}),
         "POST ajax.php failed: response too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->setRoutes(c.routes);
        const GIISInfo card = lookupUIN(kUin, host);
        EXPECT_EQ(card.ok, c.ok);
        EXPECT_EQ(card.error, c.error);
    }

    // Nothing listens on this port, so the GET itself fails and the error carries the curl message
    // after a fixed prefix.
    const std::string closed = "127.0.0.1:" + std::to_string(testsupport::closedPort());
    const GIISInfo card = lookupUIN(kUin, closed);
    EXPECT_FALSE(card.ok);
    EXPECT_EQ(card.error.rfind("GET " + closed + " failed: curl: ", 0), 0u) << card.error;
    GIISInfo onlyError;
    onlyError.error = card.error;
    // Apart from error, the failed card must equal a default card, so no partly filled field
    // survives.
    EXPECT_EQ(card, onlyError);
}

// Covers empty, 15 and 17 digits, a letter, a trailing newline, an embedded NUL within 16 bytes
// and an ampersand; none may reach the server.
TEST_F(GiisLookup, InvalidUinSendsNothing) {
    serve(homePage(R"(<input name="sessid" value="s1">)"));
    for (const std::string& uin : std::vector<std::string>{"", "123456789012345", "12345678901234567", "12345678901234a6",
                                  "1234567890123456\n", std::string("123456789012345\0", 16), "12345678901234&x"}) {
        SCOPED_TRACE(uin);
        const GIISInfo card = lookupUIN(uin, server_->host());
        EXPECT_FALSE(card.ok);
        EXPECT_EQ(card.error, "invalid UIN");
    }
    // Checked once after all cases: the server must have seen no request at all.
    EXPECT_TRUE(server_->requests().empty());
}

// Two lookups in a row: the second GET carries no Cookie, so the first lookup's session cookie is
// not kept.
TEST_F(GiisLookup, EachLookupStartsWithoutCookies) {
    serve(homePage(R"(<input name="sessid" value="s1">)"));
    ASSERT_TRUE(lookupUIN(kUin, server_->host()).ok);
    ASSERT_TRUE(lookupUIN(kUin, server_->host()).ok);
    const auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_FALSE(seen[0].hasHeader("Cookie"));
    EXPECT_TRUE(seen[1].hasHeader("Cookie"));
    EXPECT_FALSE(seen[2].hasHeader("Cookie"));
}

// The home route answers with delay_ms -1 and body never, so the lookup stalls; setting the cancel
// flag after 300 ms must end it with a cancelled GET error well under 2 s.
TEST_F(GiisLookup, CancelEndsAStalledLookup) {
    json home = homeRoute("never");
    home["delay_ms"] = -1;
    server_->setRoutes(json::array({home}));
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const GIISInfo card = lookupUIN(kUin, server_->host(), &cancel);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Joined before the checks so the thread ends before the flag it writes goes out of scope.
    canceller.join();
    EXPECT_EQ(card.error, "GET " + server_->host() + " failed: cancelled");
    EXPECT_LT(ms, 2000);
}

// With no host argument, the lookup reads registry_host from config.json under XDG_CONFIG_HOME;
// the override and the folder are undone at scope end, the variable first.
TEST_F(GiisLookup, HostComesFromTheSettings) {
    serve(homePage(R"(<input name="sessid" value="s1">)"));
    testsupport::TempDir dir;
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    std::filesystem::create_directories(dir.path() / "radirudu-scanner");
    testsupport::writeFile(dir.file("radirudu-scanner/config.json"), json{{"registry_host", server_->host()}}.dump());
    const GIISInfo card = lookupUIN(kUin);
    EXPECT_TRUE(card.ok) << card.error;
    EXPECT_EQ(server_->requests().size(), 2u);
}

// isBareHost accepts a name or IPv4 address with an optional port from 1 to 65535, and refuses
// schemes, paths, user info, queries, blanks, a second port, empty labels, a leading hyphen and a
// trailing dot.
TEST(GiisLookupParts, BareHosts) {
    struct Case {
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"dmdk.ru", true},           {"127.0.0.1:8443", true},     {"a-b.example:1", true},
        {"localhost:65535", true},   {"", false},                  {"host:0", false},
        {"host:65536", false},       {"host:", false},             {"https://host", false},
        {"host/path", false},        {"user@host", false},         {"host:80:81", false},
        {"-host", false},            {"host.", false},             {"a..b", false},
        {"host?x=1", false},         {"ho st", false},             {"host:8x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::isBareHost(c.host), c.ok) << c.host;
}

}  // namespace
}  // namespace orvel::giis
