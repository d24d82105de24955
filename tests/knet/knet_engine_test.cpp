// Container parsing, graph execution and the refusal of malformed containers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "knet/knet.h"
#include "support/paths/paths.h"

namespace orvel::knet {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Builds KNET containers in memory and checks how KnetEngine parses, runs and refuses them. The
// helpers stack up: putU32 writes little-endian words, rawContainer lays out the bytes, container
// and graph build them from a JSON header and a list of floats, and load hands the buffer to the
// engine constructor, which throws on bad input. A table of malformed containers records whether
// each one must fail while loading or only when run, and a seeded fuzz loop edits a real model
// header at random. The execution tests compare outputs with hand-traced values and read the
// per-step timing lines the engine writes to standard error while KNET_PROFILE is set.
void putU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lays out an optional four-byte magic, the header length as a little-endian u32, the header text
// and then the blob. The blob carries no length of its own: it is whatever follows the header. For
// header "{}" and an empty blob the result is K N E T 02 00 00 00 { }. With the magic present, the
// length sits at bytes 4 to 7, which the malformed cases below patch directly.
Bytes rawContainer(const std::string& header, const Bytes& blob, bool magic = true) {
    Bytes out = magic ? Bytes{'K', 'N', 'E', 'T'} : Bytes{};
    putU32(out, static_cast<std::uint32_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), blob.begin(), blob.end());
    return out;
}

// Copies the floats in host byte order, four bytes each. The empty case skips memcpy because
// data() of an empty vector may be null, and memcpy must not be given a null pointer even for zero
// bytes.
Bytes floatBytes(const std::vector<float>& values) {
    Bytes out(values.size() * 4);
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Tensor entries address this blob with "off" in bytes and "len" in elements, so the fifth float
// of the blob starts at off 16.
Bytes container(const json& header, const std::vector<float>& blob = {}, bool magic = true) {
    return rawContainer(header.dump(), floatBytes(blob), magic);
}

// Parsing happens in the constructor, so a malformed buffer throws here; callers that expect a
// refusal wrap this call in messageOf.
KnetEngine load(const Bytes& bytes) { return KnetEngine(bytes.data(), bytes.size()); }

// With the default 3 x 3 kernel and pad 1, the output keeps the input's height and width. Pad 0
// shrinks each by 2, so a 4 x 4 input gives 2 x 2; the Concat mismatch case relies on this.
json conv(const std::string& x, const std::string& w, const std::string& out, int k = 3, int pad = 1) {
    return {{"op", "Conv"},        {"inputs", {x, w}},         {"outputs", {out}},
            {"kernel_shape", {k, k}}, {"strides", {1, 1}},        {"dilations", {1, 1}},
            {"pads", {pad, pad, pad, pad}}};
}

// Sets no attributes, so the engine's defaults apply; a Concat built this way joins channels, as
// ConcatenatesChannels shows.
json op(const std::string& name, std::vector<std::string> in, const std::string& out) {
    return {{"op", name}, {"inputs", in}, {"outputs", {out}}};
}

// A graph x -> Conv(1 -> 1, 3 x 3, weight w) -> ... built from the given nodes.
// The kernel is -1 at its centre, 0 elsewhere, so Conv negates the input.
json graph(json nodes, const std::string& output) {
    // The only weight, w, is a 1 x 1 x 3 x 3 tensor of 9 floats at byte 0, so it reads exactly the
    // kNegate blob that graphContainer appends.
    return {{"inputs", {"x"}},
            {"outputs", {output}},
            {"tensors", {{{"name", "w"}, {"dims", {1, 1, 3, 3}}, {"off", 0}, {"len", 9}}}},
            {"nodes", nodes}};
}
// Row-major 3 x 3, so index 4 is the centre; with pad 1 each output pixel is minus its own input
// pixel.
const std::vector<float> kNegate = {0, 0, 0, 0, -1, 0, 0, 0, 0};

// Pairs graph() with kNegate so the header's tensor entry and the blob always agree.
Bytes graphContainer(json nodes, const std::string& output) { return container(graph(nodes, output), kNegate); }

// Fills consecutive values from start in row-major order, so the default gives -2, -1, 0, 1, and
// so on. Outputs of Relu or negation then differ visibly from the input. Empty dims give one
// element.
Tensor ramp(std::vector<int64_t> dims, float start = -2.f) {
    Tensor t{dims, {}};
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    for (int64_t i = 0; i < n; ++i) t.data.push_back(start + static_cast<float>(i));
    return t;
}

// Only exceptions derived from std::exception are caught. The "(no error)" sentinel lacks the
// "knet:" prefix, so a case that fails to throw shows up as a mismatch rather than a pass.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The same header must parse whether or not the four magic bytes are present. inputDims stays
// empty because the header declares no "input_dims".
TEST(KnetContainer, ParsesWithAndWithoutMagic) {
    const json h = graph({conv("x", "w", "y")}, "y");
    for (bool magic : {true, false}) {
        const KnetEngine e = load(container(h, kNegate, magic));
        EXPECT_EQ(e.inputName, "x");
        EXPECT_EQ(e.outputName, "y");
        ASSERT_EQ(e.nodes.size(), 1u);
        EXPECT_EQ(e.nodes[0].kernel, (std::array<int, 2>{3, 3}));
        EXPECT_EQ(e.tensors.at("w").data, kNegate);
        EXPECT_TRUE(e.inputDims.empty());
    }
}

// Conv attributes are coerced to ints whatever their JSON type. No "axis" is given anywhere here,
// so 1 is the value the parser supplies for a Conv node.
TEST(KnetContainer, ReadsConvAttributesAsInts) {
    json n = conv("x", "w", "y");
    n["kernel_shape"] = {3.0, 3.7};         // floating-point numbers are truncated
    n["strides"] = {true, 1};               // true counts as 1
    n["pads"] = {0, 1, 2, 3, 99};           // only the first four are read
    n["group"] = 1;
    const KnetEngine e = load(container(graph({n}, "y"), kNegate));
    const Node& node = e.nodes.at(0);
    EXPECT_EQ(node.kernel, (std::array<int, 2>{3, 3}));
    EXPECT_EQ(node.strides, (std::array<int, 2>{1, 1}));
    EXPECT_EQ(node.pads, (std::array<int, 4>{0, 1, 2, 3}));
    EXPECT_EQ(node.axis, 1);
}

// The header runs to the end of the buffer, so the blob is empty and no tensors are declared;
// "input_dims" is still read into inputDims.
TEST(KnetContainer, HeaderFillingTheRestGivesAnEmptyBlob) {
    const KnetEngine e = load(container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"input_dims", {1, 2}}}));
    EXPECT_TRUE(e.tensors.empty());
    EXPECT_EQ(e.inputDims, (std::vector<int64_t>{1, 2}));
    // Without nodes the graph returns its input.
    EXPECT_EQ(e.run(Tensor{{2}, {3.f, 4.f}}).data, (std::vector<float>{3.f, 4.f}));
}

