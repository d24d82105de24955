// FileSource against MJPG AVIs and a PNG written at test time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "source/detail/video_file.h"
#include "source/file_source.h"
#include "support/media/media_fixtures.h"

namespace orvel::source {
namespace {

using testsupport::meanLevel;

class FileSourceTest : public ::testing::Test {
protected:
    // Three solid frames (60, 120, 180) at 25 fps, 64x48. A test that calls this twice rewrites
    // the same file.
    std::string greyClip() {
        const std::string path = dir_.file("grey.avi");
        testsupport::writeMjpgClip(path, testsupport::solidFrames({60, 120, 180}, {64, 48}), 25);
        return path;
    }
    testsupport::ScratchDir dir_;
};

// Six reads over the three-frame file wrap once. The index keeps counting 1..6 instead of
// restarting, and class_hint, which the source does not fill, is left as it was.
TEST_F(FileSourceTest, LoopingReplaysTheFileAndKeepsCounting) {
    FileSource src(greyClip());
    EXPECT_EQ(src.width(), 64);
    EXPECT_EQ(src.height(), 48);
    EXPECT_EQ(src.frame_count(), 3);
    EXPECT_NEAR(src.fps(), 25.0, 1e-6);
    const int expected[] = {60, 120, 180, 60, 120, 180};
    for (int i = 0; i < 6; ++i) {
        Frame f;
        f.class_hint = "kept";
        ASSERT_TRUE(src.read(f)) << "read " << i + 1;
        ASSERT_TRUE(f.image);
        EXPECT_NEAR(meanLevel(*f.image), expected[i], 3.0) << "read " << i + 1;
        EXPECT_EQ(f.index, i + 1);
        EXPECT_GE(f.timestamp_ms, 0);
        EXPECT_EQ(f.class_hint, "kept");  // fields the source does not own stay
    }
}

// One call per development-camera round: the round that meets the end still
// yields a frame (the first again), so playback has no gap at the wrap.
TEST_F(FileSourceTest, EveryLoopingReadYieldsTheNextFrame) {
    const std::string path = greyClip();
    const auto resolved = detail::resolveVideoFile(path);
    ASSERT_TRUE(resolved);
    cv::VideoCapture cap;
    ASSERT_TRUE(detail::openVideoFile(cap, *resolved));
    const int expected[] = {60, 120, 180, 60, 120, 180, 60};
    for (int i = 0; i < 7; ++i) {
        cv::Mat frame;
        ASSERT_TRUE(detail::readLooping(cap, *resolved, true, frame)) << "round " << i;
        EXPECT_NEAR(meanLevel(frame), expected[i], 3.0) << "round " << i;
    }
}

// With looping off, three reads succeed, and every read after the end keeps failing.
TEST_F(FileSourceTest, WithoutLoopTheEndIsFinal) {
    FileSource src(greyClip());
    src.set_loop(false);
    Frame f;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(src.read(f));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(src.read(f));
}

// Closing twice must be harmless. A read after close fails and leaves f.image unset.
TEST_F(FileSourceTest, ClosedSourceReadsNothing) {
    FileSource src(greyClip());
    src.close();
    src.close();
    Frame f;
    EXPECT_FALSE(src.read(f));
    EXPECT_FALSE(f.image);
}

// The second read must get its own buffer. The first image equals its clone exactly, and the two
// frames differ, so the check is not passed by two identical pictures.
TEST_F(FileSourceTest, EarlierFrameSurvivesTheNextRead) {
    const std::string path = dir_.file("scenes.avi");
    testsupport::writeMjpgClip(path, testsupport::sceneFrames(2, {320, 240}, 11), 10);
    FileSource src(path);
    Frame first, second;
    ASSERT_TRUE(src.read(first));
    const cv::Mat snapshot = first.image->clone();
    ASSERT_TRUE(src.read(second));
    EXPECT_NE(first.image->data, second.image->data);
    EXPECT_EQ(cv::norm(*first.image, snapshot, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(*first.image, *second.image, cv::NORM_L1), 0.0);
}

// A still image keeps being delivered on every read, and the index still counts up.
TEST_F(FileSourceTest, StillImageKeepsDelivering) {
    const std::string path = dir_.file("still.png");
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90))));
    FileSource src(path);
    EXPECT_EQ(src.frame_count(), 0);  // FFmpeg reports about -9.2e18 for a still
    for (int i = 1; i <= 5; ++i) {
        Frame f;
        ASSERT_TRUE(src.read(f)) << "read " << i;
        EXPECT_NEAR(meanLevel(*f.image), 90, 3);
        EXPECT_EQ(f.index, i);
    }
}

// The three img files exist, so the %03d pattern would match a real image sequence. It must still
// be refused, like the missing file, the folder, the URL, the pipeline text and the empty path.
// Each case must throw with the exact message.
TEST_F(FileSourceTest, RefusesAnythingButARegularFile) {
    const std::string clip = greyClip();
    for (int i = 1; i <= 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img%03d.png", i);
        cv::imwrite(dir_.file(name), cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(50)));
    }
    std::filesystem::create_directory(dir_.file("folder"));
    const std::string cases[] = {
        dir_.file("missing.avi"),
        dir_.file("folder"),
        "file://" + clip,
        "videotestsrc num-buffers=3 ! videoconvert ! appsink",
        dir_.file("img%03d.png"),
        "",
    };
    for (const auto& path : cases) {
        try {
            FileSource src(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "FileSource: failed to open video " + path);
        }
    }
}

// A link that resolves to a regular file is accepted.
TEST_F(FileSourceTest, SymlinkToAFileIsFollowed) {
    const std::string clip = greyClip();
    const std::string link = dir_.file("link.avi");
    std::filesystem::create_symlink(clip, link);
    FileSource src(link);
    Frame f;
    EXPECT_TRUE(src.read(f));
}

TEST_F(FileSourceTest, PlaylistCannotReachTheNetwork) {
    // A local listener stands in for a server a hostile playlist names.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr was zeroed, so port 0 lets the kernel choose a free port, and getsockname then reads
    // back which one.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/seg0.ts";

    const std::string playlist = dir_.file("list.m3u8");
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" << url
                            << "\n#EXTINF:1.0,\n" << url << "\n#EXT-X-ENDLIST\n";
    // The constructor may either throw or open. If it opens, the read must fail, and the final
    // check fails anyway.
    bool opened = false;
    try {
        FileSource src(playlist);
        opened = true;
        Frame f;
        EXPECT_FALSE(src.read(f));
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "FileSource: failed to open video " + playlist);
    }
    EXPECT_FALSE(opened);
    pollfd p{listener, POLLIN, 0};
    // On a listening socket, POLLIN means a connection is waiting. A result of 0 after 100 ms
    // means the playlist's URL was never contacted.
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "the playlist reached the listener";
    ::close(listener);
}

}  // namespace
}  // namespace orvel::source
