#pragma once
// The micro U-Net decoder: a grey crop of a Data Matrix symbol in, a grid of raw
// per-module logits out. One session per symbol class ("dm_square" 14 x 14,
// "dm_rect" 8 x 32); each is an ONNX Runtime session or, when the model bytes
// start with "KNET", the program's own KNET engine. An ONNX decoder may have a
// second output "presence": one logit telling whether a symbol is in the crop.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "decoder/model_profile.h"
#include "knet/knet.h"
#include "models/cancel.h"

namespace orvel::decoder {

// Digests (64 lower-case hex digits) of the square models trained on the symbol's
// canonical orientation; built once on first use.
const std::vector<std::string>& canonical_square_sha256();

// Both decoder sessions; infer calls are serialised. Movable, not copyable.
class MicroUNetEngine {
public:
    // One decoder session with the buffers its runs reuse. Movable only.
    struct SessionState {
        std::unique_ptr<Ort::Session> session;          // empty for a KNET session
        std::shared_ptr<const knet::KnetEngine> knet;  // empty for an ONNX Runtime session
        std::vector<float> input;                       // inH * inW
        std::vector<float> output;                      // outH * outW
        std::array<int64_t, 4> inputShape{};            // [1, 1, inH, inW]
        std::array<int64_t, 3> outputShape{};           // [1, outH, outW]
        std::string profileName;
        int32_t inH = 0;
        int32_t inW = 0;
        int32_t outH = 0;
        int32_t outW = 0;
        bool hasPresence = false;        // a usable "presence" output exists
        float presence = 0.0f;
        std::vector<int64_t> presenceShape{1, 1};  // the model's own dims once found

        SessionState() = default;
        SessionState(SessionState&&) noexcept = default;
        SessionState& operator=(SessionState&&) noexcept = default;
        SessionState(const SessionState&) = delete;
        SessionState& operator=(const SessionState&) = delete;
    };

    // Builds both sessions from model files; a file starting with "KNET" is a KNET container.
    MicroUNetEngine(const std::string& squarePath, const std::string& rectPath);
    // Builds both sessions from model bytes (the application's form); keeps neither vector.
    MicroUNetEngine(std::vector<uint8_t> squareBytes, std::vector<uint8_t> rectBytes);
    // Takes over the sessions; the new engine has no cancel token.
    MicroUNetEngine(MicroUNetEngine&& other) noexcept;
    // Takes over the sessions; keeps this engine's cancel token and mutex.
    MicroUNetEngine& operator=(MicroUNetEngine&& other) noexcept;
    MicroUNetEngine(const MicroUNetEngine&) = delete;
    MicroUNetEngine& operator=(const MicroUNetEngine&) = delete;
    ~MicroUNetEngine();

    // outH rows of outW raw logits for an 8-bit grey crop of the profile's input size;
    // writes the presence logit through `presence` when asked and the session has one.
    std::vector<std::vector<float>> infer(const cv::Mat& image, const std::string& symbolClass,
                                          float* presence = nullptr);
    // Whether the session of the class ("dm_rect" the rect one, any other text the square one) has presence.
    bool hasPresence(const std::string& symbolClass) const;
    // The session of "dm_square" or "dm_rect"; throws for any other class.
    SessionState& select_session(const std::string& symbolClass);
    // True when the square model's digest is in canonical_square_sha256().
    bool isCanonicalSquare() const;
    // SHA-256 of the square model (64 lower-case hex digits; empty when it could not be read).
    const std::string& squareSha256() const;
    // Token whose cancellation aborts later infer calls; may be null.
    void setCancelToken(CancelToken* token);
    // A new engine from the same two files, sharing the cancel token; throws for an engine built from bytes.
    std::unique_ptr<MicroUNetEngine> clone() const;

    // The decoder class's process-wide runtime environment ("orvel_microunet").
    static Ort::Env& global_env();

private:
    // Copies the profile into the state and sizes its buffers (presence off, shape [1, 1]).
    static void init_session_buffers(SessionState& state, const ModelProfile& profile);
    // A session from a model file (a KNET container when it starts with "KNET").
    static SessionState create_session(const std::string& path, const ModelProfile& profile);
    // A session from model bytes; `label` begins its error texts.
    static SessionState create_session_from_bytes(const uint8_t* data, std::size_t size,
                                                  const std::string& label, const ModelProfile& profile);
    // Checks a new ONNX Runtime session against the profile and finds its presence output.
    static void validate_session_shapes(SessionState& state, const ModelProfile& profile,
                                        const std::string& label);

    void setDigest(const uint8_t* data, std::size_t size);

    std::string squarePath_;
    std::string rectPath_;
    bool fromBytes_ = false;
    SessionState square_;
    SessionState rect_;
    bool canonical_ = false;
    std::string squareSha256_;
    CancelToken* token_ = nullptr;
    std::mutex mu_;  // serialises infer: the session buffers are shared
};

}  // namespace orvel::decoder
