/*
 * Downloads a file through the platform HTTP client into a randomly named temporary file beside
 * the target. Each chunk goes through Sink, which writes it out and updates a running SHA-256.
 * Only after the status, size and optional digest checks pass is the temporary file synced, closed
 * and renamed over the target, and then its folder synced. Each failure after the temporary file
 * exists goes through discard, which closes and removes it. downloadToFile is the same download
 * with no digest and no cancel flag, and sha256File hashes an existing file in 64 KiB blocks.
 */
#include "update/detail/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "foundation/detail/atomic_file.h"
#include "foundation/random.h"
#include "foundation/sha256.h"
#include "http/http_client.h"
#include "update/update_manager.h"

namespace orvel::update {

namespace detail {

namespace {

std::string randomSuffix() {
    unsigned char bytes[4] = {};
    platform::secure_random_bytes(bytes, sizeof bytes);
    char text[9];
    // Four random bytes as eight hex digits, plus the terminator, fill the nine characters.
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

void syncFolderOf(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // An empty parent path means the current directory. Syncing the directory makes the rename
    // itself durable; a folder that cannot be opened is skipped without an error.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The file being written and its running digest.
struct Sink {
    int fd = -1;
    Sha256Ctx sha{};
    size_t bytes = 0;
    bool write_failed = false;

    // Loops over partial writes and retries on EINTR. The digest and byte count are updated only
    // after the whole chunk is written, so both always match the file's contents.
    bool take(std::string_view data) {
        const char* p = data.data();
        size_t left = data.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_failed = true;
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        sha256_update(sha, data.data(), data.size());
        bytes += data.size();
        return true;
    }
};

}  // namespace

bool downloadVerified(const std::string& url, const std::string& path, const std::string& expected_sha256,
                      const std::function<void(double)>& progress, const std::atomic<bool>* cancel,
                      std::string* error) {
    // Stores the reason when error is non-null and always yields false.
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    auto client = platform::makeHttpClient();
    if (!client) return fail("no http client");

    try {
        // Missing folders are created with mode 0700.
        orvel::detail::createFolders(std::filesystem::path(path).parent_path().string(), 0700);
    } catch (const std::exception&) {
        // The open below reports it.
    }
    // A name of our own beside the target: nothing already there (or planted
    // there as a link) is written through, and the target itself only ever
    // holds a complete, checked file.
    const std::string part = path + ".part-" + randomSuffix();
    Sink sink;
    // O_EXCL fails if the name already exists, and O_NOFOLLOW refuses a symbolic link.
    sink.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sink.fd < 0) return fail("cannot create file: " + path);
    sha256_init(sink.sha);

    const auto discard = [&](std::string text) {
        if (sink.fd >= 0) ::close(sink.fd);
        ::unlink(part.c_str());
        return fail(std::move(text));
    };

    platform::HttpRequest req;
    req.url = url;
    req.timeout_ms = 10000;
    // The digest is over the file's own bytes: no content decoding on the way.
    req.accept_compressed = false;
    // The body is capped at kMaxInstallerBytes (1 GiB).
    req.max_body_bytes = kMaxInstallerBytes;
    req.cancel = cancel;
    req.on_data = [&sink](std::string_view data) { return sink.take(data); };
    const platform::HttpResponse resp = client->request(req);

    if (!resp.ok) {
        // A failed write is reported as such, ahead of the response's own error text.
        if (sink.write_failed) return discard("write failed: " + path);
        return discard("download failed: " + (resp.error.empty() ? std::string("transport error") : resp.error));
    }
    if (resp.status != 200) return discard("http " + std::to_string(resp.status) + ": " + url);
    // Zero bytes are rejected even with status 200.
    if (sink.bytes == 0) return discard("empty download: " + url);

    unsigned char digest[32];
    sha256_final(sink.sha, digest);
    const std::string hex = sha256_to_hex(digest);
    // With no expected digest any content is accepted. The comparison is exact, so expected_sha256
    // must be lower-case hex.
    if (!expected_sha256.empty() && hex != expected_sha256) return discard("sha256 mismatch");

    // Read-only once checked: nothing of ours writes it again.
    const bool synced = ::fchmod(sink.fd, expected_sha256.empty() ? 0600 : 0400) == 0 && ::fsync(sink.fd) == 0;
    const bool closed = ::close(sink.fd) == 0;
    sink.fd = -1;
    // The rename happens only after the chmod, fsync and close all succeeded, so the target never
    // holds a partial file.
    if (!synced || !closed || ::rename(part.c_str(), path.c_str()) != 0) return discard("write failed: " + path);
    syncFolderOf(path);
    // progress is called here with 1.0 only on success.
    if (progress) progress(1.0);
    return true;
}

}  // namespace detail

bool downloadToFile(const std::string& url, const std::string& path, const std::function<void(double)>& progress,
                    std::string* error) {
    // An empty expected digest and no cancel flag.
    return detail::downloadVerified(url, path, "", progress, nullptr, error);
}

bool sha256File(const std::string& path, std::string* hex) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    Sha256Ctx ctx;
    sha256_init(ctx);
    std::string block(65536, '\0');
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), f);
        sha256_update(ctx, block.data(), n);
        // A short read ends the loop, and ferror tells a read error from end of file. A zero-byte
        // last read adds nothing to the digest.
        if (n < block.size()) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    if (!ok) return false;
    unsigned char digest[32];
    sha256_final(ctx, digest);
    // hex is optional; the return value alone reports whether hashing succeeded.
    if (hex) *hex = sha256_to_hex(digest);
    return true;
}

}  // namespace orvel::update
