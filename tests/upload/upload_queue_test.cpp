/*
 * Tests UploadQueue's folder and its index.json. Loading covers missing, valid and malformed
 * files, where a malformed one is kept aside as index.json.corrupt-*. Also covered are the exact
 * JSON form of UploadItem, mutators that write only on a real change, the pending and finished
 * caps, failed writes that keep changes in memory, and one owning process per folder. A changed
 * inode is read as evidence that the index was rewritten. Tests that change process limits or need
 * kills or a lock owner fork a child, so the test process itself is untouched.
 */
#include "upload/upload_queue.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/test_env.h"
#include "lock_holder.h"
#include "upload/detail/queue_limits.h"

namespace orvel::upload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvel::testsupport::readFile;
using orvel::testsupport::TempDir;
using orvel::testsupport::writeFile;

// A fixed created_at keeps the golden file text stable.
UploadItem makeItem(const std::string& id, const std::string& status = "pending") {
    UploadItem item;
    item.id = id;
    item.file_path = "/media/" + id + ".avi";
    item.content_type = "video/x-msvideo";
    item.size_bytes = 1234;
    item.duration_ms = 5000;
    item.capture_context = json{{"source", "recording"}};
    item.status = status;
    item.created_at = 1700000000000;
    return item;
}

// Returns 0 when stat fails; tests treat a new inode as proof that the index was written anew.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps only permission bits, so 0700 and 0600 compare directly.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Finds files set aside by load, matched by name prefix only.
std::vector<std::string> corruptFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("index.json.corrupt-")) out.push_back(e.path().string());
    return out;
}

// Builds a JSON array of n items with ids i0..i(n-1), all with the given status.
std::string itemsText(int n, const std::string& status) {
    json arr = json::array();
    for (int i = 0; i < n; ++i) arr.push_back(makeItem("i" + std::to_string(i), status));
    return arr.dump();
}

class QueueFolder : public testing::Test {
protected:
    TempDir tmp;
    // Members are initialised in declaration order, so `tmp` exists before `dir` is derived from
    // it; the folder itself is not created here.
    std::string dir = tmp.file("q");
    std::string index = dir + "/index.json";

    void writeIndex(const std::string& text) {
        fs::create_directories(dir);
        writeFile(index, text);
    }
};

// ---- loading --------------------------------------------------------------------

struct LoadCase {
    const char* name;
    const char* text;          // nullptr: no file at all
    size_t items;              // loaded
    bool set_aside;            // the file was kept as index.json.corrupt-<ms>
    const char* status;        // of the first item, when any
    // Expected category of the first loaded item.
    Category category;
};

TEST_F(QueueFolder, LoadCasesThenEnqueue) {
    // 100 nested empty arrays; the "too deep" case expects such a file to be set aside.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // A single bad item (a string attempts, a non-object entry) rejects the whole file, as does a
    // top-level object. A missing status reads as pending, and a missing or differently cased
    // category reads as video.
    const LoadCase cases[] = {
        {"missing", nullptr, 0, false, "", Category::video},
        {"object", R"({"id":"a"})", 0, true, "", Category::video},
        {"not json", "[{\"id\":", 0, true, "", Category::video},
        {"attempts string", R"([{"id":"a"},{"id":"b","attempts":"3"}])", 0, true, "", Category::video},
        {"item not object", R"([{"id":"a"}, 7])", 0, true, "", Category::video},
        {"too deep", deep.c_str(), 0, true, "", Category::video},
        {"no status", R"([{"id":"a","category":"scan"}])", 1, false, "pending", Category::scan},
        {"no category", R"([{"id":"a","status":"failed"}])", 1, false, "failed", Category::video},
        {"Scan capital", R"([{"id":"a","category":"Scan"}])", 1, false, "pending", Category::video},
        {"empty array", "[]", 0, false, "", Category::video},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no folder at all.
        fs::remove_all(dir);
        if (c.text) writeIndex(c.text);
        const std::string before = c.text ? c.text : "";

        UploadQueue q(dir);
        q.load();
        const auto items = q.all();
        ASSERT_EQ(items.size(), c.items);
        if (!items.empty()) {
            EXPECT_EQ(items[0].status, c.status);
            EXPECT_EQ(items[0].category, c.category);
        }
        const auto aside = corruptFiles(dir);
        ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
        if (c.set_aside) {
            // A rejected file is moved aside with its bytes unchanged, and the queue starts empty.
            EXPECT_EQ(readFile(aside[0]), before);  // kept byte for byte
        } else if (c.text) {
            EXPECT_EQ(readFile(index), before);  // load never writes
        }

        // Whatever load found, enqueue then writes a full array holding the loaded items plus the
        // new one.
        ASSERT_TRUE(q.enqueue(makeItem("new")));
        const json written = json::parse(readFile(index));
        ASSERT_TRUE(written.is_array());
        ASSERT_EQ(written.size(), c.items + 1);
        EXPECT_EQ(written.back()["id"], "new");
    }
}

