/*
 * Turns ONNX Runtime session metadata into the text decoder engines use in their load-time errors.
 * dimsText and elementTypeName format a shape and an element type. inputDesc and outputDesc read
 * one input or output into a TensorDesc through the shared describe step.
 */
#include "decoder/detail/tensor_checks.h"

namespace orvel::decoder::detail {

// A comma goes before every element after the first, so {1,-1,128} gives "[1,-1,128]".
std::string dimsText(const std::vector<int64_t>& dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) s += ",";
        s += std::to_string(dims[i]);
    }
    return s + "]";
}

std::string elementTypeName(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
        // Types not listed appear as their enum number.
        default: return std::to_string(static_cast<int>(type));
    }
}

namespace {

TensorDesc describe(const Ort::TypeInfo& info, std::string name) {
    TensorDesc d;
    d.name = std::move(name);
    // Type and dims are read only for tensors; a non-tensor keeps the UNDEFINED type and empty
    // dims.
    d.isTensor = info.GetONNXType() == ONNX_TYPE_TENSOR;
    if (d.isTensor) {
        const auto tensor = info.GetTensorTypeAndShapeInfo();
        d.type = tensor.GetElementType();
        d.dims = tensor.GetShape();
    }
    return d;
}

}  // namespace

TensorDesc inputDesc(const Ort::Session& session, std::size_t index) {
    Ort::AllocatorWithDefaultOptions alloc;
    // The allocated name lives to the end of the full expression, so it is copied into describe's
    // string before it is freed.
    return describe(session.GetInputTypeInfo(index), session.GetInputNameAllocated(index, alloc).get());
}

TensorDesc outputDesc(const Ort::Session& session, std::size_t index) {
    Ort::AllocatorWithDefaultOptions alloc;
    return describe(session.GetOutputTypeInfo(index), session.GetOutputNameAllocated(index, alloc).get());
}

}  // namespace orvel::decoder::detail
