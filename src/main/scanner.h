#pragma once
// The entry point of zavelscan as a function, returning the exit code.

namespace orvel::scanner {

int run(int argc, char** argv);

}  // namespace orvel::scanner
