// The AVX-512 convolution kernel. This file alone is compiled with
// -mavx512f; nothing here runs unless kernelLanes() said the processor and the
// operating system allow it.
#include <immintrin.h>

#include <cstddef>

#include "knet/detail/conv_plan.h"

// GCC 12 at -O3 warns about the undefined vector that _mm512_max_ps starts
// from inside its own header; no lane of it is ever read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
    static void storeQuads(const v (&y)[4], float* p, std::size_t stride) {
        alignas(64) float t[4][16];
        for (int k = 0; k < 4; ++k) _mm512_store_ps(t[k], y[k]);
        for (int quarter = 0; quarter < 4; ++quarter) {
            __m128 t0 = _mm_load_ps(t[0] + 4 * quarter), t1 = _mm_load_ps(t[1] + 4 * quarter);
            __m128 t2 = _mm_load_ps(t[2] + 4 * quarter), t3 = _mm_load_ps(t[3] + 4 * quarter);
            _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
            float* q = p + 4 * quarter * stride;
            _mm_storeu_ps(q, t0);
            _mm_storeu_ps(q + stride, t1);
            _mm_storeu_ps(q + 2 * stride, t2);
            _mm_storeu_ps(q + 3 * stride, t3);
        }
    }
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
