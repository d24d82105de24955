// The AVX2 + FMA kernels: the convolution and the matrix product. This
// file alone is compiled with -mavx2 -mfma; nothing here runs unless
// avx2Enabled() said the processor has both.
#include <immintrin.h>

#include <cstddef>

#include "knet/detail/conv_plan.h"
#include "knet/kernels.h"

namespace orvel::knet {
namespace {

// With zero as the first operand, _mm256_max_ps hands back the second one when a lane is NaN. So a
// NaN passes through unchanged, just as the scalar tail at the end of sgemmAvx2 keeps it.
inline __m256 relu8(__m256 v, bool relu) { return relu ? _mm256_max_ps(_mm256_setzero_ps(), v) : v; }
inline __m128 relu4(__m128 v, bool relu) { return relu ? _mm_max_ps(_mm_setzero_ps(), v) : v; }

// Eight-lane counterpart of the 16-lane Vec in kernels_avx512.cpp, with the same members. Each
// file defines its own Vec just before including conv_kernel_impl.h and wrapping its convPixels
// and winograd.
struct Vec {
    using v = __m256;
    static constexpr int kLanes = 8;
    static v set1(float f) { return _mm256_set1_ps(f); }
    static v load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, v x) { _mm256_storeu_ps(p, x); }
    static v add(v a, v b) { return _mm256_add_ps(a, b); }
    static v mul(v a, v b) { return _mm256_mul_ps(a, b); }
    static v sub(v a, v b) { return _mm256_sub_ps(a, b); }
    // Writes four 8-lane vectors as eight rows of four floats, one row per lane, so that p[r *
    // stride + c] becomes lane r of y[c]. For example, lane 5 of y[2] comes out of the second
    // half's transpose in t1 and lands at p + 5 * stride + 2.
    static void storeQuads(const v (&y)[4], float* p, std::size_t stride) {
        for (int half = 0; half < 2; ++half) {
            __m128 t0 = half ? _mm256_extractf128_ps(y[0], 1) : _mm256_castps256_ps128(y[0]);
            __m128 t1 = half ? _mm256_extractf128_ps(y[1], 1) : _mm256_castps256_ps128(y[1]);
            __m128 t2 = half ? _mm256_extractf128_ps(y[2], 1) : _mm256_castps256_ps128(y[2]);
            __m128 t3 = half ? _mm256_extractf128_ps(y[3], 1) : _mm256_castps256_ps128(y[3]);
            _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
            float* q = p + 4 * half * stride;
            _mm_storeu_ps(q, t0);
            _mm_storeu_ps(q + stride, t1);
            _mm_storeu_ps(q + 2 * stride, t2);
            _mm_storeu_ps(q + 3 * stride, t3);
        }
    }
    // One rounding per step, not two: the fused multiply-add the header promises for the AVX2
    // path.
    static v madd(v a, v b, v acc) { return _mm256_fmadd_ps(a, b, acc); }
    // max(0, x) keeps a NaN as the scalar "below zero" test does.
    static v max0(v x) { return _mm256_max_ps(_mm256_setzero_ps(), x); }
};

}  // namespace

namespace detail {
#include "knet/detail/conv_kernel_impl.h"

void convPixelsAvx2(const ConvArgs& args) { convPixels(args); }
void winogradAvx2(const WinoArgs& args) { winograd(args); }
}  // namespace detail

