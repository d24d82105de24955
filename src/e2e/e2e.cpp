/*
 * Implements the end-to-end mode. parseArgs reads the expected UIN, the frame and time budgets and
 * the result path. ExitGate records the first ending through finish, which ignores later calls: a
 * read UIN, a used-up budget, a failed start or a lost renderer. writeE2eResultFile serialises the
 * gate's state as key=value lines through an atomic replace. The expected order is: parse, set
 * runStartMs, poll once per frame, then write the result file.
 */
#include "e2e/e2e.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "foundation/detail/atomic_file.h"
#include "foundation/product.h"

namespace orvel::e2e {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// 1..1,000,000 written as ASCII digits only (leading zeros allowed).
bool parseBudget(std::string_view text, int32_t& out) {
    if (text.empty()) return false;
    int64_t value = 0;
    for (char c : text) {
        if (!isAsciiDigit(c)) return false;
        value = value * 10 + (c - '0');
        // The bound is checked after each digit, so the value cannot overflow. Leading zeros are
        // allowed because the value stays 0: "0600" gives 600, while "1000001" fails at its last
        // digit.
        if (value > 1000000) return false;
    }
    // All-zero text such as "0" or "000" is rejected.
    if (value < 1) return false;
    out = static_cast<int32_t>(value);
    return true;
}

bool isUin(std::string_view text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!isAsciiDigit(c)) return false;
    return true;
}

std::string absoluteFromHere(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    // On a filesystem error the path is returned unchanged. Otherwise "." and ".." are resolved as
    // text: /w/./out/../r.txt becomes /w/r.txt.
    return ec ? path : abs.lexically_normal().string();
}

}  // namespace

const char* resultWord(int code) {
    switch (code) {
        case kDecoded: return "decoded";
        case kForeign: return "foreign";
        case kNotStarted: return "not_started";
        case kRendererDead: return "renderer_dead";
        // kNoDecode and every unknown code map to "no_decode".
        default: return "no_decode";
    }
}

bool parseArgs(int argc, const char* const* argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        // A null entry reads as empty and, like any unknown argument, is skipped, so the program's
        // other options pass through.
        const std::string_view arg = argv[i] ? argv[i] : "";
        // hasValue checks only that a next argument exists: "--e2e-result --expect-uin" takes
        // "--expect-uin" as the path.
        const bool hasValue = i + 1 < argc && argv[i + 1] != nullptr;
        if (arg == "--expect-uin") {
            if (!hasValue) {
                error = "--expect-uin без значения";
                return false;
            }
            // When the flag is repeated, the last valid value wins; an invalid one stops parsing
            // with an error.
            options.expectUin = argv[++i];
            if (!isUin(options.expectUin)) {
                error = "--expect-uin должен быть ровно 16 цифр, получено: " + options.expectUin;
                return false;
            }
            options.enabled = true;
        } else if (arg == "--max-frames" || arg == "--max-seconds") {
            const bool frames = arg == "--max-frames";
            if (!hasValue) {
                error = frames ? "--max-frames без значения" : "--max-seconds без значения";
                return false;
            }
            // parseBudget writes its output only on success.
            if (!parseBudget(argv[++i], frames ? options.maxFrames : options.maxSeconds)) {
                error = frames ? "--max-frames должен быть положительным целым"
                               : "--max-seconds должен быть положительным целым";
                return false;
            }
        } else if (arg == "--e2e-result") {
            if (!hasValue) {
                error = "--e2e-result без значения";
                return false;
            }
            options.resultPath = absoluteFromHere(argv[++i]);
        }
    }
    // Budgets are detected by comparing them with the defaults 600 and 120, so "--max-frames 600"
    // without "--expect-uin" is not reported.
    if (!options.enabled &&
        (!options.resultPath.empty() || options.maxFrames != 600 || options.maxSeconds != 120)) {
        error = "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin";
        return false;
    }
    return true;
}

void ExitGate::finish(int endCode, std::string why) {
    // The first ending wins; later calls keep the first code and reason.
    if (done) return;
    done = true;
    code = endCode;
    reason = std::move(why);
}

void ExitGate::markNotStarted(const std::string& why) { finish(kNotStarted, why); }

void ExitGate::markRendererDead(const std::string& why) { finish(kRendererDead, why); }

bool ExitGate::poll(const std::string& uin, uint64_t processedFrames,
                    int64_t elapsedSinceLoopStartMs) {
    // Once the run is over, every poll reports it as over, without updating frames or elapsed
    // time.
    if (done) return true;
    // In disabled mode poll never ends the run, although markNotStarted and markRendererDead still
    // can.
    if (!options.enabled) return false;
    frames = processedFrames;
    // With runStartMs 2000 and an argument of 5000, elapsedMs is 3000.
    elapsedMs = elapsedSinceLoopStartMs - runStartMs;
    // A read UIN is checked before the budgets, so a UIN read on the last allowed frame still
    // counts as decoded or foreign.
    if (!uin.empty()) {
        lastUin = uin;
        if (uin == options.expectUin)
            finish(kDecoded, "распознан ожидаемый UIN");
        else
            finish(kForeign, "распознан чужой UIN: " + uin);
        return true;
    }
    // With maxFrames 600, the run ends at the poll where processedFrames reaches 600.
    if (frames >= static_cast<uint64_t>(options.maxFrames)) {
        finish(kNoDecode, "исчерпан бюджет кадров");
        return true;
    }
    if (elapsedMs >= static_cast<int64_t>(options.maxSeconds) * 1000) {
        finish(kNoDecode, "исчерпан бюджет времени");
        return true;
    }
    return false;
}

std::string ExitGate::resultFileContents(long pid, const std::string& version) const {
    std::string text;
    auto line = [&text](const char* key, const std::string& value) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    // A gate that never finished writes no_decode with code 11 and an empty reason.
    line("result", resultWord(code));
    line("code", std::to_string(code));
    line("uin", lastUin);
    line("expect", options.expectUin);
    line("frames", std::to_string(frames));
    line("elapsed_ms", std::to_string(elapsedMs));
    line("pid", std::to_string(pid));
    line("version", version);
    line("reason", reason);
    return text;
}

void writeE2eResultFile(const ExitGate& gate) {
    const std::string& path = gate.options.resultPath;
    // Without a result path, nothing is written and the pid is not queried.
    if (path.empty()) return;
    const std::string text =
        gate.resultFileContents(static_cast<long>(::getpid()), kProductVersion);
    try {
        // Any failure from the replace is caught and reported, and the caller's exit code is left
        // as it is.
        detail::replaceFileAtomically(path, text, 0644, "e2e");
    } catch (...) {
        std::fprintf(stderr, "[e2e] не записать файл результата: %s\n", path.c_str());
        std::fflush(stderr);
    }
}

}  // namespace orvel::e2e
