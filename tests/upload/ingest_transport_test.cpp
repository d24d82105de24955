/*
 * Unit tests for HttpIngestTransport, with RecordingClient standing in for the HTTP client. Every
 * request goes into a shared Recorder and is answered by its replaceable `answer` function. The
 * Transport fixture builds transports tied to that recorder and to a cancel flag. Tests then check
 * URLs, headers, timeouts and exact JSON bodies, and how each kind of answer maps to ok, status,
 * permanence and error text. They cover ticket creation, the object PUT, completion and telemetry,
 * plus refusal of non-https URLs and keeping the token and signed query out of error strings.
 */
#include "upload/http_ingest_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/test_env.h"

namespace orvel::upload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::HttpRequest;
using platform::HttpResponse;

// Records every request and answers with `answer`.
struct Recorder {
    // Every request in arrival order; it is shared across transports, so tests that count per case
    // clear it first.
    std::vector<HttpRequest> requests;
    // Default reply of 200 with an empty JSON object, which is enough for calls whose answer a
    // test does not inspect.
    std::function<HttpResponse(const HttpRequest&)> answer = [](const HttpRequest&) { return reply(200, "{}"); };

    // ok=true means the client got an HTTP answer; the HTTP outcome lives in status, so a 403
    // reply is still ok at this level.
    static HttpResponse reply(int status, std::string body) {
        HttpResponse r;
        r.ok = true;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    // Models a request that got no HTTP response at all, such as a refused connection or
    // cancellation: only the error text is set.
    static HttpResponse noAnswer(std::string error) {
        HttpResponse r;
        r.error = std::move(error);
        return r;
    }
};

class RecordingClient : public platform::IHttpClient {
public:
    // The recorder is shared because the client itself is moved into the transport, while the
    // fixture keeps reading the requests.
    explicit RecordingClient(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
    HttpResponse request(const HttpRequest& req) override {
        // Recorded before answering, so requests whose answer is a failure are still counted.
        rec_->requests.push_back(req);
        return rec_->answer(req);
    }

private:
    std::shared_ptr<Recorder> rec_;
};

const std::string kToken = "tok-0123456789";

class Transport : public testing::Test {
protected:
    // One recorder for every transport `make()` builds, so requests from several transports
    // accumulate in it.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    // Its address is handed to each transport; tests check that every outgoing request carries
    // this same pointer.
    std::atomic<bool> cancel{false};
    orvel::testsupport::TempDir tmp;

    // The default base has no trailing slash; BaseUrlIsJoinedAsGiven shows that a trailing slash
    // is kept and yields a double slash.
    std::unique_ptr<HttpIngestTransport> make(const std::string& base = "https://ingest.test") {
        auto t = std::make_unique<HttpIngestTransport>(base, kToken, std::make_unique<RecordingClient>(rec));
        t->setCancelFlag(&cancel);
        return t;
    }

    // All three JSON endpoints share this form: POST, a 10 s timeout, compressed answers accepted
    // and the cancel pointer. The header map is compared whole, so any extra header fails the
    // check.
    void expectJsonForm(const HttpRequest& req, const std::string& url) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.url, url);
        EXPECT_EQ(req.timeout_ms, 10000);
        EXPECT_TRUE(req.accept_compressed);
        EXPECT_EQ(req.cancel, &cancel);
        EXPECT_EQ(req.headers, (std::map<std::string, std::string>{
                                   {"Accept", "application/json"},
                                   {"Authorization", "Bearer " + kToken},
                                   {"Content-Type", "application/json; charset=utf-8"}}));
    }
};

// duration_ms of -1 and an empty customer_ref and engine_version are left out of the body (see
// request 0), whereas a duration of 0 is sent (request 1).
TicketRequest sampleTicket() {
    TicketRequest r;
    r.device_id = "d-0011aabb";
    r.app_version = "1.3.3";
    r.category = Category::scan;
    r.content_type = "image/png";
    r.size_bytes = 4096;
    r.duration_ms = -1;
    r.consent = true;
    r.capture_context = json{{"source", "screenshot"}, {"os", "linux"}};
    return r;
}

