#pragma once
// Reed-Solomon decoding of one ECC 200 block (ISO/IEC 16022): n codewords, the
// last nsym of them check codewords, generator roots alpha^1 ... alpha^nsym.
//
// Byte 0 of a block is the coefficient of the highest power, so the byte at
// index k has the error locator alpha^(n-1-k). Blocks hold at most 255 bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::dmdecode {

// Outcome of a decoder.
enum class RSError {
    NoError = 0,              // the block is (now) a codeword
    TooManyErrors = 1,        // the decoder gave up
    SyndromeCheckFailed = 2,  // corrections were applied but the block is still no codeword
    SingularMatrix = 3,       // a zero denominator in the erasure decoder's error values
};

// Human-readable text of an outcome ("no error", "rs: ...").
std::string rsErrorString(RSError error);

// Corrects errors in place. Leaves the block unchanged on TooManyErrors.
RSError rsDecode(std::vector<std::uint8_t>& codewords, int nsym);

// Corrects errors and the listed erasures (byte indices, in order of preference;
// duplicates and out-of-range indices are dropped) in place. More erasures than
// nsym leave the block unchanged; any later failure leaves the erased bytes zeroed.
RSError rsDecodeErasures(std::vector<std::uint8_t>& codewords, int nsym,
                         const std::vector<std::int32_t>& erasures);

}  // namespace orvel::dmdecode
