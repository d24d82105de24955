// The AVX2 + FMA matrix kernel. This file alone is compiled with -mavx2 -mfma;
// nothing here runs unless avx2Enabled() said the processor has both.
#include <immintrin.h>

#include <cstddef>

#include "knet/kernels.h"

namespace orvel::knet {
namespace {

inline __m256 relu8(__m256 v, bool relu) { return relu ? _mm256_max_ps(_mm256_setzero_ps(), v) : v; }
inline __m128 relu4(__m128 v, bool relu) { return relu ? _mm_max_ps(_mm_setzero_ps(), v) : v; }

}  // namespace

void sgemmAvx2(const float* a, const float* packedA, const float* b, float* d, const float* bias, int m, int k,
               int n, int ldb, int ldc, bool relu) {
    const size_t ld = static_cast<size_t>(ldc);
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        // Panels 2b and 2b + 1 hold rows i..i+3 and i+4..i+7.
        const float* p0 = packedA + static_cast<size_t>(i) * k;
        const float* p1 = p0 + static_cast<size_t>(4) * k;
        float* di = d + static_cast<size_t>(i) * ld;
        int j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256 c[8];
            for (int r = 0; r < 8; ++r) c[r] = _mm256_set1_ps(bias ? bias[i + r] : 0.f);
            const float* bp = b + j;
            for (int kk = 0; kk < k; ++kk, bp += ldb) {
                const __m256 bv = _mm256_loadu_ps(bp);
                const float* w0 = p0 + 4 * static_cast<size_t>(kk);
                const float* w1 = p1 + 4 * static_cast<size_t>(kk);
                c[0] = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 0), bv, c[0]);
                c[1] = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 1), bv, c[1]);
                c[2] = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 2), bv, c[2]);
                c[3] = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 3), bv, c[3]);
                c[4] = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 0), bv, c[4]);
                c[5] = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 1), bv, c[5]);
                c[6] = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 2), bv, c[6]);
                c[7] = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + 3), bv, c[7]);
            }
            for (int r = 0; r < 8; ++r) _mm256_storeu_ps(di + r * ld + j, relu8(c[r], relu));
        }
        for (; j + 4 <= n; j += 4) {
            __m128 c[8];
            for (int r = 0; r < 8; ++r) c[r] = _mm_set1_ps(bias ? bias[i + r] : 0.f);
            const float* bp = b + j;
            for (int kk = 0; kk < k; ++kk, bp += ldb) {
                const __m128 bv = _mm_loadu_ps(bp);
                const float* w0 = p0 + 4 * static_cast<size_t>(kk);
                const float* w1 = p1 + 4 * static_cast<size_t>(kk);
                for (int r = 0; r < 4; ++r) {
                    c[r] = _mm_fmadd_ps(_mm_broadcast_ss(w0 + r), bv, c[r]);
                    c[r + 4] = _mm_fmadd_ps(_mm_broadcast_ss(w1 + r), bv, c[r + 4]);
                }
            }
            for (int r = 0; r < 8; ++r) _mm_storeu_ps(di + r * ld + j, relu4(c[r], relu));
        }
        for (; j < n; ++j) {
            __m256 c = bias ? _mm256_loadu_ps(bias + i) : _mm256_setzero_ps();
            for (int kk = 0; kk < k; ++kk) {
                const __m256 w = _mm256_insertf128_ps(
                    _mm256_castps128_ps256(_mm_loadu_ps(p0 + 4 * static_cast<size_t>(kk))),
                    _mm_loadu_ps(p1 + 4 * static_cast<size_t>(kk)), 1);
                c = _mm256_fmadd_ps(w, _mm256_set1_ps(b[static_cast<size_t>(kk) * ldb + j]), c);
            }
            alignas(32) float v[8];
            _mm256_store_ps(v, relu8(c, relu));
            for (int r = 0; r < 8; ++r) di[r * ld + j] = v[r];
        }
    }
    // Leftover rows (up to 7, possibly a whole 4-row panel) from A itself;
    // vectors run across columns, so every value is one chain of fused
    // multiply-adds in k order.
    for (; i < m; ++i) {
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
        for (; j < n; ++j) {
            __m128 c = _mm_set_ss(b0);
            for (int kk = 0; kk < k; ++kk)
                c = _mm_fmadd_ss(_mm_set_ss(row[kk]), _mm_set_ss(b[static_cast<size_t>(kk) * ldb + j]), c);
            const float v = _mm_cvtss_f32(c);
            di[j] = relu && v < 0.f ? 0.f : v;
        }
    }
}

}  // namespace orvel::knet
