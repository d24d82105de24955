// Keystroke delivery through XTEST into windows that record what they receive.
//
// The suite starts its own Xvfb (640 x 480, no window manager) through the
// Xvfb helper and stops it when the suite ends; the "no XTEST" case starts and
// stops a server of its own. Each test points DISPLAY at the suite's server
// before it makes a sink.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gui/keystroke.h"
#include "support/xkeys/key_recorder.h"
#include "support/xvfb/xvfb.h"

// After gtest, whose own names clash with Xlib's macros (None, Status).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's `Status` macro; below, the name is the outcome's enum.
#undef Status

namespace orvel::gui {
namespace {

using namespace std::chrono_literals;
using testsupport::KeyRecorder;
using Status = KeystrokeOutcome::Status;

constexpr const char* kUin = "1234567890123456";

// Changes one key's symbols on the server and puts them back afterwards.
class KeyRemap {
public:
    KeyRemap(const std::string& display, KeySym key, std::vector<KeySym> symbols)
        : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        code_ = XKeysymToKeycode(display_, key);
        if (code_ == 0) return;
        KeySym* old = XGetKeyboardMapping(display_, code_, 1, &perKey_);
        saved_.assign(old, old + perKey_);
        XFree(old);
        symbols.resize(static_cast<size_t>(perKey_), NoSymbol);
        XChangeKeyboardMapping(display_, code_, perKey_, symbols.data(), 1);
        XSync(display_, False);
    }
    ~KeyRemap() {
        if (!display_) return;
        if (code_ != 0) XChangeKeyboardMapping(display_, code_, perKey_, saved_.data(), 1);
        XCloseDisplay(display_);
    }
    bool ok() const { return code_ != 0; }

private:
    Display* display_;
    KeyCode code_ = 0;
    int perKey_ = 0;
    std::vector<KeySym> saved_;
};

// Sets the server's input focus to `focus` (None or PointerRoot here).
void setFocus(const std::string& display, Window focus) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    XSetInputFocus(d, focus, RevertToNone, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// Moves the pointer into `window`: with PointerRoot focus, keys go there.
void pointInto(const std::string& display, Window window) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    XWarpPointer(d, None, window, 0, 0, 0, 0, 10, 10);
    XSync(d, False);
    XCloseDisplay(d);
}

// A display name that no server answers, and none can take while this lives.
// Its TCP port is bound here and never listened on, so a connection is refused.
// The number of a server that has just stopped would not do: other tests start
// Xvfb servers in parallel, and the next one may be given that number.
class AbsentDisplay {
public:
    AbsentDisplay() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        const int port = ntohs(address.sin_port);
        // X display n listens on TCP port 6000 + n.
        if (port > 6000) name_ = "127.0.0.1:" + std::to_string(port - 6000);
    }
    ~AbsentDisplay() {
        if (fd_ >= 0) close(fd_);
    }
    AbsentDisplay(const AbsentDisplay&) = delete;
    AbsentDisplay& operator=(const AbsentDisplay&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    int fd_;
    std::string name_;
};

class KeystrokeTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new testsupport::Xvfb(640, 480);
        ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb || !xvfb->ok()) GTEST_SKIP() << "no Xvfb";
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        field = std::make_unique<KeyRecorder>(xvfb->display());
        own = std::make_unique<KeyRecorder>(xvfb->display());
        ASSERT_TRUE(field->ok() && own->ok());
    }

    static inline testsupport::Xvfb* xvfb = nullptr;
    std::unique_ptr<KeyRecorder> field;  // another program's text field
    std::unique_ptr<KeyRecorder> own;    // stands for the scanner's window
};

TEST_F(KeystrokeTest, TypesExactlyTheDigitsIntoTheFocusedWindowWithoutReturn) {
    ASSERT_TRUE(field->focus());
    auto sink = makeXTestKeystrokeSink();
    const KeystrokeOutcome out = sink->typeDigits(kUin, own->window());
    EXPECT_EQ(out.status, Status::AllTyped);
    EXPECT_EQ(out.typed, 16);
    // The sink synchronises after each key, so everything it typed is in by now.
    EXPECT_EQ(field->text(), kUin);
    EXPECT_EQ(own->text(), "");

    // The connection is kept: a second scan types again, every digit included.
    const KeystrokeOutcome again = sink->typeDigits("0987654321", own->window());
    EXPECT_EQ(again.status, Status::AllTyped);
    EXPECT_EQ(field->waitFor(26, 2s), std::string(kUin) + "0987654321");
}

TEST_F(KeystrokeTest, TypesNothingWhileOurWindowOrNoWindowHasTheFocus) {
    KeyRecorder inner(xvfb->display(), own->window());  // a window inside ours
    ASSERT_TRUE(inner.ok());
    // A window manager's frame around a window of ours may hold the focus.
    KeyRecorder frame(xvfb->display());
    ASSERT_TRUE(frame.ok());
    KeyRecorder framed(xvfb->display(), frame.window());
    ASSERT_TRUE(framed.ok());
    pointInto(xvfb->display(), inner.window());
    const struct {
        const char* name;
        Window focus;
        Window ours;
    } cases[] = {
        {"our window", own->window(), own->window()},
        {"a window inside ours", inner.window(), own->window()},
        {"the frame around ours", frame.window(), framed.window()},
        {"no window", None, own->window()},
        {"the window under the pointer", PointerRoot, own->window()},
    };
    auto sink = makeXTestKeystrokeSink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setFocus(xvfb->display(), c.focus);
        const KeystrokeOutcome out = sink->typeDigits(kUin, c.ours);
        EXPECT_EQ(out.status, Status::NotTyped);
        EXPECT_EQ(out.typed, 0);
    }
    for (KeyRecorder* r : {own.get(), &inner, &frame, &framed, field.get()}) EXPECT_EQ(r->text(), "");
}

