#pragma once
// Bounds-safe reads of possibly ragged grids, shared by the module's sources.

#include <cstddef>
#include <vector>

namespace orvel::dmutil::detail {

// Width of a grid: the length of its first row (0 for no rows).
template <class T>
std::size_t gridWidth(const std::vector<std::vector<T>>& g) {
    return g.empty() ? 0 : g[0].size();
}

// The value at (r, c), or `missing` where the row is too short.
template <class T>
T cellOr(const std::vector<std::vector<T>>& g, std::size_t r, std::size_t c, T missing) {
    const auto& row = g[r];
    return c < row.size() ? static_cast<T>(row[c]) : missing;
}

// True when some row's length differs from the first row's.
template <class T>
bool isRagged(const std::vector<std::vector<T>>& g) {
    for (const auto& row : g)
        if (row.size() != g[0].size()) return true;
    return false;
}

}  // namespace orvel::dmutil::detail
