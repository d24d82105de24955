// The presence gate runs on every confident frame before the crop is cut; it
// should cost a small share of the detector's time on a camera frame.

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "pipeline/presence.h"

namespace {

using namespace orvel::pipeline;

// A dark textured aperture inside a bright surround, as the microscope sees an item.
cv::Mat apertureFrame(int w, int h) {
    cv::Mat m(h, w, CV_8UC3, cv::Scalar::all(240));
    cv::Mat item(h, w, CV_8UC3);
    cv::randu(item, cv::Scalar::all(20), cv::Scalar::all(160));
    cv::Mat mask = cv::Mat::zeros(h, w, CV_8U);
    cv::circle(mask, {w / 2, h / 2}, h * 2 / 5, cv::Scalar(255), cv::FILLED);
    item.copyTo(m, mask);
    return m;
}

// A bright frame whose lit disc is a little darker than its surround: the
// circle search runs.
cv::Mat brightDiscFrame(int w, int h) {
    cv::Mat m(h, w, CV_8UC3, cv::Scalar::all(255));
    cv::circle(m, {w / 2, h / 2}, h * 2 / 5, cv::Scalar::all(212), cv::FILLED);
    return m;
}

void BM_PresenceAperture(benchmark::State& state) {
    const cv::Mat frame = apertureFrame(int(state.range(0)), int(state.range(1)));
    const PresenceParams p;
    for (auto _ : state) benchmark::DoNotOptimize(measurePresence(frame, p));
}
BENCHMARK(BM_PresenceAperture)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_PresenceCircleSearch(benchmark::State& state) {
    const cv::Mat frame = brightDiscFrame(int(state.range(0)), int(state.range(1)));
    const PresenceParams p;
    for (auto _ : state) benchmark::DoNotOptimize(measurePresence(frame, p));
}
BENCHMARK(BM_PresenceCircleSearch)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
