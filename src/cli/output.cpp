#include "cli/output.h"

#include <nlohmann/json.hpp>

namespace orvel::cli {

std::string resultJson(const ipc::Response& response) {
    nlohmann::json j = nlohmann::json::object();
    if (response.has_giis) j["giis"] = response.giis;
    j["giis_ok"] = response.giis_ok;
    j["status"] = ipc::to_string(response.status);
    j["uin"] = response.uin;
    // The daemon's texts come from a web page: a broken sequence must not
    // make the dump throw and lose the scan.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvel::cli
