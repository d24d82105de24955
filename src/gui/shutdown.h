#pragma once
// Steps of the ordered shutdown that may hang or throw, and the process's
// terminate handler.

#include <chrono>
#include <functional>
#include <string>

namespace orvel::gui {

class IRenderer;

inline constexpr std::chrono::milliseconds kShutdownStepDeadline{15000};

// Runs body under the deadline and logs how it went. Returns only when the
// body returned; a throw ends the process with 4, a hang with 5.
void runShutdownStep(const std::string& name, const std::function<void()>& body,
                     std::chrono::milliseconds deadline = kShutdownStepDeadline);
// "[shutdown] <text>" on standard error.
void logShutdownStep(const char* text);
// Logs why a lost renderer's dialog text is not shown (end-to-end run or hidden window).
void reportRendererDeadDialog(const IRenderer& renderer, bool windowVisible, bool e2eRun);
// The std::terminate handler: names the exception and aborts.
[[noreturn]] void onTerminate();

}  // namespace orvel::gui
