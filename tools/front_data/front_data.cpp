// front_data: training shards and held-out measures for the aligned front's networks.
//
// DIR defaults to build/train_cache/front (relative to the working directory).
//   front_data detector --out DIR --name NAME --count N --seed S [--threads T]
//   front_data field --symbol rect|square --out DIR --name NAME --count N --seed S
//                   [--per-scene K] [--bare FRACTION] [--threads T]
//   front_data eval-detector --model FILE --count N --seed S [--difficulty D]
//   front_data eval-field --model FILE --symbol rect|square --count N --seed S [--difficulty D]
//                   [--bare 1]   (crops where the symbol was, scene re-rendered without it)
//   front_data heldout --out DIR --count N --seed S [--difficulty D]
//       writes DIR/truth.csv: scenes (8 x 32 and 14 x 14 in turn) whose symbol
//       lies inside the default search region; renderScene re-makes them.
//
// Shards are .npy files (numpy.load(..., mmap_mode="r") reads them):
//   det_NAME_x.npy  uint8 [N, 3, 256, 256]  the detector input * 255
//   det_NAME_y.npy  float32 [N, 11]: present, x1, y1, x2, y2, class, sin2t, cos2t,
//                   sin4t, cos4t, visible share
//   fld_NAME_x.npy  uint8 [N, 152, S]       the field input * 255
//   fld_NAME_t.npy  uint8 [N, 3, 76, S/2]   targets * 255
// Scene i of a run uses sceneSeed(S, i) and difficulty easy / medium / hard for
// i mod 10 in 0-2 / 3-6 / 7-9 (or the one given); both polarities equally.
// Every mode takes --widened 1: scenes drawn past their preset (scenegen --widened).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "front_data/field_net.h"
#include "front_data/samples.h"
#include "yolo/angle_detector.h"

namespace {

using namespace orvel;
using namespace orvel::front_data;

// The share of the frame the search region covers by default. It is passed to placeInsideRegion,
// makeDetectorSample and the detector.
constexpr double kDefaultRegionFrac = 0.7;
// In eval-detector, detections scoring at least this much count as found.
constexpr double kDetGate = 0.52986;  // the front's default confidence gate

// A .npy file of fixed-size records written in place by several threads.
class NpyFile {
public:
    // Writes a version 1.0 .npy preamble and header. The records are then written at fixed offsets
    // after the header, in any order.
    NpyFile(const std::string& path, const std::string& descr, std::vector<long> shape) {
        std::string dims;
        // A comma goes between dimensions, and also after the only dimension of a one-dimensional
        // shape. So {5} prints as "(5,)" and {5, 11} as "(5,11)", as Python tuples need.
        for (size_t i = 0; i < shape.size(); ++i) dims += std::to_string(shape[i]) + (shape.size() == 1 || i + 1 < shape.size() ? "," : "");
        std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
        // The 10 bytes are the magic, the version and the length field; the 1 is the closing
        // newline. The padding makes the total a multiple of 64. For example, an 80-character
        // dictionary gives a total of 91, gets 37 spaces, and the data starts at byte 128.
        const size_t total = 10 + header.size() + 1;
        header.append((64 - total % 64) % 64, ' ');
        header += '\n';
        std::string pre = "\x93NUMPY";
        pre += char(1);
        pre += char(0);
        // The header length is a little-endian uint16, low byte first.
        pre += char(header.size() & 0xff);
        pre += char(header.size() >> 8);
        fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd_ < 0) throw std::runtime_error("cannot write " + path);
        offset_ = long(pre.size() + header.size());
        put(0, pre.data(), pre.size());
        put(long(pre.size()), header.data(), header.size());
    }
    ~NpyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Record index i starts at offset_ + i * bytes, so all writes to one file must use the same
    // record size. pwrite uses no shared file position, which lets threads write different records
    // at the same time.
    void write(long index, const void* data, size_t bytes) { put(offset_ + index * long(bytes), data, bytes); }

private:
    void put(long at, const void* data, size_t bytes) {
        if (::pwrite(fd_, data, bytes, at) != ssize_t(bytes)) throw std::runtime_error("short write");
    }
    int fd_ = -1;
    long offset_ = 0;
};