// ---- requests -------------------------------------------------------------------

TEST_F(Transport, RequestForms) {
    auto t = make();
    TicketRequest r = sampleTicket();
    // Six calls in a fixed order, so requests 0–1 are tickets, 2–3 completions and 4–5 telemetry.
    t->createUploadTicket(r);
    r.duration_ms = 0;
    r.customer_ref = "c-7";
    r.engine_version = "e2";
    t->createUploadTicket(r);
    t->completeUpload("obj/1", "");
    t->completeUpload("obj/2", "abc");
    t->postTelemetry("d-0011aabb", "", "1.3.3", json{{"kind", "scan_counters"}, {"n", 3}}, nullptr);
    t->postTelemetry("d-0011aabb", "c-7", "", json{{"kind", "startup_profile"}}, nullptr);

    ASSERT_EQ(rec->requests.size(), 6u);
    const std::string base = "https://ingest.test/ingest/v1/";
    for (int i : {0, 1}) expectJsonForm(rec->requests[i], base + "upload-ticket");
    for (int i : {2, 3}) expectJsonForm(rec->requests[i], base + "complete");
    for (int i : {4, 5}) expectJsonForm(rec->requests[i], base + "telemetry");
    // Bodies are compared as exact strings: compact, with keys in sorted order. Optional fields
    // appear only when set.
    EXPECT_EQ(rec->requests[0].body,
              R"({"app_version":"1.3.3","capture_context":{"os":"linux","source":"screenshot"},"category":"scan",)"
              R"("consent":true,"content_type":"image/png","device_id":"d-0011aabb","size_bytes":4096})");
    // Setting duration_ms to 0 and filling customer_ref and engine_version adds exactly those
    // three keys.
    EXPECT_EQ(rec->requests[1].body,
              R"({"app_version":"1.3.3","capture_context":{"os":"linux","source":"screenshot"},"category":"scan",)"
              R"("consent":true,"content_type":"image/png","customer_ref":"c-7","device_id":"d-0011aabb",)"
              R"("duration_ms":0,"engine_version":"e2","size_bytes":4096})");
    EXPECT_EQ(rec->requests[2].body, R"({"object_key":"obj/1"})");
    // client_sha256 is sent only when non-empty; request 2 has no such key.
    EXPECT_EQ(rec->requests[3].body, R"({"client_sha256":"abc","object_key":"obj/2"})");
    // An empty customer_ref is omitted, just as an empty app_version is in request 5.
    EXPECT_EQ(rec->requests[4].body,
              R"({"app_version":"1.3.3","device_id":"d-0011aabb","event":{"kind":"scan_counters","n":3}})");
    EXPECT_EQ(rec->requests[5].body,
              R"({"customer_ref":"c-7","device_id":"d-0011aabb","event":{"kind":"startup_profile"}})");
}

TEST_F(Transport, BaseUrlIsJoinedAsGiven) {
    auto t = make("https://ingest.test/");
    t->completeUpload("k", "");
    ASSERT_EQ(rec->requests.size(), 1u);
    // The path is appended without normalising slashes.
    EXPECT_EQ(rec->requests[0].url, "https://ingest.test//ingest/v1/complete");
}

TEST_F(Transport, PlainHttpBaseSendsNothing) {
    auto t = make("http://ingest.test");
    // All three calls are refused before anything is sent. The ticket carries http_status 0, and
    // ticket and telemetry share one error text.
    const UploadTicket ticket = t->createUploadTicket(sampleTicket());
    const CompleteResult done = t->completeUpload("k", "");
    std::string error;
    EXPECT_FALSE(t->postTelemetry("d", "", "", json::object(), &error));
    EXPECT_TRUE(rec->requests.empty());
    EXPECT_FALSE(ticket.ok);
    EXPECT_EQ(ticket.http_status, 0);
    EXPECT_EQ(ticket.error, "ingest base URL is not https");
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(error, "ingest base URL is not https");
}

