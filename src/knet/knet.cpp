#include "knet/knet.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "knet/detail/kernels.h"
#include "knet/kernels.h"

namespace orvel::knet {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("knet: " + what); }

// A header number as T. Floating-point values are truncated; anything outside
// T's range is refused rather than wrapped, since sizes and offsets are derived
// from these numbers. Non-numbers other than booleans raise the JSON library's
// own type error.
template <class T>
T readNumber(const json& v, const char* key) {
    using Lim = std::numeric_limits<T>;
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        const double hi = std::ldexp(1.0, Lim::digits);
        const double lo = Lim::is_signed ? -hi : 0.0;
        if (!(t >= lo && t < hi)) fail(std::string("number out of range in \"") + key + "\"");
        return static_cast<T>(t);
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(Lim::max()))
            fail(std::string("number out of range in \"") + key + "\"");
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if constexpr (Lim::is_signed) {
            if (s < static_cast<std::int64_t>(Lim::min()) || s > static_cast<std::int64_t>(Lim::max()))
                fail(std::string("number out of range in \"") + key + "\"");
        } else {
            if (s < 0) fail(std::string("number out of range in \"") + key + "\"");
        }
        return static_cast<T>(s);
    }
    return v.get<T>();
}

// Element i of an attribute array. A short array reads as null, so the JSON
// library reports a type error instead of reading past the end.
const json& elementOrNull(const json& arr, std::size_t i) {
    static const json kNull;
    if (arr.is_array() && i >= arr.size()) return kNull;
    return arr.at(i);
}

template <std::size_t N>
void readInts(const json& node, const char* key, std::array<int, N>& out) {
    const auto it = node.find(key);
    if (it == node.end()) fail(std::string("Conv node lacks \"") + key + "\"");
    for (std::size_t i = 0; i < N; ++i) out[i] = readNumber<int>(elementOrNull(*it, i), key);
}

const json& requireKey(const json& obj, const char* key, const char* what) {
    const auto it = obj.find(key);
    if (it == obj.end()) fail(std::string(what) + " lacks \"" + key + "\"");
    return *it;
}

std::vector<std::int64_t> readDims(const json& arr, const char* key) {
    std::vector<std::int64_t> dims;
    for (const json& d : arr) dims.push_back(readNumber<std::int64_t>(d, key));
    return dims;
}

Tensor readTensor(const json& t, const std::uint8_t* blob, std::size_t blobSize) {
    Tensor out;
    out.dims = readDims(requireKey(t, "dims", "tensor"), "dims");
    const auto off = readNumber<std::uint64_t>(requireKey(t, "off", "tensor"), "off");
    const auto len = readNumber<std::uint64_t>(requireKey(t, "len", "tensor"), "len");
    if (off > blobSize || (blobSize - off) / 4 < len) fail("tensor out of blob bounds");
    // The dims are what the kernels index by, so they must describe exactly
    // the floats that were read.
    if (static_cast<std::uint64_t>(detail::elementCount(out.dims, "tensor")) != len)
        fail("tensor dims do not match its length");
    out.data.resize(static_cast<std::size_t>(len));
    if (len > 0) std::memcpy(out.data.data(), blob + off, static_cast<std::size_t>(len) * 4);
    return out;
}

Node readNode(const json& n) {
    Node node;
    node.op = requireKey(n, "op", "node").get<std::string>();
    node.inputs = requireKey(n, "inputs", "node").get<std::vector<std::string>>();
    node.outputs = requireKey(n, "outputs", "node").get<std::vector<std::string>>();
    if (node.op == "Conv") {
        readInts(n, "kernel_shape", node.kernel);
        readInts(n, "strides", node.strides);
        readInts(n, "dilations", node.dilations);
        readInts(n, "pads", node.pads);
        if (const auto it = n.find("group"); it != n.end()) node.group = readNumber<int>(*it, "group");
    } else if (node.op == "Concat") {
        if (const auto it = n.find("axis"); it != n.end()) node.axis = readNumber<int>(*it, "axis");
    } else if (node.op == "Squeeze") {
        if (const auto it = n.find("axes"); it != n.end())
            for (const json& a : *it) node.axes.push_back(readNumber<int>(a, "axes"));
    }
    return node;
}

