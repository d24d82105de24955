#include "models/ort_runtime.h"

#include <cstdio>
#include <cstdlib>

#ifdef __APPLE__
#include <coreml_provider_factory.h>
#endif

namespace orvel {

namespace {

// The provider's own append call exists only in macOS builds of the runtime; elsewhere
// the generic call reports that the provider is not part of the build.
OrtStatus* appendCoreML(Ort::SessionOptions& options) {
#ifdef __APPLE__
    return OrtSessionOptionsAppendExecutionProvider_CoreML(options, 0);
#else
    return Ort::GetApi().SessionOptionsAppendExecutionProvider(options, "CoreML", nullptr, nullptr, 0);
#endif
}

}  // namespace

void appendCoreMLIfRequested(Ort::SessionOptions& options) {
    // Read afresh for every session so that a test or a user can flip it at run time.
    const char* value = std::getenv("ORVEL_ORT_COREML");
    if (!value || value[0] == '\0' || value[0] == '0') return;

    OrtStatus* status = appendCoreML(options);
    if (!status) {
        std::fputs("[ort] CoreML EP enabled\n", stderr);
        std::fflush(stderr);
        return;
    }
    std::fprintf(stderr, "[ort] CoreML EP unavailable, falling back to CPU: %s\n",
                 Ort::GetApi().GetErrorMessage(status));
    std::fflush(stderr);
    Ort::GetApi().ReleaseStatus(status);
}

Ort::SessionOptions makeSessionOptions() {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    appendCoreMLIfRequested(options);
    return options;
}

Ort::Env& OrtEnvSlot::get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!env_) env_ = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, logId_);
    return *env_;
}

}  // namespace orvel
