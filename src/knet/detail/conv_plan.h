// A convolution planned once for fixed input dims: weights packed into blocks
// of output channels, the input copied per run into a zero-bordered buffer,
// and for each group of neighbouring output pixels the kernel taps that can
// touch the input at all. A 3 x 3 convolution of stride 1 may instead be
// planned for Winograd's method (see WinoArgs), whichever needs less work.
//
// The kernels vectorise across output channels: one call computes a block of
// one to three vectors of output channels for up to twelve neighbouring
// output pixels (row-major, so a group may run on into the next row). Taps
// whose rows or columns fall wholly in the padding for every pixel of a group
// add only zeros and are skipped, which matters for the dilated layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "knet/knet.h"

namespace orvel::knet::detail {

// Neighbouring output pixels (in row-major order, so a group may run on
// into the next row) that a kernel call computes, and the kernel rows and
// columns that reach the input for any of them. The Winograd kernels group
// tiles the same way and use only first and pixels.
struct PixelGroup {
    int first = 0, pixels = 0;
    int ky0 = 0, ky1 = -1;  // ky1 < ky0: none
    int kx0 = 0, kx1 = -1;  // kx1 < kx0: none
};

// What the kernels read; every pointer is planned and owned elsewhere.
struct ConvArgs {
    const float* in = nullptr;    // padded input [cin][hp][wp]
    std::size_t planeStride = 0;  // hp * wp
    int wp = 0;
    int cin = 0, kh = 0, kw = 0;
    int sh = 1, sw = 1, dh = 1, dw = 1;
    int m = 0, oh = 0, ow = 0;
    const float* packed = nullptr;      // per block: [kh][kw][cin][vectors x lanes], missing channels 0
    const float* bias = nullptr;        // per block: vectors x lanes values, 0 without bias
    const int* blockVectors = nullptr;  // vectors of output channels per block
    int blocks = 0;
    const int* pixelOffsets = nullptr;  // per output pixel: where its taps start in a padded plane
    // The output pixels in groups of up to 12, 6 and 4, for blocks of 1, 2
    // and 3 vectors (index: the most pixels).
    const PixelGroup* groups[13] = {};
    int groupCounts[13] = {};
    float* out = nullptr;  // [m][oh][ow]
    bool relu = false;
};

// What the Winograd kernels read (3 x 3 kernels, stride 1, any dilation):
// outputs in tiles of R x R (R = 2 or 4) on the dilation's lattice, each from
// an N x N patch of the padded input (N = R + 2), V = Bt d B per input
// channel, M = U V summed over input channels for each of the N x N points,
// Y = At M A per output channel. Vectors run across channels throughout.
struct WinoArgs {
    int outTile = 2;  // R
    const float* in = nullptr;  // padded input, channels last: [hw][ww][cpad]
    int ww = 0, cpad = 0, mpad = 0;
    int dh = 1, dw = 1;
    const int* tileY = nullptr;  // top row of each tile row
    const int* tileX = nullptr;  // left column of each tile column
    int tilesY = 0, tilesX = 0;
    float* v = nullptr;          // [tiles][N x N][cpad]
    float* prod = nullptr;       // [tiles][N x N][mpad]
    const float* u = nullptr;    // per block: [N x N][cpad][vectors x lanes]
    const float* bias = nullptr; // mpad values
    const int* blockVectors = nullptr;
    int blocks = 0;
    const PixelGroup* tileGroups[13] = {};  // tiles in groups of up to 12, 6, 4
    int tileGroupCounts[13] = {};
    int m = 0, oh = 0, ow = 0;
    float* out = nullptr;  // [m][oh][ow]
    bool relu = false;
};

// How a 3 x 3, stride 1 convolution is computed: chosen from the work each
// way needs, or forced (for the tests).
enum class ConvMethod { Auto, Direct, Winograd, Winograd4 };

// One single-group convolution planned for input dims [n, cin, h, w] and the
// vector width of the kernel in use.
struct ConvPlan {
    int n = 0, cin = 0, h = 0, w = 0;
    int m = 0, kh = 0, kw = 0;
    int sh = 1, sw = 1, dh = 1, dw = 1;
    int pt = 0, pl = 0;
    int hp = 0, wp = 0, oh = 0, ow = 0;  // a pointwise plan sees each plane as one row
    int outH = 0, outW = 0;              // the output's own height and width
    int lanes = 0;                       // vector width the weights are packed for
    bool direct = false;                 // no padding: the kernel reads the input in place
    std::vector<int> blockVectors;
    std::vector<float> packed;
    std::vector<float> bias;
    std::vector<int> rowTaps;  // per output row: first and last useful ky (last < first: none)
    std::vector<int> pixelOffsets;
    std::vector<PixelGroup> groups12, groups6, groups4;
    // Winograd: the tiles, the channels-last padded input [hw][ww][cpad] and
    // the transformed weights; the scratch holds input, V and M in that order.
    bool winograd = false;
    int outTile = 2;  // outputs per tile side: 2 or 4
    int cpad = 0, mpad = 0, hw = 0, ww = 0;
    std::vector<int> tileY, tileX;
    std::vector<float> u;
    std::size_t winoInputFloats() const { return static_cast<std::size_t>(hw) * ww * cpad; }
    std::size_t winoTiles() const { return tileY.size() * tileX.size(); }
    std::size_t winoPoints() const { return static_cast<std::size_t>(outTile + 2) * (outTile + 2); }
    std::size_t inputFloats() const {
        if (winograd) return winoInputFloats() + winoPoints() * winoTiles() * (static_cast<std::size_t>(cpad) + mpad);
        return direct ? 0 : static_cast<std::size_t>(cin) * hp * wp;
    }
};

// The vector width of the kernel this process uses: 16 (AVX-512), 8 (AVX2 +
// FMA) or 4 (SSE); decided once.
int kernelLanes();

// Checks the shapes and plans X [N,Cin,H,W] * Wt with the node's attributes
// for the kernel of the given vector width; refuses what the kernels cannot
// compute with a "knet:" error. Grouped convolutions are not planned here.
ConvPlan planConv(const std::vector<int64_t>& xDims, const Tensor& wt, const Tensor* bias, const Node& node,
                  int lanes, ConvMethod method = ConvMethod::Auto);

// Runs a plan on x (N batches) into y ([N, M, OH, OW]); scratch holds at
// least plan.inputFloats() floats whose padding is zero (the interior is
// overwritten on every run). The plan's vector width picks the kernel.
void runConv(const ConvPlan& plan, const float* x, float* scratch, float* y, bool relu);

// The kernels: SSE (any x86-64), AVX2 + FMA, AVX-512.
void convPixelsSse(const ConvArgs& args);
void convPixelsAvx2(const ConvArgs& args);
void convPixelsAvx512(const ConvArgs& args);
void winogradSse(const WinoArgs& args);
void winogradAvx2(const WinoArgs& args);
void winogradAvx512(const WinoArgs& args);

}  // namespace orvel::knet::detail