TEST_F(QueueFolder, UnreadableIndexIsSetAside) {
    // A folder named index.json cannot be read as a file; it is still set aside, and a real index
    // is written afterwards.
    fs::create_directories(index);  // a folder where the file should be
    UploadQueue q(dir);
    q.load();
    EXPECT_TRUE(q.all().empty());
    EXPECT_EQ(corruptFiles(dir).size(), 1u);
    EXPECT_TRUE(q.enqueue(makeItem("a")));
    EXPECT_EQ(json::parse(readFile(index)).size(), 1u);
}

// The golden text shows two-space indentation, sorted keys, a trailing newline and non-ASCII text
// written unescaped. attempts 0 and an empty object_key are still written.
TEST_F(QueueFolder, GoldenFile) {
    UploadQueue q(dir);
    q.load();
    UploadItem item = makeItem("rec_20240101_120000-0a1b2c3d");
    item.category = Category::scan;
    item.content_type = "image/png";
    item.duration_ms = 0;
    item.capture_context = json{{"source", "screenshot"}, {"uin", "6430000123456789"}, {"note", "Проба"}};
    ASSERT_TRUE(q.enqueue(item));
    EXPECT_EQ(readFile(index),
              "[\n"
              "  {\n"
              "    \"attempts\": 0,\n"
              "    \"capture_context\": {\n"
              "      \"note\": \"Проба\",\n"
              "      \"source\": \"screenshot\",\n"
              "      \"uin\": \"6430000123456789\"\n"
              "    },\n"
              "    \"category\": \"scan\",\n"
              "    \"content_type\": \"image/png\",\n"
              "    \"created_at\": 1700000000000,\n"
              "    \"duration_ms\": 0,\n"
              "    \"file_path\": \"/media/rec_20240101_120000-0a1b2c3d.avi\",\n"
              "    \"id\": \"rec_20240101_120000-0a1b2c3d\",\n"
              "    \"object_key\": \"\",\n"
              "    \"size_bytes\": 1234,\n"
              "    \"status\": \"pending\"\n"
              "  }\n"
              "]\n");
    // It holds UINs: only the user may read it.
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(index), 0600u);

    // Reading the written record back must give the same JSON as the item that was enqueued.
    UploadItem back;
    from_json(json::parse(readFile(index))[0], back);
    EXPECT_EQ(json(back), json(item));
}

TEST(UploadItemJson, DefaultsAndCategoryText) {
    UploadItem item;
    EXPECT_EQ(item.status, "pending");
    EXPECT_TRUE(item.capture_context.is_object());
    EXPECT_EQ(to_string(Category::scan), "scan");
    // An out-of-range category prints as "video", and parsing is case-sensitive, so "SCAN" falls
    // back to video.
    EXPECT_EQ(to_string(static_cast<Category>(7)), "video");
    EXPECT_EQ(categoryFromString("scan"), Category::scan);
    EXPECT_EQ(categoryFromString("SCAN"), Category::video);
    // A default item serialises with all 11 keys seen in the golden file.
    EXPECT_EQ(json(item).size(), 11u);
}

