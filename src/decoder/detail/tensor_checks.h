#pragma once
// Shared by the decoder engines: how a model's inputs and outputs are described in
// their load-time refusals.

#include <cstdint>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace orvel::decoder::detail {

// "[" + the values in decimal joined by "," + "]"; "[]" for none.
std::string dimsText(const std::vector<int64_t>& dims);

// A readable name of an element type ("float", "double", "uint8", ...; the number otherwise).
std::string elementTypeName(ONNXTensorElementDataType type);

// What the engines read of one input or output of a session.
struct TensorDesc {
    std::string name;
    bool isTensor = false;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<int64_t> dims;  // a dynamic dimension reads as -1
};

// Input or output `index` of the session.
TensorDesc inputDesc(const Ort::Session& session, std::size_t index);
TensorDesc outputDesc(const Ort::Session& session, std::size_t index);

}  // namespace orvel::decoder::detail
