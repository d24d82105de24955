// The updater against a local HTTPS server (tests/support/https): one Python
// server for the suite, started before the first test and killed by pid after
// the last; only 127.0.0.1 is contacted. The system opener is replaced by a
// fake that records what it was given and exits as told.
#include "update/update_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sha256.h"
#include "foundation/test_env.h"
#include "support/https/https_test_server.h"

namespace orvel::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvel::testsupport::HttpsServer;
using orvel::testsupport::TestPki;
using Clock = std::chrono::steady_clock;

// The explicit length of 6 keeps the embedded zero byte, which a plain C string would cut short.
// The total size is 200006 bytes.
const std::string kInstaller = std::string("xar!\0\x01", 6) + std::string(200000, 'i');

// Standard base64 with padding, used to put binary bytes into the JSON routes given to the server.
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Only full 3-byte groups are read here. Each becomes a 24-bit value that is split into four
    // 6-bit alphabet indices.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
    }
    // One byte left gives two characters and "==". For example "M" (0x4D) gives index 19 then 16,
    // so "TQ==".
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint8_t(bytes[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        for (int s : {18, 12, 6}) out += abc[(v >> s) & 63];
        out += '=';
    }
    return out;
}

// What the fake opener saw.
struct Opened {
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::string> digests;
    int exit_status = 0;
};

class Updater : public testing::Test {
protected:
    // One server and one network setup serve the whole suite. Each test clears the server's
    // request log in SetUp.
    static void SetUpTestSuite() {
        orvel::testsupport::useTestNetwork(TestPki::shared());
        server_ = new HttpsServer(TestPki::shared().server_cert, TestPki::shared().server_key);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    orvel::testsupport::TempDir tmp;
    // TMPDIR points at the test's own folder, so downloads go to tmp/orvel_update and
    // folderEntries can check what is left there.
    orvel::testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    std::string folder = tmp.file("orvel_update");
    Opened opened;
    UpdateManager manager;

    // The fake opener hashes the file at the moment it is opened. This lets a test prove that the
    // file handed to the opener is the verified installer.
    void SetUp() override {
        server_->clearRequests();
        manager.setOpener([this](const std::string& path) {
            std::lock_guard<std::mutex> lock(opened.mutex);
            std::string hex;
            sha256File(path, &hex);
            opened.paths.push_back(path);
            opened.digests.push_back(hex);
            return opened.exit_status;
        });
    }

    // A manifest offering `version` of the installer at /dl/setup.pkg, and the installer itself.
    void serve(const std::string& version, const std::string& digest, const json& installer_route = json()) {
        // By default the installer route serves kInstaller. A route from the caller replaces it,
        // but its path is always forced to /dl/setup.pkg.
        json installer = installer_route.is_null() ? json{{"body_b64", base64(kInstaller)}} : installer_route;
        installer["path"] = "/dl/setup.pkg";
        // The manifest's url carries ?build=7, so a test can check that the download asks for the
        // exact URL. /broken.json is cut off after its first key, and /gone.json answers 404.
        server_->setRoutes(json::array({
            {{"path", "/updates/scanner/manifest.json"},
             {"body", json{{"version", version},
                           {"url", server_->url("/dl/setup.pkg?build=7")},
                           {"sha256", digest},
                           {"notes", "Исправления"}}
                          .dump()}},
            installer,
            {{"path", "/broken.json"}, {"body", "{\"version\": "}},
            {{"path", "/gone.json"}, {"status", 404}, {"body", "<html>404</html>"}},
        }));
    }

    static std::string goodDigest() { return orvel::update::sha256_hex(kInstaller.data(), kInstaller.size()); }

    // The state once the running check or download has ended (at most 20 s).
    static UpdateState settle(const UpdateManager& m) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            const UpdateState s = m.state();
            if (s != UpdateState::Checking && s != UpdateState::Downloading) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m.state();
    }
    // The same wait, applied to the fixture's own manager.
    UpdateState settle() { return settle(manager); }