void requireInputs(const Node& node, std::size_t lo, std::size_t hi) {
    if (node.inputs.size() < lo || node.inputs.size() > hi)
        fail(node.op + " node has " + std::to_string(node.inputs.size()) + " inputs");
}

Tensor relu(const Tensor& x) {
    Tensor y = x;
    for (float& v : y.data)
        if (v < 0.f) v = 0.f;
    return y;
}

Tensor concat(const TensorMap& work, const KnetEngine& engine, const Node& node) {
    requireInputs(node, 1, std::numeric_limits<std::size_t>::max());
    std::vector<const Tensor*> parts;
    for (const std::string& name : node.inputs) parts.push_back(&findTensor(work, engine, name));
    const Tensor& first = *parts.front();
    // Only channel concatenation of 4-d tensors is supported; the copy below
    // assumes it.
    const int axis = node.axis < 0 ? node.axis + 4 : node.axis;
    if (first.dims.size() != 4 || axis != 1) fail("Concat supports only axis 1 of 4-d tensors");
    std::int64_t channels = 0;
    for (const Tensor* t : parts) {
        if (t->dims.size() != 4 || t->dims[0] != first.dims[0] || t->dims[2] != first.dims[2] ||
            t->dims[3] != first.dims[3])
            fail("Concat input sizes do not agree");
        channels += t->dims[1];
        if (channels > std::numeric_limits<int>::max()) fail("Concat output too large");
    }
    Tensor out;
    out.dims = first.dims;
    out.dims[1] = channels;
    out.data.assign(static_cast<std::size_t>(detail::elementCount(out.dims, "Concat output")), 0.f);
    const std::size_t n = static_cast<std::size_t>(out.dims[0]);
    const std::size_t plane = static_cast<std::size_t>(out.dims[2] * out.dims[3]);
    std::size_t offset = 0;
    for (const Tensor* t : parts) {
        const std::size_t ct = static_cast<std::size_t>(t->dims[1]);
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t c = 0; c < ct; ++c)
                std::memcpy(out.data.data() + (b * channels + offset + c) * plane,
                            t->data.data() + (b * ct + c) * plane, plane * sizeof(float));
        offset += ct;
    }
    return out;
}

Tensor squeeze(const Tensor& x, const Node& node) {
    Tensor out;
    const std::int64_t rank = static_cast<std::int64_t>(x.dims.size());
    for (std::int64_t d = 0; d < rank; ++d) {
        bool listed = node.axes.empty();
        for (int a : node.axes)
            if ((a < 0 ? a + rank : a) == d) listed = true;
        if (!(listed && x.dims[d] == 1)) out.dims.push_back(x.dims[d]);
    }
    out.data = x.data;
    return out;
}

}  // namespace

KnetEngine::KnetEngine(const std::uint8_t* data, std::size_t size) { parse(data, size); }

