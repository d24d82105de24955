// Arithmetic of the KNET engine: convolution and the matrix product under it.
//
// The direct paths fix their order of additions (bias first, then input
// channel, kernel row, kernel column; the AVX2 and AVX-512 kernels fuse each
// multiply with its add), so results are the mathematical convolution up to
// single-precision rounding. 3 x 3 convolutions of stride 1 may run by
// Winograd's method instead, whose rounding errors spread over a tile of 2 x 2
// or 4 x 4 outputs: an output is then exact to within a few rounding errors
// of its largest neighbours rather than of its own terms.
#pragma once

#include "knet/knet.h"

namespace orvel::knet {

// Y = act(conv(X, Wt) + B) for X [N,Cin,H,W], Wt [M,Cg,kh,kw], optional bias of
// M values, with the node's strides, dilations, pads and group. Shapes that do
// not agree are refused with a "knet:" error.
Tensor conv2d(const Tensor& X, const Tensor& Wt, const Tensor* B, const Node& node, bool relu);

// D[i][j] = act(bias[i] + sum_k A[i][k] B[k][j]); A is M x K (rows of stride K)
// with its 4-row panels in packedA, B has row stride ldb, D row stride ldc.
// D is overwritten. Uses sgemmAvx2 when avx2Enabled().
void sgemm(const float* A, const float* packedA, const float* B, float* D, const float* bias,
           int M, int K, int N, int ldb, int ldc, bool relu);

// The same product in 8 x 8 blocks with fused multiply-add; needs AVX2 and FMA.
void sgemmAvx2(const float* A, const float* packedA, const float* B, float* D, const float* bias,
               int M, int K, int N, int ldb, int ldc, bool relu);

// True when the processor has AVX2 and FMA and KNET_NO_AVX2 is unset; decided once.
bool avx2Enabled();

}  // namespace orvel::knet