    std::vector<std::string> folderEntries() {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overload makes a missing folder give an empty list instead of throwing.
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        return out;
    }

    static HttpsServer* server_;
};

HttpsServer* Updater::server_ = nullptr;

TEST_F(Updater, CheckOutcomes) {
    serve("v1.4", goodDigest());
    const struct {
        std::string path;
        const char* current;
        UpdateState state;
        std::string failure;
    } cases[] = {
        {"/updates/scanner/manifest.json", "1.3.3", UpdateState::Available, ""},
        {"/updates/scanner/manifest.json", "1.4.0", UpdateState::UpToDate, ""},
        {"/updates/scanner/manifest.json", "1.10", UpdateState::UpToDate, ""},
        {"/updates/scanner/manifest.json", "beta", UpdateState::UpToDate, ""},
        {"/gone.json", "1.3.3", UpdateState::Failed, "http 404"},
        {"/broken.json", "1.3.3", UpdateState::Failed, "manifest is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.current);
        UpdateManager m;
        // startCheck returns the state from before the call: Idle for the first call. The second
        // call finds a check already running and must not send another request, as the count of 6
        // at the end shows.
        EXPECT_EQ(m.startCheck(server_->url(c.path), c.current), UpdateState::Idle);
        // Current version "1.10" is compared as minor 10 against the offered minor 4, so it counts
        // as up to date. "beta" does not parse and also ends as UpToDate.
        EXPECT_NE(m.startCheck(server_->url(c.path), c.current), UpdateState::Idle);  // a second check does nothing
        EXPECT_EQ(settle(m), c.state);
        EXPECT_EQ(m.failure(), c.failure);
        if (c.state == UpdateState::Available) {
            EXPECT_EQ(m.manifest().version, "v1.4");
            EXPECT_EQ(m.manifest().notes, "Исправления");
            // dismiss returns the state it left. Only Available changes, to UpToDate; other states
            // stay as they are.
            EXPECT_EQ(m.dismiss(), UpdateState::Available);
            EXPECT_EQ(m.state(), UpdateState::UpToDate);
        } else {
            EXPECT_EQ(m.dismiss(), c.state);  // nothing to decline
            EXPECT_EQ(m.state(), c.state);
        }
    }
    EXPECT_EQ(server_->requests().size(), 6u);  // one request per check

    UpdateManager closed;
    // Connecting to a closed local port must fail inside the transfer, so the message carries the
    // curl error after a fixed prefix.
    closed.startCheck("https://127.0.0.1:" + std::to_string(orvel::testsupport::closedPort()) + "/m.json", "1.0");
    EXPECT_EQ(settle(closed), UpdateState::Failed);
    EXPECT_TRUE(closed.failure().starts_with("manifest fetch failed: curl: ")) << closed.failure();
}

TEST_F(Updater, HttpManifestUrlSendsNothing) {
    serve("v1.4", goodDigest());
    // A plain-http manifest URL is refused before any connection, so the server logs no request at
    // all.
    const std::string url = "http://" + server_->host() + "/updates/scanner/manifest.json";
    manager.startCheck(url, "1.3.3");
    EXPECT_EQ(settle(), UpdateState::Failed);
    EXPECT_EQ(manager.failure(), "manifest fetch failed: manifest URL is not https");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Updater, VerifiedInstallerReachesTheOpener) {
    serve("1.4.0", goodDigest());
    manager.startCheck(server_->url("/updates/scanner/manifest.json"), "1.3.3");
    ASSERT_EQ(settle(), UpdateState::Available);
    // launch is false until a download has reached Ready.
    EXPECT_FALSE(manager.launch());  // nothing to launch yet
    // startDownload also returns the state from before the call. The second call must not return
    // Available, because the download has already started.
    EXPECT_EQ(manager.startDownload(), UpdateState::Available);
    EXPECT_NE(manager.startDownload(), UpdateState::Available);
    ASSERT_EQ(settle(), UpdateState::Ready) << manager.failure();
    EXPECT_DOUBLE_EQ(manager.progress(), 1.0);

    const std::string path = folder + "/setup.pkg";
    EXPECT_EQ(manager.installerPath(), path);
    // Only the final file remains in the folder, and its mode is read-only for the owner (0400).
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"setup.pkg"});  // no partial file left
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    // The installer is sent as it is: no content encoding was asked for.
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/dl/setup.pkg?build=7");
    // requests[1] is the download, which follows the manifest request.
    EXPECT_EQ(requests[1].header("Accept-Encoding").find("gzip"), std::string::npos);

    EXPECT_TRUE(manager.launch());
    std::lock_guard<std::mutex> lock(opened.mutex);
    EXPECT_EQ(opened.paths, std::vector<std::string>{path});
    // The digest of the opened file equals the manifest digest, so the checked file is what the
    // opener receives.
    EXPECT_EQ(opened.digests, std::vector<std::string>{manager.manifest().sha256});
}

