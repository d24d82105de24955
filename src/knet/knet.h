// KNET: the program's own small inference engine for the decoder networks.
//
// A container is an optional magic "KNET", a 32-bit little-endian header
// length, a JSON header (constant tensors and an ordered node list) and a
// blob of little-endian float32 weights. The engine knows Conv, Relu, Concat
// and Squeeze and fuses a Conv with the Relu that alone consumes it. A
// container is untrusted input: every refusal is a std::runtime_error whose
// text starts "knet:" (a malformed JSON header too: "knet: bad header: "
// and the JSON library's message).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvel::knet {

// The optional first four bytes of a container.
inline constexpr char kKnetMagic[4] = {'K', 'N', 'E', 'T'};

// A value of the engine: dimensions and row-major data (last dimension fastest).
struct Tensor {
    std::vector<int64_t> dims;
    std::vector<float> data;
};

// One operator of the graph with the attributes the engine reads.
struct Node {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::array<int, 2> kernel{0, 0};        // kh, kw
    std::array<int, 2> strides{1, 1};       // sh, sw
    std::array<int, 2> dilations{1, 1};     // dh, dw
    std::array<int, 4> pads{0, 0, 0, 0};    // top, left, bottom, right
    int group = 1;
    int axis = 1;
    std::vector<int> axes;
};

// Named tensors: the engine's constants, or the values of one run.
using TensorMap = std::unordered_map<std::string, Tensor>;

namespace detail {
struct RunPlan;
}

// A parsed container; read only after construction, so one engine may be shared.
class KnetEngine {
public:
    // Parses a container held in memory.
    KnetEngine(const std::uint8_t* data, std::size_t size);
    // Reads and parses a container file.
    explicit KnetEngine(const std::string& path);

    // Replaces the engine's contents with the parsed container (all or nothing).
    void parse(const std::uint8_t* data, std::size_t size);
    // Runs the graph on one input and returns a copy of the graph output. An
    // input of the declared input_dims runs on buffers planned at load time
    // (no allocation but the result); any other input, or a run while another
    // one holds the planned buffers, is interpreted node by node.
    Tensor run(const Tensor& input) const;

    TensorMap tensors;                 // constants (weights), by name
    std::vector<Node> nodes;           // in execution order
    std::string inputName;
    std::string outputName;
    std::vector<int64_t> inputDims;    // empty when the header declares none
    std::vector<int64_t> outputDims;   // empty when the header declares none

private:
    Tensor interpret(const Tensor& input) const;
    // Built from the parsed container and owning copies of what it reads;
    // none when the container declares no input_dims or its graph cannot be
    // planned (the interpreter then reports what is wrong at run time).
    std::shared_ptr<const detail::RunPlan> plan_;
};

// Looks a name up in a run's values, then in the engine's constants.
const Tensor& findTensor(const TensorMap& work, const KnetEngine& engine, const std::string& name);

}  // namespace orvel::knet
