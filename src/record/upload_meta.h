#pragma once
// The description of one written media file, handed to the upload queue.

#include <cstdint>
#include <string>

namespace orvel::record {

struct UploadMeta {
    std::string source;        // "recording", "screenshot", "confidence_hold", "decoded_frame"
    std::string outcome;       // "decoded", "no_decode", "confirm", "scanning", "not_decoded"
    std::string decoded_uin;
    std::string content_type;  // "video/x-msvideo", "image/png", "image/jpeg"
    bool is_video = false;
    int64_t duration_ms = 0;
    uint64_t session_id = 0;
    float detector_confidence = -1.0f;  // -1 = none
};

}  // namespace orvel::record