TEST(KnetContainer, ReadsTensorsAtAnyByteOffset) {
    // Offsets need not be multiples of 4; an empty tensor may sit at the blob's end.
    Bytes blob = {0xAA, 0xBB};
    // The floats land at bytes 2 to 9 after the two filler bytes, so the blob is 10 bytes long.
    const Bytes f = floatBytes({1.5f, -2.25f});
    blob.insert(blob.end(), f.begin(), f.end());
    const json h = {{"inputs", {"x"}},
                    {"outputs", {"x"}},
                    {"tensors",
                     {{{"name", "a"}, {"dims", {2.9}}, {"off", 2}, {"len", 2}},
                      {{"name", "e"}, {"dims", {0}}, {"off", blob.size()}, {"len", 0}},
                      {{"name", "a"}, {"dims", {1}}, {"off", 2}, {"len", 1}}}}};
    // Tensor e's offset equals the blob size, 10, and must be accepted because its length is 0.
    const KnetEngine e = load(rawContainer(h.dump(), blob));
    EXPECT_EQ(e.tensors.at("a").dims, (std::vector<int64_t>{2}));  // 2.9 truncated; first "a" kept
    EXPECT_EQ(e.tensors.at("a").data, (std::vector<float>{1.5f, -2.25f}));
    EXPECT_TRUE(e.tensors.at("e").data.empty());
}

