// The App's wiring of its online services, against a local HTTPS server
// (tests/support/https: a test CA made at run time, 127.0.0.1 only): the
// update check that init starts, the upload queue that init cleans, and the
// upload worker that sends only with the operator's consent and a token. Each
// case runs a scripted App (no models) through init and shutdown.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "support/app_harness/app_harness.h"
#include "support/https/https_test_fixture.h"
#include "update/update_manager.h"
#include "upload/upload_queue.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::AppEnvironment;
using testsupport::AppRig;
using testsupport::RecordedRequest;
using testsupport::waitFor;
using namespace std::chrono_literals;

const std::string kManifestPath = "/updates/manifest.json";

bool shutdownInTime(App& app) {
    return runUnderDeadline([&] { app.shutdown(); }, 15s, 10ms).status == DeadlineStatus::Done;
}

json queueItem(const std::string& id, const json& context, const std::string& file = "") {
    upload::UploadItem item;
    item.id = id;
    item.file_path = file;
    item.category = upload::Category::scan;
    item.content_type = "image/png";
    item.capture_context = context;
    if (!file.empty()) item.size_bytes = static_cast<int64_t>(fs::file_size(file));
    return item;
}

// The queue file of the App's settings folder, as the App will load it.
void writeQueue(const json& items) {
    const std::string dir = upload::UploadQueue::default_dir();
    fs::create_directories(dir);
    std::ofstream(dir + "/index.json") << items.dump(2);
}

json readQueue() {
    std::ifstream in(upload::UploadQueue::default_dir() + "/index.json");
    return json::parse(in);
}

class AppOnline : public testsupport::HttpsServerTest {
protected:
    void SetUp() override {
        HttpsServerTest::SetUp();
        const std::string upload_url = server().url("/store/k1");
        server().setRoutes(json::array({
            {{"path", kManifestPath},
             {"body", json{{"version", "9.9.9"},
                           {"url", "https://127.0.0.1/setup.pkg"},
                           {"sha256", std::string(64, 'a')}}
                          .dump()}},
            {{"path", "/ingest/v1/upload-ticket"}, {"method", "POST"},
             {"body", json{{"object_key", "k1"}, {"upload_url", upload_url}}.dump()}},
            {{"path", "/store/k1"}, {"method", "PUT"}, {"status", 200}},
            {{"path", "/ingest/v1/complete"}, {"method", "POST"}, {"body", "{}"}},
        }));
        rig_.installScripted();
    }
    void TearDown() override { EXPECT_TRUE(shutdownInTime(rig_.app)); }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : server().requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    AppEnvironment env_;
    AppRig rig_;
};

// init starts the update check when the settings ask for it and name a
// manifest; the manifest's newer version is then on offer.
TEST_F(AppOnline, UpdateCheckStartsAtInitWhenTheSettingsAskForIt) {
    struct Case {
        const char* name;
        bool check;
        bool withUrl;
    };
    const Case cases[] = {{"asked", true, true}, {"switched_off", false, true}, {"no_manifest", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRequests();
        AppEnvironment env;
        env.writeSettings({{"auto_update_check", c.check},
                           {"update_manifest_url", c.withUrl ? server().url(kManifestPath) : ""}});
        AppRig rig;
        rig.installScripted();
        ASSERT_TRUE(rig.app.init());
        ASSERT_NE(rig.app.updater, nullptr);
        if (c.check && c.withUrl) {
            ASSERT_TRUE(waitFor([&] { return rig.app.updater->state() == update::UpdateState::Available; }, 15s))
                << static_cast<int>(rig.app.updater->state());
            EXPECT_EQ(rig.app.updater->manifest().version, "9.9.9");
            EXPECT_EQ(targets(), std::vector<std::string>{"GET " + kManifestPath});
        } else {
            EXPECT_EQ(rig.app.updater->state(), update::UpdateState::Idle);
            EXPECT_TRUE(targets().empty());
        }
        EXPECT_TRUE(shutdownInTime(rig.app));
    }
}

// Items whose source may not be uploaded are dropped from the queue at init,
// with one line that counts them; the others stay, in their order.
TEST_F(AppOnline, LegacyQueueItemsAreDiscardedAtInitWithTheirLogLine) {
    writeQueue(json::array({queueItem("old-no-source", json::object()),
                            queueItem("shot-1", {{"source", "screenshot"}}),
                            queueItem("old-debug", {{"source", "debug_dump"}}),
                            queueItem("rec-1", {{"source", "recording"}})}));
    env_.writeSettings();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rig_.app.init());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[App::init] discarded 2 legacy upload item(s)\n"), std::string::npos) << err;
    ASSERT_TRUE(shutdownInTime(rig_.app));
    std::vector<std::string> ids;
    for (const json& item : readQueue()) ids.push_back(item.at("id").get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"shot-1", "rec-1"}));
}

