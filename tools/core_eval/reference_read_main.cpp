// reference_read: how many scenes of a scenegen folder still carry their code
// when read with the true geometry (see core_eval/reference.h).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "core_eval/reference.h"
#include "scenes/scene.h"

namespace {

const char* kUsage =
    "usage: reference_read [--corner-error M] [--seed S] [--out FILE] FOLDER\n"
    "Reads every scene of a scenegen folder (FOLDER/truth.csv and its images) with the scene's true\n"
    "module-to-frame map: module centres sampled, thresholded against the local mean and decoded.\n"
    "Prints per level and symbol: images, read (exact UIN). --corner-error moves each symbol corner\n"
    "by a normal error of M module pitches per axis (seeded by S, default 1). --out writes one line\n"
    "per image. Exit 0 done, 1 failure, 2 usage.\n";

// Every usage error exits with 2, after printing the reason and the full help.
int usage(const std::string& why) {
    std::fprintf(stderr, "reference_read: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Per-key tallies; `read` counts scenes whose own UIN was decoded.
struct Count {
    int images = 0, read = 0;
};

}  // namespace

int main(int argc, char** argv) {
    namespace scenes = orvel::scenes;
    std::string folder, out;
    double cornerError = 0.0;
    unsigned long long seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given as the last argument has no value and falls through to the "unknown or
        // incomplete" branch below.
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--corner-error" && hasValue) {
            char* end = nullptr;
            cornerError = std::strtod(argv[++i], &end);
            // A non-empty *end means trailing characters. The negated comparison rejects negative
            // values and also NaN, for which every comparison is false.
            if (*end || !(cornerError >= 0)) return usage("--corner-error needs a number of modules >= 0");
        } else if (a == "--seed" && hasValue) {
            char* end = nullptr;
            seed = std::strtoull(argv[++i], &end, 10);
            // Only trailing characters are rejected here.
            if (*end) return usage("--seed needs a whole number");
        } else if (a == "--out" && hasValue) {
            out = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            return usage("unknown or incomplete option " + a);
        } else if (folder.empty()) {
            folder = a;
        } else {
            return usage("one folder only");
        }
    }
    if (folder.empty()) return usage("no folder");

    // Any runtime failure from here on (missing CSV, bad row, unreadable image, unwritable output)
    // ends the run with exit 1.
    try {
        std::ifstream csv(folder + "/truth.csv");
        if (!csv) throw std::runtime_error("cannot read " + folder + "/truth.csv");
        std::ofstream lines;
        if (!out.empty()) {
            lines.open(out);
            if (!lines) throw std::runtime_error("cannot write " + out);
            lines << "file,level,symbol,read\n";
        }
        // One generator serves all scenes in file order, so with a non-zero corner error a scene's
        // perturbation depends on the scenes before it as well as on the seed.
        std::mt19937_64 rng(seed);
        std::map<std::string, Count> counts;  // "level/symbol", and "all"
        std::string row;
        std::getline(csv, row);  // header
        for (int line = 2; std::getline(csv, row); ++line) {
            if (row.empty()) continue;
            std::string error;
            const auto scene = scenes::parseTruthCsvRow(row, &error);
            if (!scene) throw std::runtime_error("truth.csv line " + std::to_string(line) + ": " + error);
            const cv::Mat image = cv::imread(folder + "/" + scene->fileName, cv::IMREAD_COLOR);
            if (image.empty()) throw std::runtime_error("cannot read image " + scene->fileName);
            const scenes::SceneTruth truth = scenes::computeTruth(scene->params);
            const bool read =
                orvel::core_eval::referenceRead(image, truth, orvel::core_eval::perturbedMap(truth, cornerError, rng));
            const std::string level = scenes::toString(scene->params.difficulty);
            const std::string symbol = scenes::toString(truth.symbol);
            // Each scene counts once under its level/symbol key and once under "all".
            for (const std::string& key : {level + "/" + symbol, std::string("all")}) {
                ++counts[key].images;
                // The bool adds 0 or 1; the same value is written as 0 or 1 to the per-image file.
                counts[key].read += read;
            }
            if (lines.is_open()) lines << scene->fileName << ',' << level << ',' << symbol << ',' << read << '\n';
        }
        std::printf("%-18s %6s %6s %7s\n", "level/symbol", "images", "read", "read%");
        auto print = [](const std::string& key, const Count& c) {
            std::printf("%-18s %6d %6d %6.1f%%\n", key.c_str(), c.images, c.read,
                        c.images ? 100.0 * c.read / c.images : 0.0);
        };
        // The map is ordered, so rows come out sorted by key, and "all" is held back to print
        // last.
        for (const auto& [key, c] : counts)
            if (key != "all") print(key, c);
        // When no scene was read, operator[] creates an empty "all" entry, and the print guard
        // shows 0.0% instead of dividing by zero.
        print("all", counts["all"]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reference_read: %s\n", e.what());
        return 1;
    }
}