// Works in blocks of 8 rows taken from two packed panels and tiles the columns by 8, then 4, then
// 1. Rows left over when m is not a multiple of 8 come from A itself. Every output is bias plus
// one fused chain over k in increasing order, whichever tile computes it.
void sgemmAvx2(const float* a, const float* packedA, const float* b, float* d, const float* bias, int m, int k,
               int n, int ldb, int ldc, bool relu) {
    // Row offsets such as 7 * ld are formed in size_t so that a large D does not overflow int
    // arithmetic.
    const size_t ld = static_cast<size_t>(ldc);
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        // Panels 2b and 2b + 1 hold rows i..i+3 and i+4..i+7.
        const float* p0 = packedA + static_cast<size_t>(i) * k;
        // A panel holds 4 * k floats, with the four rows of one k next to each other. Row i + 2,
        // column 5 of A sits at p0[5 * 4 + 2] = p0[22], which is why w0 and w1 step by 4.
        const float* p1 = p0 + static_cast<size_t>(4) * k;
        float* di = d + static_cast<size_t>(i) * ld;
        int j = 0;
        // Named accumulators: an array would be written back to the stack on
        // every k step.
        const float b0 = bias ? bias[i] : 0.f, b1 = bias ? bias[i + 1] : 0.f;
        const float b2 = bias ? bias[i + 2] : 0.f, b3 = bias ? bias[i + 3] : 0.f;
        const float b4 = bias ? bias[i + 4] : 0.f, b5 = bias ? bias[i + 5] : 0.f;
        const float b6 = bias ? bias[i + 6] : 0.f, b7 = bias ? bias[i + 7] : 0.f;
        for (; j + 8 <= n; j += 8) {
            // The accumulators start at the bias, so the bias comes first in the order of
            // additions.
            __m256 c0 = _mm256_set1_ps(b0), c1 = _mm256_set1_ps(b1), c2 = _mm256_set1_ps(b2);
            __m256 c3 = _mm256_set1_ps(b3), c4 = _mm256_set1_ps(b4), c5 = _mm256_set1_ps(b5);
            __m256 c6 = _mm256_set1_ps(b6), c7 = _mm256_set1_ps(b7);
            const float* bp = b + j;
            const float* w0 = p0;
            const float* w1 = p1;
            // Each k step loads eight columns of B row kk and multiplies them by one broadcast A
            // value per output row.
            for (int kk = 0; kk < k; ++kk, bp += ldb, w0 += 4, w1 += 4) {
                const __m256 bv = _mm256_loadu_ps(bp);
                c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 0), bv, c0);
                c1 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 1), bv, c1);
                c2 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 2), bv, c2);
                c3 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 3), bv, c3);
                c4 = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 0), bv, c4);
                c5 = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 1), bv, c5);
                c6 = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 2), bv, c6);
                c7 = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 3), bv, c7);
            }
            _mm256_storeu_ps(di + j, relu8(c0, relu));
            _mm256_storeu_ps(di + ld + j, relu8(c1, relu));
            _mm256_storeu_ps(di + 2 * ld + j, relu8(c2, relu));
            _mm256_storeu_ps(di + 3 * ld + j, relu8(c3, relu));
            _mm256_storeu_ps(di + 4 * ld + j, relu8(c4, relu));
            _mm256_storeu_ps(di + 5 * ld + j, relu8(c5, relu));
            _mm256_storeu_ps(di + 6 * ld + j, relu8(c6, relu));
            _mm256_storeu_ps(di + 7 * ld + j, relu8(c7, relu));
        }
        // Same scheme for a remaining group of four columns, using 128-bit vectors.
        for (; j + 4 <= n; j += 4) {
            __m128 c0 = _mm_set1_ps(b0), c1 = _mm_set1_ps(b1), c2 = _mm_set1_ps(b2), c3 = _mm_set1_ps(b3);
            __m128 c4 = _mm_set1_ps(b4), c5 = _mm_set1_ps(b5), c6 = _mm_set1_ps(b6), c7 = _mm_set1_ps(b7);
            const float* bp = b + j;
            const float* w0 = p0;
            const float* w1 = p1;
            for (int kk = 0; kk < k; ++kk, bp += ldb, w0 += 4, w1 += 4) {
                const __m128 bv = _mm_loadu_ps(bp);
                c0 = _mm_fmadd_ps(_mm_broadcast_ss(w0 + 0), bv, c0);
                c1 = _mm_fmadd_ps(_mm_broadcast_ss(w0 + 1), bv, c1);
                c2 = _mm_fmadd_ps(_mm_broadcast_ss(w0 + 2), bv, c2);
                c3 = _mm_fmadd_ps(_mm_broadcast_ss(w0 + 3), bv, c3);
                c4 = _mm_fmadd_ps(_mm_broadcast_ss(w1 + 0), bv, c4);
                c5 = _mm_fmadd_ps(_mm_broadcast_ss(w1 + 1), bv, c5);
                c6 = _mm_fmadd_ps(_mm_broadcast_ss(w1 + 2), bv, c6);
                c7 = _mm_fmadd_ps(_mm_broadcast_ss(w1 + 3), bv, c7);
            }
            _mm_storeu_ps(di + j, relu4(c0, relu));
            _mm_storeu_ps(di + ld + j, relu4(c1, relu));
            _mm_storeu_ps(di + 2 * ld + j, relu4(c2, relu));
            _mm_storeu_ps(di + 3 * ld + j, relu4(c3, relu));
            _mm_storeu_ps(di + 4 * ld + j, relu4(c4, relu));
            _mm_storeu_ps(di + 5 * ld + j, relu4(c5, relu));
            _mm_storeu_ps(di + 6 * ld + j, relu4(c6, relu));
            _mm_storeu_ps(di + 7 * ld + j, relu4(c7, relu));
        }
        // For single leftover columns the vector runs down the eight rows instead of across the
        // columns. It loads eight consecutive biases and joins A[i..i+7][kk] from the two panels
        // into one vector. Each lane is still one fused chain in k order.
        for (; j < n; ++j) {
            __m256 c = bias ? _mm256_loadu_ps(bias + i) : _mm256_setzero_ps();
            for (int kk = 0; kk < k; ++kk) {
                const __m256 w = _mm256_insertf128_ps(
                    _mm256_castps128_ps256(_mm_loadu_ps(p0 + 4 * static_cast<size_t>(kk))),
                    _mm_loadu_ps(p1 + 4 * static_cast<size_t>(kk)), 1);
                c = _mm256_fmadd_ps(w, _mm256_set1_ps(b[static_cast<size_t>(kk) * ldb + j]), c);
            }
            // _mm256_store_ps needs a 32-byte aligned address; the lanes are then scattered one
            // per row with stride ld.
            alignas(32) float v[8];
            _mm256_store_ps(v, relu8(c, relu));
            for (int r = 0; r < 8; ++r) di[r * ld + j] = v[r];
        }
    }
    // Leftover rows (up to 7, possibly a whole 4-row panel) from A itself;
    // vectors run across columns, so every value is one chain of fused
    // multiply-adds in k order.
    for (; i < m; ++i) {
        // Leftover rows read A directly, using its row stride k, because the loop above only took
        // whole 8-row blocks from packedA.
        const float* row = a + static_cast<size_t>(i) * k;
        float* di = d + static_cast<size_t>(i) * ld;
        const float b0 = bias ? bias[i] : 0.f;
        int j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256 c = _mm256_set1_ps(b0);
            const float* bp = b + j;
            for (int kk = 0; kk < k; ++kk, bp += ldb)
                c = _mm256_fmadd_ps(_mm256_broadcast_ss(row + kk), _mm256_loadu_ps(bp), c);
            _mm256_storeu_ps(di + j, relu8(c, relu));
        }
        // A scalar fused multiply-add per column keeps the single rounding of the vector lanes, so
        // a value computed here matches one computed in a wider tile.
        for (; j < n; ++j) {
            __m128 c = _mm_set_ss(b0);
            for (int kk = 0; kk < k; ++kk)
                c = _mm_fmadd_ss(_mm_set_ss(row[kk]), _mm_set_ss(b[static_cast<size_t>(kk) * ldb + j]), c);
            const float v = _mm_cvtss_f32(c);
            // NaN < 0 is false, so a NaN is kept here just as relu8 keeps it.
            di[j] = relu && v < 0.f ? 0.f : v;
        }
    }
}

}  // namespace orvel::knet
