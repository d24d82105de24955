#include "knet/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "knet/detail/kernels.h"

namespace orvel::knet {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("knet: " + what); }

constexpr int64_t kMaxElements = std::numeric_limits<int>::max();

// The small 3 x 3 path lowers at most this many output pixels at a time and
// only handles outputs up to kSmallMaxPixels; bigger ones go direct.
constexpr int kTile = 8;
constexpr int64_t kSmallMaxPixels = 4096;

// Everything a convolution needs, checked once so the loops can trust it.
struct ConvShape {
    int n, cin, h, w;          // input
    int m, cg, kh, kw;         // weights
    int sh, sw, dh, dw;
    int pt, pl, pb, pr;
    int group;
    int hp, wp;                // padded input
    int oh, ow;                // output
    int k;                     // cg * kh * kw, one weight row
};

int64_t checkedMul(int64_t a, int64_t b, const char* what) {
    if (a != 0 && b > kMaxElements / a) fail(std::string(what) + " too large");
    return a * b;
}

ConvShape checkConv(const Tensor& x, const Tensor& wt, const Tensor* bias, const Node& node) {
    if (x.dims.size() != 4 || wt.dims.size() != 4) fail("Conv needs 4-d input and weights");
    if (static_cast<size_t>(detail::elementCount(x.dims, "Conv input")) != x.data.size())
        fail("Conv input data does not match its dims");
    if (static_cast<size_t>(detail::elementCount(wt.dims, "Conv weights")) != wt.data.size())
        fail("Conv weight data does not match its dims");
    const auto& [kh, kw] = node.kernel;
    if (kh < 1 || kw < 1 || kh != wt.dims[2] || kw != wt.dims[3])
        fail("Conv kernel_shape does not match the weights");
    if (node.strides[0] < 1 || node.strides[1] < 1) fail("Conv strides must be at least 1");
    if (node.dilations[0] < 1 || node.dilations[1] < 1) fail("Conv dilations must be at least 1");
    if (node.group < 1) fail("Conv group must be at least 1");
    for (int p : node.pads)
        if (p < 0) fail("Conv pads must not be negative");
    if (x.dims[1] != wt.dims[1] * node.group) fail("Conv input channels do not match weights and group");
    if (bias && static_cast<int64_t>(bias->data.size()) != wt.dims[0])
        fail("Conv bias length does not match the output channels");

    ConvShape s{};
    s.n = static_cast<int>(x.dims[0]);
    s.cin = static_cast<int>(x.dims[1]);
    s.h = static_cast<int>(x.dims[2]);
    s.w = static_cast<int>(x.dims[3]);
    s.m = static_cast<int>(wt.dims[0]);
    s.cg = static_cast<int>(wt.dims[1]);
    s.kh = kh;
    s.kw = kw;
    s.sh = node.strides[0];
    s.sw = node.strides[1];
    s.dh = node.dilations[0];
    s.dw = node.dilations[1];
    s.pt = node.pads[0];
    s.pl = node.pads[1];
    s.pb = node.pads[2];
    s.pr = node.pads[3];
    s.group = node.group;
    // Every size the loops index with must fit an int, also when a zero
    // dimension elsewhere makes the tensor itself empty.
    const int64_t k = checkedMul(checkedMul(s.cg, kh, "Conv weights"), kw, "Conv weights");
    checkedMul(k, kTile, "Conv weights");
    s.k = static_cast<int>(k);

    const int64_t hp = int64_t{s.h} + s.pt + s.pb;
    const int64_t wp = int64_t{s.w} + s.pl + s.pr;
    if (hp > kMaxElements || wp > kMaxElements) fail("Conv padded input too large");
    checkedMul(s.h, s.w, "Conv input");
    const int64_t spanH = int64_t{s.dh} * (s.kh - 1) + 1;
    const int64_t spanW = int64_t{s.dw} * (s.kw - 1) + 1;
    // Truncating division would turn a slightly too large kernel into an
    // output of size 1 that reads outside the input.
    if (spanH > hp || spanW > wp) fail("Conv kernel larger than the padded input");
    const int64_t oh = (hp - spanH) / s.sh + 1;
    const int64_t ow = (wp - spanW) / s.sw + 1;
    checkedMul(oh, ow, "Conv output");
    checkedMul(checkedMul(checkedMul(s.n, s.m, "Conv output"), oh, "Conv output"), ow, "Conv output");
    checkedMul(checkedMul(s.cin, hp, "Conv padded input"), wp, "Conv padded input");
    s.hp = static_cast<int>(hp);
    s.wp = static_cast<int>(wp);
    s.oh = static_cast<int>(oh);
    s.ow = static_cast<int>(ow);
    return s;
}

