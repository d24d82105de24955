/*
 * Talks to an ingest service in two ways: createUploadTicket, completeUpload and postTelemetry go
 * through postJson, which POSTs JSON to the https base URL with the bearer token, while putObject
 * sends a file's bytes to the ticket's own upload URL with the ticket's headers and without adding
 * the token. A ticket supplies the upload_url, required_headers and object_key that putObject and
 * completeUpload take. Every request gets the same cancel pointer and 10 s timeout. Failure texts
 * that quote server answers pass through explanation, jsonMessage or redactedBody, so they carry
 * the server's reason but not the signed query.
 */
#include "upload/http_ingest_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "upload/detail/worker_timing.h"

namespace orvel::upload {

using nlohmann::json;

namespace {

constexpr int32_t kTimeoutMs = 10000;

// " (code: message)" when the answer is a JSON object that explains itself.
std::string explanation(const std::string& body) {
    // Parsing without exceptions turns a plain-text or HTML error page into a discarded value,
    // which adds nothing to the error.
    const json doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return {};
    std::string parts[2];
    const char* keys[2] = {"code", "message"};
    for (int i = 0; i < 2; ++i) {
        const auto it = doc.find(keys[i]);
        if (it == doc.end()) continue;
        // A key holding a non-string drops the whole explanation, while a missing key leaves its
        // part empty: {"message":"full"} gives " (: full)" and {"code":"quota","message":"full"}
        // gives " (quota: full)".
        if (!it->is_string()) return {};
        parts[i] = it->get<std::string>();
    }
    if (parts[0].empty() && parts[1].empty()) return {};
    return " (" + parts[0] + ": " + parts[1] + ")";
}

// The JSON library's message without the text it read last, which may be part
// of the upload URL and its signature.
std::string jsonMessage(const std::exception& e) {
    std::string text = e.what();
    // Everything from this marker on is dropped; a message without it is returned whole.
    const size_t cut = text.find("; last read:");
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

// A storage server's error page may quote the signed request: its query (the
// signature) is blanked and the page cut short.
std::string redactedBody(std::string body, const std::string& upload_url) {
    constexpr size_t kMaxKept = 512;
    const size_t q = upload_url.find('?');
    if (q != std::string::npos && q + 1 < upload_url.size()) {
        const std::string query = upload_url.substr(q + 1);
        // Each occurrence of the query becomes "...", and the next search starts 3 characters on,
        // just past the inserted text; a URL ending in "?" has no query to blank.
        for (size_t at = body.find(query); at != std::string::npos; at = body.find(query, at + 3))
            body.replace(at, query.size(), "...");
    }
    // The cut comes after blanking, so a query that straddles byte 512 is blanked whole instead of
    // leaving a visible prefix.
    if (body.size() > kMaxKept) body.resize(kMaxKept);
    return body;
}

bool readWholeFile(const std::string& path, std::string& out, std::string& error) {
    // O_NOFOLLOW: the queued path itself, never where a link points; O_NONBLOCK:
    // opening a FIFO must not wait for a writer (it is refused below anyway).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open file: " + path;
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        error = "fstat failed: " + path;
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file: " + path;
    } else if (st.st_size > detail::kMaxUploadBytes) {
        error = std::string(kPutTooLarge) + path;
    } else {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            // A read cut short by a signal is retried; end of file or an error before st_size
            // bytes, as when the file shrank, ends the loop and gives the short-read error, while
            // bytes added after fstat are never read.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == out.size();
        if (!ok) error = "fread short read: " + path;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool isHttpsUrl(const std::string& url) {
    static const char kScheme[] = "https://";
    if (url.size() < sizeof(kScheme) - 1) return false;
    for (size_t i = 0; i + 1 < sizeof(kScheme); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

// Delegates with the platform client; the three-argument form takes any client, and a null one
// makes every request fail with "no http client" and nothing sent.
HttpIngestTransport::HttpIngestTransport(std::string base_url, std::string token)
    : HttpIngestTransport(std::move(base_url), std::move(token), platform::makeHttpClient()) {}

HttpIngestTransport::HttpIngestTransport(std::string base_url, std::string token,
                                         std::unique_ptr<platform::IHttpClient> client)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)) {}

HttpIngestTransport::~HttpIngestTransport() = default;

platform::HttpResponse HttpIngestTransport::postJson(const char* path, const json& body) {
    platform::HttpResponse response;
    if (!isHttpsUrl(base_url_)) {
        // The bearer token would travel in clear text.
        response.error = "ingest base URL is not https";
        return response;
    }
    if (!client_) {
        response.error = "no http client";
        return response;
    }
    platform::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + path;
    request.timeout_ms = kTimeoutMs;
    request.accept_compressed = true;
    request.body = body.dump();
    request.headers["Accept"] = "application/json";
    request.headers["Authorization"] = "Bearer " + token_;
    request.headers["Content-Type"] = "application/json; charset=utf-8";
    // cancel_ stays null until setCancelFlag is called, and is passed as it is on every request.
    request.cancel = cancel_;
    return client_->request(request);
}

UploadTicket HttpIngestTransport::createUploadTicket(const TicketRequest& r) {
    json body = {{"device_id", r.device_id},
                 {"category", to_string(r.category)},
                 {"content_type", r.content_type},
                 {"size_bytes", r.size_bytes},
                 {"consent", r.consent},
                 {"capture_context", r.capture_context}};
    // Optional fields are sent only when set: empty strings are left out, and a negative
    // duration_ms such as -1 omits the key.
    if (!r.customer_ref.empty()) body["customer_ref"] = r.customer_ref;
    if (!r.app_version.empty()) body["app_version"] = r.app_version;
    if (!r.engine_version.empty()) body["engine_version"] = r.engine_version;
    if (r.duration_ms >= 0) body["duration_ms"] = r.duration_ms;

    UploadTicket ticket;
    const platform::HttpResponse response = postJson("/ingest/v1/upload-ticket", body);
    // http_status is set only once an answer arrived, so after a transport failure it keeps its
    // default.
    if (!response.ok) {
        ticket.error = response.error;
        return ticket;
    }
    ticket.http_status = response.status;
    if (response.status != 200) {
        ticket.error = "http " + std::to_string(response.status) + explanation(response.body);
        return ticket;
    }
    try {
        const json doc = json::parse(response.body);
        // This parse throws, and a non-object body is turned into a type_error, so malformed JSON,
        // a non-object, or a key of the wrong type read by value() all end in the catch below.
        if (!doc.is_object()) throw json::type_error::create(302, "type must be object, but is " + std::string(doc.type_name()), &doc);
        ticket.object_key = doc.value("object_key", std::string());
        ticket.upload_url = doc.value("upload_url", std::string());
        // A missing method defaults to "PUT" and a missing expires_in to 0; header values that are
        // not strings are skipped.
        ticket.method = doc.value("method", std::string("PUT"));
        ticket.expires_in = doc.value("expires_in", int32_t{0});
        const auto headers = doc.find("required_headers");
        if (headers != doc.end() && headers->is_object()) {
            for (const auto& [name, value] : headers->items())
                if (value.is_string()) ticket.required_headers[name] = value.get<std::string>();
        }
    } catch (const json::exception& e) {
        // The ticket is reset so no field read before the throw survives next to the error; only
        // the status is kept.
        ticket = UploadTicket{};
        ticket.http_status = response.status;
        ticket.error = "ticket JSON parse error: " + jsonMessage(e);
        return ticket;
    }
    // Even a parsed 200 answer is refused without both upload_url and object_key.
    if (ticket.upload_url.empty() || ticket.object_key.empty()) {
        ticket.error = "ticket response missing upload_url/object_key";
    } else if (!isHttpsUrl(ticket.upload_url)) {
        // The file would travel in clear text.
        ticket.error = "ticket upload_url is not https";
    } else {
        ticket.ok = true;
    }
    return ticket;
}

bool HttpIngestTransport::putObject(const std::string& upload_url, const std::string& content_type,
                                    const std::map<std::string, std::string>& required_headers,
                                    const std::string& file_path, std::string* error) {
    std::string failure;
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (!isHttpsUrl(upload_url)) return fail("upload URL is not https");
    if (!client_) return fail("no http client");

    platform::HttpRequest request;
    request.method = "PUT";
    request.url = upload_url;
    request.timeout_ms = kTimeoutMs;
    request.accept_compressed = true;
    request.cancel = cancel_;
    if (!readWholeFile(file_path, request.body, failure)) return fail(failure);

    bool has_content_type = false;
    // Names are compared in lower case, so a ticket header spelled "content-type" or
    // "Content-Type" keeps the caller's content_type out and the ticket's value is sent.
    for (const auto& [name, value] : required_headers) {
        request.headers[name] = value;
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        has_content_type = has_content_type || lower == "content-type";
    }
    if (!has_content_type) request.headers["Content-Type"] = content_type;

    const platform::HttpResponse response = client_->request(request);
    if (!response.ok) return fail(response.error);
    // Any 2xx succeeds; other statuses give "PUT http <status>", followed by ": " and the redacted
    // body when one came.
    if (response.status >= 200 && response.status < 300) return true;
    std::string text = "PUT http " + std::to_string(response.status);
    if (!response.body.empty()) text += ": " + redactedBody(response.body, upload_url);
    return fail(std::move(text));
}

CompleteResult HttpIngestTransport::completeUpload(const std::string& object_key, const std::string& client_sha256) {
    json body = {{"object_key", object_key}};
    if (!client_sha256.empty()) body["client_sha256"] = client_sha256;

    CompleteResult result;
    const platform::HttpResponse response = postJson("/ingest/v1/complete", body);
    if (!response.ok) {
        result.error = response.error;
        return result;
    }
    result.http_status = response.status;
    if (response.status == 200) {
        result.ok = true;
        return result;
    }
    // Only 409 and 422 mark the failure permanent; other statuses and transport failures leave
    // permanent false.
    result.permanent = response.status == 409 || response.status == 422;
    result.error = "complete http " + std::to_string(response.status) + explanation(response.body);
    return result;
}

bool HttpIngestTransport::postTelemetry(const std::string& device_id, const std::string& customer_ref,
                                        const std::string& app_version, const json& event, std::string* error) {
    json body = {{"device_id", device_id}, {"event", event}};
    if (!customer_ref.empty()) body["customer_ref"] = customer_ref;
    if (!app_version.empty()) body["app_version"] = app_version;

    const platform::HttpResponse response = postJson("/ingest/v1/telemetry", body);
    std::string text;
    if (!response.ok) {
        text = response.error;
    } else if (response.status >= 200 && response.status < 300) {
        return true;
    } else {
        text = "telemetry http " + std::to_string(response.status);
    }
    if (error) *error = std::move(text);
    return false;
}

}  // namespace orvel::upload
