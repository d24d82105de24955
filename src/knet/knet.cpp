/*
 * Loads a KNET container and runs its graph. The header is parsed into constant tensors and an
 * ordered node list, and each header number is range-checked on the way. When the header declares
 * input dims, buildPlan fixes a buffer for every value and a packed layout for every Conv at load
 * time. run then uses those buffers through runPlanned while it holds the plan's mutex. Otherwise
 * interpret evaluates the nodes one by one into a name-to-tensor map. Both paths fuse a Conv with
 * a Relu that alone consumes it, and both print the same profile lines when KNET_PROFILE is set.
 */
#include "knet/knet.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "knet/detail/conv_plan.h"
#include "knet/detail/kernels.h"
#include "knet/kernels.h"

namespace orvel::knet {
namespace {

using nlohmann::json;

// Every refusal goes through here, so all errors from the engine are std::runtime_error with the
// "knet: " prefix.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("knet: " + what); }

// A header number as T. Floating-point values are truncated; anything outside
// T's range is refused rather than wrapped, since sizes and offsets are derived
// from these numbers. Non-numbers other than booleans raise the JSON library's
// own type error.
template <class T>
T readNumber(const json& v, const char* key) {
    using Lim = std::numeric_limits<T>;
    // The range is [-2^digits, 2^digits) for signed types and [0, 2^digits) for unsigned ones. For
    // int this is [-2^31, 2^31), so 3.9 reads as 3, and 2147483648.0 is refused. The negated
    // comparison also refuses NaN.
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        const double hi = std::ldexp(1.0, Lim::digits);
        const double lo = Lim::is_signed ? -hi : 0.0;
        if (!(t >= lo && t < hi)) fail(std::string("number out of range in \"") + key + "\"");
        return static_cast<T>(t);
    }
    // JSON keeps non-negative integers as unsigned, so a value such as 300 read as uint8 is
    // refused here rather than wrapped.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(Lim::max()))
            fail(std::string("number out of range in \"") + key + "\"");
        return static_cast<T>(u);
    }
    // Negative integers land here. For an unsigned T, any value below zero is refused, so -1 never
    // becomes a huge size.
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
    // Only booleans and non-numbers reach this line.
    return v.get<T>();
}

// Element i of an attribute array. A short array reads as null, so the JSON
// library reports a type error instead of reading past the end.
const json& elementOrNull(const json& arr, std::size_t i) {
    // One shared null is returned by reference, so the returned reference stays valid after the
    // call.
    static const json kNull;
    // A non-array falls through to at(), which the JSON library rejects with its own error.
    if (arr.is_array() && i >= arr.size()) return kNull;
    return arr.at(i);
}

// Reads exactly N entries. Extra array entries are ignored, and a missing entry fails through
// elementOrNull.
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

// A non-array argument is iterated as the JSON library does it, so a single number reads as a
// one-element dims list.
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
    // The length is compared in floats after the subtraction, so off + len * 4 is never formed and
    // cannot overflow. For example, with a blob of 10 bytes and off 2, at most (10 - 2) / 4 = 2
    // floats fit.
    if (off > blobSize || (blobSize - off) / 4 < len) fail("tensor out of blob bounds");
    // The dims are what the kernels index by, so they must describe exactly
    // the floats that were read.
    if (static_cast<std::uint64_t>(detail::elementCount(out.dims, "tensor")) != len)
        fail("tensor dims do not match its length");
    out.data.resize(static_cast<std::size_t>(len));
    // The blob bytes are copied raw into the floats, so they take the host's float layout.
    if (len > 0) std::memcpy(out.data.data(), blob + off, static_cast<std::size_t>(len) * 4);
    return out;
}

// Attributes are read only for the op that uses them. Absent optional attributes keep the defaults
// from Node, so a Conv without "group" has group 1, and a Concat without "axis" has axis 1.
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

// Checks that the input count lies within [lo, hi], inclusive at both ends.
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

