/*
 * Checks convolution shapes, plans single-group convolutions for the vector kernels and runs them;
 * it also holds the SSE matrix kernel with its dispatch and the scalar loops used for grouped
 * convolutions. checkConv validates the dims once into a ConvShape. planConv turns that shape into
 * a ConvPlan: either weights packed into blocks of output channels with grouped output pixels, or
 * Winograd tiles with transformed weights when those cost less. runConv then copies each batch
 * into a zero-bordered scratch buffer and calls the SSE, AVX2 or AVX-512 kernel for the plan's
 * vector width. The SSE Vec traits below instantiate conv_kernel_impl.h for convPixelsSse and
 * winogradSse, and the CPU feature tests run once per process.
 */
#include "knet/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "knet/detail/conv_plan.h"
#include "knet/detail/kernels.h"

namespace orvel::knet {
namespace {

// Every refusal in this file is a std::runtime_error whose message starts with "knet: ".
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("knet: " + what); }

// The largest element count or index accepted, INT_MAX, because the kernels index with int.
constexpr int64_t kMaxElements = std::numeric_limits<int>::max();


// Everything a convolution needs, checked once so the loops can trust it.
struct ConvShape {
    int n, cin, h, w;          // input
    int m, cg, kh, kw;         // weights
    int sh, sw, dh, dw;
    // Top, left, bottom and right padding, taken in that order from node.pads[0..3].
    int pt, pl, pb, pr;
    int group;
    int hp, wp;                // padded input
    int oh, ow;                // output
    int k;                     // cg * kh * kw, one weight row
};

// Tests before multiplying, so the int64 product never overflows. Example: a = 65536, b = 32768
// gives kMaxElements / a = 32767 < b, so it fails. When a is 0 the test is skipped and the result
// is 0. The product is returned so that calls can be chained.
int64_t checkedMul(int64_t a, int64_t b, const char* what) {
    if (a != 0 && b > kMaxElements / a) fail(std::string(what) + " too large");
    return a * b;
}

// Checks run in a fixed order: rank first, then the weight data size, kernel attributes, channels
// and bias. Only then are the ints filled in, so every later cast from int64 is known to fit.
ConvShape checkConv(const std::vector<int64_t>& xDims, const Tensor& wt, const Tensor* bias, const Node& node) {
    if (xDims.size() != 4 || wt.dims.size() != 4) fail("Conv needs 4-d input and weights");
    // Only the dims are checked here; callers that hold input data compare its size themselves.
    detail::elementCount(xDims, "Conv input");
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
    // Each of the group groups of input channels has as many channels (cg) as one weight row.
    if (xDims[1] != wt.dims[1] * node.group) fail("Conv input channels do not match weights and group");
    if (bias && static_cast<int64_t>(bias->data.size()) != wt.dims[0])
        fail("Conv bias length does not match the output channels");

    ConvShape s{};
    s.n = static_cast<int>(xDims[0]);
    s.cin = static_cast<int>(xDims[1]);
    s.h = static_cast<int>(xDims[2]);
    s.w = static_cast<int>(xDims[3]);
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
    // The packed weights and the reference loops index up to m x k, so this product must fit as
    // well.
    checkedMul(k, s.m, "Conv weights");
    s.k = static_cast<int>(k);

    // The padded sizes are formed in int64 so that a large pad cannot wrap before the test.
    const int64_t hp = int64_t{s.h} + s.pt + s.pb;
    const int64_t wp = int64_t{s.w} + s.pl + s.pr;
    if (hp > kMaxElements || wp > kMaxElements) fail("Conv padded input too large");
    checkedMul(s.h, s.w, "Conv input");
    // The rows one output reads span dh (kh - 1) + 1. Example: kh = 3 and dh = 2 give 5 rows.
    const int64_t spanH = int64_t{s.dh} * (s.kh - 1) + 1;
    const int64_t spanW = int64_t{s.dw} * (s.kw - 1) + 1;
    // Truncating division would turn a slightly too large kernel into an
    // output of size 1 that reads outside the input.
    if (spanH > hp || spanW > wp) fail("Conv kernel larger than the padded input");
    // Example: hp = 10, spanH = 5 and sh = 2 give (10 - 5) / 2 + 1 = 3 output rows, starting at
    // padded rows 0, 2 and 4.
    const int64_t oh = (hp - spanH) / s.sh + 1;
    const int64_t ow = (wp - spanW) / s.sw + 1;
    checkedMul(oh, ow, "Conv output");
    // The whole output tensor n x m x oh x ow must fit, because conv2d allocates it and batches
    // are indexed from it.
    checkedMul(checkedMul(checkedMul(s.n, s.m, "Conv output"), oh, "Conv output"), ow, "Conv output");
    // This is the size of the zero-bordered scratch copy that runConv fills for one batch.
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

// NaN < 0 is false, so a NaN passes through unchanged, matching reluPs.
inline float reluSs(float v, bool relu) { return relu && v < 0.f ? 0.f : v; }

// Grouped and depthwise convolution: plain loops with bounds tests, no padded copy.
void grouped(const ConvShape& s, const float* x, const float* wt, const float* bias, float* y, bool relu) {
    // Output channels per group. For example, a depthwise layer with m = cin = group has mg = 1.
    const int mg = s.m / s.group;
    // An empty batch or group returns early, leaving y as the caller filled it.
    if (s.n <= 0 || mg <= 0) return;
    for (int b = 0; b < s.n; ++b)
        for (int gi = 0; gi < s.group; ++gi)
            for (int mi = 0; mi < mg; ++mi) {
                const int m = gi * mg + mi;
                // Each output channel's weights form one row of k = cg x kh x kw floats, laid out
                // as [c][ky][kx].
                const float* w = wt + static_cast<size_t>(m) * s.k;
                float* out = y + (static_cast<size_t>(b) * s.m + m) * s.oh * s.ow;
                for (int oy = 0; oy < s.oh; ++oy)
                    for (int ox = 0; ox < s.ow; ++ox) {
                        float acc = bias ? bias[m] : 0.f;
                        for (int c = 0; c < s.cg; ++c) {
                            // Output channels of group gi read only the input channels gi cg to gi
                            // cg + cg - 1.
                            const float* plane = x + (static_cast<size_t>(b) * s.cin + gi * s.cg + c) * s.h * s.w;
                            for (int ky = 0; ky < s.kh; ++ky) {
                                // iy is the unpadded input row: padded row oy sh + ky dh, minus
                                // pt. Example: oy = 0, pt = 1, ky = 0 gives iy = -1, which lies in
                                // the padding.
                                const int iy = oy * s.sh - s.pt + ky * s.dh;
                                for (int kx = 0; kx < s.kw; ++kx) {
                                    const int ix = ox * s.sw - s.pl + kx * s.dw;
                                    // Positions outside the input add a zero rather than being
                                    // skipped, which keeps the order of additions fixed.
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

// SSE vectors for the row kernel: multiply, then add (no FMA before AVX2).
struct Vec {
    using v = __m128;
    // Four floats per __m128. This is the L that the shared kernels use for the SSE build.
    static constexpr int kLanes = 4;
    static v set1(float f) { return _mm_set1_ps(f); }
    static v load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, v x) { _mm_storeu_ps(p, x); }
    static v add(v a, v b) { return _mm_add_ps(a, b); }
    static v mul(v a, v b) { return _mm_mul_ps(a, b); }
    static v sub(v a, v b) { return _mm_sub_ps(a, b); }
    // After the transpose, t0 holds lane 0 of y[0..3], t1 lane 1, and so on. Each lane's four
    // values therefore land contiguously at p + lane x stride, as conv_kernel_impl.h's contract
    // asks.
    static void storeQuads(const v (&y)[4], float* p, std::size_t stride) {
        v t0 = y[0], t1 = y[1], t2 = y[2], t3 = y[3];
        _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
        _mm_storeu_ps(p, t0);
        _mm_storeu_ps(p + stride, t1);
        _mm_storeu_ps(p + 2 * stride, t2);
        _mm_storeu_ps(p + 3 * stride, t3);
    }
    // This rounds twice (after the multiply and after the add), so SSE results can differ slightly
    // from the AVX2 FMA kernels.
    static v madd(v a, v b, v acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
    // Zero is the first operand, so a NaN in x is returned as is.
    static v max0(v x) { return _mm_max_ps(_mm_setzero_ps(), x); }
};

}  // namespace

namespace detail {

#include "knet/detail/conv_kernel_impl.h"

// These entry points give the SSE instantiation of the shared kernel bodies included just above.
void convPixelsSse(const ConvArgs& args) { convPixels(args); }
void winogradSse(const WinoArgs& args) { winograd(args); }

// Empty dims give 1. After a zero dim the count stays 0 and checkedMul skips its test, so later
// dims are then checked only against kMaxElements one by one.
int64_t elementCount(const std::vector<int64_t>& dims, const char* what) {
    int64_t count = 1;
    for (int64_t d : dims) {
        if (d < 0) fail(std::string(what) + " has a negative dimension");
        if (d > kMaxElements) fail(std::string(what) + " too large");
        count = checkedMul(count, d, what);
    }
    return count;
}

// Example: m = 6, k = 2 gives one panel of 8 floats, a[0][0] a[1][0] a[2][0] a[3][0] a[0][1]
// a[1][1] a[2][1] a[3][1]. Rows 4 and 5 are not packed.
std::vector<float> packPanels(const float* a, int m, int k) {
    std::vector<float> packed(static_cast<size_t>(m / 4) * 4 * k);
    float* dst = packed.data();
    for (int p = 0; p < m / 4; ++p)
        for (int kk = 0; kk < k; ++kk)
            for (int r = 0; r < 4; ++r) *dst++ = a[static_cast<size_t>(4 * p + r) * k + kk];
    return packed;
}

// D = A B (plus a bias per row of A, then optional ReLU). ldb and ldc are the row strides of B and
// D, and packedA must come from packPanels(A, M, K).
void sgemmSse(const float* a, const float* packedA, const float* b, float* d, const float* bias, int m, int k,
              int n, int ldb, int ldc, bool relu) {
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        // Panel i / 4 starts at (i / 4) x 4k = i k floats.
        const float* panel = packedA + static_cast<size_t>(i) * k;  // panel i / 4 holds 4 k floats
        float* d0 = d + static_cast<size_t>(i) * ldc;
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            // Each accumulator is one row of D, seeded with that row's bias across all four
            // columns.
            __m128 c0 = _mm_set1_ps(bias ? bias[i] : 0.f);
            __m128 c1 = _mm_set1_ps(bias ? bias[i + 1] : 0.f);
            __m128 c2 = _mm_set1_ps(bias ? bias[i + 2] : 0.f);
            __m128 c3 = _mm_set1_ps(bias ? bias[i + 3] : 0.f);
            const float* bp = b + j;
            const float* w = panel;
            // Step kk broadcasts the panel's four row weights and multiplies them by four
            // neighbouring floats of row kk of B.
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
        // Leftover columns: the vector now runs across the panel's four rows, so the four panel
        // floats load as one vector and the bias loads four row values at once.
        for (; j < n; ++j) {
            __m128 c = bias ? _mm_loadu_ps(bias + i) : _mm_setzero_ps();
            const float* w = panel;
            for (int kk = 0; kk < k; ++kk, w += 4)
                c = _mm_add_ps(c, _mm_mul_ps(_mm_loadu_ps(w), _mm_set1_ps(b[static_cast<size_t>(kk) * ldb + j])));
            // The vector holds four rows of one column, so it is stored to the stack and written
            // out one row at a time.
            alignas(16) float v[4];
            _mm_store_ps(v, reluPs(c, relu));
            for (int r = 0; r < 4; ++r) d0[r * static_cast<size_t>(ldc) + j] = v[r];
        }
    }
    // Leftover rows from A itself; vectors run across columns, so each value
    // still adds its products in k order.
    for (; i < m; ++i) {
        // Leftover rows take their weights straight from A, since packPanels packs only whole
        // panels.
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
        // Setting KNET_NO_AVX2 to any value forces the SSE paths even on CPUs that have AVX2 and
        // FMA.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
               std::getenv("KNET_NO_AVX2") == nullptr;
    }();
    return enabled;
}

void sgemm(const float* a, const float* packedA, const float* b, float* d, const float* bias, int m, int k, int n,
           int ldb, int ldc, bool relu) {
    // Both kernels get the same arguments, so packedA must follow the packPanels layout either
    // way.
    if (avx2Enabled())
        sgemmAvx2(a, packedA, b, d, bias, m, k, n, ldb, ldc, relu);
    else
        detail::sgemmSse(a, packedA, b, d, bias, m, k, n, ldb, ldc, relu);
}

namespace detail {

namespace {

// n items in groups of at most `most`, as even as possible.
std::vector<PixelGroup> evenGroups(int n, int most) {
    // Example: n = 14, most = 6 gives count 3, and each group takes the remaining pixels divided
    // by the groups left, rounded up: (14 + 2) / 3 = 5, then (9 + 1) / 2 = 5, then 4. An n of 0
    // gives no groups.
    std::vector<PixelGroup> groups;
    const int count = (n + most - 1) / most;
    for (int i = 0, first = 0; i < count; ++i) {
        PixelGroup g;
        g.first = first;
        g.pixels = (n - first + (count - i) - 1) / (count - i);
        groups.push_back(g);
        first += g.pixels;
    }
    return groups;
}

// The output pixels in groups of at most `most`, as even as possible (14 in
// groups of 6 gives 5, 5, 4: a group of 2 would idle the multiply-add
// units), each with the hull of the kernel rows and columns that reach the
// input for any of its pixels. Taps inside the hull that miss the input for
// some pixel read the zero padding.
std::vector<PixelGroup> pixelGroups(const ConvPlan& p, int most) {
    // Because groups come from evenGroups over the flat pixel index, a group can span two output
    // rows, and its hull then covers the taps of both.
    std::vector<PixelGroup> groups = evenGroups(p.oh * p.ow, most);
    for (PixelGroup& g : groups) {
        for (int q = g.first; q < g.first + g.pixels; ++q) {
            const int oy = q / p.ow, ox = q % p.ow;
            const int ky0 = p.rowTaps[2 * oy], ky1 = p.rowTaps[2 * oy + 1];
            if (ky1 >= ky0) {
                // The first useful row seeds the hull from its default empty range (0, -1); later
                // rows widen it.
                if (g.ky1 < g.ky0) g.ky0 = ky0, g.ky1 = ky1;
                g.ky0 = std::min(g.ky0, ky0);
                g.ky1 = std::max(g.ky1, ky1);
            }
            for (int kx = 0; kx < p.kw; ++kx) {
                // Padded column ox sw + kx dw meets the input [pl, pl + w).
                const int64_t c = int64_t{ox} * p.sw + int64_t{kx} * p.dw;
                if (c >= p.pl && c < int64_t{p.pl} + p.w) {
                    if (g.kx1 < g.kx0) g.kx0 = g.kx1 = kx;
                    g.kx0 = std::min(g.kx0, kx);
                    g.kx1 = std::max(g.kx1, kx);
                }
            }
        }
        // A group none of whose taps reach the input is its bias alone.
        if (g.ky1 < g.ky0 || g.kx1 < g.kx0) g.ky0 = 0, g.ky1 = -1;
    }
    return groups;
}

// Top rows (or left columns) of the tiles of `per` outputs along one axis
// of n outputs with dilation d: each residue class mod d in runs of `per`,
// d apart.
std::vector<int> tileStarts(int n, int d, int per) {
    // Example: n = 7, d = 2, per = 2 gives 0, 4, 1, 5. A tile at 0 covers rows 0 and 2, a tile at
    // 4 covers 4 and 6, and a tile at 5 has only row 5; winoOutput drops the rows past n.
    std::vector<int> starts;
    for (int r = 0; r < d && r < n; ++r)
        for (int y = r; y < n; y += per * d) starts.push_back(y);
    return starts;
}

// Useful multiply-adds of the direct kernel per input and output channel:
// taps that reach the input, summed over the outputs.
int64_t directTaps(const ConvPlan& p) {
    int64_t rows = 0, cols = 0;
    // An output row with no useful taps has last < first and adds 0.
    for (int oy = 0; oy < p.oh; ++oy) rows += std::max(0, p.rowTaps[2 * oy + 1] - p.rowTaps[2 * oy] + 1);
    for (int ox = 0; ox < p.ow; ++ox)
        for (int kx = 0; kx < p.kw; ++kx) {
            const int64_t c = int64_t{ox} * p.sw + int64_t{kx} * p.dw;
            if (c >= p.pl && c < int64_t{p.pl} + p.w) ++cols;
        }
    // The taps per output factor into rows times columns, so summing each axis apart and
    // multiplying gives the total over all outputs.
    return rows * cols;
}

// Fills the Winograd half of a plan whose blocks are set: tiles, the
// channels-last input's size and U = G g Gt for every pair of channels.
void planWinograd(ConvPlan& p, const ConvShape& s, const Tensor& wt, int64_t padded, int outTile) {
    // The direct-kernel fields pixelOffsets and packed are left empty for a Winograd plan.
    p.winograd = true;
    p.outTile = outTile;
    const int n = outTile + 2;
    // Input channels rounded up to whole vectors. Example: cin = 3 with lanes = 8 gives cpad = 8;
    // the extra channels stay zero in the scratch input.
    p.cpad = (s.cin + p.lanes - 1) / p.lanes * p.lanes;
    p.mpad = static_cast<int>(padded);
    p.tileY = tileStarts(p.oh, p.dh, outTile);
    p.tileX = tileStarts(p.ow, p.dw, outTile);
    // A tile's last patch row is n - 1 dilations below its first, which for
    // a tile cut short by the output's edge may lie past the padded input:
    // zeros.
    p.hw = std::max(p.hp, p.tileY.empty() ? 0 : *std::max_element(p.tileY.begin(), p.tileY.end()) + (n - 1) * p.dh + 1);
    p.ww = std::max(p.wp, p.tileX.empty() ? 0 : *std::max_element(p.tileX.begin(), p.tileX.end()) + (n - 1) * p.dw + 1);
    checkedMul(checkedMul(p.hw, p.ww, "Conv padded input"), p.cpad, "Conv padded input");
    const int64_t tiles = checkedMul(static_cast<int64_t>(p.tileY.size()), static_cast<int64_t>(p.tileX.size()), "Conv tiles");
    checkedMul(checkedMul(n * n, tiles, "Conv tiles"), int64_t{p.cpad} + p.mpad, "Conv tiles");
    // U starts as zeros, so channels past m and past cin contribute nothing to M.
    p.u.assign(static_cast<size_t>(checkedMul(checkedMul(n * n, p.cpad, "Conv weights"), padded, "Conv weights")), 0.f);
    // G for F(2, 3) and F(4, 3); U = G g Gt is computed in double.
    static const double g2[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
    static const double g4[6][3] = {{1.0 / 4, 0, 0},           {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                    {-1.0 / 6, 1.0 / 6, -1.0 / 6}, {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                    {1.0 / 24, -1.0 / 12, 1.0 / 6}, {0, 0, 1}};
    // g2 and g4 are the G matrices for F(2, 3) and F(4, 3), with 4 and 6 rows of 3.
    const auto G = [&](int i, int k) { return outTile == 4 ? g4[i][k] : g2[i][k]; };
    float* dst = p.u.data();
    int m0 = 0;
    for (const int vectors : p.blockVectors) {
        const int width = vectors * p.lanes;
        // Rows past m in the last block keep their zeros.
        for (int r = 0; r < width && m0 + r < s.m; ++r)
            for (int c = 0; c < s.cin; ++c) {
                // The 3 x 3 kernel of output channel m0 + r and input channel c. With group 1, cg
                // equals cin.
                const float* g = &wt.data[(static_cast<size_t>(m0 + r) * s.cg + c) * 9];
                double gg[6][3];  // G g
                for (int i = 0; i < n; ++i)
                    for (int k = 0; k < 3; ++k)
                        gg[i][k] = G(i, 0) * g[k] + G(i, 1) * g[3 + k] + G(i, 2) * g[6 + k];
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) {
                        // (G g) Gt at point (i, j). The result is stored at [point n i + j][c][r]
                        // within the block, which is the layout winoTile reads with u advancing CB
                        // x L per channel.
                        const double v = gg[i][0] * G(j, 0) + gg[i][1] * G(j, 1) + gg[i][2] * G(j, 2);
                        dst[(static_cast<size_t>(n * i + j) * p.cpad + c) * width + r] = static_cast<float>(v);
                    }
            }
        dst += static_cast<size_t>(n * n) * p.cpad * width;
        m0 += width;
    }
}

}  // namespace

int kernelLanes() {
    static const int lanes = [] {
        // Without AVX2 the SSE width of 4 is used. AVX-512 is also turned off by setting
        // KNET_NO_AVX512.
        if (!avx2Enabled()) return 4;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && std::getenv("KNET_NO_AVX512") == nullptr ? 16 : 8;
    }();
    return lanes;
}

ConvPlan planConv(const std::vector<int64_t>& xDims, const Tensor& wt, const Tensor* bias, const Node& node,
                  int lanes, ConvMethod method) {
    // Only the three widths of the compiled kernels are accepted, because weights and bias are
    // packed for that width.
    if (lanes != 4 && lanes != 8 && lanes != 16) fail("no kernel of that vector width");
    const ConvShape s = checkConv(xDims, wt, bias, node);
    // Grouped convolutions go through grouped() in conv2d instead.
    if (s.group != 1) fail("grouped Conv is not planned");
    ConvPlan p;
    p.n = s.n, p.cin = s.cin, p.h = s.h, p.w = s.w;
    p.m = s.m, p.kh = s.kh, p.kw = s.kw;
    p.sh = s.sh, p.sw = s.sw, p.dh = s.dh, p.dw = s.dw;
    p.pt = s.pt, p.pl = s.pl;
    p.hp = s.hp, p.wp = s.wp, p.oh = s.oh, p.ow = s.ow;
    p.outH = s.oh, p.outW = s.ow;
    p.lanes = lanes;
    // With no padding, runConv passes the caller's input straight to the kernel and needs no
    // scratch.
    p.direct = s.pt == 0 && s.pl == 0 && s.pb == 0 && s.pr == 0;
    // A 1 x 1, stride 1, unpadded convolution reads each input plane as one row of h x w pixels,
    // so pixel groups run across the whole plane.
    if (s.kh == 1 && s.kw == 1 && s.sh == 1 && s.sw == 1 && p.direct) {
        // Pointwise: each plane is one long row.
        p.h = p.hp = p.oh = 1;
        p.w = p.wp = p.ow = s.h * s.w;
    }

    p.rowTaps.resize(2 * static_cast<size_t>(p.oh));
    for (int oy = 0; oy < p.oh; ++oy) {
        int first = 0, last = -1;
        for (int ky = 0; ky < p.kh; ++ky) {
            // Example: oy = 0, sh = 1, dh = 2, pt = 2 gives padded rows 0, 2 and 4 for ky = 0, 1,
            // 2. Only ky = 1 and 2 reach [2, 2 + h), so rowTaps is (1, 2).
            const int64_t r = int64_t{oy} * p.sh + int64_t{ky} * p.dh;  // padded row
            if (r >= p.pt && r < int64_t{p.pt} + p.h) {
                if (last < first) first = ky;
                last = ky;
            }
        }
        p.rowTaps[2 * oy] = first;
        p.rowTaps[2 * oy + 1] = last;
    }

    // Output channels in blocks of two vectors; what is left at the end in
    // one block of one to three vectors, its missing channels zero.
    for (int left = (s.m + p.lanes - 1) / p.lanes; left > 0;) {
        // Example with lanes = 8: m = 40 is 5 vectors, split 2 then 3; m = 32 is 4 vectors, split
        // 2 and 2; m = 24 is one block of 3. No block ever has more than 3 vectors.
        const int vectors = left > 3 ? 2 : left;
        p.blockVectors.push_back(vectors);
        left -= vectors;
    }
    // padded is the channel count after rounding up to whole vectors; m = 20 with lanes = 8 gives
    // 24.
    int64_t padded = 0;
    for (int v : p.blockVectors) padded += v * p.lanes;
    // Bias past m stays 0, so padded lanes compute zeros that are never stored.
    p.bias.assign(static_cast<size_t>(padded), 0.f);
    if (bias)
        for (int r = 0; r < s.m; ++r) p.bias[r] = bias->data[r];
    // Winograd needs 16 products per 4 outputs (F(2 x 2, 3 x 3)) or 36 per 16
    // (F(4 x 4, 3 x 3)) where the direct kernel needs up to 9 per output; it
    // pays where few taps fall in the padding and the tiles fit the output
    // well (its transforms cost about a quarter more).
    const bool fits = s.kh == 3 && s.kw == 3 && s.sh == 1 && s.sw == 1;
    // Forcing Winograd on a shape it cannot compute is refused instead of falling back.
    const bool forced = method == ConvMethod::Winograd || method == ConvMethod::Winograd4;
    if (forced && !fits) fail("Winograd needs a 3x3 kernel of stride 1");
    if (fits && method != ConvMethod::Direct) {
        const int64_t cpad = (s.cin + p.lanes - 1) / p.lanes * p.lanes;
        const auto tileCount = [&](int per) {
            return static_cast<int64_t>(tileStarts(p.oh, p.dh, per).size()) * tileStarts(p.ow, p.dw, per).size();
        };
        // Multiply-add counts per input and output channel, scaled by cpad and padded. Example: 16
        // tiles of F(2) cost 16 x 16 = 256 per channel pair, against up to 9 per output for
        // direct.
        const double wino2 = 16.0 * static_cast<double>(tileCount(2)) * cpad * padded;
        const double wino4 = 36.0 * static_cast<double>(tileCount(4)) * cpad * padded;
        const double direct = static_cast<double>(directTaps(p)) * s.cin * padded;
        // Under Auto, Winograd is chosen only when the cheaper variant, weighted by 1.25 for its
        // transforms, beats direct. F(4) wins only when it is strictly cheaper than F(2).
        int outTile = 0;
        if (method == ConvMethod::Winograd)
            outTile = 2;
        else if (method == ConvMethod::Winograd4)
            outTile = 4;
        else if (std::min(wino2, wino4) * 1.25 < direct)
            outTile = wino4 < wino2 ? 4 : 2;
        if (outTile != 0) {
            planWinograd(p, s, wt, padded, outTile);
            const int64_t tiles = tileCount(outTile);
            // Winograd groups tiles with evenGroups alone, since its kernels read only first and
            // pixels.
            p.groups12 = evenGroups(static_cast<int>(tiles), 12);
            p.groups6 = evenGroups(static_cast<int>(tiles), 6);
            p.groups4 = evenGroups(static_cast<int>(tiles), 4);
            return p;
        }
    }
    // Where each output pixel's top-left tap lies in a padded plane. The kernel adds ky dh wp + kx
    // dw for each tap.
    p.pixelOffsets.resize(static_cast<size_t>(checkedMul(p.oh, p.ow, "Conv output")));
    for (int oy = 0; oy < p.oh; ++oy)
        for (int ox = 0; ox < p.ow; ++ox)
            p.pixelOffsets[static_cast<size_t>(oy) * p.ow + ox] = oy * p.sh * p.wp + ox * p.sw;
    p.groups12 = pixelGroups(p, 12);
    p.groups6 = pixelGroups(p, 6);
    p.groups4 = pixelGroups(p, 4);
    // Layout per block is [ky][kx][c][width], so the kernel steps through contiguous vectors of
    // weights for each tap and channel.
    p.packed.assign(static_cast<size_t>(checkedMul(padded, s.k, "Conv weights")), 0.f);
    float* dst = p.packed.data();
    int m0 = 0;
    for (const int vectors : p.blockVectors) {
        const int width = vectors * p.lanes;
        for (int ky = 0; ky < s.kh; ++ky)
            for (int kx = 0; kx < s.kw; ++kx)
                for (int c = 0; c < s.cin; ++c, dst += width)
                    for (int r = 0; r < width && m0 + r < s.m; ++r)
                        dst[r] = wt.data[((static_cast<size_t>(m0 + r) * s.cg + c) * s.kh + ky) * s.kw + kx];
        m0 += width;
    }
    return p;
}

namespace {

// The scratch holds, in order, the channels-last padded input, V for every tile and point, and the
// products M. Its zero borders and channel tail must already be zero.
void runWinograd(const ConvPlan& p, const float* x, float* scratch, float* y, bool relu) {
    const size_t inBatch = static_cast<size_t>(p.cin) * p.h * p.w;
    const size_t outBatch = static_cast<size_t>(p.m) * p.oh * p.ow;
    const size_t tiles = p.winoTiles();
    WinoArgs a;
    a.in = scratch;
    a.ww = p.ww, a.cpad = p.cpad, a.mpad = p.mpad;
    a.dh = p.dh, a.dw = p.dw;
    a.tileY = p.tileY.data(), a.tileX = p.tileX.data();
    a.tilesY = static_cast<int>(p.tileY.size()), a.tilesX = static_cast<int>(p.tileX.size());
    a.outTile = p.outTile;
    // V begins right after the padded input, and the products begin after V's N x N x tiles x cpad
    // floats.
    a.v = scratch + p.winoInputFloats();
    a.prod = a.v + p.winoPoints() * tiles * p.cpad;
    a.u = p.u.data();
    a.bias = p.bias.data();
    a.blockVectors = p.blockVectors.data();
    a.blocks = static_cast<int>(p.blockVectors.size());
    a.tileGroups[12] = p.groups12.data();
    a.tileGroupCounts[12] = static_cast<int>(p.groups12.size());
    a.tileGroups[6] = p.groups6.data();
    a.tileGroupCounts[6] = static_cast<int>(p.groups6.size());
    a.tileGroups[4] = p.groups4.data();
    a.tileGroupCounts[4] = static_cast<int>(p.groups4.size());
    a.m = p.m, a.oh = p.oh, a.ow = p.ow;
    a.relu = relu;
    // Each batch overwrites the scratch interior and then runs the input transform, products and
    // output transform in turn.
    for (int b = 0; b < p.n; ++b) {
        // Channels last, interior only: the padding stays zero.
        const float* planes = x + b * inBatch;
        // Four channels at a time: each source row is read once per store
        // of four neighbouring floats.
        const size_t plane = static_cast<size_t>(p.h) * p.w;
        int c = 0;
        // Four channels per pass: each store fills four neighbouring floats of one pixel, read
        // from the same column of four planes.
        for (; c + 4 <= p.cin; c += 4)
            for (int yy = 0; yy < p.h; ++yy) {
                const float* src = planes + (static_cast<size_t>(c) * p.h + yy) * p.w;
                // The interior starts at padded row pt + yy and column pl; floats of one pixel lie
                // cpad apart.
                float* dst = scratch + (static_cast<size_t>(p.pt + yy) * p.ww + p.pl) * p.cpad + c;
                for (int xx = 0; xx < p.w; ++xx) {
                    float* d = dst + static_cast<size_t>(xx) * p.cpad;
                    d[0] = src[xx];
                    d[1] = src[plane + xx];
                    d[2] = src[2 * plane + xx];
                    d[3] = src[3 * plane + xx];
                }
            }
        // Leftover channels are copied one at a time; channels from cin to cpad are never written
        // and stay zero.
        for (; c < p.cin; ++c)
            for (int yy = 0; yy < p.h; ++yy) {
                const float* src = planes + (static_cast<size_t>(c) * p.h + yy) * p.w;
                float* dst = scratch + (static_cast<size_t>(p.pt + yy) * p.ww + p.pl) * p.cpad + c;
                for (int xx = 0; xx < p.w; ++xx) dst[static_cast<size_t>(xx) * p.cpad] = src[xx];
            }
        a.out = y + b * outBatch;
        if (p.lanes == 16)
            winogradAvx512(a);
        else if (p.lanes == 8)
            winogradAvx2(a);
        else
            winogradSse(a);
    }
}

}  // namespace

void runConv(const ConvPlan& p, const float* x, float* scratch, float* y, bool relu) {
    if (p.winograd) {
        runWinograd(p, x, scratch, y, relu);
        return;
    }
    const size_t inBatch = static_cast<size_t>(p.cin) * p.h * p.w;
    const size_t outBatch = static_cast<size_t>(p.m) * p.oh * p.ow;
    ConvArgs a;
    // For a pointwise plan hp = 1 and wp = h x w, so a plane is the whole input plane.
    a.planeStride = static_cast<size_t>(p.hp) * p.wp;
    a.wp = p.wp;
    a.cin = p.cin, a.kh = p.kh, a.kw = p.kw;
    a.sh = p.sh, a.sw = p.sw, a.dh = p.dh, a.dw = p.dw;
    a.m = p.m, a.oh = p.oh, a.ow = p.ow;
    a.packed = p.packed.data();
    a.bias = p.bias.data();
    a.blockVectors = p.blockVectors.data();
    a.blocks = static_cast<int>(p.blockVectors.size());
    a.pixelOffsets = p.pixelOffsets.data();
    a.groups[12] = p.groups12.data();
    a.groupCounts[12] = static_cast<int>(p.groups12.size());
    a.groups[6] = p.groups6.data();
    a.groupCounts[6] = static_cast<int>(p.groups6.size());
    a.groups[4] = p.groups4.data();
    a.groupCounts[4] = static_cast<int>(p.groups4.size());
    a.relu = relu;
    for (int b = 0; b < p.n; ++b) {
        const float* planes = x + b * inBatch;
        a.out = y + b * outBatch;
        // A direct plan reads the caller's input in place; otherwise the scratch copy replaces it
        // below.
        a.in = planes;
        // Only the interior rows are copied, at row offset pt and column offset pl; the scratch
        // border keeps the zeros it started with.
        if (!p.direct) {
            // Interior only: the padding of the scratch buffer stays zero.
            for (int c = 0; c < p.cin; ++c)
                for (int yy = 0; yy < p.h; ++yy)
                    std::copy_n(planes + (static_cast<size_t>(c) * p.h + yy) * p.w, p.w,
                                scratch + (static_cast<size_t>(c) * p.hp + p.pt + yy) * p.wp + p.pl);
            a.in = scratch;
        }
        if (p.lanes == 16)
            convPixelsAvx512(a);
        else if (p.lanes == 8)
            convPixelsAvx2(a);
        else
            convPixelsSse(a);
    }
}

// This goes through grouped() for any group count, so it also checks the direct and Winograd
// paths. Its sums add bias first, then input channel, kernel row and column in order.
Tensor conv2dReference(const Tensor& x, const Tensor& wt, const Tensor* bias, const Node& node, bool relu) {
    if (static_cast<size_t>(elementCount(x.dims, "Conv input")) != x.data.size())
        fail("Conv input data does not match its dims");
    const ConvShape s = checkConv(x.dims, wt, bias, node);
    Tensor y;
    y.dims = {s.n, s.m, s.oh, s.ow};
    y.data.assign(static_cast<size_t>(s.n) * s.m * s.oh * s.ow, 0.f);
    grouped(s, x.data.data(), wt.data.data(), bias ? bias->data.data() : nullptr, y.data.data(), relu);
    return y;
}

}  // namespace detail

Tensor conv2d(const Tensor& x, const Tensor& wt, const Tensor* bias, const Node& node, bool relu) {
    if (static_cast<size_t>(detail::elementCount(x.dims, "Conv input")) != x.data.size())
        fail("Conv input data does not match its dims");
    const ConvShape s = checkConv(x.dims, wt, bias, node);
    Tensor y;
    y.dims = {s.n, s.m, s.oh, s.ow};
    // The output is zero-filled before any path writes it, so an empty batch returns zeros of the
    // right dims.
    y.data.assign(static_cast<size_t>(s.n) * s.m * s.oh * s.ow, 0.f);
    if (s.group != 1) {
        grouped(s, x.data.data(), wt.data.data(), bias ? bias->data.data() : nullptr, y.data.data(), relu);
        return y;
    }
    // A plan is built on every call, with the width of the kernel this process uses.
    const detail::ConvPlan plan = detail::planConv(x.dims, wt, bias, node, detail::kernelLanes());
    // A freshly zeroed scratch meets runConv's rule that the padding is zero. A direct,
    // non-Winograd plan needs none, and inputFloats() is then 0.
    std::vector<float> scratch(plan.inputFloats(), 0.f);
    detail::runConv(plan, x.data.data(), scratch.data(), y.data.data(), relu);
    return y;
}

}  // namespace orvel::knet
