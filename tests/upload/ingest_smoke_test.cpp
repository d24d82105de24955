// The upload path against a local HTTPS server (tests/support/https): a real
// queue, the worker with its own HttpIngestTransport and libcurl client, and the
// Python server started by the test and killed by pid at its end. Only
// 127.0.0.1 is contacted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/test_env.h"
#include "support/https/https_test_server.h"
#include "upload/http_ingest_transport.h"
#include "upload/upload_worker.h"

namespace orvel::upload {
namespace {

using nlohmann::json;
using orvel::testsupport::HttpsServer;
using orvel::testsupport::TestPki;

TEST(IngestSmoke, TicketPutCompleteAndTelemetryOverHttps) {
    orvel::testsupport::useTestNetwork(TestPki::shared());
    HttpsServer server(TestPki::shared().server_cert, TestPki::shared().server_key);
    const std::string upload_url = server.url("/store/k1?sig=SECRETSIG");
    server.setRoutes(json::array({
        {{"path", "/ingest/v1/upload-ticket"}, {"method", "POST"},
         {"body", json{{"object_key", "k1"}, {"upload_url", upload_url},
                       {"required_headers", {{"x-amz-acl", "private"}}}}.dump()}},
        {{"path", "/store/k1"}, {"method", "PUT"}, {"status", 200}},
        {{"path", "/ingest/v1/complete"}, {"method", "POST"}, {"body", "{}"}},
        {{"path", "/ingest/v1/telemetry"}, {"method", "POST"}, {"status", 204}},
    }));

    orvel::testsupport::TempDir tmp;
    UploadQueue queue(tmp.file("queue"));
    queue.load();
    UploadItem item;
    item.id = "shot-1";
    item.file_path = tmp.file("shot.png");
    item.category = Category::scan;
    item.content_type = "image/png";
    const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + std::string(70000, 'p');
    orvel::testsupport::writeFile(item.file_path, bytes);
    item.size_bytes = static_cast<int64_t>(bytes.size());
    item.capture_context = json{{"source", "screenshot"}};
    ASSERT_TRUE(queue.enqueue(item));

    const WorkerConfig config{server.url(""), "tok-SECRET", "d-0011aabb", "1.3.3", "", ""};
    orvel::testsupport::StderrCapture err;
    {
        UploadWorker worker(queue, config, [] { return true; });
        worker.submitTelemetry(json{{"kind", "scan_counters"}, {"scans", 2}}, false);
        worker.start();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (queue.all()[0].status != "uploaded" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        worker.stop();
    }
    const std::string log = err.text();
    EXPECT_EQ(queue.all()[0].status, "uploaded");
    EXPECT_EQ(queue.all()[0].object_key, "k1");
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/ingest/v1/telemetry");
    EXPECT_EQ(json::parse(requests[0].body),
              (json{{"app_version", "1.3.3"}, {"device_id", "d-0011aabb"},
                    {"event", {{"kind", "scan_counters"}, {"scans", 2}}}}));
    EXPECT_EQ(requests[1].target, "/ingest/v1/upload-ticket");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-SECRET");
    EXPECT_EQ(json::parse(requests[1].body)["size_bytes"], bytes.size());
    EXPECT_EQ(requests[2].method, "PUT");
    EXPECT_EQ(requests[2].target, "/store/k1?sig=SECRETSIG");
    EXPECT_FALSE(requests[2].hasHeader("Authorization"));
    EXPECT_EQ(requests[2].header("x-amz-acl"), "private");
    EXPECT_EQ(requests[2].header("Content-Type"), "image/png");
    EXPECT_EQ(requests[2].body, bytes);
    EXPECT_EQ(requests[3].target, "/ingest/v1/complete");
    EXPECT_EQ(requests[3].body, R"({"object_key":"k1"})");
}

}  // namespace
}  // namespace orvel::upload