// Loads from a path on disk. The refusal message for an unreadable file quotes the path exactly.
TEST(KnetContainer, ReadsAFileAndNamesAMissingOne) {
    const KnetEngine e(testsupport::testDataDir() + "/knet/knet_small.knet");
    EXPECT_EQ(e.inputDims, (std::vector<int64_t>{1, 1, 24, 24}));
    EXPECT_EQ(e.outputDims, (std::vector<int64_t>{1, 6, 6}));
    EXPECT_EQ(messageOf([] { KnetEngine("/nonexistent/model.knet"); }),
              "knet: cannot open /nonexistent/model.knet");
}

// Calls parse on an engine that already holds a graph. The replacement fails because its 4-element
// tensor has no blob to read from. The old graph must stay intact, so parse may not assign any
// field before the whole container has been checked.
TEST(KnetContainer, FailedParseKeepsTheEngine) {
    KnetEngine e = load(graphContainer({conv("x", "w", "y")}, "y"));
    const Bytes bad = container({{"inputs", {"a"}}, {"outputs", {"b"}},
                                 {"tensors", {{{"name", "t"}, {"dims", {4}}, {"off", 0}, {"len", 4}}}}});
    EXPECT_THROW(e.parse(bad.data(), bad.size()), std::runtime_error);
    EXPECT_EQ(e.inputName, "x");
    EXPECT_EQ(e.nodes.size(), 1u);
}

// ---------------------------------------------------------------------------
// Malformed containers: each must be refused with an error, never a crash.

struct BadCase {
    // Label passed to SCOPED_TRACE, so a failure names its case.
    const char* what;
    // Builds the bytes when called, so the static table keeps these recipes rather than the
    // containers themselves.
    std::function<Bytes()> bytes;
    const char* message;  // expected start of the error text
    bool atRun;           // refused when run rather than when loaded
};

// Overwrites or adds each given key on a copy of the node; a later change to the same key wins.
json withNode(json node, std::vector<std::pair<std::string, json>> changes) {
    for (auto& [k, v] : changes) node[k] = v;
    return node;
}

// A one-Conv graph over the negating weights with the given attributes replaced; the other Conv
// fields keep conv()'s defaults.
Bytes convGraph(std::vector<std::pair<std::string, json>> changes) {
    return graphContainer({withNode(conv("x", "w", "y"), changes)}, "y");
}

// Like graphContainer, but with a caller-chosen tensor list and blob, so a Conv can be given a
// bias or odd-shaped weights.
Bytes twoInputGraph(json node, std::vector<float> blob, json tensors) {
    return container({{"inputs", {"x"}}, {"outputs", {"y"}}, {"tensors", tensors}, {"nodes", {node}}}, blob);
}

// off is a byte offset into the blob and len an element count.
json tensorEntry(const std::string& name, json dims, std::uint64_t off, std::uint64_t len) {
    return {{"name", name}, {"dims", dims}, {"off", off}, {"len", len}};
}

