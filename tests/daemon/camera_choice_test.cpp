/*
 * Tests the camera-selection helpers: cameraKey gives each device a key, cameraSetSignature
 * reduces a device list to an order-independent string, rankCameraCandidates orders devices
 * against a remembered camera and a webcam flag, and CameraChooser combines that ranking with
 * rejections that depend on time and on the device set. The helpers dev and keys build CameraInfo
 * values and turn ranked lists into key strings, so every expectation reads as plain text.
 */
#include "daemon/camera_choice.h"

#include <chrono>

#include <gtest/gtest.h>

namespace orvel::gui {
namespace {

using source::CameraInfo;
using namespace std::chrono_literals;

// Fills CameraInfo positionally as index, name, unique id, webcam flag, virtual flag; both flags
// default to false, so dev(0, "A", "") is a plain non-webcam device with no unique id.
CameraInfo dev(int index, std::string name, std::string id, bool webcam = false, bool virt = false) {
    return CameraInfo{index, std::move(name), std::move(id), webcam, virt};
}

// Compares rankings through cameraKey, so a device without an id shows up as "Name#index" and one
// with an id as the id itself.
std::vector<std::string> keys(const std::vector<CameraInfo>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(cameraKey(d));
    return out;
}

TEST(DaemonCameraKeyTest, UniqueIdElseNameAndIndex) {
    EXPECT_EQ(cameraKey(dev(3, "Scope", "usb-1")), "usb-1");
    EXPECT_EQ(cameraKey(dev(3, "Scope", "")), "Scope#3");
}

TEST(DaemonCameraSetSignatureTest, SortedKeysEachFollowedByUnitSeparator) {
    EXPECT_EQ(cameraSetSignature({}), "");
    // Worked example: B has id "zz" and keys as "zz"; A has no id and keys as "A#0". Sorted, that
    // gives "A#0" then "zz", each followed by 0x1F, whatever the input order.
    EXPECT_EQ(cameraSetSignature({dev(1, "B", "zz"), dev(0, "A", "")}), std::string("A#0\x1Fzz\x1F"));
    EXPECT_EQ(cameraSetSignature({dev(0, "A", ""), dev(1, "B", "zz")}),
              cameraSetSignature({dev(1, "B", "zz"), dev(0, "A", "")}));
    // The separator keeps "ab"+"c" apart from "a"+"bc".
    EXPECT_NE(cameraSetSignature({dev(0, "", "ab"), dev(1, "", "c")}),
              cameraSetSignature({dev(0, "", "a"), dev(1, "", "bc")}));
}

// One row of the ranking table; the rows fill remembered as id, name, index, using "" or -1 where
// a part is not given.
struct RankCase {
    const char* what;
    std::vector<CameraInfo> devices;
    RememberedCamera remembered;
    // Whether webcams may be ranked without being remembered; rows with false show that a webcam
    // remembered by id or name still gets in.
    bool webcams;
    std::vector<std::string> expected;
};

TEST(DaemonRankCameraCandidatesTest, Table) {
    const CameraInfo scope = dev(0, "Scope", "id-scope");
    const CameraInfo scopeTwin = dev(1, "Scope", "id-twin");
    const CameraInfo web = dev(2, "Web", "id-web", true);
    const CameraInfo virt = dev(3, "Virtual", "id-virt", false, true);
    const CameraInfo dev0 = dev(0, "Development camera", "");
    // In "id beats name" both devices are named Scope, but the remembered id picks the twin first.
    // In "no duplicates" two copies of dev0 share the key "Development camera#0" and appear only
    // once.
    const RankCase cases[] = {
        {"id beats name", {scope, scopeTwin}, {"id-twin", "Scope", -1}, true, {"id-twin", "id-scope"}},
        {"name before index", {scope, scopeTwin}, {"", "Scope", 1}, true, {"id-scope", "id-twin"}},
        {"index", {scope, scopeTwin}, {"", "", 1}, true, {"id-twin", "id-scope"}},
        {"non-webcams first", {web, scope}, {}, true, {"id-scope", "id-web"}},
        {"virtual never", {virt}, {"id-virt", "Virtual", 3}, true, {}},
        {"webcam only when remembered by id", {web, scope}, {"id-web", "", -1}, false, {"id-web", "id-scope"}},
        {"webcam only when remembered by name", {web}, {"", "Web", -1}, false, {"id-web"}},
        {"webcam by index alone is not remembered", {web}, {"", "", 2}, false, {}},
        {"webcams left out", {web, scope}, {}, false, {"id-scope"}},
        {"no duplicates by index without id", {dev0, dev0}, {"", "Development camera", 0}, false,
         {"Development camera#0"}},
        {"remembered but absent", {scope}, {"gone", "Gone", 7}, true, {"id-scope"}},
    };
    // SCOPED_TRACE tags each failure with the row's description, so one loop can report the exact
    // case that broke.
    for (const RankCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keys(rankCameraCandidates(c.devices, c.remembered, c.webcams)), c.expected);
    }
}

// t0 is a fixed steady-clock origin; tests reach other times only by adding offsets to it.
class DaemonCameraChooserTest : public ::testing::Test {
protected:
    SteadyTime t0 = SteadyTime(1000h);
    CameraChooser chooser;
    CameraInfo a = dev(0, "A", "id-a");
    CameraInfo b = dev(1, "B", "id-b");
};

TEST_F(DaemonCameraChooserTest, OutsideHardwareModeFirstCandidateWithWebcams) {
    auto web = dev(5, "Web", "id-web", true);
    auto pick = chooser.choose({web}, {}, false, t0);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->unique_id, "id-web");
    // With the hardware flag true, an unremembered webcam is not a candidate, so the only device
    // yields no pick.
    EXPECT_FALSE(chooser.choose({web}, {}, true, t0)) << "the listener never takes an unremembered webcam";
    EXPECT_FALSE(chooser.choose({}, {}, false, t0));
}