TEST_F(AppOnline, AQueueOfAllowedItemsIsKeptWithoutALine) {
    writeQueue(json::array({queueItem("shot-1", {{"source", "screenshot"}})}));
    env_.writeSettings();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rig_.app.init());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("discarded"), std::string::npos) << err;
    ASSERT_TRUE(shutdownInTime(rig_.app));
    EXPECT_EQ(readQueue().size(), 1u);
}

// The worker that init starts uploads a queued file only while the operator
// consents and a token is set; it then carries that token.
TEST_F(AppOnline, UploadsGoOutOnlyWithConsentAndAToken) {
    struct Case {
        const char* name;
        bool consent;
        const char* token;
        bool sent;
    };
    const Case cases[] = {{"consent_and_token", true, "tok-1", true},
                          {"no_token", true, "", false},
                          {"no_consent", false, "tok-1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRequests();
        AppEnvironment env;
        const std::string shot = env.file("shot.png");
        std::ofstream(shot) << std::string(2000, 'p');
        writeQueue(json::array({queueItem("shot-1", {{"source", "screenshot"}}, shot)}));
        // The update check runs too: once it has been answered, the worker has
        // had the same time to start its first pass.
        env.writeSettings({{"upload_consent", c.consent},
                           {"ingest_token", c.token},
                           {"ingest_base_url", server().url("")},
                           {"auto_update_check", true},
                           {"update_manifest_url", server().url(kManifestPath)}});
        AppRig rig;
        rig.installScripted();
        ASSERT_TRUE(rig.app.init());
        if (c.sent) {
            // The server sees the last request before the worker has its answer;
            // the queue file says when the worker has done with the item.
            ASSERT_TRUE(waitFor([&] { return readQueue().at(0).at("status") == "uploaded"; }, 20s));
        } else {
            ASSERT_TRUE(waitFor([&] { return rig.app.updater->state() == update::UpdateState::Available; }, 15s));
            std::this_thread::sleep_for(300ms);
        }
        ASSERT_TRUE(shutdownInTime(rig.app));
        std::vector<std::string> ingest;
        std::string bearer;
        for (const RecordedRequest& r : server().requests()) {
            if (r.target == kManifestPath) continue;
            ingest.push_back(r.method + " " + r.target);
            if (r.target == "/ingest/v1/upload-ticket") bearer = r.header("Authorization");
        }
        if (c.sent) {
            EXPECT_EQ(ingest, (std::vector<std::string>{"POST /ingest/v1/upload-ticket", "PUT /store/k1",
                                                        "POST /ingest/v1/complete"}));
            EXPECT_EQ(bearer, std::string("Bearer ") + c.token);
            EXPECT_EQ(readQueue().at(0).at("status"), "uploaded");
        } else {
            EXPECT_TRUE(ingest.empty());
            EXPECT_EQ(readQueue().at(0).at("status"), "pending");
        }
    }
}

}  // namespace
}  // namespace orvel