// Cases whose atRun is false must be refused while loading; the rest must load and only fail when
// run on a 1 x 1 x 4 x 4 input. Each message is an expected prefix. Errors from the JSON library
// arrive as "knet: bad header: " followed by the library's own text.
const std::vector<BadCase>& badCases() {
    static const std::vector<BadCase> cases = {
        {"3 bytes", [] { return Bytes{'K', 'N', 'E'}; }, "knet: truncated", false},
        {"magic and 3 bytes", [] { return Bytes{'K', 'N', 'E', 'T', 1, 0, 0}; }, "knet: truncated", false},
        {"header length one too large",
         [] {
             // There is no blob, so the header fills the buffer and one extra byte of claimed
             // header runs past the end.
             Bytes b = container({{"inputs", {"x"}}, {"outputs", {"x"}}});
             // b[4] is the low byte of the length, right after the four magic bytes.
             b[4] += 1;
             return b;
         },
         "knet: bad header length", false},
        {"header length 2^32 - 1",
         [] {
             Bytes b = container({{"inputs", {"x"}}, {"outputs", {"x"}}});
             // A length of 4294967295, far beyond any buffer, must be refused rather than read.
             b[4] = b[5] = b[6] = b[7] = 0xFF;
             return b;
         },
         "knet: bad header length", false},
        {"tensor one byte beyond the blob",
         [] {
             // Two floats from byte 1 need bytes 1 to 8, but the 8-byte blob ends at byte 7: one
             // byte too many.
             return rawContainer(json{{"inputs", {"x"}}, {"outputs", {"x"}},
                                      {"tensors", {tensorEntry("t", {2}, 1, 2)}}}.dump(),
                                 Bytes(8, 0));
         },
         "knet: tensor out of blob bounds", false},
        {"tensor offset past the blob",
         [] { return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {tensorEntry("t", {0}, 5, 0)}}}, {1.f}); },
         "knet: tensor out of blob bounds", false},
        {"tensor length near 2^64",
         [] {
             // len times 4 bytes does not fit in 64 bits. The engine must still report the tensor
             // out of bounds rather than let the product wrap to a small size.
             return container({{"inputs", {"x"}}, {"outputs", {"x"}},
                               {"tensors", {tensorEntry("t", {1}, 4, 0xFFFFFFFFFFFFFFFFull)}}},
                              {1.f, 2.f});
         },
         "knet: tensor out of blob bounds", false},
        {"negative tensor offset",
         [] {
             json t = tensorEntry("t", {1}, 0, 1);
             // A negative offset fails the engine's number range check before any bounds test,
             // hence the different message.
             t["off"] = -4;
             return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {t}}}, {1.f});
         },
         "knet: number out of range", false},
        {"dims not matching length",
         [] { return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {tensorEntry("t", {3, 3}, 0, 4)}}}, {1, 2, 3, 4}); },
         "knet: tensor dims do not match its length", false},
        {"huge dims",
         [] { return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {tensorEntry("t", {1ll << 40, 1ll << 40}, 0, 0)}}}); },
         "knet: tensor too large", false},
        {"huge dim beside a zero dim",
         [] { return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {tensorEntry("t", {0, 1ll << 62}, 0, 0)}}}); },
         "knet: tensor too large", false},
        {"negative dim",
         [] { return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {tensorEntry("t", {-1, -1}, 0, 1)}}}, {1.f}); },
         "knet: tensor has a negative dimension", false},
        {"dim beyond 64 bits",
         [] { return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {tensorEntry("t", {1e300}, 0, 0)}}}); },
         "knet: number out of range", false},
        {"kernel size beyond int", [] { return convGraph({{"kernel_shape", {3e9, 3}}}); }, "knet: number out of range", false},
        {"group beyond int", [] { return convGraph({{"group", 4294967297ull}}); }, "knet: number out of range", false},
        {"Conv without pads", [] { json n = conv("x", "w", "y"); n.erase("pads"); return graphContainer({n}, "y"); },
         "knet: Conv node lacks \"pads\"", false},
        {"header is not JSON", [] { return rawContainer("{\"inputs\": [", {}); }, "knet: bad header: [json.exception.parse_error", false},
        {"short strides", [] { return convGraph({{"strides", {1}}}); }, "knet: bad header: [json.exception.type_error", false},
        {"no graph input", [] { return container({{"outputs", {"x"}}}); }, "knet: bad header: [json.exception.out_of_range", false},
        {"empty graph outputs", [] { return container({{"inputs", {"x"}}, {"outputs", json::array()}}); },
         "knet: bad header: [json.exception.out_of_range", false},
        {"graph input not a string", [] { return container({{"inputs", {1}}, {"outputs", {"x"}}}); },
         "knet: bad header: [json.exception.type_error", false},
        {"header is a list", [] { return rawContainer("[1, 2]", {}); }, "knet: bad header: [json.exception.type_error", false},
        {"tensor dims not a list",
         [] { return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {tensorEntry("t", "w", 0, 0)}}}); },
         "knet: bad header: [json.exception.type_error", false},
        {"tensor without a name",
         [] {
             json t = tensorEntry("t", {1}, 0, 1);
             t.erase("name");
             return container({{"inputs", {"x"}}, {"outputs", {"x"}}, {"tensors", {t}}}, {1.f});
         },
         "knet: tensor lacks \"name\"", false},
        {"node inputs not names", [] { return convGraph({{"inputs", {"x", 3}}}); }, "knet: bad header: [json.exception.type_error", false},
        {"deeply nested header",
         [] { return rawContainer(std::string(100000, '[') + std::string(100000, ']'), {}); },
         "knet: bad header: [json.exception.type_error", false},

        {"zero stride", [] { return convGraph({{"strides", {0, 1}}}); }, "knet: Conv strides must be at least 1", true},
        {"zero dilation", [] { return convGraph({{"dilations", {1, 0}}}); }, "knet: Conv dilations must be at least 1", true},
        {"group 0", [] { return convGraph({{"group", 0}}); }, "knet: Conv group must be at least 1", true},
        {"negative pad", [] { return convGraph({{"pads", {1, 1, -2, 1}}}); }, "knet: Conv pads must not be negative", true},
        {"huge pads", [] { return convGraph({{"pads", {2147483647, 1, 2147483647, 1}}}); }, "knet: Conv padded input too large", true},
        {"kernel larger than the input", [] { return convGraph({{"pads", {0, 0, 0, 0}}, {"dilations", {3, 3}}}); },
         "knet: Conv kernel larger than the padded input", true},
        {"kernel one larger than the input with stride 2", [] { return convGraph({{"pads", {0, 0, 0, 0}}, {"strides", {2, 2}}, {"dilations", {2, 1}}}); },
         "knet: Conv kernel larger than the padded input", true},
        {"kernel_shape not the weights'", [] { return convGraph({{"kernel_shape", {1, 3}}}); },
         "knet: Conv kernel_shape does not match the weights", true},
        {"input channels not Cg x group", [] { return convGraph({{"group", 2}}); },
         "knet: Conv input channels do not match weights and group", true},
        {"bias of the wrong length",
         [] {
             // Eleven floats: the 9 weights, then 2 bias values from byte 36. The weights have
             // only 1 output channel, so the bias is one value too long.
             return twoInputGraph(withNode(conv("x", "w", "y"), {{"inputs", {"x", "w", "b"}}}), {0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 2},
                                  {tensorEntry("w", {1, 1, 3, 3}, 0, 9), tensorEntry("b", {2}, 36, 2)});
         },
         "knet: Conv bias length does not match the output channels", true},
        {"Conv with one input", [] { return convGraph({{"inputs", {"x"}}}); }, "knet: Conv node has 1 inputs", true},
        {"Conv with four inputs", [] { return convGraph({{"inputs", {"x", "w", "w", "w"}}}); }, "knet: Conv node has 4 inputs", true},
        {"weights not 4-d",
         [] { return twoInputGraph(conv("x", "w", "y"), kNegate, {tensorEntry("w", {9}, 0, 9)}); },
         "knet: Conv needs 4-d input and weights", true},
        {"Conv without outputs", [] { return convGraph({{"outputs", json::array()}}); }, "knet: Conv node has no outputs", true},
        {"Concat on axis 0", [] { return graphContainer({withNode(op("Concat", {"x", "x"}, "y"), {{"axis", 0}})}, "y"); },
         "knet: Concat supports only axis 1 of 4-d tensors", true},
        {"Concat of mismatched sizes",
         [] { return graphContainer({conv("x", "w", "c", 3, 0), op("Concat", {"x", "c"}, "y")}, "y"); },
         "knet: Concat input sizes do not agree", true},
        {"Concat without inputs", [] { return graphContainer({op("Concat", {}, "y")}, "y"); }, "knet: Concat node has 0 inputs", true},
        {"Relu without inputs", [] { return graphContainer({op("Relu", {}, "y")}, "y"); }, "knet: Relu node has 0 inputs", true},
        {"Squeeze without inputs", [] { return graphContainer({op("Squeeze", {}, "y")}, "y"); }, "knet: Squeeze node has 0 inputs", true},
        {"unknown op", [] { return graphContainer({op("Sigmoid", {"x"}, "y")}, "y"); }, "knet: unsupported op Sigmoid", true},
        {"missing tensor", [] { return graphContainer({conv("nope", "w", "y")}, "y"); }, "knet: missing tensor nope", true},
        {"missing graph output", [] { return graphContainer({op("Relu", {"x"}, "y")}, "z"); }, "knet: missing tensor z", true},
    };
    return cases;
}