// ---- ticket answers -------------------------------------------------------------

TEST_F(Transport, TicketAnswers) {
    const std::string good_url = "https://storage.test/b/k?X-Sig=SECRETSIG";
    // Each case gives the reply, the expected ok, the status, the error and the required headers.
    // Non-string header values are dropped, and a non-object required_headers counts as none. A
    // wrongly typed field such as expires_in "300" fails the whole parse. Error answers gain
    // "(code: message)" only when the body is JSON with a string code.
    const struct {
        const char* name;
        HttpResponse answer;
        bool ok;
        int status;
        std::string error;  // expected text, or its prefix when it ends with '*'
        std::map<std::string, std::string> headers;
    } cases[] = {
        {"full", Recorder::reply(200, json{{"object_key", "k"}, {"upload_url", good_url}, {"method", "POST"},
                                           {"expires_in", 300},
                                           {"required_headers", {{"x-amz-acl", "private"}, {"n", 5}}}}
                                          .dump()),
         true, 200, "", {{"x-amz-acl", "private"}}},
        {"headers as array", Recorder::reply(200, json{{"object_key", "k"}, {"upload_url", good_url},
                                                       {"required_headers", json::array({"a"})}}
                                                      .dump()),
         true, 200, "", {}},
        {"expires_in string", Recorder::reply(200, json{{"object_key", "k"}, {"upload_url", good_url},
                                                        {"expires_in", "300"}}
                                                       .dump()),
         false, 200, "ticket JSON parse error: *", {}},
        {"not json", Recorder::reply(200, "{\"upload_url\": \"" + good_url + "\", "), false, 200,
         "ticket JSON parse error: *", {}},
        {"array", Recorder::reply(200, "[1]"), false, 200, "ticket JSON parse error: *", {}},
        {"no key", Recorder::reply(200, json{{"upload_url", good_url}}.dump()), false, 200,
         "ticket response missing upload_url/object_key", {}},
        {"empty url", Recorder::reply(200, json{{"object_key", "k"}, {"upload_url", ""}}.dump()), false, 200,
         "ticket response missing upload_url/object_key", {}},
        {"http upload url", Recorder::reply(200, json{{"object_key", "k"}, {"upload_url", "http://s/k"}}.dump()),
         false, 200, "ticket upload_url is not https", {}},
        {"403 explained", Recorder::reply(403, R"({"code":"forbidden","message":"bad token"})"), false, 403,
         "http 403 (forbidden: bad token)", {}},
        {"403 message only", Recorder::reply(403, R"({"message":"bad token"})"), false, 403,
         "http 403 (: bad token)", {}},
        {"403 code not string", Recorder::reply(403, R"({"code":7,"message":"m"})"), false, 403, "http 403", {}},
        {"403 plain", Recorder::reply(403, "Forbidden"), false, 403, "http 403", {}},
        {"no answer", Recorder::noAnswer("curl: Couldn't connect to server"), false, 0,
         "curl: Couldn't connect to server", {}},
    };
    // Each case gets a fresh transport while the recorder persists; `answer` captures `c` by
    // reference, which stays valid for the iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec->answer = [&](const HttpRequest&) { return c.answer; };
        const UploadTicket t = make()->createUploadTicket(sampleTicket());
        EXPECT_EQ(t.ok, c.ok);
        EXPECT_EQ(t.http_status, c.status);
        // A trailing '*' in the expected text marks a prefix match, because parser messages follow
        // the fixed prefix.
        if (c.error.ends_with('*')) {
            EXPECT_TRUE(t.error.starts_with(c.error.substr(0, c.error.size() - 1))) << t.error;
        } else {
            EXPECT_EQ(t.error, c.error);
        }
        // Checked for every case, success or failure: the signed query and the bearer token never
        // appear in the error text.
        EXPECT_EQ(t.error.find("SECRETSIG"), std::string::npos) << t.error;
        EXPECT_EQ(t.error.find(kToken), std::string::npos);
        if (c.ok) {
            EXPECT_EQ(t.object_key, "k");
            EXPECT_EQ(t.upload_url, good_url);
            EXPECT_EQ(t.required_headers, c.headers);
        }
    }
    // With method and expires_in present they are copied from the answer; the next answer omits
    // both, and the defaults PUT and 0 apply.
    rec->answer = [&](const HttpRequest&) {
        return Recorder::reply(200, json{{"object_key", "k"}, {"upload_url", good_url}, {"method", "POST"},
                                         {"expires_in", 300}}
                                        .dump());
    };
    UploadTicket t = make()->createUploadTicket(sampleTicket());
    EXPECT_EQ(t.method, "POST");
    EXPECT_EQ(t.expires_in, 300);
    rec->answer = [&](const HttpRequest&) {
        return Recorder::reply(200, json{{"object_key", "k"}, {"upload_url", good_url}}.dump());
    };
    t = make()->createUploadTicket(sampleTicket());
    EXPECT_EQ(t.method, "PUT");
    EXPECT_EQ(t.expires_in, 0);
}