struct Args {
    std::string dump;  // eval-field: folder for pictures of poor crops
    std::string mode, out = "build/train_cache/front", name = "train", model, symbol = "rect", difficulty;
    int count = 100, threads = 3, perScene = 2;
    double bare = 0.0;  // share of field crops moved off the symbol
    bool widened = false;
    unsigned long long seed = 1;
};

// main has already checked that a given difficulty parses, which the dereference relies on.
scenes::Difficulty difficultyOf(const Args& a, int i) {
    if (!a.difficulty.empty()) return *scenes::parseDifficulty(a.difficulty);
    const int k = i % 10;
    return k < 3 ? scenes::Difficulty::Easy : k < 7 ? scenes::Difficulty::Medium : scenes::Difficulty::Hard;
}

scenes::SceneOptions optionsFor(const Args& a, int i) {
    scenes::SceneOptions o;
    o.seed = scenes::sceneSeed(a.seed, std::uint64_t(i));
    o.difficulty = difficultyOf(a, i);
    o.widened = a.widened;
    // Polarity is taken from bit 7 of the scene seed, so scene i has the same polarity in every
    // mode.
    o.polarity = (o.seed >> 7) & 1 ? scenes::Polarity::LightOnDark : scenes::Polarity::DarkOnLight;
    return o;
}

// Runs fn(i) once for each i in [0, count) on max(1, threads) new threads while the caller waits.
// Each next++ hands out a distinct index. The order is not fixed, so fn must write only into slots
// of its own index.
template <class Fn>
void parallel(int count, int threads, Fn fn) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t)
        pool.emplace_back([&] {
            for (int i = next++; i < count; i = next++) fn(i);
        });
    for (auto& th : pool) th.join();
}

// Detector frames: mostly the symbol inside the search region, some cut by its
// edge, a few without any symbol.
int runDetector(const Args& a) {
    NpyFile xs(a.out + "/det_" + a.name + "_x.npy", "|u1", {a.count, 3, 256, 256});
    NpyFile ys(a.out + "/det_" + a.name + "_y.npy", "<f4", {a.count, 11});
    parallel(a.count, a.threads, [&](int i) {
        const auto o = optionsFor(a, i);
        // Each mode combines the scene seed with its own constant, so its draws differ from
        // another mode's on the same scene.
        std::mt19937_64 rng(o.seed ^ 0x5eedULL);
        std::uniform_real_distribution<double> u01(0, 1);
        // 60% of frames use the default region share; the rest draw a share between 0.45 and 1.0.
        const double frac = u01(rng) < 0.6 ? kDefaultRegionFrac : 0.45 + 0.55 * u01(rng);
        auto params = scenes::sampleParams(o);
        // roll splits the frames three ways. Below 0.07 the symbol's centre moves four widths to
        // the left of x = 0. From 0.07 to 0.85 it is placed inside the region. The remaining 15%
        // keep their sampled position, which may be cut by the region's edge.
        const double roll = u01(rng);
        if (roll < 0.07) params.centerX = -4.0 * params.width;  // no symbol in view
        else if (roll < 0.85) placeInsideRegion(params, frac, rng);
        const auto scene = scenes::renderScene(params);
        auto s = makeDetectorSample(scene, frac);
        // present is cleared after makeDetectorSample for the moved-away frames. The other label
        // fields keep whatever makeDetectorSample wrote.
        if (roll < 0.07) s.label.present = false;
        const auto& l = s.label;
        const float y[11] = {l.present ? 1.0f : 0.0f, l.box[0], l.box[1], l.box[2], l.box[3], float(l.cls),
                             l.angle[0], l.angle[1], l.angle[2], l.angle[3], l.visible};
        // Record i of both files belongs to scene i, so x and y rows line up whichever thread
        // writes them.
        xs.write(i, s.input.data(), s.input.size());
        ys.write(i, y, sizeof y);
    });
    return 0;
}

