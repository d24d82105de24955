// FileSource reads per second of a 1280 x 720 MJPG clip on one thread: what the
// main loop pays per tick when a video file is the frame source.

#include <benchmark/benchmark.h>

#include "source/file_source.h"
#include "source/video_file.h"
#include "support/media/media_fixtures.h"

namespace orvel::source {
namespace {

const bool kRestricted = [] {
    restrictVideoProtocols();
    return true;
}();

void BM_FileSourceRead1280x720Mjpg(benchmark::State& state) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("bench.avi");
    testsupport::writeMjpgClip(path, testsupport::sceneFrames(30, {1280, 720}, 21), 30);
    FileSource src(path);  // loops: the rewind is part of the cost every 30 reads
    for (auto _ : state) {
        Frame frame;
        if (!src.read(frame)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(frame.image->data);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items_per_second = reads per second");
}
BENCHMARK(BM_FileSourceRead1280x720Mjpg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvel::source