// atRun cases load outside messageOf, so a case refused at load already throws there and fails the
// test. The 4 x 4 input makes the kernel-size cases bite. With pads 0, dilation 3 stretches a 3 x
// 3 kernel to 7 rows, and dilation 2 on rows gives 5; both exceed 4. Group 2 needs 2 input
// channels, but the input has 1.
TEST(KnetContainer, RefusesMalformedContainers) {
    const Tensor input = ramp({1, 1, 4, 4});
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = c.bytes();
        std::string message;
        if (c.atRun) {
            const KnetEngine e = load(bytes);
            message = messageOf([&] { e.run(input); });
        } else {
            message = messageOf([&] { load(bytes); });
        }
        // rfind with position 0 looks for a match only at the start, so this checks that the
        // message begins with the expected text.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << "got: " << message;
    }
}

// Seeded random edits of a valid container (numbers set to edge values, names
// swapped, keys dropped, bytes cut off): each must load and run or be refused
// with the engine's own error. Its worth is also in the sanitizer build.
void mutate(json& v, std::mt19937& rng, const std::vector<std::string>& names) {
    // Pointers into v stay valid during the walk because nothing changes until the single edit
    // below. Each call makes exactly one edit and then drops the pointers.
    std::vector<json*> leaves;
    std::vector<std::pair<json*, std::string>> keys;
    // Records every object key with its owner and every non-container value as a leaf; arrays
    // contribute only their elements.
    const std::function<void(json&)> walk = [&](json& j) {
        if (j.is_object()) {
            for (auto it = j.begin(); it != j.end(); ++it) {
                keys.emplace_back(&j, it.key());
                walk(it.value());
            }
        } else if (j.is_array()) {
            for (json& e : j) walk(e);
        } else {
            leaves.push_back(&j);
        }
    };
    walk(v);
    // Edge values: zero, small sizes, the int limits, 2^32, a double too large for any integer, a
    // fraction, a bool, null, a string and an empty list.
    static const std::vector<json> kValues = {0, -1, 1, 2, 3, 5, 7, 2147483647, -2147483648LL, 4294967296LL,
                                              1e300, 0.5, true, nullptr, "w", json::array()};
    // Residues 0 and 1 give a half chance of an edge value, 2 a quarter chance of a name, and 3 a
    // quarter chance of dropping a key.
    switch (rng() % 4) {
    case 0:
    case 1:
        *leaves[rng() % leaves.size()] = kValues[rng() % kValues.size()];
        break;
    case 2:
        *leaves[rng() % leaves.size()] = names[rng() % names.size()];
        break;
    default: {
        // Erasing a key can remove a whole subtree, such as a node's attribute list, not just one
        // value.
        auto& [obj, key] = keys[rng() % keys.size()];
        obj->erase(key);
        break;
    }
    }
}

