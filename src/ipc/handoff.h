#pragma once
// Hand-off to a zavelscan that already serves the daemon endpoint: one "ping"
// to see who answers and, when it runs in our login session, one "foreground".

#include <string>

namespace orvel::gui {

// 0: nobody answered (the endpoint is free); 1: the running instance was asked
// to come to the front and answered; 2: the endpoint is served but the
// hand-off did not happen. A diagnostic text (Russian) goes to `text` when
// it is not null.
int tryHandoffToRunningInstance(std::string* text);

}  // namespace orvel::gui
