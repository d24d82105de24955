#pragma once
// The constellation heatmap model as the recognition pipeline sees it.
//
// The pipeline owns the model through these interfaces: it hands it the cancel
// token, picks the field network that matches the aligned crop's shape, runs
// infer on the worker thread and asks whether the loaded fields support the
// L-polarity reading. The network-backed model derives from
// IFieldConstellationModel; tests substitute fakes.

#include <string>

#include <opencv2/core.hpp>

#include "localizer/aligned/heatmap.h"
#include "models/cancel.h"

namespace orvel::localizer {

// A model that turns an aligned square crop into a constellation heatmap.
class IConstellationModel {
public:
    virtual ~IConstellationModel() = default;

    // Heatmap of the crop, whose side must equal frameSide(); cancellable.
    virtual Heatmap infer(const cv::Mat& crop) = 0;
    // Token whose cancellation aborts a running infer; null disables cancellation.
    virtual void setCancelToken(CancelToken* token) = 0;
    // Side of the square crop infer expects; 0 when no field is selected.
    virtual int frameSide() = 0;
    // Crop pixels per heatmap cell along each axis.
    virtual int stride() = 0;
    // Identity of the loaded networks (their SHA-256 digests joined by "+").
    virtual const std::string& modelId() = 0;
    // Whether the loaded networks support the L-polarity reading.
    virtual bool polarityCapable() const = 0;
};

// A constellation model with one network per symbol field (the 8 x 32
// rectangle and the 14 x 14 square), chosen by the crop's shape before infer.
class IFieldConstellationModel : public IConstellationModel {
public:
    // Selects the field whose network input is exactly width x height; false,
    // with no field selected, when none is.
    virtual bool selectField(int width, int height) = 0;
};

}  // namespace orvel::localizer
