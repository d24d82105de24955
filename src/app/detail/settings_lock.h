#pragma once
// The one lock around every load-modify-save of the settings file in this
// process. Taken after the App mutex when both are needed, never before it.

#include <mutex>

namespace orvel::app::detail {

std::mutex& settingsMutex();

}  // namespace orvel::app::detail
