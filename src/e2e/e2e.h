#pragma once
// The end-to-end test mode of zavelscan: "--expect-uin" turns it on, the exit
// gate ends the run once a UIN is read or a frame or time budget is used up,
// and a small key=value result file tells the harness what happened.

#include <cstdint>
#include <string>

namespace orvel::e2e {

// The exit codes of an end-to-end run.
enum ExitCode : int {
    kDecoded = 0,       // the expected UIN was read
    kForeign = 10,      // another UIN was read
    kNoDecode = 11,     // a budget was used up, or the run ended without a result
    kNotStarted = 12,   // the run could not start
    kRendererDead = 13, // the renderer was lost
};

// The end-to-end options of the command line.
struct Options {
    bool enabled = false;    // a valid "--expect-uin" was given
    std::string expectUin;   // the expected 16-digit UIN
    int32_t maxFrames = 600; // frame budget
    int32_t maxSeconds = 120;// time budget in seconds
    std::string resultPath;  // result file; empty: none
};

// The word the result file writes for a code ("no_decode" for unknown codes).
const char* resultWord(int code);

// Reads the end-to-end options; false with `error` set on the first bad one.
// "--e2e-result" is made absolute against the current working directory.
bool parseArgs(int argc, const char* const* argv, Options& options, std::string& error);

// Decides when an end-to-end run is over; the first ending wins.
struct ExitGate {
    Options options;
    bool done = false;
    int code = kNoDecode;
    std::string lastUin;
    std::string reason;
    uint64_t frames = 0;
    int64_t runStartMs = 0;  // set when the main loop is set up
    int64_t elapsedMs = 0;   // of the last poll

    void markNotStarted(const std::string& why);
    void markRendererDead(const std::string& why);
    // True when the run is over; `uin` is the newest read UIN or empty.
    bool poll(const std::string& uin, uint64_t processedFrames, int64_t elapsedSinceLoopStartMs);
    // The nine lines of the result file.
    std::string resultFileContents(long pid, const std::string& version) const;

private:
    void finish(int endCode, std::string why);
};

// Writes the gate's result file (nothing without a result path) through a
// temporary file and a rename, so a harness never reads half a file. A path
// that cannot be written is reported on standard error; the code is unchanged.
void writeE2eResultFile(const ExitGate& gate);

}  // namespace orvel::e2e
