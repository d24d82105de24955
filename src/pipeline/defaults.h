#pragma once
// The desktop application's starting pipeline configuration object.

#include <nlohmann/json.hpp>

namespace orvel::pipeline {

// The 44 defaults the application starts its pipeline configuration from;
// freshly built on every call.
nlohmann::json guiPipelineDefaults();

}  // namespace orvel::pipeline