int runField(const Args& a) {
    const bool rect = a.symbol == "rect";
    const int side = rect ? orvel::localizer::aligned::kRectSide : orvel::localizer::aligned::kSquareSide;
    // Records are scene-major: crop k of scene i is record i * perScene + k, and there are count *
    // perScene in all.
    const long n = long(a.count) * a.perScene;
    NpyFile xs(a.out + "/fld_" + a.name + "_x.npy", "|u1", {n, kBand, side});
    NpyFile ts(a.out + "/fld_" + a.name + "_t.npy", "|u1", {n, kFieldChannels, kBand / 2, side / 2});
    parallel(a.count, a.threads, [&](int i) {
        auto o = optionsFor(a, i);
        o.symbol = rect ? scenes::Symbol::Rect8x32 : scenes::Symbol::Square14;
        std::mt19937_64 rng(o.seed ^ 0xf1e1dULL);
        const auto scene = scenes::makeScene(o);
        const auto sb = symbolBox(scene.truth);
        for (int k = 0; k < a.perScene; ++k) {
            Jitter j;
            // Crop 0 of each scene uses these fixed Jitter values; the other crops use Jitter's
            // defaults.
            if (k == 0) j = Jitter{0.015, 0.03, 1.0};  // one close to the truth
            const auto jb = jitterBox(sb, j, rng);
            const scenes::Scene* from = &scene;
            scenes::Scene bare;
            // This draw happens for every crop, even when bare is 0, so changing --bare does not
            // shift the later jitter draws. A bare crop uses the same jittered box on the scene
            // re-rendered without its symbol.
            if (std::uniform_real_distribution<double>(0, 1)(rng) < a.bare) {
                bare = withoutSymbol(scene);
                from = &bare;
            }
            const auto s = makeFieldSample(*from, jb.box, jb.angle, rect);
            // When makeFieldSample returns no input, the record still holds a mid-grey band with
            // all-zero targets. This keeps every index in the file filled.
            std::vector<std::uint8_t> x(size_t(kBand) * side, 128), t(size_t(kFieldChannels) * (kBand / 2) * (side / 2), 0);
            if (!s.input.empty()) {
                x = s.input;
                t = s.target;
            }
            xs.write(long(i) * a.perScene + k, x.data(), x.size());
            ts.write(long(i) * a.perScene + k, t.data(), t.size());
        }
    });
    return 0;
}

// Returns the upper median. For an even count it takes the larger middle element, e.g. {1, 2, 3,
// 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs on one thread, one frame per scene, and times only det.run.
int runEvalDetector(const Args& a) {
    yolo::AngleDetector det(a.model);
    int found = 0, hit = 0, clsOk = 0, total = 0;
    std::vector<double> angErr, ious, ms;
    for (int i = 0; i < a.count; ++i) {
        const auto o = optionsFor(a, i);
        std::mt19937_64 rng(o.seed ^ 0xe7a1ULL);
        auto params = scenes::sampleParams(o);
        placeInsideRegion(params, kDefaultRegionFrac, rng);
        const auto scene = scenes::renderScene(params);
        cv::Mat frame = scene.image;
        // A grey scene is converted to a three-channel BGR copy before it goes to the detector.
        // Otherwise frame shares the scene's pixels.
        if (frame.channels() == 1) cv::cvtColor(scene.image, frame, cv::COLOR_GRAY2BGR);
        const auto sb = symbolBox(scene.truth);
        const auto t0 = std::chrono::steady_clock::now();
        const auto d = det.run(frame, kDefaultRegionFrac);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ++total;
        // IoU is recorded whatever the score, so the IoU median also covers frames below the gate.
        const double v = iou(sb.box, {d.x1, d.y1, d.x2, d.y2});
        ious.push_back(v);
        // found needs only the gate. hit also needs an IoU of at least 0.5, and recall is hit /
        // total over all scenes.
        if (d.score >= kDetGate) ++found;
        if (d.score >= kDetGate && v >= 0.5) ++hit;
        // Angle error is measured only when the class matches. angleDiff is given π for a
        // rectangle and π/2 for a square.
        if (d.isRect == sb.rect) {
            ++clsOk;
            angErr.push_back(angleDiff(d.angle, sb.angle, sb.rect ? M_PI : M_PI / 2) * 180 / M_PI);
        }
    }
    // The inline lambda takes element size * 9 / 10 of a sorted copy as p90, e.g. index 18 of 20
    // errors. With no class matches it reports 0.
    std::printf("detector: scenes %d  above gate %d  recall@IoU0.5 %.3f  class ok %.3f  IoU median %.3f  "
                "angle error median %.2f deg (p90 %.2f)  ms median %.2f\n",
                total, found, double(hit) / total, double(clsOk) / total, median(ious), median(angErr),
                [&] { auto v = angErr; if (v.empty()) return 0.0; std::sort(v.begin(), v.end()); return v[v.size() * 9 / 10]; }(),
                median(ms));
    return 0;
}

