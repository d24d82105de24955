#pragma once
// The constellation model behind the aligned front: two field networks, one for the
// 8 x 32 rectangle (input 152 x 360) and one for the 14 x 14 square (152 x 152),
// turn an aligned square crop into a heatmap with one cell per 2 x 2 crop pixels.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "localizer/aligned/heatmap.h"
#include "localizer/model/constellation_model.h"
#include "models/cancel.h"

namespace orvel::localizer {

// Digests (64 lower-case hex digits) of the field networks that support the
// L-polarity reading; built once on first use.
const std::vector<std::string>& polarity_capable_constellation_sha256();

// The network-backed constellation model; calls come from one worker thread.
class FieldConstellationModel : public IFieldConstellationModel {
public:
    // One field network and what infer needs of it.
    struct Input {
        std::unique_ptr<Ort::Session> session;
        int width = 0;   // fixed input width W
        int height = 0;  // fixed input height H
        std::string inputName;
        std::string outputName;
        std::string sha256;  // of the model bytes; empty when unreadable
    };

    // Builds both fields from model bytes (the application's form), rect first.
    FieldConstellationModel(const std::vector<uint8_t>& rectBytes, const std::vector<uint8_t>& squareBytes);
    // Builds both fields from model files.
    FieldConstellationModel(const std::string& rectPath, const std::string& squarePath);
    ~FieldConstellationModel() override;
    FieldConstellationModel(const FieldConstellationModel&) = delete;
    FieldConstellationModel& operator=(const FieldConstellationModel&) = delete;

    // Heatmap of an 8-bit grey or BGR crop of side frameSide() through the selected field.
    Heatmap infer(const cv::Mat& crop) override;
    // Token whose cancellation aborts a running infer; null disables cancellation.
    void setCancelToken(CancelToken* token) override;
    // Side of the crop infer expects for the selected field; 0 when none is selected.
    int frameSide() override;
    // Crop pixels per heatmap cell: always 2.
    int stride() override;
    // The rect field's digest, "+", the square field's digest.
    const std::string& modelId() override;
    // True when both fields' digests are in polarity_capable_constellation_sha256().
    bool polarityCapable() const override;
    // Selects the field whose input is exactly width x height (rect tried first).
    bool selectField(int width, int height) override;

    // Forwards to aligned::fieldLogitsToHeatmap.
    static Heatmap fieldLogitsToHeatmap(const float* logits, int channels, int fieldWidth, int fieldHeight,
                                        int frameSide);
    // The model class's process-wide runtime environment ("orvel_field_constellation").
    static Ort::Env& global_env();

private:
    void init(Input& field, const std::string& kind);

    Input rect_;
    Input square_;
    int selected_ = -1;  // -1 none, 0 rect, 1 square
    int side_ = 0;
    std::string id_;
    std::vector<float> buffer_;  // input tensor storage, reused
    CancelToken* cancelToken_ = nullptr;
    std::mutex mutex_;  // serialises infer and selectField
};

}  // namespace orvel::localizer
