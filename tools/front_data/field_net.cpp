/*
 * Runs a field network through ONNX Runtime on a sample's band and scores the resulting heatmap
 * against the sample's ink modules. The constructor reads the model's input and output names and
 * its input height and width. run checks the sample against those sizes, scales the pixels to 0..1
 * and passes the half-resolution logits to fieldLogitsToHeatmap. localPeaks finds maxima in one
 * heatmap channel. scoreField matches the channel-0 peaks against the ink modules both ways:
 * modules reached by a peak, and peaks with no module near.
 */
#include "front_data/field_net.h"

#include <cmath>
#include <stdexcept>

#include "localizer/aligned/aligned_geometry.h"
#include "models/ort_runtime.h"

namespace orvel::front_data {
namespace {

Ort::Env& env() {
    // A single environment, created on first use, is shared by every FieldNet.
    static OrtEnvSlot slot("orvel_front_data_field");
    return slot.get();
}

}  // namespace

FieldNet::FieldNet(const std::string& path) {
    Ort::SessionOptions options = makeSessionOptions();
    session_ = std::make_unique<Ort::Session>(env(), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    // The name is copied into the std::string before the allocated pointer that owns it is freed
    // at the end of the statement.
    inputName_ = session_->GetInputNameAllocated(0, alloc).get();
    outputName_ = session_->GetOutputNameAllocated(0, alloc).get();
    const auto shape = session_->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 4) throw std::runtime_error("FieldNet: input is not [1,1,H,W]");
    // Only the last two dimensions of the [N, C, H, W] input are kept.
    height_ = int(shape[2]);
    width_ = int(shape[3]);
}

localizer::Heatmap FieldNet::run(const FieldSample& sample) {
    // The model's width must equal the sample's side and its height must equal kBand. A model of
    // the other symbol's side therefore refuses the sample.
    if (sample.side != width_ || height_ != kBand)
        throw std::runtime_error("FieldNet: the sample's band does not fit this field");
    std::vector<float> input(sample.input.size());
    // Row-major bytes become floats in the same order. For example, 255 becomes 1.0 and 128 about
    // 0.502.
    for (size_t i = 0; i < input.size(); ++i) input[i] = float(sample.input[i]) / 255.0f;
    const std::array<int64_t, 4> dims{1, 1, height_, width_};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps the buffer of input without copying it, so input must stay alive until Run
    // returns.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), dims.data(), 4);
    const char* in = inputName_.c_str();
    const char* out = outputName_.c_str();
    auto outputs = session_->Run(Ort::RunOptions{nullptr}, &in, &tensor, 1, &out, 1);
    const auto oshape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    // The output must be exactly half the input in height and width, e.g. a 152 x S band gives 76
    // x S/2 cells. Any other shape throws.
    if (oshape.size() != 4 || 2 * oshape[2] != height_ || 2 * oshape[3] != width_)
        throw std::runtime_error("FieldNet: stride != 2");
    return localizer::aligned::fieldLogitsToHeatmap(outputs[0].GetTensorData<float>(), int(oshape[1]),
                                                    width_, height_, sample.side);
}

std::vector<cv::Point2f> localPeaks(const localizer::Heatmap& hm, int channel, float threshold) {
    std::vector<cv::Point2f> peaks;
    if (channel < 0 || channel >= hm.channels) return peaks;
    const float* d = hm.data.data() + size_t(channel) * hm.height * hm.width;
    for (int y = 0; y < hm.height; ++y) {
        for (int x = 0; x < hm.width; ++x) {
            const float v = d[y * hm.width + x];
            // A NaN, or a value equal to the threshold, never starts a peak.
            if (!(v > threshold)) continue;
            bool peak = true;
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    // Neighbours outside the map are ignored, so an edge cell only has to beat the
                    // neighbours it has. Only a strictly larger neighbour rules a cell out, so
                    // every cell of a flat top counts as a peak.
                    if ((dx || dy) && xx >= 0 && yy >= 0 && xx < hm.width && yy < hm.height &&
                        d[yy * hm.width + xx] > v) {
                        peak = false;
                        break;
                    }
                }
            if (peak) peaks.emplace_back(float(x), float(y));
        }
    }
    return peaks;
}

FieldScore scoreField(const localizer::Heatmap& hm, const FieldSample& sample, float threshold) {
    FieldScore s;
    const auto peaks = localPeaks(hm, 0, threshold);
    s.peaks = int(peaks.size());
    // Module coordinates are band pixels. Halving them gives heatmap cells, and rowOffset moves
    // them down to where the band lies in the heatmap. For example, with side - kBand = 104 the
    // offset is 26, and a module at (40, 10) lands at (20, 31).
    const float rowOffset = float((sample.side - kBand) / 4);
    std::vector<cv::Point2f> ink;
    for (const auto& m : sample.modules) {
        // Light modules, and modules whose centre falls outside the band, are left out of both
        // counts.
        if (!m.ink || m.y < 0 || m.y > kBand - 1 || m.x < 0 || m.x > sample.side - 1) continue;
        ink.emplace_back(m.x / 2.0f, m.y / 2.0f + rowOffset);
    }
    s.inkModules = int(ink.size());
    auto near = [](const cv::Point2f& a, const cv::Point2f& b, float r) {
        return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) <= r * r;
    };
    // Each ink module counts once if any peak lies within 1 cell. Two modules may be credited to
    // the same peak.
    for (const auto& m : ink)
        for (const auto& p : peaks)
            if (near(m, p, 1.0f)) {
                ++s.inkHit;
                break;
            }
    // A peak is false only when no ink module lies within 1.5 cells, a looser radius than the hit
    // test uses.
    for (const auto& p : peaks) {
        bool any = false;
        for (const auto& m : ink)
            if (near(m, p, 1.5f)) {
                any = true;
                break;
            }
        if (!any) ++s.falsePeaks;
    }
    return s;
}

}  // namespace orvel::front_data