// ---- upload ---------------------------------------------------------------------

TEST_F(Transport, PutSendsTheFileWithoutTheToken) {
    const std::string path = tmp.file("clip.avi");
    // The length-taking constructor keeps the embedded NUL byte, so the 1007-byte body must arrive
    // unchanged.
    const std::string bytes = std::string("RIFF\0\x01\x02", 7) + std::string(1000, 'z');
    orvel::testsupport::writeFile(path, bytes);
    auto t = make();
    // A 201 reply counts as success for the PUT, unlike completion, where 201 is a failure.
    rec->answer = [](const HttpRequest&) { return Recorder::reply(201, ""); };
    std::string error = "untouched";
    EXPECT_TRUE(t->putObject("https://storage.test/k?sig=1", "video/x-msvideo", {{"x-amz-acl", "private"}}, path,
                             &error));
    ASSERT_EQ(rec->requests.size(), 1u);
    const HttpRequest& req = rec->requests[0];
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.url, "https://storage.test/k?sig=1");
    EXPECT_EQ(req.body, bytes);
    EXPECT_EQ(req.cancel, &cancel);
    // Only the content type and the ticket's headers are sent: no Authorization and no Accept.
    EXPECT_EQ(req.headers, (std::map<std::string, std::string>{{"Content-Type", "video/x-msvideo"},
                                                               {"x-amz-acl", "private"}}));

    // A lower-case content type from the ticket is the only one sent.
    EXPECT_TRUE(t->putObject("https://storage.test/k", "video/x-msvideo", {{"content-type", "application/octet-stream"}},
                             path, nullptr));
    // The lower-case key from the ticket replaces the transport's own Content-Type instead of
    // sitting beside it, so the match ignores case; a null error pointer is accepted here.
    EXPECT_EQ(rec->requests[1].headers,
              (std::map<std::string, std::string>{{"content-type", "application/octet-stream"}}));
}

