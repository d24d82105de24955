#pragma once
// The ingest transport over the program's HTTP client.

#include <atomic>
#include <memory>
#include <string>

#include "http/http_client.h"
#include "upload/ingest_transport.h"

namespace orvel::upload {

// Requests go to base URL + path ("/ingest/v1/upload-ticket", "/ingest/v1/complete",
// "/ingest/v1/telemetry") with the bearer token; the file goes to the ticket's
// upload URL without it. Keeps no state between calls and never logs; its
// failure texts carry neither the token nor the upload URL.
class HttpIngestTransport : public IngestTransport {
public:
    HttpIngestTransport(std::string base_url, std::string token);
    HttpIngestTransport(std::string base_url, std::string token, std::unique_ptr<platform::IHttpClient> client);
    ~HttpIngestTransport() override;

    UploadTicket createUploadTicket(const TicketRequest& request) override;
    bool putObject(const std::string& upload_url, const std::string& content_type,
                   const std::map<std::string, std::string>& required_headers, const std::string& file_path,
                   std::string* error) override;
    CompleteResult completeUpload(const std::string& object_key, const std::string& client_sha256) override;
    bool postTelemetry(const std::string& device_id, const std::string& customer_ref,
                       const std::string& app_version, const nlohmann::json& event, std::string* error) override;
    void setCancelFlag(const std::atomic<bool>* cancel) override { cancel_ = cancel; }

private:
    // POST of `body` to base + path with the bearer token; refused without a
    // request when the base URL is not https.
    platform::HttpResponse postJson(const char* path, const nlohmann::json& body);

    const std::string base_url_;
    const std::string token_;
    std::unique_ptr<platform::IHttpClient> client_;
    const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace orvel::upload