// Inputs are looked up through findTensor, so run values shadow constants of the same name.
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
        // The check runs after each addition, so the running sum stops at the first input that
        // pushes it past int.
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
        // Channel c of an input with ct channels lands at output channel offset + c in each batch.
        // For example, with inputs of 2 and 3 channels, the second input's channel 0 becomes
        // output channel 2.
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t c = 0; c < ct; ++c)
                std::memcpy(out.data.data() + (b * channels + offset + c) * plane,
                            t->data.data() + (b * ct + c) * plane, plane * sizeof(float));
        offset += ct;
    }
    return out;
}

// With no axes listed, every dimension of size 1 goes, so [1,3,1,4] becomes [3,4]. With listed
// axes, only those of size 1 go, so axes {-2} on the same dims give [1,3,4]. A listed axis whose
// size is not 1 is kept without error.
Tensor squeeze(const Tensor& x, const Node& node) {
    Tensor out;
    const std::int64_t rank = static_cast<std::int64_t>(x.dims.size());
    for (std::int64_t d = 0; d < rank; ++d) {
        bool listed = node.axes.empty();
        for (int a : node.axes)
            if ((a < 0 ? a + rank : a) == d) listed = true;
        if (!(listed && x.dims[d] == 1)) out.dims.push_back(x.dims[d]);
    }
    // Only the dims change. The row-major data is already in the order the squeezed shape implies.
    out.data = x.data;
    return out;
}

using UseCounts = std::unordered_map<std::string, int>;

// Counts each occurrence in an input list. A node naming the same value twice adds 2, which keeps
// that value out of fusion.
UseCounts countUses(const std::vector<Node>& nodes) {
    UseCounts uses;
    uses.reserve(2 * nodes.size());
    for (const Node& node : nodes)
        for (const std::string& name : node.inputs) ++uses[name];
    return uses;
}

// The Relu node that runs fused with the Conv at i, or none. The Conv's own
// value is skipped only when nothing else needs it; the graph output always
// has to be stored.
const Node* fusedRelu(const std::vector<Node>& nodes, std::size_t i, const UseCounts& uses,
                      const std::string& outputName) {
    const Node& node = nodes[i];
    // Only the node directly after the Conv can be fused. A Relu placed further down always runs
    // on its own.
    const Node* next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    const auto use = uses.find(node.outputs[0]);
    const bool fuse = next && next->op == "Relu" && next->inputs.size() == 1 && next->inputs[0] == node.outputs[0] &&
                      !next->outputs.empty() && use != uses.end() && use->second == 1 &&
                      node.outputs[0] != outputName;
    return fuse ? next : nullptr;
}

void printProfile(std::size_t last, const std::string& op, std::chrono::steady_clock::time_point start) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Prints the index of the last node the step covered, so a fused Conv+Relu reports the Relu's
    // index under the op "Conv".
    std::fprintf(stderr, "[knet-prof] node %2zu %-8s %.1f us\n", last, op.c_str(), static_cast<double>(ns) / 1000.0);
}

}  // namespace