// The recorder must see a Return, or the "no Return" checks above prove nothing.
TEST_F(KeystrokeTest, RecorderShowsReturnAsALineBreak) {
    ASSERT_TRUE(field->focus());
    Display* d = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(d, nullptr);
    for (const KeySym sym : {XK_7, XK_Return}) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
    }
    XSync(d, False);
    XCloseDisplay(d);
    EXPECT_EQ(field->waitFor(2, 5s), "7\n");
}

TEST_F(KeystrokeTest, RefusesTextThatIsNotAsciiDigits) {
    ASSERT_TRUE(field->focus());
    auto sink = makeXTestKeystrokeSink();
    for (const char* text : {"12a4", "1234\n", "\n", " 1234", "-12", "12.5", "\xd9\xa1\xd9\xa2"}) {
        SCOPED_TRACE(text);
        const KeystrokeOutcome out = sink->typeDigits(text, own->window());
        EXPECT_EQ(out.status, Status::NotTyped);
        EXPECT_EQ(out.typed, 0);
    }
    EXPECT_EQ(sink->typeDigits(std::string_view("12\0" "4", 4), own->window()).status, Status::NotTyped);
    EXPECT_EQ(field->text(), "");
}

TEST_F(KeystrokeTest, EmptyTextTypesNothing) {
    ASSERT_TRUE(field->focus());
    const KeystrokeOutcome out = makeXTestKeystrokeSink()->typeDigits("", own->window());
    EXPECT_EQ(out.status, Status::AllTyped);
    EXPECT_EQ(out.typed, 0);
    EXPECT_EQ(field->text(), "");
}

TEST_F(KeystrokeTest, StopsAtADigitTheKeyboardCannotType) {
    KeyRemap noFive(xvfb->display(), XK_5, {});
    ASSERT_TRUE(noFive.ok());
    ASSERT_TRUE(field->focus());
    auto sink = makeXTestKeystrokeSink();

    const KeystrokeOutcome partial = sink->typeDigits(kUin, own->window());
    EXPECT_EQ(partial.status, Status::Partial);
    EXPECT_EQ(partial.typed, 4);
    EXPECT_EQ(field->text(), "1234");

    const KeystrokeOutcome none = sink->typeDigits("5123", own->window());
    EXPECT_EQ(none.status, Status::NotTyped);
    EXPECT_EQ(none.typed, 0);
    EXPECT_EQ(field->text(), "1234");
}

TEST_F(KeystrokeTest, TypesDigitsThatSitOnTheShiftedLevel) {
    // As on a French layout: the key gives "&" and, with Shift, "1".
    KeyRemap shiftedOne(xvfb->display(), XK_1, {XK_ampersand, XK_1});
    ASSERT_TRUE(shiftedOne.ok());
    ASSERT_TRUE(field->focus());
    const KeystrokeOutcome out = makeXTestKeystrokeSink()->typeDigits("2112", own->window());
    EXPECT_EQ(out.status, Status::AllTyped);
    EXPECT_EQ(field->text(), "2112");
}

TEST_F(KeystrokeTest, UnavailableWithoutADisplayOrWithoutXTest) {
    const AbsentDisplay absent;
    ASSERT_TRUE(absent.ok());
    testsupport::Xvfb noXTest(320, 240, {"-extension", "XTEST"});
    ASSERT_TRUE(noXTest.ok());
    const struct {
        const char* name;
        const char* display;  // nullptr: DISPLAY unset
    } cases[] = {
        {"DISPLAY unset", nullptr},
        {"DISPLAY empty", ""},
        {"a display nobody serves", absent.name().c_str()},
        {"a server without XTEST", noXTest.display().c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        const KeystrokeOutcome out = makeXTestKeystrokeSink()->typeDigits(kUin, 0);
        EXPECT_EQ(out.status, Status::Unavailable);
        EXPECT_EQ(out.typed, 0);
    }
}

TEST_F(KeystrokeTest, ADisplayThatWasMissingIsTriedAgain) {
    ASSERT_TRUE(field->focus());
    unsetenv("DISPLAY");
    auto sink = makeXTestKeystrokeSink();
    EXPECT_EQ(sink->typeDigits(kUin, own->window()).status, Status::Unavailable);
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    EXPECT_EQ(sink->typeDigits(kUin, own->window()).status, Status::AllTyped);
    EXPECT_EQ(field->text(), kUin);
}

TEST(NullKeystrokeSinkTest, IsAlwaysUnavailable) {
    auto sink = makeNullKeystrokeSink();
    for (const char* text : {kUin, "", "12a"}) {
        const KeystrokeOutcome out = sink->typeDigits(text, 0);
        EXPECT_EQ(out.status, Status::Unavailable);
        EXPECT_EQ(out.typed, 0);
    }
}

}  // namespace
}  // namespace orvel::gui
