// The HTTP client against a local HTTPS server (tests/support/https): one
// Python server for the whole suite, started before the first test and killed
// by pid after the last (test::HttpsServerTest); routes change per test. Only
// 127.0.0.1 is contacted.
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/https/https_test_fixture.h"

namespace orvel::platform {
namespace {

using nlohmann::json;
using test::HttpsServer;
using test::TestPki;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since start. Used to bound how long a failing request
// may take.
int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The shared server comes from HttpsServerTest. Each test gets a new client from makeHttpClient,
// so no client state, such as cookies, crosses between tests.
class HttpClientTest : public test::HttpsServerTest {
protected:
    void SetUp() override {
        // The base SetUp must run first so that server() is valid.
        HttpsServerTest::SetUp();
        server_ = &server();
        client_ = makeHttpClient();
        // An assertion failure here ends the test before any body uses a null client.
        ASSERT_TRUE(client_);
    }

    // Only the URL is set. Method, headers, timeouts, limits and callbacks keep their defaults.
    HttpRequest get(const std::string& path) const {
        HttpRequest r;
        r.url = server_->url(path);
        return r;
    }

    HttpsServer* server_ = nullptr;
    std::unique_ptr<IHttpClient> client_;
};

// HTTP error statuses and a redirect still count as completed exchanges: ok is true and error is
// empty, while status and body carry what the server sent.
TEST_F(HttpClientTest, EveryHttpStatusIsACompletedExchange) {
    server_->setRoutes(json::parse(R"([
        {"path": "/missing", "status": 404, "body": "<html>not here</html>"},
        {"path": "/broken", "status": 500, "body": "oops"},
        {"path": "/moved", "status": 302, "headers": [["Location", "/target"]], "body": "moved"},
        {"path": "/target", "body": "target"}
    ])"));
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    for (const Case& c : {Case{"/missing", 404, "<html>not here</html>"}, Case{"/broken", 500, "oops"},
                          Case{"/moved", 302, "moved"}}) {
        SCOPED_TRACE(c.path);
        HttpResponse r = client_->request(get(c.path));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.error, "");
    }
    // /moved redirects to /target, and no request for /target may reach the server, so the client
    // does not follow redirects.
    for (const auto& seen : server_->requests()) EXPECT_NE(seen.target, "/target") << "redirect followed";
}

TEST_F(HttpClientTest, MethodsSendTheirBodyOrNone) {
    server_->setRoutes(json::parse(R"([{"path": "/echo", "body": "done"}])"));
    // Ten bytes holding NULs, CR LF, 0xff, '=' and '&'. The explicit length keeps the embedded
    // NULs, which a C-string constructor would cut off.
    const std::string binary("a\0b\r\n\0\xff=&", 10);
    struct Case {
        const char* method;
        std::string body;
        std::string expectBody;
    };
    // POST and PUT send the body byte for byte. GET, DELETE and PATCH send none even when one is
    // set.
    const Case cases[] = {
        {"POST", binary, binary},
        {"PUT", binary, binary},
        {"GET", "ignored", ""},
        {"DELETE", "ignored", ""},
        {"PATCH", "ignored", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Cleared for each case, so requests() holds only this case's request.
        server_->clearRequests();
        HttpRequest req = get("/echo");
        req.method = c.method;
        req.body = c.body;
        HttpResponse r = client_->request(req);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "done");
        auto seen = server_->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].body, c.expectBody);
        // Every request carries the client's fixed User-Agent.
        EXPECT_EQ(seen[0].header("User-Agent"), "ORVELScanner/1.0");
    }
}