namespace detail {

// A run of one engine on inputs of its declared dims, planned at load: every
// value has its buffer, every Conv its packed weights and input scratch. The
// steps mirror the interpreter's (same fusion, same profile lines).
struct RunPlan {
    enum class Kind { Conv, Relu, Concat, Squeeze };
    struct Step {
        Kind kind;
        std::string op;        // the first node's op, for the profile line
        std::size_t last;      // index of the last node the step covers
        int out;               // value slot written
        std::vector<int> ins;  // value slots read
        ConvPlan conv;
        std::size_t scratchAt = 0;  // offset of the Conv's input copy in scratch
        bool relu = false;
        std::vector<bool> inPlace;  // Concat: the input was written into its slice already
    };
    struct Slot {
        std::vector<int64_t> dims;
        // mutable lets a run write the buffers through the const plan that KnetEngine holds.
        mutable std::vector<float> data;
        // The element count of dims, fixed when the slot is created.
        std::size_t size;
        float* at = nullptr;  // the value: its own data, or a slice of a Concat's
    };
    std::vector<int64_t> inputDims;
    // Slot indices of the graph input and the graph output. The output may be a constant copied
    // into its own slot.
    int inputSlot = -1, outputSlot = -1;
    std::vector<Slot> slots;
    std::vector<Step> steps;
    mutable std::vector<float> scratch;  // Conv input copies, padding zero
    mutable std::mutex busy;             // held by the run using the buffers
};

namespace {

// Every planned buffer size goes through here, so a dims list that elementCount refuses aborts the
// plan.
int64_t planElements(const std::vector<int64_t>& dims) { return elementCount(dims, "planned value"); }

// Builds the plan or throws; the caller keeps no plan on failure.
std::shared_ptr<RunPlan> buildPlan(const KnetEngine& e) {
    auto plan = std::make_shared<RunPlan>();
    RunPlan& p = *plan;
    p.inputDims = e.inputDims;
    std::unordered_map<std::string, int> values;  // the run's names, as the interpreter's working map
    // Each slot starts zero-filled and is sized once. Runs never resize it, which is why a run
    // allocates nothing but its result.
    const auto newSlot = [&](std::vector<int64_t> dims) {
        const auto n = static_cast<std::size_t>(planElements(dims));
        p.slots.push_back({std::move(dims), std::vector<float>(n, 0.f), n});
        return static_cast<int>(p.slots.size() - 1);
    };
    // A name read as a value: the run's first, else a copy of the constant.
    const auto slotOf = [&](const std::string& name) {
        if (const auto it = values.find(name); it != values.end()) return it->second;
        const auto c = e.tensors.find(name);
        if (c == e.tensors.end()) fail("missing tensor " + name);
        const int s = newSlot(c->second.dims);
        std::copy(c->second.data.begin(), c->second.data.end(), p.slots[s].data.begin());
        values[name] = s;
        return s;
    };
    // Weights must be constants the run never shadows.
    const auto constant = [&](const std::string& name) -> const Tensor& {
        if (values.count(name)) fail("planned Conv weights must be constants");
        const auto c = e.tensors.find(name);
        if (c == e.tensors.end()) fail("missing tensor " + name);
        return c->second;
    };
    p.inputSlot = newSlot(e.inputDims);
    values[e.inputName] = p.inputSlot;
    const UseCounts uses = countUses(e.nodes);
    std::size_t scratch = 0;
    for (std::size_t i = 0; i < e.nodes.size();) {
        const Node& node = e.nodes[i];
        if (node.outputs.empty()) fail(node.op + " node has no outputs");
        RunPlan::Step step{};
        step.op = node.op;
        step.last = i;
        std::string target = node.outputs[0];
        std::vector<int64_t> dims;
        if (node.op == "Conv") {
            // Grouped Convs and unusual input counts abort the whole plan. The engine then runs
            // such a graph through the interpreter only.
            if (node.group != 1 || node.inputs.size() < 2 || node.inputs.size() > 3) fail("Conv not planned");
            step.kind = RunPlan::Kind::Conv;
            const int x = slotOf(node.inputs[0]);
            const Tensor& w = constant(node.inputs[1]);
            const Tensor* b = node.inputs.size() == 3 ? &constant(node.inputs[2]) : nullptr;
            step.ins = {x};
            step.conv = planConv(p.slots[x].dims, w, b, node, kernelLanes());
            // The fused Relu's output name gets the Conv's slot, and the Relu node is skipped by
            // the jump to step.last + 1.
            if (const Node* relu = fusedRelu(e.nodes, i, uses, e.outputName)) {
                step.relu = true;
                step.last = i + 1;
                target = relu->outputs[0];
            }
            // Each Conv has its own scratch: the padding of one is the
            // interior of another, and it must stay zero.
            step.scratchAt = scratch;
            scratch += step.conv.inputFloats();
            dims = {step.conv.n, step.conv.m, step.conv.outH, step.conv.outW};
        } else if (node.op == "Relu" || node.op == "Squeeze") {
            if (node.inputs.empty()) fail("node without inputs");
            step.kind = node.op == "Relu" ? RunPlan::Kind::Relu : RunPlan::Kind::Squeeze;
            step.ins = {slotOf(node.inputs[0])};
            const std::vector<int64_t>& in = p.slots[step.ins[0]].dims;
            if (step.kind == RunPlan::Kind::Relu) {
                dims = in;
            } else {
                Tensor shape{in, {}};
                // Reuses squeeze on an empty tensor only for its dims rule, so the planned shape
                // matches the interpreter's.
                dims = squeeze(shape, node).dims;
            }
        } else if (node.op == "Concat") {
            step.kind = RunPlan::Kind::Concat;
            if (node.inputs.empty()) fail("Concat without inputs");
            for (const std::string& name : node.inputs) step.ins.push_back(slotOf(name));
            const std::vector<int64_t>& first = p.slots[step.ins[0]].dims;
            const int axis = node.axis < 0 ? node.axis + 4 : node.axis;
            if (first.size() != 4 || axis != 1) fail("Concat not planned");
            dims = first;
            dims[1] = 0;
            for (int s : step.ins) {
                const auto& d = p.slots[s].dims;
                if (d.size() != 4 || d[0] != first[0] || d[2] != first[2] || d[3] != first[3])
                    fail("Concat not planned");
                dims[1] += d[1];
            }
        } else {
            fail("unsupported op " + node.op);
        }
        // Every step writes a fresh slot. A name written twice is rebound to the newer slot, as
        // the interpreter's map would overwrite it.
        step.out = newSlot(std::move(dims));
        values[target] = step.out;
        i = step.last + 1;
        p.steps.push_back(std::move(step));
    }
    p.outputSlot = slotOf(e.outputName);
    // Sized as the sum of every Conv's input copy. Each Conv gets its own range at scratchAt.
    p.scratch.assign(scratch, 0.f);
    // Each value starts in its own buffer. The pass below then redirects some of them into a
    // Concat output.
    for (RunPlan::Slot& slot : p.slots) slot.at = slot.data.data();
    // A value a step computes and a single-batch Concat takes whole can be
    // computed straight into its slice of the Concat's output, which then
    // copies nothing for it. Later Concats first, so that a Concat's own
    // output may in turn be a slice of a later one.
    std::vector<bool> produced(p.slots.size(), false), sliced(p.slots.size(), false);
    for (const RunPlan::Step& step : p.steps) produced[static_cast<std::size_t>(step.out)] = true;
    for (auto it = p.steps.rbegin(); it != p.steps.rend(); ++it) {
        RunPlan::Step& step = *it;
        if (step.kind != RunPlan::Kind::Concat) continue;
        step.inPlace.assign(step.ins.size(), false);
        const RunPlan::Slot& out = p.slots[static_cast<std::size_t>(step.out)];
        // With a batch above 1, an input's channels recur once per batch inside the output. The
        // input is then not one contiguous range and must be copied.
        if (out.dims[0] != 1) continue;
        std::size_t offset = 0;
        for (std::size_t k = 0; k < step.ins.size(); ++k) {
            const auto in = static_cast<std::size_t>(step.ins[k]);
            RunPlan::Slot& slot = p.slots[in];
            // The graph output keeps its own buffer. A value already placed in a Concat slice, or
            // not computed by a step, is copied at run time as usual.
            if (produced[in] && !sliced[in] && static_cast<int>(in) != p.outputSlot) {
                slot.at = out.at + offset;
                sliced[in] = true;
                step.inPlace[k] = true;
            }
            // The offset advances by every input's full size, in place or not, so each slice
            // begins where the interpreter's copy would write it.
            offset += slot.size;
        }
    }
    return plan;
}

// The caller holds p.busy and has matched the input dims to inputDims. The copy into the input
// slot is therefore exactly the slot's size.
Tensor runPlanned(const RunPlan& p, const Tensor& input) {
    std::copy(input.data.begin(), input.data.end(), p.slots[p.inputSlot].at);
    const bool profile = std::getenv("KNET_PROFILE") != nullptr;
    for (const RunPlan::Step& step : p.steps) {
        const auto start = std::chrono::steady_clock::now();
        float* out = p.slots[step.out].at;
        const float* in = p.slots[step.ins[0]].at;
        switch (step.kind) {
        case RunPlan::Kind::Conv:
            runConv(step.conv, in, p.scratch.data() + step.scratchAt, out, step.relu);
            break;
        case RunPlan::Kind::Relu:
            // The Relu may have been written into a Concat slice. out points wherever the planning
            // pass put the value.
            for (std::size_t j = 0; j < p.slots[step.out].size; ++j) out[j] = in[j] < 0.f ? 0.f : in[j];
            break;
        case RunPlan::Kind::Squeeze:
            std::copy_n(in, p.slots[step.out].size, out);
            break;
        case RunPlan::Kind::Concat: {
            const auto& od = p.slots[step.out].dims;
            const std::size_t plane = static_cast<std::size_t>(od[2] * od[3]);
            const std::size_t channels = static_cast<std::size_t>(od[1]);
            std::size_t offset = 0;
            for (std::size_t k = 0; k < step.ins.size(); ++k) {
                const int s = step.ins[k];
                const std::size_t ct = static_cast<std::size_t>(p.slots[s].dims[1]);
                const float* src = p.slots[s].at;
                // An in-place input is already sitting in its slice, so only the other inputs are
                // copied. Each of them is copied per batch, at channel offset offset.
                if (!step.inPlace[k])
                    for (std::size_t b = 0; b < static_cast<std::size_t>(od[0]); ++b)
                        std::copy_n(src + b * ct * plane, ct * plane, out + (b * channels + offset) * plane);
                offset += ct;
            }
            break;
        }
        }
        if (profile) printProfile(step.last, step.op, start);
    }
    const RunPlan::Slot& result = p.slots[p.outputSlot];
    // The result is copied out before the lock is released, so a later run reusing the buffers
    // cannot change the returned tensor.
    return Tensor{result.dims, std::vector<float>(result.at, result.at + result.size)};
}

}  // namespace
}  // namespace detail

