/*
 * Table tests for the updater's pure helpers: manifest parsing, version parsing and comparison,
 * the hex digest check, and choosing where a download goes. Each table row runs under
 * SCOPED_TRACE, so a failure names its row. The DownloadPath fixture points TMPDIR at a fresh
 * temporary folder for the length of each test. defaultDownloadPath is then expected to build a
 * private orvel_update folder inside it, or to give an empty string when that folder is unsafe or
 * TMPDIR does not exist.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/test_env.h"
#include "update/update_manager.h"

namespace orvel::update {
namespace {

namespace fs = std::filesystem;

// 64 lowercase hex digits; every parsed digest that succeeds is compared with this exact string.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseManifest, Table) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const struct {
        const char* name;
        std::string text;
        // An empty error string means the row expects success.
        std::string error;  // empty: ok
        bool mandatory;
    } cases[] = {
        {"complete",
         R"({"version":"1.4.0","url":"https://h/s.pkg","sha256":")" + kDigest +
             R"(","notes":"Быстрее","mandatory":true})",
         "", true},
        {"scheme in capitals", R"({"version":"1","url":"HTTPS://h/s.pkg","sha256":")" + kDigest + "\"}", "", false},
        {"digest in capitals", R"({"version":"1","url":"https://h/s","sha256":")" + upper + "\"}", "", false},
        {"mandatory as text", R"({"version":"1","url":"https://h/s","sha256":")" + kDigest + R"(","mandatory":"yes"})",
         "", false},
        {"plain http", R"({"version":"1","url":"http://h/s.pkg","sha256":")" + kDigest + "\"}",
         "manifest url is not https", false},
        {"short url", R"({"version":"1","url":"https:/","sha256":")" + kDigest + "\"}", "manifest url is not https",
         false},
        {"63 digits", R"({"version":"1","url":"https://h/s","sha256":")" + kDigest.substr(1) + "\"}",
         "manifest sha256 is not 64 hex chars", false},
        {"not hex", R"({"version":"1","url":"https://h/s","sha256":")" + std::string(64, 'g') + "\"}",
         "manifest sha256 is not 64 hex chars", false},
        {"no digest", R"({"version":"1","url":"https://h/s"})", "manifest has no sha256", false},
        {"digest a number", R"({"version":"1","url":"https://h/s","sha256":5})", "manifest has no sha256", false},
        {"version a number", R"({"version":1.4,"url":"https://h/s","sha256":")" + kDigest + "\"}",
         "manifest missing version/url", false},
        {"no url", R"({"version":"1"})", "manifest missing version/url", false},
        {"array", "[1,2]", "manifest is not valid JSON", false},
        {"broken", "{\"version\":", "manifest is not valid JSON", false},
        {"nested deep", std::string(5000, '[') + std::string(5000, ']'), "manifest is not valid JSON", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row checks ok, the error text and mandatory together. mandatory holds only for a
        // real JSON true, so the row with "yes" expects false.
        const Manifest m = parseManifest(c.text);
        EXPECT_EQ(m.ok, c.error.empty());
        EXPECT_EQ(m.error, c.error);
        EXPECT_EQ(m.mandatory, c.mandatory);
        if (m.ok) {
            // The uppercase row also yields kDigest, so a parsed digest is expected in lowercase.
            EXPECT_EQ(m.sha256, kDigest);
        }
    }
    // The first row is parsed again to check the fields that the loop does not compare.
    const Manifest m = parseManifest(cases[0].text);
    EXPECT_EQ(m.version, "1.4.0");
    EXPECT_EQ(m.url, "https://h/s.pkg");
    EXPECT_EQ(m.notes, "Быстрее");
}

TEST(ParseVersion, Table) {
    const struct {
        const char* text;
        std::optional<Version> expected;
    } cases[] = {
        {"1.3.3", Version{1, 3, 3}},
        {"v1.4", Version{1, 4, 0}},
        {" V2", Version{2, 0, 0}},
        {"vv 3.1", Version{3, 1, 0}},
        {"1.3.3-beta", Version{1, 3, 3}},
        {"1.2.", Version{1, 2, 0}},
        {"1..2", Version{1, 0, 0}},
        {"1.2.3.4", Version{1, 2, 3}},
        {"999999999.0.999999999", Version{999999999, 0, 999999999}},
        {"1234567890", std::nullopt},
        {"1.0.1234567890", std::nullopt},
        {"x1.0", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"-1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // v starts at 7.7.7, so a failed parse can be seen to leave the output untouched.
        Version v{7, 7, 7};
        EXPECT_EQ(parseVersion(c.text, v), c.expected.has_value());
        const Version want = c.expected.value_or(Version{7, 7, 7});  // untouched on failure
        EXPECT_EQ(v.major, want.major);
        EXPECT_EQ(v.minor, want.minor);
        EXPECT_EQ(v.patch, want.patch);
    }
    // The comparison is numeric and goes field by field: 3 < 10 in the patch, and a larger major
    // wins whatever the minor and patch.
    EXPECT_EQ(compareVersions({1, 4, 0}, {1, 3, 3}), 1);
    EXPECT_EQ(compareVersions({1, 3, 3}, {1, 3, 3}), 0);
    EXPECT_EQ(compareVersions({1, 3, 3}, {1, 3, 10}), -1);
    EXPECT_EQ(compareVersions({2, 0, 0}, {1, 99, 99}), 1);
    EXPECT_TRUE(isSha256Hex(kDigest));
    // 65 characters is rejected even though all of them are hex.
    EXPECT_FALSE(isSha256Hex(kDigest + "0"));
}

// Each test gets a new temporary folder as TMPDIR; dir is the orvel_update folder expected inside
// it.
class DownloadPath : public testing::Test {
protected:
    orvel::testsupport::TempDir tmp;
    orvel::testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    std::string dir = tmp.file("orvel_update");
};

TEST_F(DownloadPath, NamesTheLastSegment) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h/rel/OrvelScanner-1.4.pkg", "OrvelScanner-1.4.pkg"},
        {"https://h/rel/setup.pkg?token=abc/def", "setup.pkg"},
        {"https://h/rel/", "orvel_setup"},
        {"https://h/rel/?x=1", "orvel_setup"},
        {"https://h/.", "orvel_setup"},
        {"https://h/..", "orvel_setup"},
        {"https://h/..?x", "orvel_setup"},
        {"setup", "setup"},
        {"", "orvel_setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The query is cut before the last path segment is taken. Empty, "." and ".." segments
        // fall back to orvel_setup, and a URL with no slash is used whole.
        EXPECT_EQ(defaultDownloadPath(c.url), dir + "/" + c.name);
    }
    struct stat st {};
    // lstat does not follow links, so the folder created by the calls above must itself be a real
    // directory with mode 0700 exactly.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DownloadPath, RefusesAFolderThatIsNotPrivate) {
    // Writable by others.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    // A folder that others can write is refused with an empty string.
    EXPECT_EQ(defaultDownloadPath("https://h/s.pkg"), "");
    fs::remove(dir);

    // A link to a folder elsewhere.
    fs::create_directory(tmp.file("elsewhere"));
    ::chmod(tmp.file("elsewhere").c_str(), 0700);
    fs::create_directory_symlink(tmp.file("elsewhere"), dir);
    // A link is refused even when its target is a private directory.
    EXPECT_EQ(defaultDownloadPath("https://h/s.pkg"), "");
    fs::remove(dir);

    // A file.
    orvel::testsupport::writeFile(dir, "x");
    EXPECT_EQ(defaultDownloadPath("https://h/s.pkg"), "");
    fs::remove(dir);

    // Someone else's folder (only root can make one here).
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    // Changing the owner needs privilege, so without it the rest of the test is skipped and not
    // failed.
    if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "not root: no folder of another user";
    EXPECT_EQ(defaultDownloadPath("https://h/s.pkg"), "");
}

TEST_F(DownloadPath, UnknownTempFolder) {
    // A TMPDIR that does not exist gives an empty path.
    orvel::testsupport::ScopedEnv gone("TMPDIR", tmp.file("missing"));
    EXPECT_EQ(defaultDownloadPath("https://h/s.pkg"), "");
}

}  // namespace
}  // namespace orvel::update
