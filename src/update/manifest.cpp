// Manifest fetch and parse, versions and the download path.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/detail/config_file.h"
#include "http/http_client.h"
#include "update/detail/download.h"
#include "update/update_manager.h"

namespace orvel::update {

using nlohmann::json;

namespace {

// Lowers only `text`, so `prefix` must be written in lower case; a text shorter than the prefix
// fails at the size check before any read past its end.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Empty when the key is missing or not a string, so a numeric "version": 2 counts as absent and
// fails the version/url check.
std::string stringKey(const json& doc, const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Manifest fetchManifest(const std::string& url, const std::atomic<bool>* cancel) {
    Manifest m;
    // Over plain http anyone on the way could swap the installer's digest.
    if (!startsWithNoCase(url, "https://")) {
        m.error = "manifest fetch failed: manifest URL is not https";
        return m;
    }
    auto client = platform::makeHttpClient();
    if (!client) {
        m.error = "no http client";
        return m;
    }
    platform::HttpRequest req;
    req.url = url;
    req.timeout_ms = 10000;
    req.accept_compressed = true;
    req.max_body_bytes = detail::kMaxManifestBytes;
    req.total_timeout_ms = detail::kManifestTotalTimeoutMs;
    req.cancel = cancel;
    const platform::HttpResponse resp = client->request(req);
    // A transport failure keeps the client's text, or "transport error" when it gave none; any
    // status but 200, even another 2xx, fails as "http <status>" without parsing.
    if (!resp.ok) {
        m.error = "manifest fetch failed: " + (resp.error.empty() ? std::string("transport error") : resp.error);
        return m;
    }
    if (resp.status != 200) {
        m.error = "http " + std::to_string(resp.status);
        return m;
    }
    return parseManifest(resp.body);
}

Manifest parseManifest(const std::string& text) {
    Manifest m;
    // Depth is checked before parsing and parse runs without exceptions, so overly deep, malformed
    // or non-object input all reach the same "not valid JSON" error.
    const json doc = orvel::detail::nestingWithin(text, orvel::detail::kMaxJsonNesting)
                         ? json::parse(text, nullptr, false)
                         : json(json::value_t::discarded);
    if (!doc.is_object()) {
        m.error = "manifest is not valid JSON";
        return m;
    }
    m.version = stringKey(doc, "version");
    m.url = stringKey(doc, "url");
    m.sha256 = stringKey(doc, "sha256");
    m.notes = stringKey(doc, "notes");
    const auto mandatory = doc.find("mandatory");
    // Only a JSON boolean true sets it; the string "true" or the number 1 leave it false.
    m.mandatory = mandatory != doc.end() && mandatory->is_boolean() && mandatory->get<bool>();

    // Checks stop at the first failure, so a manifest lacking both url and sha256 reports only the
    // missing version/url.
    if (m.version.empty() || m.url.empty()) {
        m.error = "manifest missing version/url";
    } else if (m.url.size() < 8 || !startsWithNoCase(m.url, "https://")) {
        m.error = "manifest url is not https";
    } else if (m.sha256.empty()) {
        m.error = "manifest has no sha256";
    } else if (!isSha256Hex(m.sha256)) {
        m.error = "manifest sha256 is not 64 hex chars";
    } else {
        // Lower-cased only after the hex check passed, so whenever `ok` is true `sha256` holds
        // lower-case hex.
        for (char& c : m.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        m.ok = true;
    }
    return m;
}

bool isSha256Hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool parseVersion(const std::string& text, Version& out) {
    // Nine digits always fit a 32-bit part; more is not a version of ours.
    constexpr int kMaxDigits = 9;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == 'v' || text[i] == 'V')) ++i;
    const auto isDigit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    if (!isDigit(i)) return false;

    int32_t parts[3] = {0, 0, 0};
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            // A further part is read only when a dot is followed by a digit; otherwise parsing
            // stops with the remaining parts 0, so "1..2" gives 1.0.0.
            if (!(i < text.size() && text[i] == '.' && isDigit(i + 1))) break;
            ++i;
        }
        int digits = 0;
        int32_t value = 0;
        while (isDigit(i)) {
            // At most nine digits keeps `value` below 10^9 and inside int32, so "1234567890"
            // returns false and `out` stays untouched.
            if (++digits > kMaxDigits) return false;
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        parts[part] = value;
    }
    out = Version{parts[0], parts[1], parts[2]};
    return true;
}

int compareVersions(const Version& a, const Version& b) {
    const int32_t x[3] = {a.major, a.minor, a.patch};
    const int32_t y[3] = {b.major, b.minor, b.patch};
    for (int i = 0; i < 3; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

std::string defaultDownloadPath(const std::string& url) {
    namespace fs = std::filesystem;
    // The query is cut before the last slash is searched, so ".../a/setup.pkg?p=x/y" gives
    // "setup.pkg"; a URL ending in "/" leaves an empty name and falls back to "orvel_setup".
    std::string name = url.substr(0, url.find('?'));
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "orvel_setup";

    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) return {};
    const fs::path dir = tmp / "orvel_update";
    // EEXIST is accepted so a folder from an earlier run is reused; whether it may be used is
    // decided by the lstat check below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // The folder sits in a shared place: it must be a real folder of this user
    // that nobody else can write, or someone could swap the file between the
    // check of its digest and its launch.
    struct stat st {};
    // lstat does not follow links, so a symlink at this name fails S_ISDIR; the empty result tells
    // the caller no usable path exists.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0777) != 0700)
        return {};
    return (dir / name).string();
}

}  // namespace orvel::update
