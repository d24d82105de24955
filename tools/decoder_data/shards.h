#pragma once
// Compact sample shards for training: a small header, then fixed-size records.
//
//   "ODS1", then five little-endian uint32: inH, inW, outH, outW, count
//   count records of: 8 bytes of facts (difficulty, polarity, placement, wrong L,
//   quarter turns, 3 reserved), 16 bytes of UIN, inH * inW input bytes,
//   outH * outW label bytes (0 or 1).

#include <cstdio>
#include <string>

#include "road.h"

namespace orvel::decoder_data {

class ShardWriter {
public:
    ShardWriter(const std::string& path, Network net);
    ~ShardWriter();
    ShardWriter(const ShardWriter&) = delete;
    ShardWriter& operator=(const ShardWriter&) = delete;

    // Appends one record; false when the sample does not fit the network or the write failed.
    bool add(const Sample& s);
    // Writes the final count and closes; false on an I/O failure.
    bool close();
    int count() const { return count_; }

private:
    std::FILE* f_ = nullptr;
    std::string path_;
    Network net_;
    int count_ = 0;
    bool ok_ = true;
};

}  // namespace orvel::decoder_data