// ---- mutators -------------------------------------------------------------------

struct MutatorCase {
    const char* name;
    // A plain function pointer, so only captureless lambdas fit the table.
    void (*apply)(UploadQueue&, const std::string& id);
    const char* status;  // of item "b" afterwards; nullptr: removed
    int32_t attempts;
};

TEST_F(QueueFolder, MutatorsChangeKnownIdsOnly) {
    // requeue keeps the attempt count, requeueTransient raises it from 2 to 3, and the other
    // mutators leave it at 2.
    const MutatorCase cases[] = {
        {"markUploading", [](UploadQueue& q, const std::string& id) { q.markUploading(id); }, "uploading", 2},
        {"markUploaded", [](UploadQueue& q, const std::string& id) { q.markUploaded(id, "obj/1"); }, "uploaded", 2},
        {"markFailed", [](UploadQueue& q, const std::string& id) { q.markFailed(id); }, "failed", 2},
        {"requeue", [](UploadQueue& q, const std::string& id) { q.requeue(id); }, "pending", 2},
        {"requeueTransient", [](UploadQueue& q, const std::string& id) { q.requeueTransient(id); }, "pending", 3},
        {"remove", [](UploadQueue& q, const std::string& id) { q.remove(id); }, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        UploadQueue q(dir);
        q.load();
        UploadItem b = makeItem("b", "uploading");
        b.attempts = 2;
        ASSERT_TRUE(q.enqueue(makeItem("a")));
        ASSERT_TRUE(q.enqueue(b));
        ASSERT_TRUE(q.enqueue(makeItem("c")));

        // An unknown id must leave the file's inode and the item count unchanged.
        const ino_t before = inodeOf(index);
        c.apply(q, "nobody");
        EXPECT_EQ(inodeOf(index), before) << "an unknown id rewrote the file";
        EXPECT_EQ(q.all().size(), 3u);

        c.apply(q, "b");
        EXPECT_NE(inodeOf(index), before) << "a change was not written";
        const auto items = q.all();
        // A second queue loads a copy of the index in its own folder, so its list can be compared
        // with the first queue's memory.
        UploadQueue reread(tmp.file("reread"));
        fs::create_directories(tmp.file("reread"));
        fs::copy_file(index, tmp.file("reread/index.json"), fs::copy_options::overwrite_existing);
        reread.load();
        EXPECT_EQ(json(reread.all()), json(items)) << "file and memory differ";
        if (!c.status) {
            ASSERT_EQ(items.size(), 2u);
            EXPECT_EQ(items[0].id, "a");
            EXPECT_EQ(items[1].id, "c");
        } else {
            ASSERT_EQ(items.size(), 3u);
            EXPECT_EQ(items[1].status, c.status);
            EXPECT_EQ(items[1].attempts, c.attempts);
        }
        // Only markUploaded records an object key.
        if (std::string(c.name) == "markUploaded") {
            EXPECT_EQ(items[1].object_key, "obj/1");
        }
        fs::remove_all(tmp.file("reread"));
    }
}

// Two pending items and no uploading one: resetting finds nothing, so the file is not rewritten.
TEST_F(QueueFolder, ResetStaleUploadingWritesOnlyOnChange) {
    writeIndex(itemsText(2, "pending"));
    UploadQueue q(dir);
    q.load();
    const ino_t untouched = inodeOf(index);
    q.resetStaleUploading();
    EXPECT_EQ(inodeOf(index), untouched);

    // Marking i1 uploading and resetting again returns it to pending, so both count as pending and
    // a write happens.
    q.markUploading("i1");
    const ino_t before = inodeOf(index);
    q.resetStaleUploading();
    EXPECT_NE(inodeOf(index), before);
    EXPECT_EQ(q.pendingCount(), 2u);
    // Both outputs start at 9 to show that counts overwrites them.
    uint64_t uploaded = 9, total = 9;
    q.counts(uploaded, total);
    EXPECT_EQ(uploaded, 0u);
    EXPECT_EQ(total, 2u);
}

// ---- source policy and folder ---------------------------------------------------

TEST(UploadSourcePolicy, Table) {
    // Only these four exact, lower-case strings under "source" in an object are allowed; other
    // types, keys or non-object contexts are refused.
    const struct {
        json context;
        bool allowed;
    } cases[] = {
        {{{"source", "recording"}}, true},
        {{{"source", "screenshot"}}, true},
        {{{"source", "confidence_hold"}}, true},
        {{{"source", "decoded_frame"}}, true},
        {{{"source", "Recording"}}, false},
        {{{"source", 5}}, false},
        {{{"source", "camera"}}, false},
        {{{"other", "recording"}}, false},
        {json::array({"recording"}), false},
        {json("recording"), false},
        {json(), false},
    };
    for (const auto& c : cases) {
        UploadItem item;
        item.capture_context = c.context;
        EXPECT_EQ(isAllowedUploadItem(item), c.allowed) << c.context.dump();
    }
    EXPECT_FALSE(isAllowedUploadSource(""));
}

TEST(UploadQueueDefaultDir, FollowsXdgThenHome) {
    // A non-empty XDG_CONFIG_HOME wins, and an empty or absent one falls back to HOME/.config.
    // With neither usable the path is just the relative "upload_queue".
    const struct {
        std::optional<std::string> xdg, home;
        const char* expected;
    } cases[] = {
        {"/x", "/h", "/x/radirudu-scanner/upload_queue"},
        {"", "/h", "/h/.config/radirudu-scanner/upload_queue"},
        {std::nullopt, "/h", "/h/.config/radirudu-scanner/upload_queue"},
        {std::nullopt, "", "upload_queue"},
        {"", std::nullopt, "upload_queue"},
    };
    for (const auto& c : cases) {
        orvel::testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        orvel::testsupport::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(UploadQueue::default_dir(), c.expected);
    }
}

// ---- write failures -------------------------------------------------------------

TEST_F(QueueFolder, FileWhereTheFolderShouldBeKeepsChangesInMemory) {
    // A regular file sits where the folder should be. Enqueue still reports success and changes
    // stay in memory, while the file is left untouched.
    writeFile(dir, "not a folder");
    UploadQueue q(dir);
    q.load();
    EXPECT_TRUE(q.enqueue(makeItem("a")));
    q.markFailed("a");
    EXPECT_EQ(q.all().size(), 1u);
    EXPECT_EQ(q.all()[0].status, "failed");
    EXPECT_EQ(readFile(dir), "not a folder");
}

TEST_F(QueueFolder, WriteCutShortLeavesTheOldFileWhole) {
    UploadQueue q(dir);
    q.load();
    ASSERT_TRUE(q.enqueue(makeItem("a")));
    const std::string before = readFile(index);

    // In a child, so the file-size limit stays there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing us
        // Limits file size to the current index plus 64 bytes, so rewriting with a 4096-byte pad
        // cannot fit.
        rlimit lim{static_cast<rlim_t>(before.size() + 64), static_cast<rlim_t>(before.size() + 64)};
        setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = true;
        try {
            UploadItem big = makeItem("b");
            big.capture_context["pad"] = std::string(4096, 'x');
            ok = q.enqueue(big) && q.all().size() == 2;  // queued in memory all the same
        } catch (...) {
            ok = false;
        }
        // `_exit` leaves the child without running test teardown; only its status reports the
        // result.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The old index survives whole and no .tmp file is left, so a failed write does not replace or
    // clutter the index.
    EXPECT_EQ(readFile(index), before);
    EXPECT_FALSE(fs::exists(index + ".tmp"));
}

// ---- caps -----------------------------------------------------------------------

TEST_F(QueueFolder, PendingCapRefusesNewItems) {
    // Exactly as many pending items as the cap allows.
    writeIndex(itemsText(static_cast<int>(detail::kMaxPending), "pending"));
    UploadQueue q(dir);
    q.load();
    const ino_t before = inodeOf(index);
    // Over the cap enqueue returns false and nothing is written.
    EXPECT_FALSE(q.enqueue(makeItem("one-too-many")));
    EXPECT_EQ(inodeOf(index), before);
    EXPECT_EQ(q.pendingCount(), detail::kMaxPending);

    // An item that leaves pending frees a slot for the next enqueue.
    q.markUploaded("i0", "k");  // one less pending: room again
    EXPECT_TRUE(q.enqueue(makeItem("fits")));
}

TEST_F(QueueFolder, FinishedItemsAreTrimmedOldestFirst) {
    // The cap's worth of uploaded items, plus a pending "waiting" at position 10 and a pending
    // "last" at the end, is two over the cap. Marking "last" failed makes finished records one too
    // many, so i0 goes, "waiting" shifts to position 9, and pending items are never trimmed.
    json arr = json::parse(itemsText(static_cast<int>(detail::kMaxFinishedKept), "uploaded"));
    arr.insert(arr.begin() + 10, json(makeItem("waiting")));
    arr.push_back(json(makeItem("last")));
    writeIndex(arr.dump());
    UploadQueue q(dir);
    q.load();
    q.markFailed("last");  // one finished record too many: the oldest goes
    const json written = json::parse(readFile(index));
    ASSERT_EQ(written.size(), detail::kMaxFinishedKept + 1);
    EXPECT_EQ(written[0]["id"], "i1");
    EXPECT_EQ(written[9]["id"], "waiting");
    EXPECT_EQ(written.back()["id"], "last");
    EXPECT_EQ(q.all().size(), written.size());
}

// ---- one owner per folder -------------------------------------------------------

TEST_F(QueueFolder, LockHeldByAnotherProcessKeepsChangesInMemory) {
    // The child enqueues this item and keeps holding the folder's lock.
    const UploadItem owned = makeItem("owned");
    {
        test::LockHolder other(dir, &owned);
        ASSERT_TRUE(other.held());
        UploadQueue q(dir);
        q.load();
        // This queue does not own the index yet can read it; its enqueue and markFailed succeed in
        // memory only.
        EXPECT_FALSE(q.ownsIndex());
        EXPECT_EQ(q.all().size(), 1u);  // it still reads the owner's file
        const ino_t before = inodeOf(index);
        EXPECT_TRUE(q.enqueue(makeItem("mine")));
        q.markFailed("owned");
        EXPECT_EQ(q.all().size(), 2u);
        EXPECT_EQ(inodeOf(index), before);  // nothing written
    }
    // Once the owner is gone the folder can be taken.
    UploadQueue later(dir);
    later.load();
    EXPECT_TRUE(later.ownsIndex());
    ASSERT_EQ(later.all().size(), 1u);
    EXPECT_EQ(later.all()[0].status, "pending");
}

// The child enqueues without end and signals once the fourth enqueue (k3) is done. The parent
// waits 50 ms more and then kills it, probably in the middle of a write.
TEST_F(QueueFolder, KillDuringEnqueueLeavesALoadableFile) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UploadQueue q(dir);
        q.load();
        for (int i = 0;; ++i) {
            q.enqueue(makeItem("k" + std::to_string(i)));
            if (i == 3) {
                char c = 0;
                (void)!write(ready[1], &c, 1);
            }
        }
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);

    UploadQueue q(dir);
    q.load();
    // At least k0..k3 survive, and nothing is set aside, so a kill never leaves a half-written
    // index.
    EXPECT_GE(q.all().size(), 4u);
    EXPECT_TRUE(corruptFiles(dir).empty());
    EXPECT_TRUE(q.enqueue(makeItem("after")));
}

}  // namespace
}  // namespace orvel::upload
