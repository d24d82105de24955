#pragma once
// Summary of the relaxed 8 x 32 decoder's run in one pass of the stage chain.

#include <string>

namespace orvel::pipeline {

// Attached to a result when the relaxed decoder of the rectangle ran.
struct RelaxedFSummary {
    bool seed_usable = false;  // registration left a geometry seed the decoder could use
    std::string stage;         // reading stage of a valid read ("pixel" or a heatmap stage)
};

}  // namespace orvel::pipeline