TEST_F(Updater, OpenerFailureMakesLaunchFalse) {
    serve("1.4.0", goodDigest());
    // The fake opener returns 1, and launch must then report false even though the opener was
    // called once.
    opened.exit_status = 1;
    manager.startCheck(server_->url("/updates/scanner/manifest.json"), "1.3.3");
    ASSERT_EQ(settle(), UpdateState::Available);
    manager.startDownload();
    ASSERT_EQ(settle(), UpdateState::Ready);
    EXPECT_FALSE(manager.launch());
    EXPECT_EQ(opened.paths.size(), 1u);
}

TEST_F(Updater, DigestMismatchLeavesNoFileAndNoLaunch) {
    std::string wrong = goodDigest();
    // Changing only the first hex digit keeps the digest a valid 64-digit string, so the manifest
    // still parses and the mismatch shows only after the download.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    serve("1.4.0", wrong);
    manager.startCheck(server_->url("/updates/scanner/manifest.json"), "1.3.3");
    ASSERT_EQ(settle(), UpdateState::Available);
    manager.startDownload();
    EXPECT_EQ(settle(), UpdateState::Failed);
    EXPECT_EQ(manager.failure(), "sha256 mismatch");
    EXPECT_TRUE(folderEntries().empty());
    EXPECT_FALSE(manager.launch());
    EXPECT_TRUE(opened.paths.empty());
}

TEST_F(Updater, DownloadFailuresLeaveNoFile) {
    const struct {
        json route;
        std::string failure_prefix;
    } cases[] = {
        {{{"status", 404}, {"body", "not here"}}, "http 404: https://"},
        {{{"body", ""}}, "empty download: https://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure_prefix);
        // Each row replaces the installer route, so one manifest leads to a 404 or to an empty
        // body.
        serve("1.4.0", goodDigest(), c.route);
        UpdateManager m;
        m.startCheck(server_->url("/updates/scanner/manifest.json"), "1.3.3");
        ASSERT_EQ(settle(m), UpdateState::Available);
        m.startDownload();
        EXPECT_EQ(settle(m), UpdateState::Failed);
        EXPECT_TRUE(m.failure().starts_with(c.failure_prefix)) << m.failure();
        EXPECT_TRUE(folderEntries().empty());
    }
}

TEST_F(Updater, DestructorCancelsADrippingDownload) {
    // The route's drip_ms option slows the 2000-byte body, so the download is still running after
    // 300 ms.
    serve("1.4.0", goodDigest(), json{{"body", std::string(2000, 'd')}, {"drip_ms", 20}});
    auto m = std::make_unique<UpdateManager>();
    m->startCheck(server_->url("/updates/scanner/manifest.json"), "1.3.3");
    ASSERT_EQ(settle(*m), UpdateState::Available);
    m->startDownload();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(m->state(), UpdateState::Downloading);
    const auto t0 = Clock::now();
    // Destroying the manager while it downloads must end within one second and leave no file in
    // the folder.
    m.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    EXPECT_TRUE(folderEntries().empty());
}

}  // namespace
}  // namespace orvel::update