// Rebuilds containers from the shipped model with a mutated header and the original blob, so
// tensor offsets still point at real weights.
TEST(KnetContainer, SurvivesRandomlyEditedContainers) {
    std::ifstream in(testsupport::testDataDir() + "/knet/knet_small.knet", std::ios::binary);
    const Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(original.size(), 8u);
    // The file starts with the four magic bytes, so its header length is the little-endian u32 at
    // bytes 4 to 7.
    const std::uint32_t headerLen = original[4] | original[5] << 8 | original[6] << 16 | original[7] << 24;
    const json header = json::parse(original.begin() + 8, original.begin() + 8 + headerLen);
    const Bytes blob(original.begin() + 8 + headerLen, original.end());
    // Swap candidates: one name no tensor has, plus every weight name and node output. Edits can
    // therefore rewire the graph to real but wrong values.
    std::vector<std::string> names = {"input", "nope"};
    for (const json& t : header["tensors"]) names.push_back(t["name"]);
    for (const json& n : header["nodes"]) names.push_back(n["outputs"][0]);

    // The 24 x 24 size matches the model's declared input dims, and starting at -100 gives values
    // of both signs.
    const Tensor input = ramp({1, 1, 24, 24}, -100.f);
    // A fixed seed makes every run try the same 600 edits, so a failure replays.
    std::mt19937 rng(2024);
    int ran = 0;
    for (int iter = 0; iter < 600; ++iter) {
        json h = header;
        // One to three edits per container.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) mutate(h, rng, names);
        Bytes bytes = rawContainer(h.dump(), blob);
        // One container in eight is also cut to a random shorter length, possibly zero bytes.
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        try {
            const KnetEngine e = load(bytes);
            const Tensor y = e.run(input);
            int64_t count = 1;
            for (int64_t d : y.dims) count *= d;
            // A graph that runs must return exactly as many values as its dims promise.
            ASSERT_EQ(static_cast<size_t>(count), y.data.size()) << h.dump();
            ++ran;
        } catch (const std::runtime_error& e) {
            // Any other exception type escapes this catch and fails the test.
            ASSERT_EQ(std::string(e.what()).rfind("knet:", 0), 0u) << e.what() << "\n" << h.dump();
        }
    }
    EXPECT_GT(ran, 0);  // some edits (a bias value, a kept name) leave a runnable graph
}

