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
// add, sub, mul, madd(a, b, acc) = acc + a * b, max0(v), and
// storeQuads(y, p, stride): for every lane l, y[0..3] lane l to p + l stride.

namespace {

template <int CB, int P>
inline void pixelTile(const ConvArgs& a, const float* w, const float* bias, int m0, int rows, const PixelGroup& g) {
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
    const PixelGroup* groups = a.groups[most];
    const int count = a.groupCounts[most];
    for (int i = 0; i < count; ++i) {
        const PixelGroup& g = groups[i];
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

// Winograd F(2 x 2, 3 x 3) and F(4 x 4, 3 x 3); see WinoArgs. Each step
// keeps its vectors across channels, so no step transposes.
namespace {

using WV = typename Vec::v;

// Bt d for one column of an input patch: F(2, 3) (4 values) and F(4, 3) (6 values).
inline void inputRow(const WV* d, WV* o, int /*f2*/) {
    o[0] = Vec::sub(d[0], d[2]);
    o[1] = Vec::add(d[1], d[2]);
    o[2] = Vec::sub(d[2], d[1]);
    o[3] = Vec::sub(d[1], d[3]);
}
inline void inputRow(const WV* d, WV* o, long /*f4*/) {
    const WV four = Vec::set1(4.f), five = Vec::set1(5.f), two = Vec::set1(2.f);
    const WV t1 = Vec::sub(d[4], Vec::mul(four, d[2]));
    const WV t2 = Vec::sub(d[3], Vec::mul(four, d[1]));
    const WV t3 = Vec::sub(d[4], d[2]);
    const WV t4 = Vec::mul(two, Vec::sub(d[3], d[1]));
    o[0] = Vec::add(Vec::sub(Vec::mul(four, d[0]), Vec::mul(five, d[2])), d[4]);
    o[1] = Vec::add(t1, t2);
    o[2] = Vec::sub(t1, t2);
    o[3] = Vec::add(t3, t4);
    o[4] = Vec::sub(t3, t4);
    o[5] = Vec::add(Vec::sub(Vec::mul(four, d[1]), Vec::mul(five, d[3])), d[5]);
}
// At m for one column of a product patch.
inline void outputRow(const WV* m, WV* y, int /*f2*/) {
    y[0] = Vec::add(Vec::add(m[0], m[1]), m[2]);
    y[1] = Vec::sub(Vec::sub(m[1], m[2]), m[3]);
}
inline void outputRow(const WV* m, WV* y, long /*f4*/) {
    const WV a = Vec::add(m[1], m[2]), b = Vec::sub(m[1], m[2]);
    const WV c = Vec::add(m[3], m[4]), e = Vec::sub(m[3], m[4]);
    y[0] = Vec::add(Vec::add(m[0], a), c);
    y[1] = Vec::add(b, Vec::mul(Vec::set1(2.f), e));
    y[2] = Vec::add(a, Vec::mul(Vec::set1(4.f), c));
    y[3] = Vec::add(Vec::add(b, Vec::mul(Vec::set1(8.f), e)), m[5]);
}

// N: patch size (4 or 6), R = N - 2 outputs per tile side; Tag picks the
// transform (int: F(2, 3), long: F(4, 3)).
template <int N, typename Tag>
void winoInput(const WinoArgs& a) {
    constexpr int L = Vec::kLanes;
    const std::size_t point = a.cpad;
    const std::size_t rowStep = static_cast<std::size_t>(a.dh) * a.ww * a.cpad;
    const std::size_t colStep = static_cast<std::size_t>(a.dw) * a.cpad;
    std::size_t t = 0;
    for (int ty = 0; ty < a.tilesY; ++ty)
        for (int tx = 0; tx < a.tilesX; ++tx, ++t) {
            const float* base = a.in + (static_cast<std::size_t>(a.tileY[ty]) * a.ww + a.tileX[tx]) * a.cpad;
            float* dst = a.v + t * N * N * a.cpad;
            for (int c = 0; c < a.cpad; c += L) {
                WV e[N][N];  // e[i][j]: row i of Bt d, column j
#pragma GCC unroll 6
                for (int j = 0; j < N; ++j) {
                    WV d[N], o[N];
#pragma GCC unroll 6
                    for (int i = 0; i < N; ++i) d[i] = Vec::load(base + i * rowStep + j * colStep + c);
                    inputRow(d, o, Tag{});
#pragma GCC unroll 6
                    for (int i = 0; i < N; ++i) e[i][j] = o[i];
                }
#pragma GCC unroll 6
                for (int i = 0; i < N; ++i) {
                    WV o[N];
                    inputRow(e[i], o, Tag{});
                    float* out = dst + static_cast<std::size_t>(N * i) * point + c;
#pragma GCC unroll 6
                    for (int j = 0; j < N; ++j) Vec::store(out + j * point, o[j]);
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
void winoBlock(const WinoArgs& a, const float* u, int m0, int points) {
    constexpr int L = Vec::kLanes;
    const int most = 12 / CB;
    const PixelGroup* groups = a.tileGroups[most];
    const int count = a.tileGroupCounts[most];
    const std::size_t vs = static_cast<std::size_t>(points) * a.cpad, ps = static_cast<std::size_t>(points) * a.mpad;
    for (int p = 0; p < points; ++p) {
        const float* up = u + static_cast<std::size_t>(p) * a.cpad * CB * L;
        const float* vp = a.v + static_cast<std::size_t>(p) * a.cpad;
        float* pp = a.prod + static_cast<std::size_t>(p) * a.mpad + m0;
        for (int i = 0; i < count; ++i) {
            const PixelGroup& g = groups[i];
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

template <int N, typename Tag>
void winoOutput(const WinoArgs& a) {
    constexpr int L = Vec::kLanes;
    constexpr int R = N - 2;
    const std::size_t point = a.mpad;
    const std::size_t plane = static_cast<std::size_t>(a.oh) * a.ow;
    std::size_t t = 0;
    for (int ty = 0; ty < a.tilesY; ++ty)
        for (int tx = 0; tx < a.tilesX; ++tx, ++t) {
            const int oy = a.tileY[ty], ox = a.tileX[tx];
            // Outputs of the tile that exist: rows and columns R dilations deep at most.
            int rows = 0, cols = 0;
            while (rows < R && oy + rows * a.dh < a.oh) ++rows;
            while (cols < R && ox + cols * a.dw < a.ow) ++cols;
            float* out = a.out + static_cast<std::size_t>(oy) * a.ow + ox;
            for (int mv = 0; mv < a.mpad; mv += L) {
                const float* p = a.prod + t * N * N * a.mpad + mv;
                WV s[R][N];  // s[i][j]: row i of At m, column j
#pragma GCC unroll 6
                for (int j = 0; j < N; ++j) {
                    WV m[N], y[R];
#pragma GCC unroll 6
                    for (int i = 0; i < N; ++i) m[i] = Vec::load(p + (N * i + j) * point);
                    outputRow(m, y, Tag{});
#pragma GCC unroll 4
                    for (int i = 0; i < R; ++i) s[i][j] = y[i];
                }
                const WV b = Vec::load(a.bias + mv);
                WV yv[R][R];
#pragma GCC unroll 4
                for (int i = 0; i < R; ++i) {
                    WV y[R];
                    outputRow(s[i], y, Tag{});
#pragma GCC unroll 4
                    for (int j = 0; j < R; ++j) {
                        const WV v = Vec::add(b, y[j]);
                        yv[i][j] = a.relu ? Vec::max0(v) : v;
                    }
                }
                const int lanes = a.m - mv < L ? a.m - mv : L;
                const std::size_t down = static_cast<std::size_t>(a.dh) * a.ow;
                if constexpr (R == 4) {
                    // A whole tile of neighbouring columns and a whole vector
                    // of channels: each tile row goes out as one group of
                    // four floats per channel.
                    if (rows == R && cols == R && a.dw == 1 && lanes == L) {
#pragma GCC unroll 4
                        for (int i = 0; i < R; ++i)
                            Vec::storeQuads(yv[i], out + static_cast<std::size_t>(mv) * plane + i * down, plane);
                        continue;
                    }
                }
                alignas(64) float r[R][R][L];
#pragma GCC unroll 4
                for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
                    for (int j = 0; j < R; ++j) Vec::store(r[i][j], yv[i][j]);
                if (rows == R && cols == R) {
                    for (int l = 0; l < lanes; ++l) {
                        float* o = out + static_cast<std::size_t>(mv + l) * plane;
#pragma GCC unroll 4
                        for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
                            for (int j = 0; j < R; ++j) o[i * down + j * a.dw] = r[i][j][l];
                    }
                } else {
                    for (int l = 0; l < lanes; ++l) {
                        float* o = out + static_cast<std::size_t>(mv + l) * plane;
                        for (int i = 0; i < rows; ++i)
                            for (int j = 0; j < cols; ++j) o[i * down + j * a.dw] = r[i][j][l];
                    }
                }
            }
        }
}

template <int N, typename Tag>
void winogradN(const WinoArgs& a) {
    winoInput<N, Tag>(a);
    const float* u = a.u;
    int m0 = 0;
    for (int i = 0; i < a.blocks; ++i) {
        const int vectors = a.blockVectors[i];
        switch (vectors) {
        case 1: winoBlock<1>(a, u, m0, N * N); break;
        case 2: winoBlock<2>(a, u, m0, N * N); break;
        case 3: winoBlock<3>(a, u, m0, N * N); break;
        default: break;
        }
        m0 += vectors * Vec::kLanes;
        u += static_cast<std::size_t>(N * N) * a.cpad * vectors * Vec::kLanes;
    }
    winoOutput<N, Tag>(a);
}

void winograd(const WinoArgs& a) {
    if (a.outTile == 4)
        winogradN<6, long>(a);
    else
        winogradN<4, int>(a);
}

}  // namespace