inline __m128 reluPs(__m128 v, bool relu) {
    // max(0, v) keeps a NaN as the scalar "below zero" test does.
    return relu ? _mm_max_ps(_mm_setzero_ps(), v) : v;
}

inline float reluSs(float v, bool relu) { return relu && v < 0.f ? 0.f : v; }

// Blocks of CB output channels and NV * 4 output columns; the remaining
// columns of a row one at a time. planes is the (padded) input of one batch.
template <int CB, int NV>
int directColumns(const ConvShape& s, const float* planes, const float* wt, const float* bias,
                  float* out, int m0, int oy, int ox, bool relu) {
    const size_t planeIn = static_cast<size_t>(s.hp) * s.wp;
    const size_t planeOut = static_cast<size_t>(s.oh) * s.ow;
    for (; ox + 4 * NV <= s.ow; ox += 4 * NV) {
        __m128 acc[CB][NV];
        // Fully unrolled so the accumulators stay in registers.
#pragma GCC unroll 4
        for (int r = 0; r < CB; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm_set1_ps(bias ? bias[m0 + r] : 0.f);
        for (int c = 0; c < s.cg; ++c)
            for (int ky = 0; ky < s.kh; ++ky) {
                const float* row = planes + c * planeIn +
                                   static_cast<size_t>(oy * s.sh + ky * s.dh) * s.wp + ox * s.sw;
                for (int kx = 0; kx < s.kw; ++kx) {
                    const float* src = row + kx * s.dw;
                    __m128 in[NV];
#pragma GCC unroll 2
                    for (int v = 0; v < NV; ++v) {
                        const float* p = src + 4 * v * s.sw;
                        in[v] = s.sw == 1 ? _mm_loadu_ps(p)
                                          : _mm_set_ps(p[3 * s.sw], p[2 * s.sw], p[s.sw], p[0]);
                    }
                    const size_t tap = (static_cast<size_t>(c) * s.kh + ky) * s.kw + kx;
#pragma GCC unroll 4
                    for (int r = 0; r < CB; ++r) {
                        const __m128 wv = _mm_set1_ps(wt[static_cast<size_t>(m0 + r) * s.k + tap]);
#pragma GCC unroll 2
                        for (int v = 0; v < NV; ++v) acc[r][v] = _mm_add_ps(acc[r][v], _mm_mul_ps(wv, in[v]));
                    }
                }
            }
#pragma GCC unroll 4
        for (int r = 0; r < CB; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v)
                _mm_storeu_ps(out + (m0 + r) * planeOut + static_cast<size_t>(oy) * s.ow + ox + 4 * v,
                              reluPs(acc[r][v], relu));
    }
    return ox;
}

template <int CB>
void directBlock(const ConvShape& s, const float* planes, const float* wt, const float* bias, float* out,
                 int m0, bool relu) {
    const size_t planeIn = static_cast<size_t>(s.hp) * s.wp;
    const size_t planeOut = static_cast<size_t>(s.oh) * s.ow;
    for (int oy = 0; oy < s.oh; ++oy) {
        int ox = directColumns<CB, 2>(s, planes, wt, bias, out, m0, oy, 0, relu);
        ox = directColumns<CB, 1>(s, planes, wt, bias, out, m0, oy, ox, relu);
        for (; ox < s.ow; ++ox)
            for (int r = 0; r < CB; ++r) {
                const float* w = wt + static_cast<size_t>(m0 + r) * s.k;
                float acc = bias ? bias[m0 + r] : 0.f;
                for (int c = 0; c < s.cg; ++c)
                    for (int ky = 0; ky < s.kh; ++ky)
                        for (int kx = 0; kx < s.kw; ++kx)
                            acc += *w++ * planes[c * planeIn +
                                                 static_cast<size_t>(oy * s.sh + ky * s.dh) * s.wp +
                                                 ox * s.sw + kx * s.dw];
                out[(m0 + r) * planeOut + static_cast<size_t>(oy) * s.ow + ox] = reluSs(acc, relu);
            }
    }
}

void direct(const ConvShape& s, const float* planes, const float* wt, const float* bias, float* out, bool relu) {
    int m0 = 0;
    for (; m0 + 4 <= s.m; m0 += 4) directBlock<4>(s, planes, wt, bias, out, m0, relu);
    for (; m0 < s.m; ++m0) directBlock<1>(s, planes, wt, bias, out, m0, relu);
}

// Copies len input values spaced sw apart; the tile width of 8 with stride 1
// or 2 (the common cases) uses whole vectors.
inline void gatherRow(const float* src, int sw, int len, float* dst) {
    if (len == kTile && sw == 1) {
        _mm_storeu_ps(dst, _mm_loadu_ps(src));
        _mm_storeu_ps(dst + 4, _mm_loadu_ps(src + 4));
    } else if (len == kTile && sw == 2) {
        // Even elements of src[0..14]; the last load starts at 11 so nothing
        // past src[14] is read.
        const __m128 v0 = _mm_loadu_ps(src), v1 = _mm_loadu_ps(src + 4);
        const __m128 v2 = _mm_loadu_ps(src + 8), v3 = _mm_loadu_ps(src + 11);
        _mm_storeu_ps(dst, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(dst + 4, _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(3, 1, 2, 0)));
    } else {
        for (int j = 0; j < len; ++j) dst[j] = src[static_cast<size_t>(j) * sw];
    }
}

void small3x3(const ConvShape& s, const float* planes, const float* wt, const float* packed,
              const float* bias, float* out, bool relu) {
    const int pixels = s.oh * s.ow;
    const size_t planeIn = static_cast<size_t>(s.hp) * s.wp;
    std::vector<float> lowered(static_cast<size_t>(s.k) * kTile);
    // Where row (c, ky, kx) of the lowered tile starts reading, relative to
    // the input position of the tile's pixel.
    std::vector<size_t> taps;
    taps.reserve(s.k);
    for (int c = 0; c < s.cg; ++c)
        for (int ky = 0; ky < s.kh; ++ky)
            for (int kx = 0; kx < s.kw; ++kx)
                taps.push_back(c * planeIn + static_cast<size_t>(ky) * s.dh * s.wp + static_cast<size_t>(kx) * s.dw);
    // A tile splits into runs of pixels on one output row; a run reads evenly
    // spaced input values for every kernel tap.
    struct Run {
        int j0, len;
        size_t offset;
    };
    Run runs[kTile];
    for (int q = 0; q < pixels; q += kTile) {
        const int t = std::min(kTile, pixels - q);
        int nruns = 0;
        for (int j = 0; j < t; ++j) {
            const int oy = (q + j) / s.ow, ox = (q + j) % s.ow;
            if (j == 0 || ox == 0)
                runs[nruns++] = {j, 0, static_cast<size_t>(oy) * s.sh * s.wp + static_cast<size_t>(ox) * s.sw};
            ++runs[nruns - 1].len;
        }
        float* dst = lowered.data();
        if (nruns == 1 && t == kTile && s.sw == 1) {
            const float* src = planes + runs[0].offset;
            for (size_t tap : taps) {
                _mm_storeu_ps(dst, _mm_loadu_ps(src + tap));
                _mm_storeu_ps(dst + 4, _mm_loadu_ps(src + tap + 4));
                dst += kTile;
            }
        } else if (nruns == 1 && t == kTile && s.sw == 2) {
            const float* src = planes + runs[0].offset;
            for (size_t tap : taps) {
                gatherRow(src + tap, 2, kTile, dst);
                dst += kTile;
            }
        } else {
            for (size_t tap : taps) {
                for (int r = 0; r < nruns; ++r) gatherRow(planes + tap + runs[r].offset, s.sw, runs[r].len, dst + runs[r].j0);
                dst += t;
            }
        }
        sgemm(wt, packed, lowered.data(), out + q, bias, s.m, s.k, t, t, pixels, relu);
    }
}

// Grouped and depthwise convolution: plain loops with bounds tests, no padded copy.
void grouped(const ConvShape& s, const float* x, const float* wt, const float* bias, float* y, bool relu) {
    const int mg = s.m / s.group;
    if (s.n <= 0 || mg <= 0) return;
    for (int b = 0; b < s.n; ++b)
        for (int gi = 0; gi < s.group; ++gi)
            for (int mi = 0; mi < mg; ++mi) {
                const int m = gi * mg + mi;
                const float* w = wt + static_cast<size_t>(m) * s.k;
                float* out = y + (static_cast<size_t>(b) * s.m + m) * s.oh * s.ow;
                for (int oy = 0; oy < s.oh; ++oy)
                    for (int ox = 0; ox < s.ow; ++ox) {
                        float acc = bias ? bias[m] : 0.f;
                        for (int c = 0; c < s.cg; ++c) {
                            const float* plane = x + (static_cast<size_t>(b) * s.cin + gi * s.cg + c) * s.h * s.w;
                            for (int ky = 0; ky < s.kh; ++ky) {
                                const int iy = oy * s.sh - s.pt + ky * s.dh;
                                for (int kx = 0; kx < s.kw; ++kx) {
                                    const int ix = ox * s.sw - s.pl + kx * s.dw;
                                    const float v = iy >= 0 && iy < s.h && ix >= 0 && ix < s.w
                                                        ? plane[static_cast<size_t>(iy) * s.w + ix]
                                                        : 0.f;
                                    acc += w[(c * s.kh + ky) * s.kw + kx] * v;
                                }
                            }
                        }
                        out[static_cast<size_t>(oy) * s.ow + ox] = reluSs(acc, relu);
                    }
            }
}

}  // namespace