namespace {
}  // namespace

// Both constructors throw on any refusal, leaving no partly built engine.
KnetEngine::KnetEngine(const std::uint8_t* data, std::size_t size) { parse(data, size); }

KnetEngine::KnetEngine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    // Reads the whole file into memory and parses it from there. An empty file fails parse as
    // truncated.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void KnetEngine::parse(const std::uint8_t* data, std::size_t size) {
    if (size < 4) fail("truncated");
    // The magic is optional. Without it, the first four bytes are already the header length.
    if (std::memcmp(data, kKnetMagic, 4) == 0) {
        data += 4;
        size -= 4;
        if (size < 4) fail("truncated");
    }
    // The length is read byte by byte as little-endian, whatever the host's byte order.
    const std::uint32_t headerLen = static_cast<std::uint32_t>(data[0]) |
                                    static_cast<std::uint32_t>(data[1]) << 8 |
                                    static_cast<std::uint32_t>(data[2]) << 16 |
                                    static_cast<std::uint32_t>(data[3]) << 24;
    // Size is at least 4 here, so size - 4 cannot wrap. For example, size 100 with headerLen 90
    // leaves a 6-byte blob at offset 94.
    if (headerLen > size - 4) fail("bad header length");
    const char* header = reinterpret_cast<const char*>(data + 4);
    const std::uint8_t* blob = data + 4 + headerLen;
    const std::size_t blobSize = size - 4 - headerLen;

    // Build everything aside so a failure leaves the engine as it was. The
    // JSON library's own errors (not JSON, a key of the wrong type, a short
    // array) become the engine's, like every other refusal of a container.
    TensorMap newTensors;
    std::vector<Node> newNodes;
    std::string newInput, newOutput;
    std::vector<std::int64_t> newInputDims, newOutputDims;
    try {
        // Parses exactly headerLen bytes with no callback and with exceptions enabled. The false
        // argument turns off the JSON library's comment skipping.
        const json j = json::parse(header, header + headerLen, nullptr, true, false);
        if (const auto it = j.find("tensors"); it != j.end())
            for (const json& t : *it) {
                Tensor tensor = readTensor(t, blob, blobSize);
                // try_emplace keeps the first tensor under a name. A later duplicate is read and
                // bounds-checked, then dropped.
                newTensors.try_emplace(requireKey(t, "name", "tensor").get<std::string>(), std::move(tensor));
            }
        if (const auto it = j.find("nodes"); it != j.end())
            for (const json& n : *it) newNodes.push_back(readNode(n));
        // Only the first entries of "inputs" and "outputs" are used. A missing or empty list
        // throws a JSON error, which becomes a "bad header" refusal.
        newInput = j.at("inputs").at(0).get<std::string>();
        newOutput = j.at("outputs").at(0).get<std::string>();
        if (const auto it = j.find("input_dims"); it != j.end()) newInputDims = readDims(*it, "input_dims");
        if (const auto it = j.find("output_dims"); it != j.end()) newOutputDims = readDims(*it, "output_dims");
    } catch (const json::exception& e) {
        fail(std::string("bad header: ") + e.what());
    }

    tensors = std::move(newTensors);
    nodes = std::move(newNodes);
    inputName = std::move(newInput);
    outputName = std::move(newOutput);
    inputDims = std::move(newInputDims);
    outputDims = std::move(newOutputDims);
    // The old plan is dropped even if the new one cannot be built, so no plan outlives the graph
    // it was made for.
    plan_.reset();
    if (!inputDims.empty()) {
        try {
            plan_ = detail::buildPlan(*this);
        } catch (const std::exception&) {
            // Left to the interpreter, which names the fault when it runs.
        }
    }
}

