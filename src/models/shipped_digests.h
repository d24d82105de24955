#pragma once
// SHA-256 digests of the model files the scanner ships, grouped by the behaviour a
// matching file unlocks. An engine compares the digest of the bytes it was built
// from against these lists; any other file still runs, without the extra behaviour.
//
// Each list holds the digests of the committed fixtures under tests/data/models that
// stand in for a trained network (tools/testmodels/generate.py writes them
// deterministically) and, where one is shipped, of the trained file under models/. Add a shipped model's digest here when it
// is released: 64 lower-case hexadecimal digits, as orvel::update::sha256_hex gives.

#include <array>
#include <string_view>

namespace orvel::shipped {

// Square micro U-Net decoders trained on the symbol's canonical orientation.
// dec_square_canonical.onnx (fixture).
inline constexpr std::array<std::string_view, 1> kCanonicalSquareDecoders = {
    "6be08c4368faf491c75505c3c07aa2117ad03fcb3a4a33d1b2fd1600d812157d",
};

// Constellation field networks that support the L-polarity reading; both loaded
// fields must be listed. cst_rect_pool.onnx and cst_square_pool.onnx (fixtures), then
// the shipped models/dm_aligned_constellation_x1nbq2_rect.onnx and _square.onnx
// (trained on both polarities: channel 0 marks the finder-coloured modules).
inline constexpr std::array<std::string_view, 4> kPolarityCapableConstellations = {
    "74485a39967a521fcc7940f05bd3f9ef5605c3c60ec2083bc9376be4bac9b9e5",
    "152ba288f7c5a62b53b2f28071831e63f0a1061939866b76084a7755fb9c2344",
    "641ffd79a36c8735224efb5fe8f725775c38ac1650cf11dc47db1a72e943ad70",
    "88b27c476b9e073b707c396144ec215a3d48ec54daeb4efc6f9964b424e948bf",
};

}  // namespace orvel::shipped
