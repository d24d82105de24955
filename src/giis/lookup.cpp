// The registry lookup: the site has no API, so this does what its search form
// does. Log lines go straight to standard error; none of them carries the
// sessid or the answer's content.
#include <cstdio>

#include "giis/detail/lookup.h"
#include "giis/registry.h"
#include "http/http_client.h"

namespace orvel::giis {

namespace {

// The search form is posted to this path on the same host; the GET of the home page comes first
// because the POST needs the sessid found there.
constexpr const char* kFormPath = "/local/templates/dmdk_new/services_ajax/ajax.php";
// Both requests get the same limits, set in baseRequest, so a full lookup can take up to two such
// waits.
constexpr int32_t kTimeoutMs = 10000;
constexpr int64_t kTotalTimeoutMs = 30000;
// 1 << 20 = 1048576 bytes, the same figure as detail::kMaxBodyBytes, which parseResponse checks
// before parsing.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// A result carrying only the error text; every other field keeps the default of GIISInfo.
GIISInfo failure(std::string error) {
    GIISInfo info;
    info.error = std::move(error);
    return info;
}

// Settings shared by the GET and the POST. The caller's cancel flag is handed to both requests, so
// one flag can stop either step.
platform::HttpRequest baseRequest(const std::atomic<bool>* cancel) {
    platform::HttpRequest req;
    req.timeout_ms = kTimeoutMs;
    req.accept_compressed = true;
    req.max_body_bytes = kMaxAnswerBytes;
    req.total_timeout_ms = kTotalTimeoutMs;
    req.cancel = cancel;
    return req;
}

}  // namespace

namespace detail {

// Example: a page holding name="sessid" value="ab12" gives "ab12". The double-quoted form wins
// even when a single-quoted one stands earlier. An attribute order other than name then value is
// not found, and value="" gives "", which lookupUIN treats as no sessid.
std::string findSessid(const std::string& page) {
    static const std::string kDouble = "name=\"sessid\" value=\"";
    static const std::string kSingle = "name='sessid' value='";
    size_t at = page.find(kDouble);
    size_t start = at == std::string::npos ? std::string::npos : at + kDouble.size();
    if (at == std::string::npos) {
        at = page.find(kSingle);
        if (at == std::string::npos) return {};
        start = at + kSingle.size();
    }
    // The value may end at either kind of quote, whichever comes first. With no closing quote at
    // all the result is "".
    const size_t end = page.find_first_of("\"'", start);
    if (end == std::string::npos) return {};
    return page.substr(start, end - start);
}

// Example: "a b/" becomes "a%20b%2F", with upper-case hex digits. Each byte of a multi-byte UTF-8
// character becomes its own %XX.
std::string formEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Iterating as unsigned char keeps c >> 4 within 0..15 for bytes above 127, so kHex is indexed
    // within bounds.
    for (unsigned char c : value) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Leading zeros pass; a sign, blank or any non-ASCII digit fails, and the check does not depend on
// the locale.
bool isValidUin(const std::string& uin) {
    if (uin.size() != 16) return false;
    for (char c : uin) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The name is everything before the first colon, or the whole string when there is none. "a..b",
// "-a", "a." and ":80" fail, as does any underscore. A second colon lands in the port and fails
// the digit check, so IPv6 literals are refused.
bool isBareHost(const std::string& host) {
    const size_t colon = host.find(':');
    const std::string name = host.substr(0, colon);
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok) return false;
    }
    if (name.front() == '.' || name.front() == '-' || name.back() == '.' || name.back() == '-') return false;
    if (name.find("..") != std::string::npos) return false;
    if (colon == std::string::npos) return true;
    const std::string port = host.substr(colon + 1);
    // Port "0" and "65536" fail and "65535" passes. "00080" passes as 80, because only its length
    // and value are checked.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    // At most five ASCII digits, so std::stol cannot throw here and the value is at most 99999.
    const long n = std::stol(port);
    return n >= 1 && n <= 65535;
}

}  // namespace detail

// The config is read again on every call. An empty or malformed registry_host falls back to
// kDefaultRegistryHost, so the other overload always gets a bare host.
GIISInfo lookupUIN(const std::string& uin, const std::atomic<bool>* cancel) {
    std::string host = Config::load(Config::default_path()).registry_host;
    if (!detail::isBareHost(host)) host = kDefaultRegistryHost;
    return lookupUIN(uin, host, cancel);
}

// Steps in order: check the UIN, create a fresh client, GET the home page, take the sessid, POST
// the form with it, and parse the answer. Any failed step returns at once with only an error set.
GIISInfo lookupUIN(const std::string& uin, const std::string& host, const std::atomic<bool>* cancel) {
    // The UIN goes into the form body as it is, so only digits may pass.
    if (!detail::isValidUin(uin)) return failure("invalid UIN");
    std::fprintf(stderr, "[giis] looking up UIN %s ...\n", uin.c_str());

    const auto client = platform::makeHttpClient();  // one per lookup: its cookies die with it
    if (!client) return failure("makeHttpClient() returned null");

    // host may carry ":port", so both strings keep it. home, with its slash, becomes the Referer
    // and origin becomes the Origin header.
    const std::string home = "https://" + host + "/";
    const std::string origin = "https://" + host;

    platform::HttpRequest get = baseRequest(cancel);
    get.method = "GET";
    get.url = home;
    const platform::HttpResponse page = client->request(get);
    // A transport error is reported with its own message. A response that succeeded but has an
    // empty body gets the generic message.
    if (!page.ok || page.body.empty()) {
        if (!page.error.empty()) return failure("GET " + host + " failed: " + page.error);
        return failure("Empty response from " + host);
    }

    const std::string sessid = detail::findSessid(page.body);
    if (sessid.empty()) return failure("sessid not found on " + host);
    std::fprintf(stderr, "[giis] sessid found, posting the search form\n");

    platform::HttpRequest post = baseRequest(cancel);
    post.method = "POST";
    post.url = origin + kFormPath;
    // The sessid comes from the page, so it is encoded to keep a '&' or '=' in it from splitting
    // the form fields.
    post.body = "sessid=" + detail::formEncode(sessid) + "&type=jewel&id=" + uin;
    post.headers["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8";
    post.headers["X-Requested-With"] = "XMLHttpRequest";
    post.headers["Origin"] = origin;
    post.headers["Referer"] = home;
    const platform::HttpResponse answer = client->request(post);
    if (!answer.ok || answer.body.empty()) {
        if (!answer.error.empty()) return failure("POST ajax.php failed: " + answer.error);
        return failure("Empty AJAX response");
    }

    std::fprintf(stderr, "[giis] got %zu bytes\n", answer.body.size());
    // parseResponse decides ok. An answer that parses but yields neither an item name nor a status
    // comes back not ok.
    GIISInfo info = parseResponse(answer.body);
    std::fprintf(stderr, "[giis] result: ok=%d metal=%s probe=%s metals=%zu mass=%s status=%s inserts=%zu\n",
                 info.ok ? 1 : 0, info.metal.c_str(), info.probe.c_str(), info.metals.size(), info.mass.c_str(),
                 info.status_text.c_str(), info.inserts.size());
    return info;
}

}  // namespace orvel::giis