// One crop per scene with Jitter's defaults. Scenes whose crop comes back empty are skipped and
// not counted in crops.
int runEvalField(const Args& a) {
    const bool rect = a.symbol == "rect";
    FieldNet net(a.model);
    FieldScore sum;
    int crops = 0;
    std::vector<double> ms, fracs, bare0, bare1;
    for (int i = 0; i < a.count; ++i) {
        auto o = optionsFor(a, i);
        o.symbol = rect ? scenes::Symbol::Rect8x32 : scenes::Symbol::Square14;
        std::mt19937_64 rng(o.seed ^ 0xe7a2ULL);
        const auto scene = scenes::makeScene(o);
        const auto jb = jitterBox(symbolBox(scene.truth), Jitter{}, rng);
        // Any positive --bare makes every crop come from the scene without its symbol, not just a
        // share of them.
        const auto s = makeFieldSample(a.bare > 0 ? withoutSymbol(scene) : scene, jb.box, jb.angle, rect);
        if (s.input.empty()) continue;
        const auto t0 = std::chrono::steady_clock::now();
        const auto hm = net.run(s);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (a.bare > 0) {
            // Bare metal: every peak is stray; channel 1 counted at the finder threshold.
            const int p0 = int(localPeaks(hm, 0, 0.3f).size()), p1 = int(localPeaks(hm, 1, 0.15f).size());
            bare0.push_back(p0);
            bare1.push_back(p1);
            ++crops;
            continue;
        }
        const auto f = scoreField(hm, s, 0.3f);
        // Only with --dump: a crop is saved and printed when fewer than 80% of its ink modules are
        // hit, or when it has more than 10 false peaks.
        if (!a.dump.empty() && (f.inkHit < 0.8 * f.inkModules || f.falsePeaks > 10)) {
            // The crop's band beside channel 0 of the heatmap (upscaled), for a look.
            const int off = (s.side - kBand) / 2, o2 = off / 2;
            // cv::Mat's constructor takes a non-const pointer. The band and the heatmap are only
            // read through these views.
            cv::Mat band(kBand, s.side, CV_8UC1, const_cast<std::uint8_t*>(s.input.data()));
            cv::Mat ch(hm.height, hm.width, CV_32FC1, const_cast<float*>(hm.data.data()));
            cv::Mat heat, both;
            // Nearest-neighbour upscaling turns each heatmap cell into a 2 x 2 block that lines up
            // with the band's pixels. convertTo then scales by 255 and saturates to 0..255.
            cv::resize(ch.rowRange(o2, o2 + kBand / 2), heat, band.size(), 0, 0, cv::INTER_NEAREST);
            heat.convertTo(heat, CV_8UC1, 255.0);
            cv::vconcat(band, heat, both);
            cv::imwrite(a.dump + "/field_" + std::to_string(i) + ".png", both);
            std::printf("  crop %d (%s, %s): ink %d hit %d peaks %d stray %d\n", i,
                        scenes::toString(scene.params.difficulty).c_str(),
                        scenes::toString(scene.truth.polarity).c_str(), f.inkModules, f.inkHit, f.peaks,
                        f.falsePeaks);
        }
        sum.inkModules += f.inkModules;
        sum.inkHit += f.inkHit;
        sum.peaks += f.peaks;
        sum.falsePeaks += f.falsePeaks;
        // A crop without ink modules adds 0 to the per-crop fractions.
        fracs.push_back(f.inkModules ? double(f.inkHit) / f.inkModules : 0);
        ++crops;
    }
    if (a.bare > 0) {
        // Gives the share of crops with more than n peaks. The divisor is at least 1, so an empty
        // list gives 0.
        auto over = [](const std::vector<double>& v, double n) {
            return double(std::count_if(v.begin(), v.end(), [&](double x) { return x > n; })) / std::max<size_t>(1, v.size());
        };
        auto mean = [](const std::vector<double>& v) {
            double t = 0;
            for (double x : v) t += x;
            return v.empty() ? 0.0 : t / double(v.size());
        };
        std::printf("field %s bare: crops %d  ch0 peaks>0.3 per crop mean %.2f max %.0f, crops with >5 %.3f  "
                    "ch1 peaks>0.15 per crop mean %.2f max %.0f, crops with >5 %.3f  ms median %.2f\n",
                    a.symbol.c_str(), crops, mean(bare0), bare0.empty() ? 0 : *std::max_element(bare0.begin(), bare0.end()),
                    over(bare0, 5), mean(bare1), bare1.empty() ? 0 : *std::max_element(bare1.begin(), bare1.end()),
                    over(bare1, 5), median(ms));
        return 0;
    }
    // fracs is sorted here for the p10 element fracs[size / 10]. median sorts its own copy.
    std::sort(fracs.begin(), fracs.end());
    std::printf("field %s: crops %d  ink modules hit within 1 cell %.4f  (per crop median %.3f, p10 %.3f)  "
                "false peaks %.4f of peaks (%.2f per crop)  ms median %.2f\n",
                a.symbol.c_str(), crops, sum.inkModules ? double(sum.inkHit) / sum.inkModules : 0,
                median(fracs), fracs.empty() ? 0 : fracs[fracs.size() / 10],
                sum.peaks ? double(sum.falsePeaks) / sum.peaks : 0, crops ? double(sum.falsePeaks) / crops : 0,
                median(ms));
    return 0;
}

