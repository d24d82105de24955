// FFmpeg is restricted before main, before any thread exists, as the program
// does at start-up.
#include "source/video_file.h"

namespace {

const bool kRestricted = [] {
    orvel::source::restrictVideoProtocols();
    return true;
}();

}  // namespace
