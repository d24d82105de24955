#pragma once
// The one HTTP client of the program: HTTPS requests over libcurl, one call per
// request, blocking the calling thread. Failures come back as values; nothing
// throws and nothing is logged here.
//
// Contents:
//   HttpRequest     what to send, with its limits
//   HttpResponse    what came back
//   IHttpClient     the client; one object may serve several threads at once
//   makeHttpClient  the factory

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace orvel::platform {

// One request. Only "https" URLs are fetched; redirects are never followed.
struct HttpRequest {
    std::string method = "GET";                  // "POST" and "PUT" send `body`; other verbs send none
    std::string url;                             // absolute URL, passed to libcurl unchanged
    std::map<std::string, std::string> headers;  // sent in byte-wise key order; an empty value goes as "Name;"
    std::string body;                            // any bytes, NUL included
    int32_t timeout_ms = 10000;                  // connect limit and stall window; <= 0 means 10000
    bool accept_compressed = true;               // offer every encoding libcurl decodes

    // Most bytes accepted after decoding, on_data's included; beyond it the
    // request fails with "response too large". 0 means no limit.
    size_t max_body_bytes = size_t{16} << 20;
    // Limit on the whole transfer in milliseconds; 0 means none (only the stall rule).
    int64_t total_timeout_ms = 0;
    // When set and raised, the request ends soon with error "cancelled".
    const std::atomic<bool>* cancel = nullptr;
    // When set, receives the body in pieces instead of HttpResponse::body; returning
    // false ends the transfer as a write failure.
    std::function<bool(std::string_view)> on_data;
};

// The outcome. `ok` is true for every completed HTTP exchange, 4xx and 5xx included.
struct HttpResponse {
    bool ok = false;
    int32_t status = 0;  // HTTP status; 0 when !ok
    std::string body;    // the decoded body; empty when !ok or when on_data took it
    std::string error;   // empty when ok; "curl: ..." or one of the texts above otherwise
};

// An HTTP client. Requests made through one object share its in-memory cookie
// store and nothing else; cookies are never read from or written to disk.
class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    // Performs one request and waits for its end. Safe to call from several threads.
    virtual HttpResponse request(const HttpRequest& req) = 0;
};

// A new client over libcurl; null only when memory runs out.
std::unique_ptr<IHttpClient> makeHttpClient();

}  // namespace orvel::platform
