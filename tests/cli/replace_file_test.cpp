// Output files are replaced whole: a calling program that reads the result
// must see the old file or the new one, never a mix, and nothing planted
// beside the target may redirect the write.
#include "cli/replace_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/test_env.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;

std::string readFileAt(const fs::path& p) { return orvel::testsupport::readFile(p.string()); }

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cli_replace_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names in the folder other than `keep`: left-over temporaries.
    std::vector<std::string> strays(const std::string& keep) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename() != keep) out.push_back(e.path().filename().string());
        }
        return out;
    }

    fs::path dir_;
};

TEST_F(ReplaceFileTest, NewFileGetsUmaskedModeAndOldFileIsReplaced) {
    const fs::path target = dir_ / "out.json";
    const mode_t old = ::umask(027);
    EXPECT_TRUE(replaceFile(target, "first"));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_TRUE(replaceFile(target, "second, longer"));
    EXPECT_EQ(readFileAt(target), "second, longer");
    EXPECT_TRUE(strays("out.json").empty());
}

// A ".tmp" link planted beside the target (the name a fixed temporary would
// take) is neither followed nor truncated.
TEST_F(ReplaceFileTest, PlantedTmpSymlinkIsNotFollowed) {
    const fs::path target = dir_ / "out.dbf";
    const fs::path victim = dir_ / "victim";
    writeText(victim, "precious");
    fs::create_symlink(victim, dir_ / "out.dbf.tmp");

    EXPECT_TRUE(replaceFile(target, "result"));
    EXPECT_EQ(readFileAt(target), "result");
    EXPECT_EQ(readFileAt(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(dir_ / "out.dbf.tmp"));
}

// Two writers racing on one target while a reader watches: every read sees
// one writer's whole file, and no temporary is left behind.
TEST_F(ReplaceFileTest, ConcurrentWritersEachLeaveAWholeFile) {
    const fs::path target = dir_ / "out.json";
    const std::string a(5000, 'a');
    const std::string b(3000, 'b');
    writeText(target, a);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> badReads{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (!replaceFile(target, text)) ++failures;
        }
    };
    std::thread reader([&] {
        while (!done) {
            const std::string got = readFileAt(target);
            if (got != a && got != b) ++badReads;
        }
    });
    std::thread w1(writer, a);
    std::thread w2(writer, b);
    w1.join();
    w2.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(badReads, 0);
    const std::string last = readFileAt(target);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_TRUE(strays("out.json").empty());
}

// A write that fails part-way (the file-size limit, as a full disk would)
// reports false, keeps the old file and removes its temporary.
TEST_F(ReplaceFileTest, FailedWriteKeepsOldFile) {
    const fs::path target = dir_ / "out.json";
    writeText(target, "old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::_exit(replaceFile(target, std::string(100000, 'x')) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(readFileAt(target), "old");
    EXPECT_TRUE(strays("out.json").empty());
}

TEST_F(ReplaceFileTest, FailedRenameAndMissingFolder) {
    // The target is a folder: the rename fails, the temporary goes away.
    fs::create_directory(dir_ / "taken");
    EXPECT_FALSE(replaceFile(dir_ / "taken", "x"));
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
    EXPECT_TRUE(strays("taken").empty());

    EXPECT_FALSE(replaceFile(dir_ / "missing" / "out.json", "x"));
    EXPECT_FALSE(replaceFile("", "x"));
}

}  // namespace
}  // namespace orvel::cli
