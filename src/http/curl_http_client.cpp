// IHttpClient over libcurl. Each request runs its own easy handle inside a
// private multi handle so that the caller's cancel flag is seen within one poll
// interval, also while the peer stalls; only the cookie store is shared between
// requests of one client.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "http/detail/test_hooks.h"
#include "http/http_client.h"

namespace orvel::platform {

namespace {

constexpr const char* kUserAgent = "ORVELScanner/1.0";
constexpr int32_t kDefaultTimeoutMs = 10000;
// How long one wait for socket activity may last before the cancel flag is read again.
constexpr int kPollIntervalMs = 50;

std::once_flag g_curlGlobalInit;

std::mutex g_caFileMutex;
std::string g_caFile;  // guarded by g_caFileMutex

std::string caFileForNewClient() {
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    return g_caFile;
}

// RFC 9110 token characters: what a header name may hold.
bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// A value holding CR, LF or NUL would end the header line early and let the
// rest of the value pose as headers of its own.
bool isSafeHeaderValue(const std::string& v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

// State of one transfer, handed to the callbacks.
struct Transfer {
    const HttpRequest* req = nullptr;
    std::string body;
    size_t received = 0;   // decoded bytes seen so far
    size_t sent = 0;       // bytes of an uploaded body already handed to libcurl
    bool too_large = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    const size_t cap = t->req->max_body_bytes;
    if (cap != 0 && len > cap - t->received) {
        t->too_large = true;
        return 0;  // anything but len is a write error
    }
    t->received += len;
    if (t->req->on_data) return t->req->on_data(std::string_view(data, len)) ? len : 0;
    t->body.append(data, len);
    return len;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string& body = t->req->body;
    const size_t n = std::min(size * count, body.size() - t->sent);
    std::copy_n(body.data() + t->sent, n, buffer);
    t->sent += n;
    return n;
}

// libcurl rewinds an upload when it must send the body again on a new connection.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->req->body.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t->sent = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool cancelRaised(const HttpRequest& req) { return req.cancel && req.cancel->load(std::memory_order_relaxed); }

class CurlHttpClient final : public IHttpClient {
public:
    CurlHttpClient() : ca_file_(caFileForNewClient()) {
        std::call_once(g_curlGlobalInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
        share_ = curl_share_init();
        if (!share_) return;  // the client still works, without a cookie store
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }

    ~CurlHttpClient() override {
        if (share_) curl_share_cleanup(share_);
    }

    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    HttpResponse request(const HttpRequest& req) override;

private:
    // libcurl takes a different lock kind for each kind of shared data; one mutex
    // per kind keeps a holder of one kind from blocking (or, when libcurl nests
    // two kinds, deadlocking) a holder of another.
    std::mutex& mutexFor(curl_lock_data data) {
        const auto i = static_cast<size_t>(data);
        return share_mutexes_[i < share_mutexes_.size() ? i : share_mutexes_.size() - 1];
    }
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlHttpClient*>(user)->mutexFor(data).lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlHttpClient*>(user)->mutexFor(data).unlock();
    }

    HttpResponse perform(CURL* easy, const HttpRequest& req, Transfer& transfer);

    const std::string ca_file_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> share_mutexes_;
};

// Builds the header list; refuses a header that could inject others.
bool buildHeaders(const HttpRequest& req, curl_slist** list, std::string& error) {
    for (const auto& [name, value] : req.headers) {
        if (!isToken(name) || !isSafeHeaderValue(value)) {
            error = "invalid header: " + name;
            return false;
        }
        // "Name:" with nothing after it would make libcurl drop the header;
        // "Name;" is its way to send one with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(*list, line.c_str());
        if (!next) {
            error = "curl: out of memory";
            return false;
        }
        *list = next;
    }
    curl_slist* next = curl_slist_append(*list, "Expect:");
    if (!next) {
        error = "curl: out of memory";
        return false;
    }
    *list = next;
    return true;
}

HttpResponse CurlHttpClient::request(const HttpRequest& req) {
    HttpResponse resp;
    if (!isToken(req.method)) {
        resp.error = "invalid method: " + req.method;
        return resp;
    }
    curl_slist* headers = nullptr;
    if (!buildHeaders(req, &headers, resp.error)) {
        curl_slist_free_all(headers);
        return resp;
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
        curl_slist_free_all(headers);
        resp.error = "curl_easy_init failed";
        return resp;
    }

    Transfer transfer;
    transfer.req = &req;

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // CURLOPT_VERBOSE stays off: it would print request headers, bearer tokens included.

    const int32_t t = req.timeout_ms > 0 ? req.timeout_ms : kDefaultTimeoutMs;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t / 1000 + 1));
    if (req.total_timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout_ms));

    if (req.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (!ca_file_.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (share_) {
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory only
    }

    if (req.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // An answer to HEAD has no body; without this libcurl would wait for one.
        if (req.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    resp = perform(easy, req, transfer);

    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return resp;
}

HttpResponse CurlHttpClient::perform(CURL* easy, const HttpRequest& req, Transfer& transfer) {
    HttpResponse resp;
    if (cancelRaised(req)) {
        resp.error = "cancelled";
        return resp;
    }
    CURLM* multi = curl_multi_init();
    if (!multi) {
        resp.error = "curl: out of memory";
        return resp;
    }
    curl_multi_add_handle(multi, easy);

    bool cancelled = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    CURLMcode multiError = CURLM_OK;
    while (!done) {
        int running = 0;
        multiError = curl_multi_perform(multi, &running);
        if (multiError != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (cancelRaised(req)) {
            cancelled = true;
            break;
        }
        multiError = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
        if (multiError != CURLM_OK) break;
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);

    if (cancelled) {
        resp.error = "cancelled";
    } else if (multiError != CURLM_OK) {
        resp.error = std::string("curl: ") + curl_multi_strerror(multiError);
    } else if (transfer.too_large) {
        resp.error = "response too large";
    } else if (result != CURLE_OK) {
        resp.error = std::string("curl: ") + curl_easy_strerror(result);
    } else {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        resp.ok = true;
        resp.status = static_cast<int32_t>(status);
        resp.body = std::move(transfer.body);
    }
    return resp;
}

}  // namespace

std::unique_ptr<IHttpClient> makeHttpClient() {
    try {
        return std::make_unique<CurlHttpClient>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace detail {

void setCaFileForTests(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    g_caFile = path;
}

}  // namespace detail

}  // namespace orvel::platform