KnetEngine::KnetEngine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void KnetEngine::parse(const std::uint8_t* data, std::size_t size) {
    if (size < 4) fail("truncated");
    if (std::memcmp(data, kKnetMagic, 4) == 0) {
        data += 4;
        size -= 4;
        if (size < 4) fail("truncated");
    }
    const std::uint32_t headerLen = static_cast<std::uint32_t>(data[0]) |
                                    static_cast<std::uint32_t>(data[1]) << 8 |
                                    static_cast<std::uint32_t>(data[2]) << 16 |
                                    static_cast<std::uint32_t>(data[3]) << 24;
    if (headerLen > size - 4) fail("bad header length");
    const char* header = reinterpret_cast<const char*>(data + 4);
    const std::uint8_t* blob = data + 4 + headerLen;
    const std::size_t blobSize = size - 4 - headerLen;

    const json j = json::parse(header, header + headerLen, nullptr, true, false);

    // Build everything aside so a failure leaves the engine as it was.
    TensorMap newTensors;
    if (const auto it = j.find("tensors"); it != j.end())
        for (const json& t : *it) {
            Tensor tensor = readTensor(t, blob, blobSize);
            newTensors.try_emplace(requireKey(t, "name", "tensor").get<std::string>(), std::move(tensor));
        }
    std::vector<Node> newNodes;
    if (const auto it = j.find("nodes"); it != j.end())
        for (const json& n : *it) newNodes.push_back(readNode(n));
    std::string newInput = j.at("inputs").at(0).get<std::string>();
    std::string newOutput = j.at("outputs").at(0).get<std::string>();
    std::vector<std::int64_t> newInputDims, newOutputDims;
    if (const auto it = j.find("input_dims"); it != j.end()) newInputDims = readDims(*it, "input_dims");
    if (const auto it = j.find("output_dims"); it != j.end()) newOutputDims = readDims(*it, "output_dims");

    tensors = std::move(newTensors);
    nodes = std::move(newNodes);
    inputName = std::move(newInput);
    outputName = std::move(newOutput);
    inputDims = std::move(newInputDims);
    outputDims = std::move(newOutputDims);
}

Tensor KnetEngine::run(const Tensor& input) const {
    if (static_cast<std::size_t>(detail::elementCount(input.dims, "input")) != input.data.size())
        fail("input data does not match its dims");
    TensorMap work;
    work.reserve(nodes.size() + 4);
    work[inputName] = input;
    std::unordered_map<std::string, int> uses;
    uses.reserve(2 * nodes.size());
    for (const Node& node : nodes)
        for (const std::string& name : node.inputs) ++uses[name];
    const bool profile = std::getenv("KNET_PROFILE") != nullptr;

    for (std::size_t i = 0; i < nodes.size();) {
        const auto start = std::chrono::steady_clock::now();
        const Node& node = nodes[i];
        std::size_t last = i;
        if (node.outputs.empty()) fail(node.op + " node has no outputs");
        Tensor result;
        std::string target = node.outputs[0];
        if (node.op == "Conv") {
            requireInputs(node, 2, 3);
            const Tensor& x = findTensor(work, *this, node.inputs[0]);
            const Tensor& w = findTensor(work, *this, node.inputs[1]);
            const Tensor* b = node.inputs.size() >= 3 ? &findTensor(work, *this, node.inputs[2]) : nullptr;
            const Node* next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            const auto use = uses.find(node.outputs[0]);
            // The Conv's own value is skipped only when nothing else needs it;
            // the graph output always has to be stored.
            const bool fuse = next && next->op == "Relu" && next->inputs.size() == 1 &&
                              next->inputs[0] == node.outputs[0] && !next->outputs.empty() &&
                              use != uses.end() && use->second == 1 && node.outputs[0] != outputName;
            result = conv2d(x, w, b, node, fuse);
            if (fuse) {
                last = i + 1;
                target = next->outputs[0];
            }
        } else if (node.op == "Relu") {
            requireInputs(node, 1, std::numeric_limits<std::size_t>::max());
            result = relu(findTensor(work, *this, node.inputs[0]));
        } else if (node.op == "Concat") {
            result = concat(work, *this, node);
        } else if (node.op == "Squeeze") {
            requireInputs(node, 1, std::numeric_limits<std::size_t>::max());
            result = squeeze(findTensor(work, *this, node.inputs[0]), node);
        } else {
            fail("unsupported op " + node.op);
        }
        work[target] = std::move(result);
        if (profile) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "[knet-prof] node %2zu %-8s %.1f us\n", last, node.op.c_str(),
                         static_cast<double>(ns) / 1000.0);
        }
        i = last + 1;
    }
    return findTensor(work, *this, outputName);
}

const Tensor& findTensor(const TensorMap& work, const KnetEngine& engine, const std::string& name) {
    if (const auto it = work.find(name); it != work.end()) return it->second;
    if (const auto it = engine.tensors.find(name); it != engine.tensors.end()) return it->second;
    fail("missing tensor " + name);
}

}  // namespace orvel::knet
