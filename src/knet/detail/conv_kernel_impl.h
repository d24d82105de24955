// The body of the convolution kernels, written once over a vector type.
// Included only by kernels.cpp (SSE), kernels_avx2.cpp (AVX2 + FMA) and
// kernels_avx512.cpp (AVX-512), each
// after defining its vector traits `Vec` inside an anonymous namespace: every
// function here has internal linkage, so the instruction sets never meet
// in one linked copy. Nothing from the standard library is used here for the
// same reason.
//
// Vectors run across output channels: a call computes CB vectors of output
// channels for P neighbouring output pixels of one row (CB x P <= 12
// accumulators, which leaves registers for the weights even with SSE),
// broadcasting one input value per pixel and tap and loading CB weight
// vectors. Taps that fall wholly in the padding for all P pixels are skipped.
//
// Vec provides: type v; constexpr int kLanes; set1(f), load(p), store(p, v),
// madd(a, b, acc) = acc + a * b, max0(v).

namespace {

template <int CB, int P>
inline void pixelTile(const ConvArgs& a, const float* w, const float* bias, int m0, int rows, int oy,
                      const ColGroup& g) {
    constexpr int L = Vec::kLanes;
    typename Vec::v acc[CB][P];
#pragma GCC unroll 4
    for (int v = 0; v < CB; ++v) {
        const typename Vec::v b = Vec::load(bias + v * L);
#pragma GCC unroll 12
        for (int j = 0; j < P; ++j) acc[v][j] = b;
    }
    const int ky0 = a.rowTaps[2 * oy], ky1 = a.rowTaps[2 * oy + 1];
    const std::size_t tapStride = static_cast<std::size_t>(a.cin) * CB * L;
    for (int ky = ky0; ky <= ky1; ++ky) {
        const float* row = a.in + static_cast<std::size_t>(oy * a.sh + ky * a.dh) * a.wp + g.ox0 * a.sw;
        for (int kx = g.kx0; kx <= g.kx1; ++kx) {
            const float* p = row + kx * a.dw;
            const float* wk = w + (static_cast<std::size_t>(ky) * a.kw + kx) * tapStride;
            for (int c = 0; c < a.cin; ++c, p += a.planeStride, wk += CB * L) {
                typename Vec::v wv[CB];
#pragma GCC unroll 4
                for (int v = 0; v < CB; ++v) wv[v] = Vec::load(wk + v * L);
#pragma GCC unroll 12
                for (int j = 0; j < P; ++j) {
                    const typename Vec::v x = Vec::set1(p[j * a.sw]);
#pragma GCC unroll 4
                    for (int v = 0; v < CB; ++v) acc[v][j] = Vec::madd(wv[v], x, acc[v][j]);
                }
            }
        }
    }
    // Lanes are output channels: write each pixel's channels down the planes.
    const std::size_t plane = static_cast<std::size_t>(a.oh) * a.ow;
    float* out = a.out + static_cast<std::size_t>(m0) * plane + static_cast<std::size_t>(oy) * a.ow + g.ox0;
#pragma GCC unroll 4
    for (int v = 0; v < CB; ++v) {
        alignas(64) float t[P][L];
#pragma GCC unroll 12
        for (int j = 0; j < P; ++j) Vec::store(t[j], a.relu ? Vec::max0(acc[v][j]) : acc[v][j]);
        const int lanes = rows - v * L < L ? rows - v * L : L;
        for (int l = 0; l < lanes; ++l) {
            float* dst = out + static_cast<std::size_t>(v * L + l) * plane;
#pragma GCC unroll 12
            for (int j = 0; j < P; ++j) dst[j] = t[j][l];
        }
    }
}

// At most 12 accumulators: CB x P <= 12, with the pixel groups planned to fit.
template <int CB>
void channelBlock(const ConvArgs& a, const float* w, const float* bias, int m0, int rows) {
    const int most = 12 / CB;
    const ColGroup* groups = a.groups[most];
    const int count = a.groupCounts[most];
    for (int oy = 0; oy < a.oh; ++oy)
        for (int i = 0; i < count; ++i) {
            const ColGroup& g = groups[i];
            switch (g.pixels) {
            case 1: pixelTile<CB, 1>(a, w, bias, m0, rows, oy, g); break;
            case 2: pixelTile<CB, 2>(a, w, bias, m0, rows, oy, g); break;
            case 3: pixelTile<CB, 3>(a, w, bias, m0, rows, oy, g); break;
            case 4: pixelTile<CB, 4>(a, w, bias, m0, rows, oy, g); break;
            case 5: if constexpr (CB <= 2) pixelTile<CB, 5>(a, w, bias, m0, rows, oy, g); break;
            case 6: if constexpr (CB <= 2) pixelTile<CB, 6>(a, w, bias, m0, rows, oy, g); break;
            case 7: if constexpr (CB == 1) pixelTile<CB, 7>(a, w, bias, m0, rows, oy, g); break;
            case 8: if constexpr (CB == 1) pixelTile<CB, 8>(a, w, bias, m0, rows, oy, g); break;
            case 9: if constexpr (CB == 1) pixelTile<CB, 9>(a, w, bias, m0, rows, oy, g); break;
            case 10: if constexpr (CB == 1) pixelTile<CB, 10>(a, w, bias, m0, rows, oy, g); break;
            case 11: if constexpr (CB == 1) pixelTile<CB, 11>(a, w, bias, m0, rows, oy, g); break;
            case 12: if constexpr (CB == 1) pixelTile<CB, 12>(a, w, bias, m0, rows, oy, g); break;
            default: break;
            }
        }
}

void convPixels(const ConvArgs& a) {
    const std::size_t taps = static_cast<std::size_t>(a.kh) * a.kw * a.cin;
    const float* w = a.packed;
    const float* bias = a.bias;
    int m0 = 0;
    for (int i = 0; i < a.blocks; ++i) {
        const int vectors = a.blockVectors[i];
        const int rows = a.m - m0 < vectors * Vec::kLanes ? a.m - m0 : vectors * Vec::kLanes;
        switch (vectors) {
        case 1: channelBlock<1>(a, w, bias, m0, rows); break;
        case 2: channelBlock<2>(a, w, bias, m0, rows); break;
        case 3: channelBlock<3>(a, w, bias, m0, rows); break;
        default: break;
        }
        m0 += rows;
        w += taps * vectors * Vec::kLanes;
        bias += vectors * Vec::kLanes;
    }
}

}  // namespace
