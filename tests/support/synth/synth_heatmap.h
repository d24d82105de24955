#pragma once
// Synthetic constellation heatmaps of real symbols, for localizer tests.
//
// A symbol's module matrix (from the independent encoder in support/dmtx) is
// placed in a square heatmap with a given module pitch, rotation, optional
// keystone and one of four finder orientations, and rendered the way the
// constellation model answers:
//   channel 0  a Gaussian blob at every dark module centre (max, not sum),
//   channel 1  the solid finder L as a chain of wider blobs,
//   channel 2  the dark modules of the two timing sides,
// plus a little uniform noise. Knobs drop, jitter or add channel-0 peaks and
// blank one timing side in channel 0. The ground truth (outer corners, finder
// corner, module counts, every rendered blob centre) comes back with the map.
//
// Geometry is in heatmap cells: x is the column, y the row downward, and a
// cell's centre has integer coordinates.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "localizer/aligned/heatmap.h"
#include "support/dmtx/dmtx_encoder.h"

namespace orvel::testsupport {

// Where the finder corner (the meeting point of the solid L) lands on screen.
// The encoder's matrix has it bottom-left; the others turn the symbol by whole
// quarter turns clockwise before any further rotation.
enum class LOrientation { BottomLeft = 0, TopLeft = 1, TopRight = 2, BottomRight = 3 };

// One timing side of the module matrix: its top row or its right column.
enum class TimingSide { None, Top, Right };

struct SynthOptions {
    int map_size = 76;              // heatmap width and height, cells
    float pitch = 4.0f;             // module pitch, cells
    float rotation_deg = 0.0f;      // extra rotation, clockwise on screen
    LOrientation orientation = LOrientation::BottomLeft;
    float keystone = 0.0f;          // the matrix's top edge shrunk by this fraction (perspective)
    cv::Point2f centre_offset{0.37f, -0.21f};  // symbol centre from the map centre; keeps
                                               // module centres off the cell grid
    float blob_sigma = 0.28f;       // channel-0 blob sigma, in pitches
    float line_sigma = 0.45f;       // channel-1 and channel-2 blob sigma, in pitches
    float noise = 0.03f;            // uniform noise amplitude added to every channel
    int channels = 3;               // 2 renders no timing channel
    float jitter = 0.0f;            // std. dev. of channel-0 centre jitter, in pitches
    float drop_fraction = 0.0f;     // share of dark modules left out of channel 0
    int extra_random = 0;           // spurious channel-0 blobs at random light module centres
    std::vector<cv::Point2f> extra_points;  // spurious channel-0 blobs at these cells
    TimingSide blank_timing = TimingSide::None;  // timing side left out of channel 0
    bool blank_timing_line = false; // also leave that side out of channel 2
    uint32_t seed = 1;              // seeds noise, amplitudes, jitter, drops and extras
};

struct SynthSymbol {
    orvel::localizer::Heatmap heatmap;
    // Outer corners of the symbol in cells, in the module matrix's order:
    // its top-left, top-right, bottom-right, bottom-left corner.
    std::array<cv::Point2f, 4> quad;
    cv::Point2f l_corner;           // outer corner where the finder L meets (= quad[3])
    int rows = 0;                   // module rows of the matrix (8 or 14)
    int cols = 0;                   // module columns of the matrix (32 or 14)
    float pitch = 0.0f;             // nominal module pitch, cells
    cv::Matx33d module_to_cell;     // homography: (column, row) in modules -> cells
    std::vector<cv::Point2f> peaks; // centres of every rendered channel-0 blob
};

// Renders the matrix as described above.
SynthSymbol renderSymbol(const ModuleMatrix& matrix, const SynthOptions& options);

// Centre of module (row, col) in cells, through the symbol's homography.
cv::Point2f moduleCentre(const SynthSymbol& symbol, int row, int col);

// Number of modules along the outline edge whose corners lie nearest to a and b;
// 0 when a and b are nearest to the same corner or to opposite corners.
int modulesAlongEdge(const SynthSymbol& symbol, cv::Point2f a, cv::Point2f b);

// Index (0..3) of the outline corner nearest to p.
int nearestCorner(const SynthSymbol& symbol, cv::Point2f p);

}  // namespace orvel::testsupport
