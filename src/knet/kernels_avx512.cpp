// The AVX-512 convolution kernel. This file alone is compiled with
// -mavx512f; nothing here runs unless kernelLanes() said the processor and the
// operating system allow it.
#include <immintrin.h>

#include <cstddef>

#include "knet/detail/conv_plan.h"

namespace orvel::knet {
namespace {

struct Vec {
    using v = __m512;
    static constexpr int kLanes = 16;
    static v set1(float f) { return _mm512_set1_ps(f); }
    static v load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, v x) { _mm512_storeu_ps(p, x); }
    static v add(v a, v b) { return _mm512_add_ps(a, b); }
    static v mul(v a, v b) { return _mm512_mul_ps(a, b); }
    static v sub(v a, v b) { return _mm512_sub_ps(a, b); }
    static v madd(v a, v b, v acc) { return _mm512_fmadd_ps(a, b, acc); }
    // max(0, x) keeps a NaN as the scalar "below zero" test does.
    static v max0(v x) { return _mm512_max_ps(_mm512_setzero_ps(), x); }
};

}  // namespace

namespace detail {
#include "knet/detail/conv_kernel_impl.h"

void convPixelsAvx512(const ConvArgs& args) { convPixels(args); }
void winogradAvx512(const WinoArgs& args) { winograd(args); }
}  // namespace detail
}  // namespace orvel::knet