namespace detail {

int64_t elementCount(const std::vector<int64_t>& dims, const char* what) {
    int64_t count = 1;
    for (int64_t d : dims) {
        if (d < 0) fail(std::string(what) + " has a negative dimension");
        if (d > kMaxElements) fail(std::string(what) + " too large");
        count = checkedMul(count, d, what);
    }
    return count;
}

ConvPath convPath(const Node& node, int64_t oh, int64_t ow) {
    if (node.group != 1) return ConvPath::Grouped;
    const auto& k = node.kernel;
    const bool noPads = node.pads[0] == 0 && node.pads[1] == 0 && node.pads[2] == 0 && node.pads[3] == 0;
    if (k[0] == 1 && k[1] == 1 && node.strides[0] == 1 && node.strides[1] == 1 && node.dilations[0] == 1 &&
        node.dilations[1] == 1 && noPads)
        return ConvPath::Pointwise;
    if (k[0] == 3 && k[1] == 3 && oh * ow <= kSmallMaxPixels) return ConvPath::Small3x3;
    return ConvPath::Direct;
}

std::vector<float> packPanels(const float* a, int m, int k) {
    std::vector<float> packed(static_cast<size_t>(m / 4) * 4 * k);
    float* dst = packed.data();
    for (int p = 0; p < m / 4; ++p)
        for (int kk = 0; kk < k; ++kk)
            for (int r = 0; r < 4; ++r) *dst++ = a[static_cast<size_t>(4 * p + r) * k + kk];
    return packed;
}

void sgemmSse(const float* a, const float* packedA, const float* b, float* d, const float* bias, int m, int k,
              int n, int ldb, int ldc, bool relu) {
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        const float* panel = packedA + static_cast<size_t>(i) * k;  // panel i / 4 holds 4 k floats
        float* d0 = d + static_cast<size_t>(i) * ldc;
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            __m128 c0 = _mm_set1_ps(bias ? bias[i] : 0.f);
            __m128 c1 = _mm_set1_ps(bias ? bias[i + 1] : 0.f);
            __m128 c2 = _mm_set1_ps(bias ? bias[i + 2] : 0.f);
            __m128 c3 = _mm_set1_ps(bias ? bias[i + 3] : 0.f);
            const float* bp = b + j;
            const float* w = panel;
            for (int kk = 0; kk < k; ++kk, bp += ldb, w += 4) {
                const __m128 bv = _mm_loadu_ps(bp);
                c0 = _mm_add_ps(c0, _mm_mul_ps(_mm_set1_ps(w[0]), bv));
                c1 = _mm_add_ps(c1, _mm_mul_ps(_mm_set1_ps(w[1]), bv));
                c2 = _mm_add_ps(c2, _mm_mul_ps(_mm_set1_ps(w[2]), bv));
                c3 = _mm_add_ps(c3, _mm_mul_ps(_mm_set1_ps(w[3]), bv));
            }
            _mm_storeu_ps(d0 + j, reluPs(c0, relu));
            _mm_storeu_ps(d0 + ldc + j, reluPs(c1, relu));
            _mm_storeu_ps(d0 + 2 * static_cast<size_t>(ldc) + j, reluPs(c2, relu));
            _mm_storeu_ps(d0 + 3 * static_cast<size_t>(ldc) + j, reluPs(c3, relu));
        }
        for (; j < n; ++j) {
            __m128 c = bias ? _mm_loadu_ps(bias + i) : _mm_setzero_ps();
            const float* w = panel;
            for (int kk = 0; kk < k; ++kk, w += 4)
                c = _mm_add_ps(c, _mm_mul_ps(_mm_loadu_ps(w), _mm_set1_ps(b[static_cast<size_t>(kk) * ldb + j])));
            alignas(16) float v[4];
            _mm_store_ps(v, reluPs(c, relu));
            for (int r = 0; r < 4; ++r) d0[r * static_cast<size_t>(ldc) + j] = v[r];
        }
    }
    // Leftover rows from A itself; vectors run across columns, so each value
    // still adds its products in k order.
    for (; i < m; ++i) {
        const float* row = a + static_cast<size_t>(i) * k;
        float* di = d + static_cast<size_t>(i) * ldc;
        const float b0 = bias ? bias[i] : 0.f;
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            __m128 c = _mm_set1_ps(b0);
            const float* bp = b + j;
            for (int kk = 0; kk < k; ++kk, bp += ldb) c = _mm_add_ps(c, _mm_mul_ps(_mm_set1_ps(row[kk]), _mm_loadu_ps(bp)));
            _mm_storeu_ps(di + j, reluPs(c, relu));
        }
        for (; j < n; ++j) {
            float c = b0;
            for (int kk = 0; kk < k; ++kk) c += row[kk] * b[static_cast<size_t>(kk) * ldb + j];
            di[j] = reluSs(c, relu);
        }
    }
}

}  // namespace detail