TEST_F(Transport, PutFailures) {
    const std::string file = tmp.file("clip.avi");
    // A small valid file that the symlink case points at.
    orvel::testsupport::writeFile(file, "RIFF");
    const std::string fifo = tmp.file("fifo");
    // Opening a FIFO for reading can block until a writer appears; the 2 s check below catches
    // that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = tmp.file("link.avi");
    // A symlink to a readable regular file is refused with "cannot open file" rather than
    // followed.
    fs::create_symlink(file, link);
    const std::string big = tmp.file("big.avi");
    orvel::testsupport::writeFile(big, "");
    // 104857601 bytes is 100 MiB (104857600) plus one byte, the smallest size that counts as too
    // large; resize_file needs no real data written.
    fs::resize_file(big, 104857601);
    const std::string url = "https://storage.test/k?sig=SECRETSIG";

    // The first three cases reach the network, and in the 403 one the quoted query after '?' is
    // replaced by "...". The rest fail on local checks, so nothing is sent.
    const struct {
        const char* name;
        std::string path;
        std::string url;
        HttpResponse answer;
        std::string error;
        bool sent;
    } cases[] = {
        {"403 quoting the url", file, url,
         Recorder::reply(403, "<Error>SignatureDoesNotMatch for /k?sig=SECRETSIG</Error>"),
         "PUT http 403: <Error>SignatureDoesNotMatch for /k?...</Error>", true},
        {"500 empty", file, url, Recorder::reply(500, ""), "PUT http 500", true},
        {"no answer", file, url, Recorder::noAnswer("cancelled"), "cancelled", true},
        {"missing", tmp.file("gone.avi"), url, Recorder::reply(200, ""), "cannot open file: " + tmp.file("gone.avi"),
         false},
        {"fifo", fifo, url, Recorder::reply(200, ""), "not a regular file: " + fifo, false},
        {"folder", tmp.path().string(), url, Recorder::reply(200, ""),
         "not a regular file: " + tmp.path().string(), false},
        {"symlink", link, url, Recorder::reply(200, ""), "cannot open file: " + link, false},
        {"over 100 MiB", big, url, Recorder::reply(200, ""), "file too large: " + big, false},
        {"http upload url", file, "http://storage.test/k", Recorder::reply(200, ""), "upload URL is not https",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the sent count below reflects this case alone.
        rec->requests.clear();
        rec->answer = [&](const HttpRequest&) { return c.answer; };
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(make()->putObject(c.url, "video/x-msvideo", {}, c.path, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // a FIFO must not hang
        EXPECT_EQ(error, c.error);
        // Local failures such as missing, FIFO, folder, symlink, oversize or plain http must stop
        // before any request.
        EXPECT_EQ(rec->requests.size(), c.sent ? 1u : 0u);
    }
}

// ---- confirmation and telemetry -------------------------------------------------

TEST_F(Transport, CompleteAndTelemetryAnswers) {
    // Only 200 completes. 409 and 422 are permanent, while 201, 500 and no answer can be retried.
    // "(code: message)" is appended only for a JSON explanation.
    const struct {
        HttpResponse answer;
        bool ok;
        bool permanent;
        std::string error;
    } completes[] = {
        {Recorder::reply(200, ""), true, false, ""},
        {Recorder::reply(201, ""), false, false, "complete http 201"},
        {Recorder::reply(409, R"({"code":"conflict","message":"exists"})"), false, true,
         "complete http 409 (conflict: exists)"},
        {Recorder::reply(422, "nope"), false, true, "complete http 422"},
        {Recorder::reply(500, ""), false, false, "complete http 500"},
        {Recorder::noAnswer("curl: Timeout was reached"), false, false, "curl: Timeout was reached"},
    };
    for (const auto& c : completes) {
        rec->answer = [&](const HttpRequest&) { return c.answer; };
        const CompleteResult r = make()->completeUpload("k", "");
        EXPECT_EQ(r.ok, c.ok) << c.error;
        EXPECT_EQ(r.permanent, c.permanent) << c.error;
        EXPECT_EQ(r.error, c.error);
        // http_status mirrors whatever status the answer carried, including the no-answer case.
        EXPECT_EQ(r.http_status, c.answer.status);
    }

    // Telemetry accepts both 200 and 204. Its error text never includes the JSON explanation,
    // unlike tickets and completions.
    const struct {
        HttpResponse answer;
        bool ok;
        std::string error;
    } posts[] = {
        {Recorder::reply(200, ""), true, ""},
        {Recorder::reply(204, ""), true, ""},
        {Recorder::reply(500, R"({"code":"x","message":"y"})"), false, "telemetry http 500"},
        {Recorder::noAnswer("curl: Could not resolve host: ingest.test"), false,
         "curl: Could not resolve host: ingest.test"},
    };
    for (const auto& c : posts) {
        rec->answer = [&](const HttpRequest&) { return c.answer; };
        std::string error;
        EXPECT_EQ(make()->postTelemetry("d", "", "", json{{"kind", "k"}}, &error), c.ok);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace orvel::upload
