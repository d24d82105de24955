#pragma once
// SHA-256 digests of the model files the scanner ships, grouped by the behaviour a
// matching file unlocks. An engine compares the digest of the bytes it was built
// from against these lists; any other file still runs, without the extra behaviour.
//
// Each list holds the digest of the committed fixture under tests/data/models that
// stands in for the behaviour in tests (tools/testmodels/generate.py writes the
// fixtures deterministically) and the digests of the shipped models under models/.
// Add a shipped model's digest here when it is released: 64 lower-case hexadecimal
// digits, as orvel::update::sha256_hex gives.

#include <array>
#include <string_view>

namespace orvel::shipped {

// Square micro U-Net decoders that read the L-corner-last warp in the symbol's
// canonical orientation. dec_square_canonical.onnx (fixture), then the shipped
// models/dm_decoder_square_microunet.onnx and its KNET twin
// models/dm_decoder_square_microunet.knet (tools/train_decoders).
inline constexpr std::array<std::string_view, 3> kCanonicalSquareDecoders = {
    "6be08c4368faf491c75505c3c07aa2117ad03fcb3a4a33d1b2fd1600d812157d",
    "d815ba39c9f261614772bc8fa538871403811f609f9f5c756baf6b96660fd3db",
    "b33f3b9dc6675394bc9e06b550e2faf539a153fb5829653ff31322a0ce3782ef",
};

// Constellation field networks that support the L-polarity reading; both loaded
// fields must be listed. cst_rect_pool.onnx and cst_square_pool.onnx (fixtures), then
// the shipped models/dm_aligned_constellation_x1nbq2_rect.onnx and _square.onnx
// (trained on both polarities: channel 0 marks the finder-coloured modules).
inline constexpr std::array<std::string_view, 4> kPolarityCapableConstellations = {
    "74485a39967a521fcc7940f05bd3f9ef5605c3c60ec2083bc9376be4bac9b9e5",
    "152ba288f7c5a62b53b2f28071831e63f0a1061939866b76084a7755fb9c2344",
    "89591ed7e42a529be39a0306f9de21bd056e27644137d681091eb48010ff9b75",
    "5b473f43f68bbbefb08ec60d93ca4244bff7e30b06275da6a6940d3f9582c1e5",
};

}  // namespace orvel::shipped
