/*
 * Writes one training shard. The constructor opens PATH.tmp and writes the 24-byte header with a
 * count of zero. add appends fixed-size records shaped for one network. close patches the count in
 * at byte 20 and renames the temporary file onto PATH, so PATH only appears when every step
 * succeeded. After the first failure ok_ stays false, and every later add and close reports
 * failure.
 */
#include "shards.h"

#include <cstdint>
#include <cstring>

namespace orvel::decoder_data {
namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
    // Little-endian whatever the host: byte i holds bits 8i to 8i+7. For example, 152 gives 98 00
    // 00 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

ShardWriter::ShardWriter(const std::string& path, Network net) : path_(path), net_(net) {
    f_ = std::fopen((path_ + ".tmp").c_str(), "wb");
    if (!f_) {
        ok_ = false;
        return;
    }
    std::uint8_t header[24] = {'O', 'D', 'S', '1'};
    const cv::Size i = inputSize(net), o = outputSize(net);
    putU32(header + 4, i.height);
    putU32(header + 8, i.width);
    putU32(header + 12, o.height);
    putU32(header + 16, o.width);
    // The record count stays zero until close overwrites it.
    putU32(header + 20, 0);
    ok_ = std::fwrite(header, 1, sizeof header, f_) == sizeof header;
}

ShardWriter::~ShardWriter() {
    if (f_) std::fclose(f_);
}

bool ShardWriter::add(const Sample& s) {
    const cv::Size i = inputSize(net_), o = outputSize(net_);
    // Records have a fixed size, so a sample with the wrong input type or size, the wrong label
    // length, or a UIN that is not exactly 16 bytes is refused before anything is written.
    if (!ok_ || s.input.type() != CV_8UC1 || s.input.size() != i ||
        s.label.size() != static_cast<std::size_t>(o.area()) || s.uin.size() != 16)
        return false;
    // Only the first five fact bytes are given. Bytes 5-7 stay zero from the aggregate
    // initialisation, and the UIN fills bytes 8-23.
    std::uint8_t facts[24] = {static_cast<std::uint8_t>(s.difficulty),
                              static_cast<std::uint8_t>(s.polarity),
                              static_cast<std::uint8_t>(s.placement),
                              static_cast<std::uint8_t>(s.wrongL ? 1 : 0),
                              static_cast<std::uint8_t>(s.quarterTurns)};
    std::memcpy(facts + 8, s.uin.data(), 16);
    ok_ = ok_ && std::fwrite(facts, 1, sizeof facts, f_) == sizeof facts;
    // The input is written row by row, since a cv::Mat's rows need not lie back to back in memory.
    for (int r = 0; r < i.height && ok_; ++r)
        ok_ = std::fwrite(s.input.ptr(r), 1, i.width, f_) == static_cast<std::size_t>(i.width);
    ok_ = ok_ && std::fwrite(s.label.data(), 1, s.label.size(), f_) == s.label.size();
    if (ok_) ++count_;
    return ok_;
}

bool ShardWriter::close() {
    if (!f_) return false;
    std::uint8_t n[4];
    putU32(n, static_cast<std::uint32_t>(count_));
    ok_ = ok_ && std::fseek(f_, 20, SEEK_SET) == 0 && std::fwrite(n, 1, 4, f_) == 4;
    // fclose runs even after an earlier failure so the handle is released. A failed shard stays
    // behind as PATH.tmp and is never renamed.
    ok_ = (std::fclose(f_) == 0) && ok_;
    f_ = nullptr;
    ok_ = ok_ && std::rename((path_ + ".tmp").c_str(), path_.c_str()) == 0;
    return ok_;
}

}  // namespace orvel::decoder_data
