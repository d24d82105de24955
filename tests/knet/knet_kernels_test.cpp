// The matrix kernels and every convolution path against a plain double-precision
// reference. CTest runs this file twice: as found, and with KNET_NO_AVX2 set.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "knet/detail/conv_plan.h"
#include "knet/detail/kernels.h"
#include "knet/kernels.h"

namespace orvel::knet {
namespace {

// Compares the matrix kernels, the kernel choice and every convolution path with plain
// double-precision loops. Each float result may differ from its double value by kRelTol times the
// sum of the magnitudes of its terms, so large cancelling sums get room while small exact ones do
// not. The sgemm checks cover sizes on both sides of the 4- and 8-row panels, with bias, Relu and
// padded row strides. The convolution checks go through conv2d and, per lane width and method,
// through planConv and runConv with a dirty output and reused scratch.
constexpr double kRelTol = 1e-5;

// __builtin_cpu_init fills in the processor data that __builtin_cpu_supports reads.
bool cpuHasAvx2Fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// The kernel widths this processor can run, whatever this process chose.
std::vector<int> runnableLanes() {
    // Width 4 is always listed, 8 needs AVX2 and FMA, and 16 needs AVX-512F as well. Unlike
    // avx2Enabled, this ignores the environment variables.
    std::vector<int> lanes{4};
    if (cpuHasAvx2Fma()) lanes.push_back(8);
    if (cpuHasAvx2Fma() && __builtin_cpu_supports("avx512f")) lanes.push_back(16);
    return lanes;
}

std::vector<float> randomValues(std::mt19937& rng, size_t n) {
    // Standard normal values, so sums mix signs and partly cancel.
    std::normal_distribution<float> dist(0.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// |got - want| within kRelTol of the sum of the magnitudes of the terms, the
// scale single-precision rounding errors grow with.
void expectClose(float got, double want, double scale, const std::string& where) {
    // The 1e-30 floor keeps the tolerance positive when every term is 0. A scale of 10 allows an
    // error of 1e-4.
    const double tol = kRelTol * std::max(scale, 1e-30);
    // ASSERT leaves this helper at the first miss, and the message shows where it happened and the
    // got and want values.
    ASSERT_LE(std::abs(static_cast<double>(got) - want), tol) << where << ": got " << got << ", want " << want;
}

// ---------------------------------------------------------------------------
// Matrix kernels.

using SgemmFn = void (*)(const float*, const float*, const float*, float*, const float*, int, int, int, int, int,
                         bool);

// Argument order, from the call below: A, its packed panels, B, D, the optional bias, m, k, n, B's
// row stride, D's row stride and the Relu flag. The sizes 7, 8, 9 and 13 sit on and around panel
// edges, 127 leaves a remainder for every width, and k = 0 makes D just the bias or 0.
void checkSgemm(SgemmFn fn, const char* name) {
    std::mt19937 rng(1234);
    const int sizes[] = {1, 4, 7, 8, 9, 13, 127};
    for (int m : sizes)
        for (int k : {0, 1, 7, 13, 127})
            for (int n : sizes)
                for (int variant = 0; variant < 2; ++variant) {
                    // Variant 0 always adds a bias. Variant 1 adds one only for odd m and applies
                    // Relu, so both bias-free runs and bias-plus-Relu runs occur.
                    const bool withBias = variant == 0 || m % 2 == 1;
                    const bool relu = variant == 1;
                    // Variant 1 pads B's rows by 3 and D's by 2, so a kernel that assumed a stride
                    // of n would read or write the wrong columns.
                    const int ldb = n + 3 * variant;
                    const int ldc = n + 2 * variant;
                    const std::vector<float> a = randomValues(rng, static_cast<size_t>(m) * k);
                    const std::vector<float> b = randomValues(rng, static_cast<size_t>(k) * ldb);
                    const std::vector<float> bias = randomValues(rng, m);
                    const std::vector<float> packed = detail::packPanels(a.data(), m, k);
                    // Stale values must be overwritten; the gaps between rows left alone.
                    std::vector<float> d(static_cast<size_t>(m) * ldc, 99.f);
                    fn(a.data(), packed.data(), b.data(), d.data(), withBias ? bias.data() : nullptr, m, k, n, ldb,
                       ldc, relu);
                    const std::string where = std::string(name) + " m=" + std::to_string(m) + " k=" +
                                              std::to_string(k) + " n=" + std::to_string(n) +
                                              " variant=" + std::to_string(variant);
                    for (int i = 0; i < m; ++i) {
                        for (int j = 0; j < n; ++j) {
                            // The reference and its error scale both start from the bias, since
                            // the kernel adds it too.
                            double sum = withBias ? bias[i] : 0.0, scale = std::abs(sum);
                            for (int kk = 0; kk < k; ++kk) {
                                const double t = static_cast<double>(a[static_cast<size_t>(i) * k + kk]) *
                                                 b[static_cast<size_t>(kk) * ldb + j];
                                sum += t;
                                scale += std::abs(t);
                            }
                            if (relu) sum = std::max(sum, 0.0);
                            expectClose(d[static_cast<size_t>(i) * ldc + j], sum, scale, where);
                        }
                        // Columns n to ldc - 1 form the gap between rows of D and must still hold
                        // 99.
                        for (int j = n; j < ldc; ++j) ASSERT_EQ(d[static_cast<size_t>(i) * ldc + j], 99.f) << where;
                    }
                }
}

TEST(KnetSgemm, SseMatchesReference) { checkSgemm(&detail::sgemmSse, "sse"); }

TEST(KnetSgemm, Avx2MatchesReference) {
    // Calling the AVX2 kernel without those instructions would fault, so the test is skipped
    // instead.
    if (!cpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    checkSgemm(&sgemmAvx2, "avx2");
}

// sgemm dispatches to whichever kernel avx2Enabled picked; the label records which one was tested.
TEST(KnetSgemm, DispatchMatchesReference) { checkSgemm(&sgemm, avx2Enabled() ? "sgemm(avx2)" : "sgemm(sse)"); }

// Rows are packed four at a time, k-major within each panel. For the 6 x 2 matrix the first panel
// holds column 0 of rows 0 to 3 (0, 2, 4, 6), then column 1 (1, 3, 5, 7). Rows 4 and 5 make no
// full panel and are left out, and 3 rows give nothing at all.
TEST(KnetSgemm, PacksFullPanelsOnly) {
    std::vector<float> a(6 * 2);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);  // A[i][k] = 2 i + k
    EXPECT_EQ(detail::packPanels(a.data(), 6, 2), (std::vector<float>{0, 2, 4, 6, 1, 3, 5, 7}));
    EXPECT_TRUE(detail::packPanels(a.data(), 3, 2).empty());
}

TEST(KnetKernelChoice, FollowsProcessorAndEnvironmentOncePerProcess) {
#ifdef KNET_TEST_EXPECT_NO_AVX2
    // This copy of the tests runs with KNET_NO_AVX2 set to an empty value.
    ASSERT_NE(std::getenv("KNET_NO_AVX2"), nullptr);
#endif
    // avx2Enabled must match the processor and KNET_NO_AVX2 as they stood at the first query.
    const bool expected = cpuHasAvx2Fma() && std::getenv("KNET_NO_AVX2") == nullptr;
    const bool first = avx2Enabled();
    EXPECT_EQ(first, expected);
    // With AVX2 on, the width is 16 when the processor has AVX-512F and KNET_NO_AVX512 is unset,
    // and 8 otherwise; without AVX2 it is 4.
    const int lanes = !first ? 4 : __builtin_cpu_supports("avx512f") && !std::getenv("KNET_NO_AVX512") ? 16 : 8;
    EXPECT_EQ(detail::kernelLanes(), lanes);
    if (std::getenv("KNET_NO_AVX2") == nullptr) {
        // Setting the variable after the first query must not change the answer, since the choice
        // is made once.
        setenv("KNET_NO_AVX2", "", 1);
        EXPECT_EQ(avx2Enabled(), first);
        unsetenv("KNET_NO_AVX2");
    }
}

// ---------------------------------------------------------------------------
// Convolution.

struct ConvCase {
    std::string name;
    // n is the batch, cin the input channels, h x w the input size, m the output channels and kh x
    // kw the kernel, as referenceConv uses them.
    int n, cin, h, w, m, kh, kw;
    std::array<int, 2> strides, dilations;
    std::array<int, 4> pads;  // top, left, bottom, right
    // Splits cin and m into this many blocks, and each output block reads only its own input
    // block.
    int group;
    // bias adds one value per output channel; relu clamps outputs at 0.
    bool bias, relu;
};

// Naive convolution in double; also returns each output's sum of term magnitudes.
void referenceConv(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& wt,
                   const std::vector<float>& bias, int oh, int ow, std::vector<double>& y,
                   std::vector<double>& scale) {
    // cg is the number of input channels and mg the number of output channels per group. Integer
    // division drops output channels beyond group * mg: with m = 5 and group 2, mg is 2 and
    // channel 4 stays 0.
    const int cg = c.cin / c.group, mg = c.m / c.group;
    y.assign(static_cast<size_t>(c.n) * c.m * oh * ow, 0.0);
    scale.assign(y.size(), 0.0);
    for (int b = 0; b < c.n; ++b)
        for (int m = 0; m < c.group * mg; ++m)  // channels beyond group * mg stay 0
            for (int oy = 0; oy < oh; ++oy)
                for (int ox = 0; ox < ow; ++ox) {
                    // The group of output channel m, which fixes the block of input channels it
                    // reads.
                    const int gi = m / mg;
                    double sum = c.bias ? bias[m] : 0.0, mag = std::abs(sum);
                    for (int ci = 0; ci < cg; ++ci)
                        for (int ky = 0; ky < c.kh; ++ky)
                            for (int kx = 0; kx < c.kw; ++kx) {
                                // Input row of kernel tap ky: stride times output row, minus the
                                // top pad, plus the dilated tap offset. For oy = 0, pad 1 and ky =
                                // 0 it is -1, a padding row.
                                const int iy = oy * c.strides[0] - c.pads[0] + ky * c.dilations[0];
                                const int ix = ox * c.strides[1] - c.pads[1] + kx * c.dilations[1];
                                // Taps in the padding read zeros and so add nothing to the sum or
                                // the scale.
                                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                                const double t =
                                    static_cast<double>(wt[((static_cast<size_t>(m) * cg + ci) * c.kh + ky) * c.kw + kx]) *
                                    x[((static_cast<size_t>(b) * c.cin + gi * cg + ci) * c.h + iy) * c.w + ix];
                                sum += t;
                                mag += std::abs(t);
                            }
                    // NCHW index of this output.
                    const size_t at = ((static_cast<size_t>(b) * c.m + m) * oh + oy) * ow + ox;
                    y[at] = c.relu ? std::max(sum, 0.0) : sum;
                    scale[at] = mag;
                }
}

// Winograd spreads the rounding errors of a tile over all its outputs, so
// an output whose own terms are small (one in the padding, say) may be off
// by a rounding error of its larger neighbours: its tolerance scale is the
// largest of its output plane.
std::vector<double> planeScales(const std::vector<double>& scale, int oh, int ow) {
    // Scales are laid out plane after plane in NCHW order, with oh * ow values in each plane.
    const size_t plane = static_cast<size_t>(oh) * ow;
    std::vector<double> out(scale.size());
    // The scale vector holds whole planes, so p0 + plane never passes its end.
    for (size_t p0 = 0; p0 < scale.size(); p0 += plane) {
        const double most = *std::max_element(scale.begin() + p0, scale.begin() + p0 + plane);
        std::fill(out.begin() + p0, out.begin() + p0 + plane, most);
    }
    return out;
}

bool winogradShape(const ConvCase& c) {
    // Only these shapes may go through Winograd inside conv2d, so only they get the wider plane
    // tolerance.
    return c.kh == 3 && c.kw == 3 && c.strides == std::array<int, 2>{1, 1} && c.group == 1;
}

std::vector<ConvCase> convCases() {
    // The sizes straddle the blocking of the faster paths. They include 64 x 64 and an odd 65 x
    // 64, 17 x 241 = 4097 pixels, narrow rows of 3 and 13, 1000 pointwise pixels, grouped and
    // depthwise cases, and cin 0, where every output is the bias followed by Relu.
    std::vector<ConvCase> cases = {
        // name                          n cin  h   w  m kh kw strides dilations pads        g  bias  relu
        {"3x3 pad 1 on 64x64",            1, 3, 64, 64, 8, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, true, true},
        {"3x3 pad 1 stride 2 on 64x64",   1, 3, 64, 64, 5, 3, 3, {2, 2}, {1, 1}, {1, 1, 1, 1}, 1, true, false},
        {"3x3 giving 65x64",              1, 2, 65, 64, 6, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, true, true},
        {"3x3 giving 4097 pixels",        1, 2, 17, 241, 4, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, false, false},
        {"1x1 stride 2",                  1, 5, 13, 15, 7, 1, 1, {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, true, false},
        {"1x1 with a pad",                1, 3, 9, 10, 5, 1, 1, {1, 1}, {1, 1}, {0, 1, 0, 0}, 1, true, true},
        {"1x1 dilated is pointwise-free", 1, 3, 9, 10, 5, 1, 1, {1, 1}, {2, 2}, {0, 0, 0, 0}, 1, false, false},
        {"3x3 dilation 2",                1, 4, 20, 19, 9, 3, 3, {1, 1}, {2, 2}, {2, 2, 2, 2}, 1, true, true},
        {"3x3 stride 3 dilation 3",       1, 2, 31, 29, 4, 3, 3, {3, 2}, {3, 2}, {0, 1, 2, 3}, 1, true, false},
        {"3x3 asymmetric pads",           1, 3, 11, 12, 6, 3, 3, {1, 1}, {1, 1}, {0, 2, 1, 3}, 1, true, true},
        {"5x5 asymmetric pads",           1, 3, 21, 22, 6, 5, 5, {1, 1}, {1, 1}, {2, 0, 1, 3}, 1, true, true},
        {"5x5 stride 2 dilation 2",       1, 2, 40, 41, 5, 5, 5, {2, 2}, {2, 2}, {4, 4, 4, 4}, 1, false, true},
        {"3x1 kernel",                    1, 3, 12, 13, 8, 3, 1, {1, 1}, {1, 1}, {1, 0, 1, 0}, 1, true, false},
        {"direct row of 3",               1, 2, 7, 3, 5, 2, 2, {1, 1}, {1, 1}, {1, 1, 0, 0}, 1, true, false},
        {"direct row of 13",              1, 2, 9, 13, 5, 2, 2, {1, 1}, {1, 1}, {1, 1, 0, 0}, 1, true, true},
        {"pointwise 1000 pixels",         1, 16, 25, 40, 12, 1, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, true, true},
        {"batch of 2 with pads",          2, 3, 10, 11, 6, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, true, true},
        {"batch of 2 pointwise",          2, 3, 5, 7, 6, 1, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, true, false},
        {"batch of 2 direct",             2, 3, 70, 70, 5, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, true, false},
        {"depthwise with pads",           1, 6, 10, 9, 6, 3, 3, {1, 1}, {1, 1}, {1, 2, 0, 1}, 6, true, true},
        {"depthwise stride 2 dilation 2", 2, 4, 15, 16, 4, 3, 3, {2, 2}, {2, 2}, {2, 2, 2, 2}, 4, false, false},
        {"grouped 2",                     1, 4, 8, 9, 6, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 2, true, false},
        {"grouped M not multiple of g",   1, 4, 8, 9, 5, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 2, true, true},
        {"no input channels",             1, 0, 6, 6, 5, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, true, true},
    };
    // Output channels 1 to 9 through each single-group path: every panel
    // remainder of the 4- and 8-row kernels and of the direct path's blocks.
    for (int m = 1; m <= 9; ++m) {
        // Bias and Relu toggle with m, so the row remainders are tried both with and without them.
        const std::string s = std::to_string(m);
        cases.push_back({"pointwise M=" + s, 1, 3, 5, 7, m, 1, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, true, m % 2 == 0});
        cases.push_back({"3x3 M=" + s, 1, 3, 9, 11, m, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, m % 3 != 0, true});
        cases.push_back({"5x5 M=" + s, 1, 2, 9, 11, m, 5, 5, {1, 1}, {1, 1}, {2, 2, 2, 2}, 1, true, m % 2 == 1});
    }
    return cases;
}

TEST(KnetConv, MatchesReferenceOnEveryPath) {
    std::mt19937 rng(99);
    for (const ConvCase& c : convCases()) {
        SCOPED_TRACE(c.name);
        Node node;
        node.op = "Conv";
        node.kernel = {c.kh, c.kw};
        node.strides = c.strides;
        node.dilations = c.dilations;
        node.pads = c.pads;
        node.group = c.group;
        const int cg = c.cin / c.group;
        // Input, weights and bias draw from one seeded stream, so each case gets the same values
        // on every run.
        const Tensor x{{c.n, c.cin, c.h, c.w}, randomValues(rng, static_cast<size_t>(c.n) * c.cin * c.h * c.w)};
        const Tensor wt{{c.m, cg, c.kh, c.kw}, randomValues(rng, static_cast<size_t>(c.m) * cg * c.kh * c.kw)};
        const Tensor bias{{c.m}, randomValues(rng, c.m)};
        // Standard output size: for 64 rows, pads 1 + 1, kernel 3, dilation 1 and stride 2 it is
        // (64 + 2 - 2 - 1) / 2 + 1 = 32.
        const int oh = (c.h + c.pads[0] + c.pads[2] - c.dilations[0] * (c.kh - 1) - 1) / c.strides[0] + 1;
        const int ow = (c.w + c.pads[1] + c.pads[3] - c.dilations[1] * (c.kw - 1) - 1) / c.strides[1] + 1;

        // conv2d picks its own path, so the case list is what makes every path run.
        const Tensor y = conv2d(x, wt, c.bias ? &bias : nullptr, node, c.relu);
        ASSERT_EQ(y.dims, (std::vector<int64_t>{c.n, c.m, oh, ow}));
        std::vector<double> want, scale;
        referenceConv(c, x.data, wt.data, bias.data, oh, ow, want, scale);
        if (winogradShape(c)) scale = planeScales(scale, oh, ow);
        ASSERT_EQ(y.data.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            expectClose(y.data[i], want[i], scale[i], "output " + std::to_string(i));
            // Relu outputs must be non-negative exactly, not just within tolerance.
            if (c.relu) {
                ASSERT_GE(y.data[i], 0.f);
            }
        }
    }
}

// Every optimised kernel (whatever width the processor allows, not just the
// one this process chose) against the plain scalar convolution, on sizes
// where tail loops hide faults and on the shipped networks' own layers.
std::vector<ConvCase> awkwardCases() {
    // Sizes 1, 7, 13 and 127 leave remainders for every tile and lane width, and cin varies with m
    // so the inputs vary too.
    std::vector<ConvCase> cases;
    struct Kernel {
        const char* name;
        int k, s, d, pad;
    };
    // Each entry gives the kernel size, stride, dilation and pad.
    const Kernel kernels[] = {{"3x3", 3, 1, 1, 1},   {"3x3 d3", 3, 1, 3, 2}, {"3x3 s2 d2", 3, 2, 2, 2},
                              {"1x1", 1, 1, 1, 0},   {"4x4 s4", 4, 4, 1, 0}};
    const std::pair<int, int> sizes[] = {{1, 1}, {7, 13}, {13, 7}, {127, 5}, {3, 127}};
    for (const auto& [h, w] : sizes)
        for (int m : {1, 7, 13, 127})
            for (const Kernel& k : kernels) {
                // Skips shapes whose dilated kernel extent exceeds the padded smaller side. For
                // example, a 3 x 3 kernel with dilation 3 spans 7 rows, more than a 1 x 1 input
                // padded by 2 on each side, which spans 5.
                if (k.d * (k.k - 1) + 1 > std::min(h, w) + 2 * k.pad) continue;
                const int cin = m == 13 ? 7 : (m % 3) + 1;
                cases.push_back({std::string(k.name) + " " + std::to_string(h) + "x" + std::to_string(w) + " M=" +
                                     std::to_string(m),
                                 1, cin, h, w, m, k.k, k.k, {k.s, k.s}, {k.d, k.d}, {k.pad, k.pad, k.pad, k.pad}, 1,
                                 m != 7, m % 2 == 1});
            }
    // The layers of models/dm_decoder_square_microunet and _rect_microunet.
    for (int rect = 0; rect < 2; ++rect) {
        // Input sizes and channel counts of two shipped networks' layers, from the full image down
        // to one eighth of it.
        const int h = rect ? 64 : 112, w = rect ? 256 : 112;
        const std::string net = rect ? "rect " : "square ";
        cases.push_back({net + "down.0", 1, 1, h, w, 16, 4, 4, {4, 4}, {1, 1}, {0, 0, 0, 0}, 1, true, true});
        cases.push_back({net + "down.2", 1, 16, h / 4, w / 4, 32, 3, 3, {2, 2}, {1, 1}, {1, 1, 1, 1}, 1, true, true});
        cases.push_back({net + "patch.0", 1, 1, h, w, 16, 8, 8, {8, 8}, {1, 1}, {0, 0, 0, 0}, 1, true, true});
        cases.push_back({net + "ctx.0", 1, 48, h / 8, w / 8, 32, 3, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, true, true});
        const std::vector<std::pair<int, int>> dil =
            rect ? std::vector<std::pair<int, int>>{{2, 2}, {4, 4}, {2, 8}, {1, 16}}
                 : std::vector<std::pair<int, int>>{{2, 2}, {4, 4}, {8, 8}};
        for (const auto& [dh, dw] : dil)
            cases.push_back({net + "ctx d" + std::to_string(dh) + "," + std::to_string(dw), 1, 32, h / 8, w / 8, 32, 3,
                             3, {1, 1}, {dh, dw}, {dh, dw, dh, dw}, 1, true, true});
        const int cat = rect ? 208 : 176;
        cases.push_back({net + "head.0", 1, cat, h / 8, w / 8, 24, 1, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, true, true});
        cases.push_back({net + "head.2", 1, 24, h / 8, w / 8, 1, 1, 1, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, true, false});
    }
    return cases;
}

TEST(KnetConv, EveryKernelWidthMatchesTheScalarReference) {
    std::mt19937 rng(7);
    for (const ConvCase& c : awkwardCases()) {
        SCOPED_TRACE(c.name);
        Node node;
        node.op = "Conv";
        node.kernel = {c.kh, c.kw};
        node.strides = c.strides;
        node.dilations = c.dilations;
        node.pads = c.pads;
        const Tensor x{{c.n, c.cin, c.h, c.w}, randomValues(rng, static_cast<size_t>(c.n) * c.cin * c.h * c.w)};
        const Tensor wt{{c.m, c.cin, c.kh, c.kw}, randomValues(rng, static_cast<size_t>(c.m) * c.cin * c.kh * c.kw)};
        const Tensor bias{{c.m}, randomValues(rng, c.m)};
        const Tensor* b = c.bias ? &bias : nullptr;
        // The scalar reference is first held to the double loops and then gives the output size
        // used below.
        const Tensor ref = detail::conv2dReference(x, wt, b, node, c.relu);
        const int oh = static_cast<int>(ref.dims[2]), ow = static_cast<int>(ref.dims[3]);
        std::vector<double> want, scale;
        referenceConv(c, x.data, wt.data, bias.data, oh, ow, want, scale);
        for (size_t i = 0; i < want.size(); ++i) expectClose(ref.data[i], want[i], scale[i], "reference " + std::to_string(i));
        // Winograd spreads rounding errors over whole tiles, so its outputs are held to the
        // plane-wide scale.
        const std::vector<double> wideScale = planeScales(scale, oh, ow);
        // 3 x 3 kernels of stride 1 go every way: direct and both Winograd tiles.
        const bool all = c.kh == 3 && c.kw == 3 && c.strides == std::array<int, 2>{1, 1};
        // Other shapes let planConv choose with Auto.
        const std::vector<detail::ConvMethod> methods =
            all ? std::vector{detail::ConvMethod::Direct, detail::ConvMethod::Winograd, detail::ConvMethod::Winograd4}
                : std::vector{detail::ConvMethod::Auto};
        for (int lanes : runnableLanes())
            for (const detail::ConvMethod method : methods) {
                SCOPED_TRACE("lanes " + std::to_string(lanes) + " method " + std::to_string(static_cast<int>(method)));
                // Each plan is built for a lane width the processor can run, even one this process
                // would not choose.
                const detail::ConvPlan plan = detail::planConv(x.dims, wt, b, node, lanes, method);
                ASSERT_EQ(plan.outH, oh);
                ASSERT_EQ(plan.outW, ow);
                // Winograd must be used only when asked for. The tile check below expects 2-wide
                // output tiles from Winograd and 4-wide ones from Winograd4.
                ASSERT_EQ(plan.winograd, method == detail::ConvMethod::Winograd || method == detail::ConvMethod::Winograd4);
                if (plan.winograd) {
                    ASSERT_EQ(plan.outTile, method == detail::ConvMethod::Winograd4 ? 4 : 2);
                }
                // The output starts dirty: a kernel must not lean on zeros it did not write.
                std::vector<float> scratch(plan.inputFloats(), 0.f);
                std::vector<float> y(ref.data.size(), 77.f);
                detail::runConv(plan, x.data.data(), scratch.data(), y.data(), c.relu);
                const std::vector<double>& tol = plan.winograd ? wideScale : scale;
                for (size_t i = 0; i < want.size(); ++i)
                    expectClose(y[i], want[i], tol[i], "output " + std::to_string(i));
                // A second run on the same scratch, as the planned engine does.
                std::fill(y.begin(), y.end(), -5.f);
                // Reuses the scratch left by the first run, so a kernel must not rely on it still
                // being zero.
                detail::runConv(plan, x.data.data(), scratch.data(), y.data(), c.relu);
                for (size_t i = 0; i < want.size(); ++i)
                    expectClose(y[i], want[i], tol[i], "second run " + std::to_string(i));
            }
    }
}

TEST(KnetConv, WinogradOnlyFor3x3KernelsOfStride1) {
    // planConv throws when Winograd is forced at stride 2. At stride 1 it uses Winograd when that
    // is forced, and not when Direct is asked for.
    Node node;
    node.kernel = {3, 3};
    node.strides = {2, 2};
    const Tensor wt{{2, 1, 3, 3}, std::vector<float>(18, 1.f)};
    const std::vector<int64_t> dims{1, 1, 9, 9};
    EXPECT_THROW(detail::planConv(dims, wt, nullptr, node, 4, detail::ConvMethod::Winograd), std::runtime_error);
    EXPECT_THROW(detail::planConv(dims, wt, nullptr, node, 4, detail::ConvMethod::Winograd4), std::runtime_error);
    node.strides = {1, 1};
    EXPECT_TRUE(detail::planConv(dims, wt, nullptr, node, 4, detail::ConvMethod::Winograd).winograd);
    EXPECT_FALSE(detail::planConv(dims, wt, nullptr, node, 4, detail::ConvMethod::Direct).winograd);
}

// conv2d checks each tensor's data length against its dims, so an input of 3 values where 4 are
// needed, and weights of 0 values where 1 is needed, are both refused.
TEST(KnetConv, RefusesTensorsWhoseDataDisagreesWithTheirDims) {
    Node node;
    node.kernel = {1, 1};
    const Tensor x{{1, 1, 2, 2}, {1, 2, 3}};
    const Tensor wt{{1, 1, 1, 1}, {1}};
    EXPECT_THROW(conv2d(x, wt, nullptr, node, false), std::runtime_error);
    const Tensor x2{{1, 1, 2, 2}, {1, 2, 3, 4}};
    const Tensor w2{{1, 1, 1, 1}, {}};
    EXPECT_THROW(conv2d(x2, w2, nullptr, node, false), std::runtime_error);
}

}  // namespace
}  // namespace orvel::knet
