/*
 * Loads the square and rect Data Matrix decoders and runs them on grey crops. Each constructor
 * builds both sessions through create_session or create_session_from_bytes. Both first call
 * init_session_buffers, then take one of two paths. Data starting with the KNET magic is checked
 * only by element counts. Anything else becomes an ONNX Runtime session checked by
 * validate_session_shapes. setDigest hashes only the square model and matches it against the
 * shipped list. infer holds mu_ because each session's input, output and presence buffers are
 * reused on every call; it scales pixels into the input buffer, runs the model and splits the flat
 * output into rows.
 */
#include "decoder/micro_unet_engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "decoder/detail/tensor_checks.h"
#include "foundation/sha256.h"
#include "models/ort_runtime.h"
#include "models/shipped_digests.h"

namespace orvel::decoder {

using detail::dimsText;
using detail::elementTypeName;
using detail::TensorDesc;

namespace {

// The single-precision number nearest 1/255: pixels are multiplied by it, as the
// decoders were trained.
constexpr float kPixelScale = std::bit_cast<float>(0x3B808081u);

// Name of the optional second output. Validation looks for it under this name and infer requests
// it under the same name, so the two always agree.
constexpr char kPresenceName[] = "presence";

// Data shorter than four bytes is never taken as a KNET container.
bool startsWithMagic(const uint8_t* data, std::size_t size) {
    return size >= 4 && std::memcmp(data, knet::kKnetMagic, 4) == 0;
}

// An unopened file gives an empty vector with `opened` false, which callers can tell apart from an
// empty file.
std::vector<uint8_t> readWholeFile(const std::string& path, bool& opened) {
    std::ifstream in(path, std::ios::binary);
    opened = static_cast<bool>(in);
    if (!opened) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A model refused at load names what it has and what the engine wants, so that a bad
// model file is reported at start-up rather than on every frame.
void requireFloatTensor(const TensorDesc& d, const std::string& label, const char* role) {
    if (!d.isTensor)
        throw std::runtime_error(label + ": decoder " + role + " '" + d.name + "' is not a tensor");
    if (d.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error(label + ": decoder " + role + " '" + d.name + "' has element type " +
                                 elementTypeName(d.type) + ", want float");
}

// The names must match exactly because infer passes the literal names "input" and "output" to Run;
// a model with other names would fail there on every frame.
void requireName(const TensorDesc& d, const std::string& label, const char* role, const char* want) {
    if (d.name != want)
        throw std::runtime_error(label + ": decoder " + role + " is named '" + d.name + "', want '" + want + "'");
}

}  // namespace

// A function-local static, so the language initialises it once even when the first calls run
// concurrently.
const std::vector<std::string>& canonical_square_sha256() {
    static const std::vector<std::string> kAccepted(shipped::kCanonicalSquareDecoders.begin(),
                                                    shipped::kCanonicalSquareDecoders.end());
    return kAccepted;
}

// Every session of every engine, clones included, is created against this one environment.
Ort::Env& MicroUNetEngine::global_env() {
    static OrtEnvSlot slot("orvel_microunet");
    return slot.get();
}

// ------------------------------------------------------------------ construction

MicroUNetEngine::MicroUNetEngine(const std::string& squarePath, const std::string& rectPath)
    : squarePath_(squarePath), rectPath_(rectPath) {
    if (squarePath.empty()) throw std::runtime_error("square decoder model path is empty");
    if (rectPath.empty()) throw std::runtime_error("rect decoder model path is empty");
    bool opened = false;
    // Only the square model is hashed. A file that cannot be read gives no bytes, so setDigest
    // leaves the digest empty and canonical_ false. create_session opens the file again, so the
    // hashed bytes come from a separate read.
    const std::vector<uint8_t> squareBytes = readWholeFile(squarePath, opened);
    setDigest(squareBytes.data(), squareBytes.size());
    // The square session is built first; if the rect one throws, the constructor fails and the
    // square session is released with it.
    square_ = create_session(squarePath, kProfileSquare);
    rect_ = create_session(rectPath, kProfileRect);
}

MicroUNetEngine::MicroUNetEngine(std::vector<uint8_t> squareBytes, std::vector<uint8_t> rectBytes) {
    if (squareBytes.empty()) throw std::runtime_error("square decoder model bytes are empty");
    if (rectBytes.empty()) throw std::runtime_error("rect decoder model bytes are empty");
    // Makes clone refuse, because there are no paths to rebuild from.
    fromBytes_ = true;
    setDigest(squareBytes.data(), squareBytes.size());
    // With no path to quote, the class name opens any error text instead.
    square_ = create_session_from_bytes(squareBytes.data(), squareBytes.size(), "square", kProfileSquare);
    rect_ = create_session_from_bytes(rectBytes.data(), rectBytes.size(), "rect", kProfileRect);
}

// mu_ is default-constructed because a mutex cannot be moved. The moved-from engine is left with
// empty session and knet pointers, which infer refuses.
MicroUNetEngine::MicroUNetEngine(MicroUNetEngine&& other) noexcept
    : squarePath_(std::move(other.squarePath_)),
      rectPath_(std::move(other.rectPath_)),
      fromBytes_(other.fromBytes_),
      square_(std::move(other.square_)),
      rect_(std::move(other.rect_)),
      canonical_(other.canonical_),
      squareSha256_(std::move(other.squareSha256_)) {}

MicroUNetEngine& MicroUNetEngine::operator=(MicroUNetEngine&& other) noexcept {
    // Without this check, moving the members onto themselves could leave them empty.
    if (this == &other) return *this;
    squarePath_ = std::move(other.squarePath_);
    rectPath_ = std::move(other.rectPath_);
    fromBytes_ = other.fromBytes_;
    square_ = std::move(other.square_);
    rect_ = std::move(other.rect_);
    canonical_ = other.canonical_;
    squareSha256_ = std::move(other.squareSha256_);
    return *this;
}

MicroUNetEngine::~MicroUNetEngine() = default;

void MicroUNetEngine::setDigest(const uint8_t* data, std::size_t size) {
    // Resetting first means a null or empty buffer ends with an empty digest and a non-canonical
    // engine rather than stale values.
    squareSha256_.clear();
    canonical_ = false;
    if (!data || size == 0) return;
    squareSha256_ = update::sha256_hex(data, size);
    const auto& accepted = canonical_square_sha256();
    // An exact string match, so only a lower-case hex digest can equal an entry.
    canonical_ = std::find(accepted.begin(), accepted.end(), squareSha256_) != accepted.end();
}

// Sizes the buffers once so that infer allocates nothing for them. Square: 112 * 112 = 12544 input
// floats and 14 * 14 = 196 output floats. Rect: 64 * 256 = 16384 and 8 * 32 = 256.
void MicroUNetEngine::init_session_buffers(SessionState& state, const ModelProfile& profile) {
    state.profileName = profile.name;
    state.inH = profile.inH;
    state.inW = profile.inW;
    state.outH = profile.outH;
    state.outW = profile.outW;
    state.input.assign(std::size_t(profile.inH) * profile.inW, 0.0f);
    state.output.assign(std::size_t(profile.outH) * profile.outW, 0.0f);
    state.inputShape = {1, 1, profile.inH, profile.inW};
    state.outputShape = {1, profile.outH, profile.outW};
    state.hasPresence = false;
    state.presence = 0.0f;
    state.presenceShape = {1, 1};
}

MicroUNetEngine::SessionState MicroUNetEngine::create_session(const std::string& path,
                                                              const ModelProfile& profile) {
    {
        // Peeks at four bytes in an inner scope, so this stream closes before readWholeFile
        // reopens the file. A file that cannot be opened, or is shorter than four bytes, falls
        // through to ONNX Runtime, which reports its own error.
        std::ifstream in(path, std::ios::binary);
        char head[4] = {};
        if (in && in.read(head, 4) && std::memcmp(head, knet::kKnetMagic, 4) == 0) {
            bool opened = false;
            const std::vector<uint8_t> data = readWholeFile(path, opened);
            return create_session_from_bytes(data.data(), data.size(), path, profile);
        }
    }
    // The buffers are set before the session exists because validate_session_shapes writes the
    // presence fields into the same state.
    SessionState state;
    init_session_buffers(state, profile);
    try {
        Ort::Env& env = global_env();
        state.session = std::make_unique<Ort::Session>(env, path.c_str(), makeSessionOptions());
    } catch (const Ort::Exception& e) {
        // Rewraps the runtime's exception as std::runtime_error with the path, so callers handle
        // one exception type.
        throw std::runtime_error("ORT session creation failed for " + path + ": " + e.what());
    }
    validate_session_shapes(state, profile, path);
    return state;
}

MicroUNetEngine::SessionState MicroUNetEngine::create_session_from_bytes(const uint8_t* data,
                                                                         std::size_t size,
                                                                         const std::string& label,
                                                                         const ModelProfile& profile) {
    // Refused before any parsing, so neither engine sees a null pointer or an empty buffer.
    if (!data || size == 0) throw std::runtime_error("decoder model '" + label + "': empty bytes");
    SessionState state;
    init_session_buffers(state, profile);

    // The KNET path returns without validate_session_shapes, which needs an Ort::Session; names,
    // element types and presence are not checked, and hasPresence stays false.
    if (startsWithMagic(data, size)) {
        try {
            state.knet = std::make_shared<const knet::KnetEngine>(data, size);
        } catch (const std::exception& e) {
            throw std::runtime_error("knet engine load failed for '" + label + "': " + e.what());
        }
        // Only the element counts matter: the engine feeds [1, 1, inH, inW] and reads
        // outH * outW values whatever dimension lists the container declares. The
        // dims are the container's word, so a product that overflows or passes any
        // sane size (a crafted list can wrap round to the wanted count) is refused.
        auto product = [](const std::vector<int64_t>& dims) -> int64_t {
            // Caps any declared count at 2^31. For example, [1, 1, 112, 112] gives 12544 and
            // matches the square profile. A negative dimension returns -1 and a zero dimension
            // gives 0, and neither equals a positive profile count.
            constexpr int64_t kMaxCount = int64_t{1} << 31;
            int64_t p = 1;
            for (int64_t d : dims)
                if (d < 0 || __builtin_mul_overflow(p, d, &p) || p > kMaxCount) return -1;
            return p;
        };
        const auto& in = state.knet->inputDims;
        const auto& out = state.knet->outputDims;
        // Empty lists are refused because their product would be 1. The layout itself is not
        // compared: rect output dims of [1, 256] or [8, 32] both give 256 and pass.
        if (in.empty() || out.empty() || product(in) != int64_t(profile.inH) * profile.inW ||
            product(out) != int64_t(profile.outH) * profile.outW)
            throw std::runtime_error("knet '" + label + "': форма модели не совпала с профилем " + profile.name);
        return state;
    }

    try {
        Ort::Env& env = global_env();
        // Builds the session from the caller's memory; the ONNX Runtime path then gets the same
        // validation as a file.
        state.session = std::make_unique<Ort::Session>(env, data, size, makeSessionOptions());
    } catch (const Ort::Exception& e) {
        throw std::runtime_error("ORT session creation failed for '" + label + "': " + e.what());
    }
    validate_session_shapes(state, profile, label);
    return state;
}

void MicroUNetEngine::validate_session_shapes(SessionState& state, const ModelProfile& profile,
                                              const std::string& label) {
    // Only reached after make_unique succeeded, so the session pointer is set.
    const Ort::Session& session = *state.session;

    if (session.GetInputCount() == 0) throw std::runtime_error(label + ": model has no input tensors");
    const TensorDesc in = detail::inputDesc(session, 0);
    const std::vector<int64_t> wantIn{1, 1, profile.inH, profile.inW};
    // An exact comparison, so a dynamic dimension fails: [-1, 1, 112, 112] is refused for the
    // square profile even though a batch of 1 would fit.
    if (!in.isTensor || in.dims != wantIn)
        throw std::runtime_error(label + ": unexpected input shape " + dimsText(in.dims) + ", want [1,1," +
                                 std::to_string(profile.inH) + "," + std::to_string(profile.inW) + "]");
    requireName(in, label, "input 0", "input");
    requireFloatTensor(in, label, "input");

    // The output must have exactly three dimensions, [1, outH, outW], with no channel axis.
    if (session.GetOutputCount() == 0) throw std::runtime_error(label + ": model has no output tensors");
    const TensorDesc out = detail::outputDesc(session, 0);
    const std::vector<int64_t> wantOut{1, profile.outH, profile.outW};
    if (!out.isTensor || out.dims != wantOut)
        throw std::runtime_error(label + ": unexpected output shape " + dimsText(out.dims) + ", want [1," +
                                 std::to_string(profile.outH) + "," + std::to_string(profile.outW) + "]");
    requireName(out, label, "output 0", "output");
    requireFloatTensor(out, label, "output");

    // Output 0 is the grid; the presence logit, when the model has one, comes after it.
    for (std::size_t i = 1; i < session.GetOutputCount(); ++i) {
        const TensorDesc p = detail::outputDesc(session, i);
        if (p.name != kPresenceName) continue;
        // Every dimension must be 1: a dynamic [-1, -1] multiplies to 1 as well but
        // could hand back any number of values into a one-float buffer.
        const bool single = p.isTensor && !p.dims.empty() &&
                            std::all_of(p.dims.begin(), p.dims.end(), [](int64_t d) { return d == 1; });
        if (!single)
            throw std::runtime_error(label + ": output '" + kPresenceName + "' has shape " + dimsText(p.dims) +
                                     ", want a single value");
        requireFloatTensor(p, label, "output");
        // Keeps the model's own dimensions, such as [1, 1] or [1], so the tensor infer binds has
        // the rank the model declares.
        state.presenceShape = p.dims;
        state.hasPresence = true;
        break;
    }
}

// ------------------------------------------------------------------------ queries

bool MicroUNetEngine::hasPresence(const std::string& symbolClass) const {
    // Any class other than "dm_rect" reports the square session, whereas select_session throws for
    // an unknown class.
    return symbolClass == "dm_rect" ? rect_.hasPresence : square_.hasPresence;
}

MicroUNetEngine::SessionState& MicroUNetEngine::select_session(const std::string& symbolClass) {
    if (symbolClass == "dm_square") return square_;
    if (symbolClass == "dm_rect") return rect_;
    // Unknown classes throw here before any image check.
    throw std::runtime_error("unknown symbol_class: " + symbolClass);
}

bool MicroUNetEngine::isCanonicalSquare() const { return canonical_; }

const std::string& MicroUNetEngine::squareSha256() const { return squareSha256_; }

void MicroUNetEngine::setCancelToken(CancelToken* token) { token_ = token; }

std::unique_ptr<MicroUNetEngine> MicroUNetEngine::clone() const {
    // Only the two paths were kept, so an engine built from bytes has nothing to reload.
    if (fromBytes_)
        throw std::runtime_error("MicroUNetEngine::clone: engine was built from model bytes, no files to rebuild from");
    // Reloads both files, so the copy gets its own sessions, buffers and mutex, and recomputes the
    // digest from whatever the file holds now.
    auto copy = std::make_unique<MicroUNetEngine>(squarePath_, rectPath_);
    copy->token_ = token_;
    return copy;
}

// -------------------------------------------------------------------------- infer

std::vector<std::vector<float>> MicroUNetEngine::infer(const cv::Mat& image, const std::string& symbolClass,
                                                       float* presence) {
    // The token is checked before the lock is taken, so this check does not wait behind a running
    // infer.
    cancelCheck(token_);
    std::lock_guard<std::mutex> lock(mu_);
    // The session is chosen first because the image checks below compare against its sizes.
    SessionState& s = select_session(symbolClass);

    if (image.empty()) throw std::runtime_error("infer: input image is empty");
    if (image.type() != CV_8UC1)
        throw std::runtime_error("infer: expected CV_8UC1, got type=" + std::to_string(image.type()));
    // No resizing happens here: a rect crop must be exactly 256 columns by 64 rows.
    if (image.rows != s.inH || image.cols != s.inW)
        throw std::runtime_error("infer: image size mismatch: got " + std::to_string(image.cols) + "x" +
                                 std::to_string(image.rows) + ", want " + std::to_string(s.inW) + "x" +
                                 std::to_string(s.inH));
    // Only a moved-from engine has neither pointer.
    if (!s.session && !s.knet) throw std::runtime_error("infer: engine has no session (moved from)");

    // Reads row by row through ptr because a cv::Mat row can be padded beyond its width. Pixel 255
    // maps to about 1.0 and pixel 0 to 0.0.
    for (int y = 0; y < s.inH; ++y) {
        const uint8_t* px = image.ptr<uint8_t>(y);
        float* dst = s.input.data() + std::size_t(y) * s.inW;
        for (int x = 0; x < s.inW; ++x) dst[x] = float(px[x]) * kPixelScale;
    }

    // The KNET result is copied into the same output buffer so both paths share the row splitting
    // below. This path never writes *presence.
    if (s.knet) {
        // A KNET run cannot be interrupted; only the check on entry applies.
        knet::Tensor in{{1, 1, s.inH, s.inW}, s.input};
        knet::Tensor out;
        try {
            out = s.knet->run(in);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("knet inference failed: ") + e.what());
        }
        // The size check comes before the copy, so the fixed output buffer is never overrun.
        if (out.data.size() != s.output.size())
            throw std::runtime_error("knet inference: неожиданный размер выхода");
        std::copy(out.data.begin(), out.data.end(), s.output.begin());
    } else {
        // The tensors wrap the session's own buffers without copying, so ONNX Runtime reads
        // s.input and writes directly into s.output and s.presence.
        const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value inTensor = Ort::Value::CreateTensor<float>(mem, s.input.data(), s.input.size(),
                                                              s.inputShape.data(), s.inputShape.size());
        // Presence is requested only when the caller passed a pointer and validation found the
        // output.
        const bool wantPresence = presence && s.hasPresence;
        // When presence is not wanted, the second slot holds a null value, and outCount of 1 makes
        // Run read only the first slot.
        Ort::Value outTensors[2] = {
            Ort::Value::CreateTensor<float>(mem, s.output.data(), s.output.size(), s.outputShape.data(),
                                            s.outputShape.size()),
            wantPresence ? Ort::Value::CreateTensor<float>(mem, &s.presence, 1, s.presenceShape.data(),
                                                           s.presenceShape.size())
                         : Ort::Value(nullptr)};
        const char* inNames[] = {"input"};
        const char* outNames[] = {"output", kPresenceName};
        const std::size_t outCount = wantPresence ? 2 : 1;
        // Run receives the options supplied by runWithCancelHook; ONNX Runtime errors inside are
        // rewrapped as std::runtime_error.
        runWithCancelHook(token_, [&](Ort::RunOptions& options) {
            try {
                s.session->Run(options, inNames, &inTensor, 1, outNames, outTensors, outCount);
            } catch (const Ort::Exception& e) {
                throw std::runtime_error(std::string("ORT inference failed: ") + e.what());
            }
        });
        // The caller's float is written only after a successful run that requested presence.
        if (wantPresence) *presence = s.presence;
    }

    // Splits the row-major buffer: for rect, 8 rows of 32 values, with row r starting at offset r
    // * 32.
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(s.outH));
    for (int r = 0; r < s.outH; ++r) {
        const float* src = s.output.data() + std::size_t(r) * s.outW;
        rows[r].assign(src, src + s.outW);
    }
    return rows;
}

}  // namespace orvel::decoder
