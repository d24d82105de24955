// Internals of the KNET kernels that the tests reach directly.
#pragma once

#include <cstdint>
#include <vector>

#include "knet/knet.h"

namespace orvel::knet::detail {

// The plain scalar convolution, the oracle of the optimised kernels: each
// output starts at its bias and adds weight x input over input channel,
// kernel row and kernel column in that order; positions in the padding add
// nothing.
Tensor conv2dReference(const Tensor& X, const Tensor& Wt, const Tensor* B, const Node& node, bool relu);

// Panels of 4 rows of the M x K matrix A: panel p holds A[4p..4p+3][k] for each
// k in turn. Only full panels exist; leftover rows are read from A itself.
std::vector<float> packPanels(const float* A, int M, int K);

// The 4 x 4 SSE matrix kernel that sgemm uses without AVX2.
void sgemmSse(const float* A, const float* packedA, const float* B, float* D, const float* bias,
              int M, int K, int N, int ldb, int ldc, bool relu);

// Number of elements of a tensor with these dims; refuses negative dims and
// counts beyond the int range (the kernels index with int).
int64_t elementCount(const std::vector<int64_t>& dims, const char* what);

}  // namespace orvel::knet::detail