// Permanent rejection: a second reject of the same id still counts once, excluded devices stay
// excluded an hour later, and a new device set clears the list so ranking restarts at a.
TEST_F(DaemonCameraChooserTest, RejectedForGoodUntilTheDeviceSetChanges) {
    chooser.choose({a, b}, {}, true, t0);
    chooser.reject("id-a", true, t0);
    chooser.reject("id-a", true, t0);
    EXPECT_EQ(chooser.rejectedForGood().size(), 1u);
    EXPECT_EQ(chooser.choose({a, b}, {}, true, t0 + 1h)->unique_id, "id-b");
    chooser.reject("id-b", true, t0);
    EXPECT_FALSE(chooser.choose({a, b}, {}, true, t0 + 1h));
    // Plugging in another device lets both be tried again.
    auto c = dev(2, "C", "id-c");
    EXPECT_EQ(chooser.choose({a, b, c}, {}, true, t0)->unique_id, "id-a");
    EXPECT_TRUE(chooser.rejectedForGood().empty());
}

// Temporary rejection: at 29999 ms the device is still skipped, at exactly 30 s it is picked
// again, and the expired entry is dropped from rejectedUntil.
TEST_F(DaemonCameraChooserTest, FailedOpenIsRetriedAfterThirtySeconds) {
    chooser.choose({a}, {}, true, t0);
    chooser.reject("id-a", false, t0);
    EXPECT_FALSE(chooser.choose({a}, {}, true, t0 + 29999ms));
    auto pick = chooser.choose({a}, {}, true, t0 + 30s);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->unique_id, "id-a");
    EXPECT_TRUE(chooser.rejectedUntil().empty()) << "a passed entry is removed";
}

// A permanent rejection made in hardware mode does not stop a pick when the flag is false.
TEST_F(DaemonCameraChooserTest, RejectionsDoNotApplyOutsideHardwareMode) {
    chooser.choose({a}, {}, true, t0);
    chooser.reject("id-a", true, t0);
    EXPECT_EQ(chooser.choose({a}, {}, false, t0)->unique_id, "id-a");
}

}  // namespace
}  // namespace orvel::gui