Tensor KnetEngine::run(const Tensor& input) const {
    // Checked before either path, so the planned copy and the interpreter both read exactly the
    // data the dims describe.
    if (static_cast<std::size_t>(detail::elementCount(input.dims, "input")) != input.data.size())
        fail("input data does not match its dims");
    if (plan_ && input.dims == plan_->inputDims) {
        // try_to_lock never waits. A concurrent run takes the interpreter instead of blocking on
        // the planned buffers.
        std::unique_lock<std::mutex> lock(plan_->busy, std::try_to_lock);
        if (lock.owns_lock()) return detail::runPlanned(*plan_, input);
    }
    return interpret(input);
}

Tensor KnetEngine::interpret(const Tensor& input) const {
    TensorMap work;
    // The capacity is one value per node plus a few, which keeps most insertions from rehashing.
    work.reserve(nodes.size() + 4);
    // The input is copied into the map, so the caller's tensor is never modified.
    work[inputName] = input;
    const UseCounts uses = countUses(nodes);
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
            // Values and constants are looked up the same way, so a Conv may take a computed
            // tensor as its weights here, unlike in the plan.
            const Tensor* b = node.inputs.size() >= 3 ? &findTensor(work, *this, node.inputs[2]) : nullptr;
            const Node* relu = fusedRelu(nodes, i, uses, outputName);
            result = conv2d(x, w, b, node, relu != nullptr);
            // The Relu node is consumed with the Conv. Its output name receives the result, and
            // the loop jumps past it.
            if (relu) {
                last = i + 1;
                target = relu->outputs[0];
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
        // Assignment replaces any earlier value under the same name. Later nodes see only the
        // newest one.
        work[target] = std::move(result);
        if (profile) printProfile(last, node.op, start);
        i = last + 1;
    }
    // Returns a copy of the output, which may also be a constant when no node writes that name.
    return findTensor(work, *this, outputName);
}

// A run's values take precedence over constants, so a node output can shadow a weight of the same
// name.
const Tensor& findTensor(const TensorMap& work, const KnetEngine& engine, const std::string& name) {
    if (const auto it = work.find(name); it != work.end()) return it->second;
    if (const auto it = engine.tensors.find(name); it != engine.tensors.end()) return it->second;
    fail("missing tensor " + name);
}

}  // namespace orvel::knet
