// core_eval: the whole recognition core on a folder of images.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core_eval/core_eval.h"

namespace orvel::core_eval {
// Defined in default_models.cpp from the build's ORVEL_DEFAULT_MODELS_DIR, so this file compiles
// the same whatever that folder is.
extern const char* const kDefaultModelsDir;  // default_models.cpp
}

namespace {

// Built at run time rather than as one literal, because the default models folder is a pointer and
// cannot be joined to string literals at compile time.
std::string usageText() {
    return std::string() +
           "usage: core_eval [--models DIR] [--csv FILE] [--out FILE] [--quads FILE] [--no-mu16] [--trace] [--set KEY=JSON]... [--quiet] FOLDER\n"
           "Runs the detector pipeline (the shipped networks, the desktop's pipeline configuration) once on\n"
           "every image the CSV lists (columns \"file\" and \"uin\"; an optional \"level\" splits the figures)\n"
           "and prints per level: images, read (exact UIN), wrong UIN, median and 95th-percentile ms per\n"
           "frame on one core. Defaults: --models " + orvel::core_eval::kDefaultModelsDir + ", --csv FOLDER/truth.csv.\n"
           "--out writes one line per image (where the frame stopped; with --trace also how far the registered\n"
           "quadrilateral lies off the truth). --quads writes the located quadrilateral (with its L corner),\n"
           "with --trace the registered one, and the detector's box and angle in frame pixels per image.\n"
           "--set overrides a configuration key (value as JSON, else text; a grid-sampler value no frame could\n"
           "use is refused once and its default kept). An image that cannot be decoded or that the pipeline\n"
           "refuses counts as \"error\", with the reason in its --out line. Exit 0 done, 1 failure, 2 usage.\n";
}

// Returns 2, the usage exit code, so each parsing failure can simply `return usage(...)`.
int usage(const std::string& why) {
    std::fprintf(stderr, "core_eval: %s\n%s", why.c_str(), usageText().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvel::core_eval;
    std::string models = kDefaultModelsDir, csv, out, quads, folder;
    bool mu16 = true, quiet = false;
    // An object from the start, so key assignment works and assembleConfig gets an object even
    // when no --set or --trace is given.
    nlohmann::json overrides = nlohmann::json::object();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument into `to` and moves `i` past it; when the option is the last
        // argument it returns false and leaves `to` unchanged.
        auto value = [&](std::string& to) {
            if (i + 1 >= argc) return false;
            to = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        } else if (a == "--models") {
            if (!value(models)) return usage("--models needs a folder");
        } else if (a == "--csv") {
            if (!value(csv)) return usage("--csv needs a file");
        } else if (a == "--out") {
            if (!value(out)) return usage("--out needs a file");
        } else if (a == "--quads") {
            if (!value(quads)) return usage("--quads needs a file");
        } else if (a == "--no-mu16") {
            mu16 = false;
        } else if (a == "--trace") {
            // stage_trace is what fills the registered quadrilateral and regError in each Outcome.
            overrides["stage_trace"] = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--set") {
            std::string kv;
            // Refuses a missing value, a text without '=', and an empty key such as "=5"; an empty
            // value such as "k=" passes.
            if (!value(kv) || kv.find('=') == std::string::npos || kv.front() == '=')
                return usage("--set needs KEY=VALUE");
            const std::string key = kv.substr(0, kv.find('='));
            const std::string text = kv.substr(kv.find('=') + 1);
            // Parsed without exceptions: "presence_gate_enabled=false" stores the boolean false,
            // while "mode=fast" is not JSON and is stored as the string "fast". A later --set of
            // the same key overwrites an earlier one.
            const auto parsed = nlohmann::json::parse(text, nullptr, false);
            overrides[key] = parsed.is_discarded() ? nlohmann::json(text) : parsed;
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (folder.empty()) {
            folder = a;
        } else {
            return usage("more than one folder given");
        }
    }
    if (folder.empty()) return usage("no image folder given");
    if (csv.empty()) csv = (std::filesystem::path(folder) / "truth.csv").string();

    try {
        // The truth CSV is read before the networks load, so a bad truth file fails without the
        // cost of building the core.
        const auto rows = readTruthCsv(csv);
        auto core = buildCore(modelFiles(models), mu16);
        std::vector<std::string> refused;
        // Refused keys are only reported; the run goes on with their defaults.
        const nlohmann::json cfg = assembleConfig(mu16, overrides, &refused);
        for (const std::string& why : refused) std::fprintf(stderr, "core_eval: %s\n", why.c_str());
        const auto outcomes = evaluate(*core, rows, folder, cfg, [quiet](const Outcome& o, int done, int total) {
            if (quiet) return;
            // The carriage return rewrites one counter line in place; the newline after the last
            // image keeps later output off it.
            std::fprintf(stderr, "\r%d/%d", done, total);
            if (done == total) std::fputc('\n', stderr);
        });
        const auto summaries = summarise(outcomes);
        std::fputs(formatReport(summaries).c_str(), stdout);
        bool symbols = false;
        // The per-symbol table is printed only when at least one row names a symbol.
        for (const TruthRow& r : rows) symbols = symbols || !r.symbol.empty();
        if (symbols) std::fputs(("\nper symbol:\n" + formatReport(summarise(outcomes, true))).c_str(), stdout);
        // summarise puts the "all" total last.
        const LevelSummary& all = summaries.back();
        // A hint only, when more than half the frames stopped at presence: with 10 images, 6 such
        // stops print it (12 > 10) and 5 do not (10 is not > 10). The exit status is unaffected.
        if (2 * all.stops[int(Stop::Presence)] > all.images)
            std::fputs("core_eval: the presence gate stopped most frames; rendered scenes lack the texture of an item "
                       "under the lens: try --set presence_gate_enabled=false\n",
                       stderr);
        // Files are written after the table is printed, so a write failure returns 1 with the
        // report already out; a failed --out also skips --quads.
        if (!out.empty()) {
            std::string error;
            if (!writeOutcomesCsv(out, outcomes, &error)) {
                std::fprintf(stderr, "core_eval: %s\n", error.c_str());
                return 1;
            }
        }
        if (!quads.empty()) {
            std::string error;
            if (!writeQuadsCsv(quads, outcomes, &error)) {
                std::fprintf(stderr, "core_eval: %s\n", error.c_str());
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
