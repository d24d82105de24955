#pragma once
// The installer download shared by downloadToFile and the update manager.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace orvel::update::detail {

// Largest installer accepted (1 GiB) and largest manifest (64 KiB).
inline constexpr size_t kMaxInstallerBytes = size_t{1} << 30;
inline constexpr size_t kMaxManifestBytes = 64 * 1024;
// The manifest fetch may take this long in all.
inline constexpr int64_t kManifestTotalTimeoutMs = 30000;

// GETs `url` (uncompressed, at most kMaxInstallerBytes) into a new file beside
// `path` (O_EXCL, O_NOFOLLOW, 0600), hashing it as it arrives. With a non-empty
// `expected_sha256` (lower case) only a file with that digest is renamed over
// `path`, made read-only; a mismatch gives "sha256 mismatch". On any failure
// the new file is removed and `error` (may be null) gets the reason.
bool downloadVerified(const std::string& url, const std::string& path, const std::string& expected_sha256,
                      const std::function<void(double)>& progress, const std::atomic<bool>* cancel,
                      std::string* error);

}  // namespace orvel::update::detail
