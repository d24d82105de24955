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
inline void pixelTile(const ConvArgs& a, const float* w, const float* bias, int m0, int rows, const ColGroup& g) {
    constexpr int L = Vec::kLanes;
    typename Vec::v acc[CB][P];
#pragma GCC unroll 4
    for (int v = 0; v < CB; ++v) {
        const typename Vec::v b = Vec::load(bias + v * L);
#pragma GCC unroll 12
        for (int j = 0; j < P; ++j) acc[v][j] = b;
    }
    int off[P];
#pragma GCC unroll 12
    for (int j = 0; j < P; ++j) off[j] = a.pixelOffsets[g.first + j];
    const std::size_t tapStride = static_cast<std::size_t>(a.cin) * CB * L;
    for (int ky = g.ky0; ky <= g.ky1; ++ky) {
        const float* row = a.in + static_cast<std::size_t>(ky * a.dh) * a.wp;
        for (int kx = g.kx0; kx <= g.kx1; ++kx) {
            const float* p = row + kx * a.dw;
            const float* wk = w + (static_cast<std::size_t>(ky) * a.kw + kx) * tapStride;
            for (int c = 0; c < a.cin; ++c, p += a.planeStride, wk += CB * L) {
                typename Vec::v wv[CB];
#pragma GCC unroll 4
                for (int v = 0; v < CB; ++v) wv[v] = Vec::load(wk + v * L);
#pragma GCC unroll 12
                for (int j = 0; j < P; ++j) {
                    const typename Vec::v x = Vec::set1(p[off[j]]);
#pragma GCC unroll 4
                    for (int v = 0; v < CB; ++v) acc[v][j] = Vec::madd(wv[v], x, acc[v][j]);
                }
            }
        }
    }
    // Lanes are output channels: write each pixel's channels down the planes.
    const std::size_t plane = static_cast<std::size_t>(a.oh) * a.ow;
    float* out = a.out + static_cast<std::size_t>(m0) * plane + g.first;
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
    for (int i = 0; i < count; ++i) {
        const ColGroup& g = groups[i];
        switch (g.pixels) {
        case 1: pixelTile<CB, 1>(a, w, bias, m0, rows, g); break;
        case 2: pixelTile<CB, 2>(a, w, bias, m0, rows, g); break;
        case 3: pixelTile<CB, 3>(a, w, bias, m0, rows, g); break;
        case 4: pixelTile<CB, 4>(a, w, bias, m0, rows, g); break;
        case 5: if constexpr (CB <= 2) pixelTile<CB, 5>(a, w, bias, m0, rows, g); break;
        case 6: if constexpr (CB <= 2) pixelTile<CB, 6>(a, w, bias, m0, rows, g); break;
        case 7: if constexpr (CB == 1) pixelTile<CB, 7>(a, w, bias, m0, rows, g); break;
        case 8: if constexpr (CB == 1) pixelTile<CB, 8>(a, w, bias, m0, rows, g); break;
        case 9: if constexpr (CB == 1) pixelTile<CB, 9>(a, w, bias, m0, rows, g); break;
        case 10: if constexpr (CB == 1) pixelTile<CB, 10>(a, w, bias, m0, rows, g); break;
        case 11: if constexpr (CB == 1) pixelTile<CB, 11>(a, w, bias, m0, rows, g); break;
        case 12: if constexpr (CB == 1) pixelTile<CB, 12>(a, w, bias, m0, rows, g); break;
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

// Winograd F(2 x 2, 3 x 3); see WinoArgs. Each step keeps its vectors across
// channels, so no step transposes.
namespace {

void winoInput(const WinoArgs& a) {
    constexpr int L = Vec::kLanes;
    using V = typename Vec::v;
    const std::size_t point = a.cpad;
    const std::size_t rowStep = static_cast<std::size_t>(a.dh) * a.ww * a.cpad;
    const std::size_t colStep = static_cast<std::size_t>(a.dw) * a.cpad;
    std::size_t t = 0;
    for (int ty = 0; ty < a.tilesY; ++ty)
        for (int tx = 0; tx < a.tilesX; ++tx, ++t) {
            const float* base = a.in + (static_cast<std::size_t>(a.tileY[ty]) * a.ww + a.tileX[tx]) * a.cpad;
            float* dst = a.v + t * 16 * a.cpad;
            for (int c = 0; c < a.cpad; c += L) {
                V e[4][4];
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    const float* col = base + j * colStep + c;
                    const V d0 = Vec::load(col), d1 = Vec::load(col + rowStep);
                    const V d2 = Vec::load(col + 2 * rowStep), d3 = Vec::load(col + 3 * rowStep);
                    e[0][j] = Vec::sub(d0, d2);
                    e[1][j] = Vec::add(d1, d2);
                    e[2][j] = Vec::sub(d2, d1);
                    e[3][j] = Vec::sub(d1, d3);
                }
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    float* o = dst + static_cast<std::size_t>(4 * i) * point + c;
                    Vec::store(o, Vec::sub(e[i][0], e[i][2]));
                    Vec::store(o + point, Vec::add(e[i][1], e[i][2]));
                    Vec::store(o + 2 * point, Vec::sub(e[i][2], e[i][1]));
                    Vec::store(o + 3 * point, Vec::sub(e[i][1], e[i][3]));
                }
            }
        }
}

// CB vectors of output channels for P neighbouring tiles at one point.
template <int CB, int P>
inline void winoTile(int cpad, std::size_t vStride, std::size_t prodStride, const float* u, const float* v,
                     float* prod) {
    constexpr int L = Vec::kLanes;
    typename Vec::v acc[CB][P];
#pragma GCC unroll 4
    for (int b = 0; b < CB; ++b)
#pragma GCC unroll 12
        for (int j = 0; j < P; ++j) acc[b][j] = Vec::set1(0.f);
    for (int c = 0; c < cpad; ++c, u += CB * L, ++v) {
        typename Vec::v wv[CB];
#pragma GCC unroll 4
        for (int b = 0; b < CB; ++b) wv[b] = Vec::load(u + b * L);
#pragma GCC unroll 12
        for (int j = 0; j < P; ++j) {
            const typename Vec::v x = Vec::set1(v[j * vStride]);
#pragma GCC unroll 4
            for (int b = 0; b < CB; ++b) acc[b][j] = Vec::madd(wv[b], x, acc[b][j]);
        }
    }
#pragma GCC unroll 12
    for (int j = 0; j < P; ++j)
#pragma GCC unroll 4
        for (int b = 0; b < CB; ++b) Vec::store(prod + j * prodStride + b * L, acc[b][j]);
}

template <int CB>
void winoBlock(const WinoArgs& a, const float* u, int m0) {
    constexpr int L = Vec::kLanes;
    const int most = 12 / CB;
    const ColGroup* groups = a.tileGroups[most];
    const int count = a.tileGroupCounts[most];
    const std::size_t vs = static_cast<std::size_t>(16) * a.cpad, ps = static_cast<std::size_t>(16) * a.mpad;
    for (int p = 0; p < 16; ++p) {
        const float* up = u + static_cast<std::size_t>(p) * a.cpad * CB * L;
        const float* vp = a.v + static_cast<std::size_t>(p) * a.cpad;
        float* pp = a.prod + static_cast<std::size_t>(p) * a.mpad + m0;
        for (int i = 0; i < count; ++i) {
            const ColGroup& g = groups[i];
            const float* v = vp + g.first * vs;
            float* prod = pp + g.first * ps;
            switch (g.pixels) {
            case 1: winoTile<CB, 1>(a.cpad, vs, ps, up, v, prod); break;
            case 2: winoTile<CB, 2>(a.cpad, vs, ps, up, v, prod); break;
            case 3: winoTile<CB, 3>(a.cpad, vs, ps, up, v, prod); break;
            case 4: winoTile<CB, 4>(a.cpad, vs, ps, up, v, prod); break;
            case 5: if constexpr (CB <= 2) winoTile<CB, 5>(a.cpad, vs, ps, up, v, prod); break;
            case 6: if constexpr (CB <= 2) winoTile<CB, 6>(a.cpad, vs, ps, up, v, prod); break;
            case 7: if constexpr (CB == 1) winoTile<CB, 7>(a.cpad, vs, ps, up, v, prod); break;
            case 8: if constexpr (CB == 1) winoTile<CB, 8>(a.cpad, vs, ps, up, v, prod); break;
            case 9: if constexpr (CB == 1) winoTile<CB, 9>(a.cpad, vs, ps, up, v, prod); break;
            case 10: if constexpr (CB == 1) winoTile<CB, 10>(a.cpad, vs, ps, up, v, prod); break;
            case 11: if constexpr (CB == 1) winoTile<CB, 11>(a.cpad, vs, ps, up, v, prod); break;
            case 12: if constexpr (CB == 1) winoTile<CB, 12>(a.cpad, vs, ps, up, v, prod); break;
            default: break;
            }
        }
    }
}

void winoOutput(const WinoArgs& a) {
    constexpr int L = Vec::kLanes;
    using V = typename Vec::v;
    const std::size_t point = a.mpad;
    const std::size_t plane = static_cast<std::size_t>(a.oh) * a.ow;
    std::size_t t = 0;
    for (int ty = 0; ty < a.tilesY; ++ty)
        for (int tx = 0; tx < a.tilesX; ++tx, ++t) {
            const int oy = a.tileY[ty], ox = a.tileX[tx];
            const bool down = oy + a.dh < a.oh, right = ox + a.dw < a.ow;
            float* out = a.out + static_cast<std::size_t>(oy) * a.ow + ox;
            const std::size_t below = static_cast<std::size_t>(a.dh) * a.ow;
            for (int mv = 0; mv < a.mpad; mv += L) {
                const float* p = a.prod + t * 16 * a.mpad + mv;
                V s0[4], s1[4];
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    const V p0 = Vec::load(p + j * point), p1 = Vec::load(p + (4 + j) * point);
                    const V p2 = Vec::load(p + (8 + j) * point), p3 = Vec::load(p + (12 + j) * point);
                    s0[j] = Vec::add(Vec::add(p0, p1), p2);
                    s1[j] = Vec::sub(Vec::sub(p1, p2), p3);
                }
                const V b = Vec::load(a.bias + mv);
                V y[4] = {Vec::add(b, Vec::add(Vec::add(s0[0], s0[1]), s0[2])),
                          Vec::add(b, Vec::sub(Vec::sub(s0[1], s0[2]), s0[3])),
                          Vec::add(b, Vec::add(Vec::add(s1[0], s1[1]), s1[2])),
                          Vec::add(b, Vec::sub(Vec::sub(s1[1], s1[2]), s1[3]))};
                alignas(64) float r[4][L];
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) Vec::store(r[k], a.relu ? Vec::max0(y[k]) : y[k]);
                const int lanes = a.m - mv < L ? a.m - mv : L;
                for (int l = 0; l < lanes; ++l) {
                    float* o = out + static_cast<std::size_t>(mv + l) * plane;
                    o[0] = r[0][l];
                    if (right) o[a.dw] = r[1][l];
                    if (down) {
                        o[below] = r[2][l];
                        if (right) o[below + a.dw] = r[3][l];
                    }
                }
            }
        }
}

void winograd(const WinoArgs& a) {
    winoInput(a);
    const float* u = a.u;
    int m0 = 0;
    for (int i = 0; i < a.blocks; ++i) {
        const int vectors = a.blockVectors[i];
        switch (vectors) {
        case 1: winoBlock<1>(a, u, m0); break;
        case 2: winoBlock<2>(a, u, m0); break;
        case 3: winoBlock<3>(a, u, m0); break;
        default: break;
        }
        m0 += vectors * Vec::kLanes;
        u += static_cast<std::size_t>(16) * a.cpad * vectors * Vec::kLanes;
    }
    winoOutput(a);
}

}  // namespace