bool avx2Enabled() {
    // A function-local static: decided once, safely under concurrent first use.
    static const bool enabled = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
               std::getenv("KNET_NO_AVX2") == nullptr;
    }();
    return enabled;
}

void sgemm(const float* a, const float* packedA, const float* b, float* d, const float* bias, int m, int k, int n,
           int ldb, int ldc, bool relu) {
    if (avx2Enabled())
        sgemmAvx2(a, packedA, b, d, bias, m, k, n, ldb, ldc, relu);
    else
        detail::sgemmSse(a, packedA, b, d, bias, m, k, n, ldb, ldc, relu);
}

Tensor conv2d(const Tensor& x, const Tensor& wt, const Tensor* bias, const Node& node, bool relu) {
    const ConvShape s = checkConv(x, wt, bias, node);
    Tensor y;
    y.dims = {s.n, s.m, s.oh, s.ow};
    y.data.assign(static_cast<size_t>(s.n) * s.m * s.oh * s.ow, 0.f);
    const float* b = bias ? bias->data.data() : nullptr;
    const detail::ConvPath path = detail::convPath(node, s.oh, s.ow);
    if (path == detail::ConvPath::Grouped) {
        grouped(s, x.data.data(), wt.data.data(), b, y.data.data(), relu);
        return y;
    }

    std::vector<float> packed;
    if (path != detail::ConvPath::Direct) packed = detail::packPanels(wt.data.data(), s.m, s.k);
    const bool padded = s.pt != 0 || s.pl != 0 || s.pb != 0 || s.pr != 0;
    // Padding is copied in once per batch so the inner loops never test bounds.
    std::vector<float> pad(padded ? static_cast<size_t>(s.cin) * s.hp * s.wp : 0);
    const size_t inBatch = static_cast<size_t>(s.cin) * s.h * s.w;
    const size_t outBatch = static_cast<size_t>(s.m) * s.oh * s.ow;
    for (int n = 0; n < s.n; ++n) {
        const float* planes = x.data.data() + n * inBatch;
        if (padded) {
            for (int c = 0; c < s.cin; ++c)
                for (int yy = 0; yy < s.h; ++yy)
                    std::copy_n(planes + (static_cast<size_t>(c) * s.h + yy) * s.w, s.w,
                                pad.data() + (static_cast<size_t>(c) * s.hp + s.pt + yy) * s.wp + s.pl);
            planes = pad.data();
        }
        float* out = y.data.data() + n * outBatch;
        switch (path) {
        case detail::ConvPath::Pointwise:
            sgemm(wt.data.data(), packed.data(), planes, out, b, s.m, s.cg, s.h * s.w, s.h * s.w, s.h * s.w, relu);
            break;
        case detail::ConvPath::Small3x3:
            small3x3(s, planes, wt.data.data(), packed.data(), b, out, relu);
            break;
        default:
            direct(s, planes, wt.data.data(), b, out, relu);
            break;
        }
    }
    return y;
}

}  // namespace orvel::knet