// The caller's headers reach the server ordered by name, not by insertion order. An empty value is
// still sent, and no Expect header appears.
TEST_F(HttpClientTest, HeadersGoInByteOrderWithoutExpect) {
    server_->setRoutes(json::parse(R"([{"path": "/h"}])"));
    HttpRequest req = get("/h");
    req.method = "POST";
    req.body.assign(2 << 20, 'x');  // large enough that libcurl would otherwise ask to continue
    req.headers["Zeta"] = "last";
    req.headers["X-Empty"] = "";
    req.headers["Alpha"] = "first";
    req.headers["Mid"] = "m";
    HttpResponse r = client_->request(req);
    ASSERT_TRUE(r.ok) << r.error;
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> ours;
    // The test relies on requests() keeping the order in which headers arrived, so filtering to
    // the four names keeps that order.
    for (const auto& [k, v] : seen[0].headers) {
        if (k == "Alpha" || k == "Mid" || k == "X-Empty" || k == "Zeta") ours.push_back(k + "=" + v);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Alpha=first", "Mid=m", "X-Empty=", "Zeta=last"}));
    EXPECT_FALSE(seen[0].hasHeader("Expect"));
    // The whole 2 << 20 = 2,097,152-byte body arrives even without the Expect handshake.
    EXPECT_EQ(seen[0].body.size(), req.body.size());
}

// Bad headers and non-HTTPS schemes are refused before any connection. The silent port never sees
// a client, status stays 0, and error names the cause.
TEST_F(HttpClientTest, RefusedBeforeAnyConnection) {
    test::SilentPort port;
    const std::string target = "127.0.0.1:" + std::to_string(port.port());
    struct Case {
        const char* what;
        std::string url;
        std::string name;
        std::string value;
        std::string error;
    };
    // Header errors name the header, never the value. So "invalid header: X-A" covers CR LF, LF
    // and NUL in a value, and an empty name gives "invalid header: " with nothing after it.
    const Case cases[] = {
        {"name with a blank", "https://" + target + "/", "Bad Name", "v", "invalid header: Bad Name"},
        {"name with a colon", "https://" + target + "/", "X:Y", "v", "invalid header: X:Y"},
        {"empty name", "https://" + target + "/", "", "v", "invalid header: "},
        {"name with CR LF", "https://" + target + "/", "A\r\nB", "v", "invalid header: A\r\nB"},
        {"value with CR LF", "https://" + target + "/", "X-A", "a\r\nX-Injected: 1", "invalid header: X-A"},
        {"value with LF", "https://" + target + "/", "X-A", "a\nb", "invalid header: X-A"},
        {"value with NUL", "https://" + target + "/", "X-A", std::string("a\0b", 3), "invalid header: X-A"},
        {"http", "http://" + target + "/", "", "", "curl: Unsupported protocol"},
        {"file", "file:///etc/hostname", "", "", "curl: Unsupported protocol"},
        {"ftp", "ftp://" + target + "/", "", "", "curl: Unsupported protocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest req;
        req.url = c.url;
        // Only the header cases add a header. The scheme cases send none, so their error can come
        // only from curl.
        if (c.error.rfind("invalid header", 0) == 0) req.headers[c.name] = c.value;
        HttpResponse r = client_->request(req);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(port.connected());
    }
}

// Each way a transfer can hang must fail with a "curl: " error and an empty body within within_ms.
TEST_F(HttpClientTest, TransportFailuresEndWithinTheirWindow) {
    test::SilentPort silent;
    server_->setRoutes(json::parse(R"([
        {"path": "/stall", "stall_after_headers_ms": -1, "body": "never"},
        {"path": "/drip", "drip_ms": 100, "body": "0123456789012345678901234567890123456789"}
    ])"));
    struct Case {
        const char* what;
        std::string url;
        int32_t timeout_ms;
        int64_t total_ms;
        int64_t within_ms;
    };
    // The silent port never answers the TLS handshake, /stall sends no body after its headers, and
    // the closed port refuses at once. The dripping body keeps data flowing, so only the 500 ms
    // total limit can end it.
    const Case cases[] = {
        {"never starts TLS", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", 1000, 0, 3000},
        {"stalls after the headers", server_->url("/stall"), 1000, 0, 5000},  // stall window 2 s
        {"closed port", "https://127.0.0.1:" + std::to_string(test::closedPort()) + "/", 1000, 0, 2000},
        {"total time-out on a dripping body", server_->url("/drip"), 10000, 500, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest req;
        req.url = c.url;
        req.timeout_ms = c.timeout_ms;
        req.total_timeout_ms = c.total_ms;
        const auto start = Clock::now();
        HttpResponse r = client_->request(req);
        EXPECT_LT(msSince(start), c.within_ms);
        EXPECT_FALSE(r.ok);
        // Transport errors start with "curl: ".
        EXPECT_EQ(r.error.rfind("curl: ", 0), 0u) << r.error;
        EXPECT_EQ(r.body, "");
    }
}

// Timeouts of 0 and -5 both fall back to the default. The two requests run on separate threads, so
// the test waits the 2.5 s delay once rather than twice.
TEST_F(HttpClientTest, NonPositiveTimeoutMeansTenSeconds) {
    // A 2.5 s wait before the answer outlasts a stall window of 1 s but not the default 11 s.
    server_->setRoutes(json::parse(R"([{"path": "/slow", "delay_ms": 2500, "body": "late"}])"));
    std::vector<std::thread> threads;
    HttpResponse results[2];
    const int32_t timeouts[2] = {0, -5};
    for (int i = 0; i < 2; ++i) {
        // Each thread writes only its own results slot, so no lock is needed. Both threads are
        // joined before the results are read.
        threads.emplace_back([&, i] {
            HttpRequest req = get("/slow");
            req.timeout_ms = timeouts[i];
            results[i] = client_->request(req);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "late");
    }
}

// The flag is raised after 400 ms, in the middle of a slow drip. The transfer must end within 1500
// ms with the error "cancelled".
TEST_F(HttpClientTest, CancelEndsADrippingTransfer) {
    server_->setRoutes(json::parse(R"([{"path": "/drip", "drip_ms": 200, "body": "01234567890123456789"}])"));
    std::atomic<bool> cancel{false};
    HttpRequest req = get("/drip");
    req.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cancel = true;
    });
    const auto start = Clock::now();
    HttpResponse r = client_->request(req);
    canceller.join();
    EXPECT_LT(msSince(start), 1500);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cancelled");

    // A flag raised before the call ends it without a request.
    server_->clearRequests();
    r = client_->request(req);
    EXPECT_EQ(r.error, "cancelled");
    // The server saw nothing: the raised flag is checked before a connection is made.
    EXPECT_TRUE(server_->requests().empty());
}

// max_body_bytes counts bytes after gzip decoding. A small gzip stream of 67108864 (64 MiB) zeros
// fails as "response too large" with no partial body.
TEST_F(HttpClientTest, BodyLimitCountsDecodedBytes) {
    server_->setRoutes(json::parse(R"([
        {"path": "/bomb", "gzip_zeros": 67108864},
        {"path": "/hundred", "body": "0123456789", "repeat": 10, "gzip": true}
    ])"));
    HttpResponse bomb = client_->request(get("/bomb"));
    EXPECT_FALSE(bomb.ok);
    EXPECT_EQ(bomb.error, "response too large");
    EXPECT_EQ(bomb.body, "");

    struct Case {
        size_t limit;
        bool ok;
    };
    // The 100-byte decoded body fails at a limit of 99, leaving r.body empty rather than cut to 99
    // bytes. It passes at 100, and it also passes at 0.
    for (const Case& c : {Case{99, false}, Case{100, true}, Case{0, true}}) {
        SCOPED_TRACE(c.limit);
        HttpRequest req = get("/hundred");
        req.max_body_bytes = c.limit;
        HttpResponse r = client_->request(req);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        EXPECT_EQ(r.body.size(), c.ok ? 100u : 0u);
    }
}

// With on_data set, the body goes to the callback and r.body stays empty. 8 bytes × 65536 =
// 524,288 bytes must arrive in total.
TEST_F(HttpClientTest, SinkTakesTheBody) {
    server_->setRoutes(json::parse(R"([{"path": "/big", "body": "abcdefgh", "repeat": 65536}])"));
    std::string sunk;
    HttpRequest req = get("/big");
    req.on_data = [&](std::string_view piece) {
        sunk.append(piece);
        return true;
    };
    HttpResponse r = client_->request(req);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(sunk.size(), 8u * 65536);

    // A callback that returns false aborts the transfer, which surfaces as a "curl: " error.
    req.on_data = [](std::string_view) { return false; };
    r = client_->request(req);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("curl: ", 0), 0u) << r.error;
}

// A server whose certificate comes from an unrelated CA, or is issued for another name, must fail
// the handshake before any request is read.
TEST_F(HttpClientTest, CertificatesAreVerified) {
    const TestPki& pki = TestPki::shared();
    struct Case {
        const char* what;
        std::string cert;
        std::string key;
    };
    for (const Case& c : {Case{"unrelated CA", pki.untrusted_cert, pki.untrusted_key},
                          Case{"other name", pki.wrong_name_cert, pki.wrong_name_key}}) {
        SCOPED_TRACE(c.what);
        HttpsServer other(c.cert, c.key);
        other.setRoutes(json::parse(R"([{"path": "/", "body": "secret"}])"));
        HttpRequest req;
        req.url = other.url("/");
        HttpResponse r = client_->request(req);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("curl: ", 0), 0u) << r.error;
        // No request reached the other server, so its body was never fetched.
        EXPECT_TRUE(other.requests().empty());
    }
}

// A cookie set by a response goes back only from the same client, and it is never written to the
// working directory.
TEST_F(HttpClientTest, CookiesStayInTheirClientAndInMemory) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("orvel-cookies-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path before = fs::current_path();
    // The working directory is moved to an empty temp directory, so any file written to a relative
    // path would make is_empty fail.
    fs::current_path(dir);

    server_->setRoutes(json::parse(R"([
        {"path": "/set", "headers": [["Set-Cookie", "sid=abc123; Path=/"]], "body": "set"},
        {"path": "/check", "body": "ok"}
    ])"));
    ASSERT_TRUE(client_->request(get("/set")).ok);
    ASSERT_TRUE(client_->request(get("/check")).ok);
    auto other = makeHttpClient();
    ASSERT_TRUE(other->request(get("/check")).ok);

    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 3u);
    // The same client sends the cookie on its next request. The client made at 586 sends no Cookie
    // header at all.
    EXPECT_EQ(seen[1].header("Cookie"), "sid=abc123");
    EXPECT_FALSE(seen[2].hasHeader("Cookie"));

    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

// One client shared by 8 threads × 20 requests must give 160 successful 200 responses.
TEST_F(HttpClientTest, OneClientServesManyThreads) {
    server_->setRoutes(json::parse(R"([
        {"path": "/set", "headers": [["Set-Cookie", "sid=shared; Path=/"]], "body": "set"},
        {"path": "/page", "body": "page"}
    ])"));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // (i + t) % 3 sends every third request to /set and the rest to /page. The offset
                // t staggers the threads, so cookie updates overlap with other threads' reads.
                HttpResponse r = client_->request(get((i + t) % 3 == 0 ? "/set" : "/page"));
                if (r.ok && r.status == 200) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace orvel::platform
