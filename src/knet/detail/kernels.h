// Internals of the KNET kernels that the tests reach directly.
#pragma once

#include <cstdint>
#include <vector>

#include "knet/knet.h"

namespace orvel::knet::detail {

// Which loop nest computes a convolution.
enum class ConvPath { Pointwise, Small3x3, Direct, Grouped };

// The path conv2d takes for a node whose output is oh x ow.
ConvPath convPath(const Node& node, int64_t oh, int64_t ow);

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