// Only the truth rows are written, not images. Even scenes use Rect8x32 and odd scenes Square14.
// Each row comes from the parameters after placeInsideRegion with this mode's own rng.
int runHeldout(const Args& a) {
    const std::string path = a.out + "/truth.csv";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fprintf(f, "%s\n", scenes::truthCsvHeader().c_str());
    for (int i = 0; i < a.count; ++i) {
        auto o = optionsFor(a, i);
        o.symbol = i % 2 ? scenes::Symbol::Square14 : scenes::Symbol::Rect8x32;
        std::mt19937_64 rng(o.seed ^ 0x401dULL);
        auto params = scenes::sampleParams(o);
        placeInsideRegion(params, kDefaultRegionFrac, rng);
        char name[32];
        std::snprintf(name, sizeof name, "scene_%06d.png", i);
        std::fprintf(f, "%s\n", scenes::truthCsvRow(name, scenes::renderScene(params)).c_str());
    }
    // Returns 1 if fclose fails, e.g. when buffered rows cannot be flushed.
    return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (argc < 2) {
        std::fputs("usage: front_data detector|field|eval-detector|eval-field [options] (see the source)\n", stderr);
        return 2;
    }
    a.mode = argv[1];
    // Options are read as flag and value pairs. A trailing flag with no value is ignored. atoi and
    // atof turn a non-number into 0.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--out") a.out = v;
        else if (k == "--name") a.name = v;
        else if (k == "--model") a.model = v;
        else if (k == "--symbol") a.symbol = v;
        else if (k == "--difficulty") a.difficulty = v;
        else if (k == "--count") a.count = std::atoi(v.c_str());
        else if (k == "--threads") a.threads = std::atoi(v.c_str());
        else if (k == "--per-scene") a.perScene = std::atoi(v.c_str());
        else if (k == "--dump") a.dump = v;
        else if (k == "--bare") a.bare = std::atof(v.c_str());
        else if (k == "--seed") a.seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (k == "--widened") a.widened = v == "1";
        else {
            std::fprintf(stderr, "front_data: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // Checked here so that difficultyOf can dereference the parse result without testing it.
    if (!a.difficulty.empty() && !scenes::parseDifficulty(a.difficulty)) {
        std::fprintf(stderr, "front_data: unknown difficulty %s\n", a.difficulty.c_str());
        return 2;
    }
    if (a.symbol != "rect" && a.symbol != "square") {
        std::fprintf(stderr, "front_data: --symbol must be rect or square\n");
        return 2;
    }
    // OpenCV runs each call on one thread; the tool's parallelism comes only from its own worker
    // threads.
    cv::setNumThreads(1);
    try {
        // Only the modes that write files create the output folder, along with any missing
        // parents.
        if (a.mode == "detector" || a.mode == "field" || a.mode == "heldout")
            std::filesystem::create_directories(a.out);
        if (a.mode == "detector") return runDetector(a);
        if (a.mode == "field") return runField(a);
        if (a.mode == "eval-detector") return runEvalDetector(a);
        if (a.mode == "eval-field") return runEvalField(a);
        if (a.mode == "heldout") return runHeldout(a);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "front_data: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "front_data: unknown mode %s\n", a.mode.c_str());
    return 2;
}