// Dims 2 x 3 promise 6 values, but only 1 is given, and run must refuse that.
TEST(KnetContainer, RefusesAnInputWhoseDataDisagreesWithItsDims) {
    const KnetEngine e = load(graphContainer({op("Relu", {"x"}, "y")}, "y"));
    EXPECT_EQ(messageOf([&] { e.run(Tensor{{2, 3}, {1.f}}); }), "knet: input data does not match its dims");
}

// ---------------------------------------------------------------------------
// Graph execution.

// Runs with KNET_PROFILE set and returns what went to standard error.
std::string profiled(const KnetEngine& e, const Tensor& input, Tensor* out = nullptr) {
    // The empty value is enough, since the variable only has to exist. It is set and cleared
    // around a single run, so the engine must look it up at run time, not when loading.
    setenv("KNET_PROFILE", "", 1);
    testing::internal::CaptureStderr();
    Tensor y = e.run(input);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KNET_PROFILE");
    // The tensor is moved out only when asked, so callers that need just the text can pass no
    // tensor.
    if (out) *out = std::move(y);
    return err;
}

// Splits on newlines; any text after the last newline is dropped.
std::vector<std::string> profileLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// The kernel negates -2..3 into 2, 1, 0, -1, -2, -3, and Relu zeroes the negatives. Fused, the
// pair is a single step and is profiled once, under node 1, which is the Relu's index rather than
// the Conv's.
TEST(KnetRun, FusesAConvWithItsOnlyRelu) {
    const KnetEngine e = load(graphContainer({conv("x", "w", "c"), op("Relu", {"c"}, "y")}, "y"));
    const Tensor x = ramp({1, 1, 2, 3});  // -2 .. 3
    Tensor y;
    const auto lines = profileLines(profiled(e, x, &y));
    EXPECT_EQ(y.dims, (std::vector<int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(y.data, (std::vector<float>{2, 1, 0, 0, 0, 0}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[knet-prof] node  1 Conv     ", 0), 0u) << lines[0];
}

// c is read by both the Relu and the Concat, so clamping it in place would corrupt the Concat's
// second half. Three profile lines show three separate steps. Input -2, -1, 0 gives c = 2, 1, 0,
// and r the same.
TEST(KnetRun, RunsConvAndReluApartWhenTheConvOutputIsAlsoReadElsewhere) {
    const KnetEngine e = load(container(
        graph({conv("x", "w", "c"), op("Relu", {"c"}, "r"), op("Concat", {"r", "c"}, "y")}, "y"), kNegate));
    Tensor y;
    const auto lines = profileLines(profiled(e, ramp({1, 1, 1, 3}), &y));
    EXPECT_EQ(y.dims, (std::vector<int64_t>{1, 2, 1, 3}));
    EXPECT_EQ(y.data, (std::vector<float>{2, 1, 0, 2, 1, 0}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("node  0 Conv"), std::string::npos);
    EXPECT_NE(lines[1].find("node  1 Relu"), std::string::npos);
}

// input_dims lets the engine plan its buffers ahead, while the copy without it is run interpreted
// as the reference. The channels add up as follows: c and r have 1 each, a = 2, b = 2 + 1 + 1 = 4
// and y = 4 + 1 + 1 = 6.
TEST(KnetRun, PlannedConcatsOfSharedAndNestedValuesMatchTheInterpreter) {
    // Values computed straight into their Concat's slice: c and r each go
    // into two Concats, a into b, b into y, and the input x into b.
    const json nodes = {conv("x", "w", "c"), op("Relu", {"c"}, "r"), op("Concat", {"c", "r"}, "a"),
                        op("Concat", {"a", "c", "x"}, "b"), op("Concat", {"b", "r", "r"}, "y")};
    json declared = graph(nodes, "y");
    declared["input_dims"] = {1, 1, 2, 3};
    const KnetEngine planned = load(container(declared, kNegate));
    const KnetEngine interpreted = load(graphContainer(nodes, "y"));
    const Tensor x = ramp({1, 1, 2, 3});
    const Tensor want = interpreted.run(x);
    ASSERT_EQ(want.dims, (std::vector<int64_t>{1, 6, 2, 3}));
    for (int i = 0; i < 2; ++i) {  // twice: the buffers are reused
        const Tensor got = planned.run(x);
        EXPECT_EQ(got.dims, want.dims);
        EXPECT_EQ(got.data, want.data);
    }
}

// Input -2, -1, 0 negates to 2, 1, 0, the value returned as y even though a Relu also reads it.
TEST(KnetRun, KeepsAConvOutputThatIsTheGraphOutput) {
    // The Relu alone reads the Conv's value, but the graph returns it too.
    const KnetEngine e = load(graphContainer({conv("x", "w", "y"), op("Relu", {"y"}, "r")}, "y"));
    EXPECT_EQ(e.run(ramp({1, 1, 1, 3})).data, (std::vector<float>{2, 1, 0}));
}

// The first Conv and the Relu fuse into one step reported as node 1. The second Conv has no Relu
// after it and is its own step as node 2. Each line ends with a time in microseconds.
TEST(KnetRun, ProfilesEachStepUnderItsLastNode) {
    const KnetEngine e = load(container(
        graph({conv("x", "w", "c"), op("Relu", {"c"}, "r"), conv("r", "w", "y")}, "y"), kNegate));
    const auto lines = profileLines(profiled(e, ramp({1, 1, 3, 3})));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("node  1 Conv     "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("node  2 Conv     "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" us"), std::string::npos);
    // Without the variable nothing is written.
    testing::internal::CaptureStderr();
    e.run(ramp({1, 1, 3, 3}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(KnetRun, ReluOfTheGraphInputLeavesTheInputAlone) {
    const KnetEngine e = load(graphContainer({op("Relu", {"x"}, "y")}, "y"));
    const Tensor x = ramp({4});
    EXPECT_EQ(e.run(x).data, (std::vector<float>{0, 0, 0, 1}));
    EXPECT_EQ(x.data, (std::vector<float>{-2, -1, 0, 1}));
}

// No axes drops every size-1 dim, and -2 counts from the end, so it means axis 2 of 4. The data
// keep their order because only the shape changes.
TEST(KnetRun, SqueezesSizeOneDims) {
    struct Case {
        std::vector<int> axes;
        std::vector<int64_t> dims;
    };
    for (const Case& c : std::vector<Case>{{{}, {8, 32}}, {{-2}, {1, 8, 32}}, {{1}, {1, 8, 1, 32}}, {{0, 2}, {8, 32}}}) {
        const KnetEngine e = load(graphContainer({withNode(op("Squeeze", {"x"}, "y"), {{"axes", c.axes}})}, "y"));
        const Tensor x = ramp({1, 8, 1, 32});
        const Tensor y = e.run(x);
        EXPECT_EQ(y.dims, c.dims);
        EXPECT_EQ(y.data, x.data);
    }
}

// N is 1, so the output is simply x's 4 values followed by b's 6, giving 5 channels of 2 x 1.
TEST(KnetRun, ConcatenatesChannels) {
    const json h = {{"inputs", {"x"}},
                    {"outputs", {"y"}},
                    {"tensors", {tensorEntry("b", {1, 3, 2, 1}, 0, 6)}},
                    {"nodes", {op("Concat", {"x", "b"}, "y")}}};
    const KnetEngine e = load(container(h, {10, 11, 12, 13, 14, 15}));
    const Tensor y = e.run(ramp({1, 2, 2, 1}, 0.f));
    EXPECT_EQ(y.dims, (std::vector<int64_t>{1, 5, 2, 1}));
    EXPECT_EQ(y.data, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 14, 15}));
}

// Axis -3 of a 4-d tensor is axis 1. With batch 2 the channels are joined per batch: batch 0 gives
// 0, 1, 0, 1 and batch 1 gives 2, 3, 2, 3.
TEST(KnetRun, ConcatenatesChannelsOfEachBatch) {
    const KnetEngine e = load(graphContainer({withNode(op("Concat", {"x", "x"}, "y"), {{"axis", -3}})}, "y"));
    const Tensor y = e.run(ramp({2, 1, 1, 2}, 0.f));
    EXPECT_EQ(y.dims, (std::vector<int64_t>{2, 2, 1, 2}));
    EXPECT_EQ(y.data, (std::vector<float>{0, 1, 0, 1, 2, 3, 2, 3}));
}

}  // namespace
}  // namespace orvel::knet
