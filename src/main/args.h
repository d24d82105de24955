#pragma once
// What the scanner reads from its command line and its program folder before
// the window opens: the switches, the one-instance guard decision, the
// working directory and the model files.

#include <string>

namespace orvel {
class ModelStore;
}

namespace orvel::scanner {

// Command-line switches; later occurrences override earlier ones.
struct Switches {
    std::string file;  // video file to open, absolute; empty: none
    bool autoConfirm = false;
    bool debugFrames = false;
    bool detectorDebug = false;
    bool localizerMaps = false;
    bool localizerOverlay = false;
    bool mu16Square = true;
    bool mu16SetByFlag = false;
};

// Reads the switches; the file path is made absolute against the current
// working directory (the starting one: call before it changes).
Switches scanSwitches(int argc, const char* const* argv);

// Whether the one-instance guard is taken: always with "--daemon"; not for an
// end-to-end run on a video file; otherwise yes.
bool guardWanted(int argc, const char* const* argv, bool e2eEnabled);

// The folder to work in for the executable at `exe`: <exe dir>/../Resources
// when it holds "models", else the executable's folder.
std::string workingDirectoryFor(const std::string& exe);
// Changes to the working directory of this executable (/proc/self/exe made
// canonical) and logs it; nothing when the path is unknown.
void setWorkingDirectory();

// The six model files, relative to the working directory, by store name.
struct ModelFile {
    const char* name;
    const char* path;
};
inline constexpr ModelFile kModelFiles[] = {
    {"square", "models/dm_decoder_square_microunet.onnx"},
    {"rect", "models/dm_decoder_rect_microunet.onnx"},
    {"aligned_detector", "models/dm_aligned_detector_df3_a2.onnx"},
    {"aligned_constellation_rect", "models/dm_aligned_constellation_x1nbq2_rect.onnx"},
    {"aligned_constellation_square", "models/dm_aligned_constellation_x1nbq2_square.onnx"},
    {"aligned_square16", "models/dm_aligned_decoder_square_microunet16_ml.onnx"},
};
// Reads every model file into the store; logs each that cannot be read and
// returns how many were stored.
int loadModelFiles(ModelStore& store);

}  // namespace orvel::scanner
