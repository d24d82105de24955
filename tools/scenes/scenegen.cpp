// scenegen: writes a folder of synthetic microscope scenes and their truth CSV.
#include "scenes/scene.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Printed to stdout for --help and to stderr after every argument error.
constexpr const char* kUsage =
    "usage: scenegen --out DIR [--count N] [--seed S] [--difficulty easy|medium|hard|mixed]\n"
    "                [--size 640x480|1280x720] [--grey|--colour] [--symbol square14|rect8x32]\n"
    "                [--style square|round] [--polarity dark_on_light|light_on_dark]\n"
    "                [--surface brushed|textured] [--region FRAC] [--widened]\n"
    "Writes scene_000000.png ... and truth.csv into DIR. Scene i uses the seed\n"
    "sceneSeed(S, i); unset choices are drawn per scene. \"mixed\" cycles easy,\n"
    "medium, hard. --region places each symbol inside the centred region of that\n"
    "fraction of the frame (the scanner's search region, 0.7 on the desktop).\n"
    "--widened draws past the preset: symbols up to the whole search region,\n"
    "module gaps, both polarities alike, blur, noise, JPEG and uneven light over\n"
    "the span of all presets (the preset keeps contrast, texture, glare, scratches).\n"
    "Defaults: --count 100 --seed 1 --difficulty medium.\n";

// Prints the problem, if there is one, with a "scenegen:" prefix, then the usage text. It returns
// 2 so main can return it directly, which keeps argument errors apart from exit code 1 (a failed
// write) and 0 (success).
int usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "scenegen: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Rejects empty text and a leading '-' up front, because strtoull would accept "-1" and wrap it to
// a huge unsigned value. The whole string must be digits: "12x" fails because end stops at 'x'.
bool parseUnsigned(const std::string& s, unsigned long long& out) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, 10);
    return end && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvel::scenes;
    SceneOptions options;
    std::string out;
    // Defaults are 100 scenes and no mixing. "mixed" is not a Difficulty value, so it is kept as
    // its own flag and passed to writeSceneSet.
    int count = 100;
    bool mixed = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Flags that take no value are handled before the value check below.
        if (arg == "--grey") {
            options.colour = false;
            continue;
        }
        if (arg == "--colour") {
            options.colour = true;
            continue;
        }
        if (arg == "--widened") {
            options.widened = true;
            continue;
        }
        // Every remaining option consumes the next argument, and i is advanced past it. For
        // example, "--count" given as the last argument ends here.
        if (i + 1 >= argc) return usage("missing value after " + arg);
        const std::string value = argv[++i];
        unsigned long long n = 0;
        if (arg == "--out") {
            out = value;
        } else if (arg == "--count") {
            // The cap of 10,000,000 keeps the cast to int in range.
            if (!parseUnsigned(value, n) || n > 10000000) return usage("bad count \"" + value + "\"");
            count = static_cast<int>(n);
        } else if (arg == "--seed") {
            if (!parseUnsigned(value, n)) return usage("bad seed \"" + value + "\"");
            // Only the base seed is stored here; writeSceneSet derives each scene's own seed from
            // it.
            options.seed = n;
        } else if (arg == "--difficulty") {
            if (value == "mixed") {
                mixed = true;
            } else if (auto d = parseDifficulty(value)) {
                options.difficulty = *d;
            } else {
                return usage("unknown difficulty \"" + value + "\"");
            }
        } else if (arg == "--size") {
            if (value == "640x480") options.frameSize = cv::Size(640, 480);
            else if (value == "1280x720") options.frameSize = cv::Size(1280, 720);
            else return usage("unknown size \"" + value + "\"");
        } else if (arg == "--symbol") {
            auto s = parseSymbol(value);
            if (!s) return usage("unknown symbol \"" + value + "\"");
            options.symbol = *s;
        } else if (arg == "--style") {
            // The accepted spellings come from toString, so they are the same names truth.csv
            // records.
            if (value == toString(ModuleStyle::Square)) options.moduleStyle = ModuleStyle::Square;
            else if (value == toString(ModuleStyle::Round)) options.moduleStyle = ModuleStyle::Round;
            else return usage("unknown module style \"" + value + "\"");
        } else if (arg == "--polarity") {
            if (value == toString(Polarity::DarkOnLight)) options.polarity = Polarity::DarkOnLight;
            else if (value == toString(Polarity::LightOnDark)) options.polarity = Polarity::LightOnDark;
            else return usage("unknown polarity \"" + value + "\"");
        } else if (arg == "--surface") {
            if (value == toString(Surface::Brushed)) options.surface = Surface::Brushed;
            else if (value == toString(Surface::Textured)) options.surface = Surface::Textured;
            else return usage("unknown surface \"" + value + "\"");
        } else if (arg == "--region") {
            // The negated range test also rejects NaN, since every comparison with NaN is false.
            // "0" and "1.5" fail, "1" passes.
            char* end = nullptr;
            const double f = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(f > 0.0 && f <= 1.0))
                return usage("bad region fraction \"" + value + "\"");
            options.regionFrac = f;
        } else {
            return usage("unknown option " + arg);
        }
    }
    // --out is checked after the loop, so options may appear in any order.
    if (out.empty()) return usage("--out is required");
    std::string error;
    // On failure writeSceneSet has filled error, and the exit code is 1.
    if (!writeSceneSet(out, options, count, mixed, &error)) {
        std::fprintf(stderr, "scenegen: %s\n", error.c_str());
        return 1;
    }
    // On success every requested scene was written, so count is exact.
    std::printf("scenegen: wrote %d scenes and truth.csv to %s\n", count, out.c_str());
    return 0;
}
