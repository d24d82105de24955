#pragma once
// Opening video files through FFmpeg: local regular files only.

namespace orvel::source {

// Restricts FFmpeg to the "file" protocol for every capture opened afterwards
// (OPENCV_FFMPEG_CAPTURE_OPTIONS), so a playlist cannot reach the network. Sets
// an environment variable: call it once at start-up, before any thread runs.
void restrictVideoProtocols();

}  // namespace orvel::source
