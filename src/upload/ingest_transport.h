#pragma once
// The upload worker's way to the ingest server: a ticket for a media file, the
// file itself to the storage address in the ticket, the confirmation, and one
// telemetry record per post.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "upload/upload_queue.h"

namespace orvel::upload {

// What the ticket request says about one file.
struct TicketRequest {
    std::string device_id;
    std::string customer_ref;    // sent only when not empty
    std::string app_version;     // sent only when not empty
    std::string engine_version;  // sent only when not empty
    Category category = Category::video;
    std::string content_type;
    int64_t size_bytes = 0;
    int64_t duration_ms = -1;    // negative: not sent
    bool consent = false;
    nlohmann::json capture_context = nlohmann::json::object();
};

// The server's answer to a ticket request.
struct UploadTicket {
    bool ok = false;             // a usable ticket
    int32_t http_status = 0;     // 0 when no answer came
    std::string error;           // empty when ok
    std::string object_key;
    std::string upload_url;
    std::string method = "PUT";  // as named by the server; the upload always uses PUT
    std::map<std::string, std::string> required_headers;
    int32_t expires_in = 0;      // as stated by the server; not used
};

// The server's answer to a confirmation.
struct CompleteResult {
    bool ok = false;
    int32_t http_status = 0;  // 0 when no answer came
    std::string error;
    bool permanent = false;   // refused for good (409, 422)
};

// Failure texts of putObject that say the file itself could not be sent
// (the worker counts these against the item).
inline constexpr const char* kPutFileErrors[] = {"cannot open file: ", "not a regular file: ", "fstat failed: ",
                                                 "fread short read: ", "file too large: "};
// putObject's failure text for a file over the upload size limit.
inline constexpr const char* kPutTooLarge = "file too large: ";

// Whether `url` begins "https://" in any letter case.
bool isHttpsUrl(const std::string& url);

class IngestTransport {
public:
    virtual ~IngestTransport() = default;
    virtual UploadTicket createUploadTicket(const TicketRequest& request) = 0;
    // Sends the file with PUT; false with the failure text in *error (when not null).
    virtual bool putObject(const std::string& upload_url, const std::string& content_type,
                           const std::map<std::string, std::string>& required_headers,
                           const std::string& file_path, std::string* error) = 0;
    virtual CompleteResult completeUpload(const std::string& object_key, const std::string& client_sha256) = 0;
    // Posts one record; false with the failure text in *error (when not null).
    virtual bool postTelemetry(const std::string& device_id, const std::string& customer_ref,
                               const std::string& app_version, const nlohmann::json& event,
                               std::string* error) = 0;
    // A flag that, once set, ends the request in flight and every later one
    // ("cancelled"). The flag outlives the transport's use of it.
    virtual void setCancelFlag(const std::atomic<bool>* cancel) {}
};

}  // namespace orvel::upload
