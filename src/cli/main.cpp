// zavelctl: the command-line client of the scanner's daemon.
#include "cli/run.h"

int main(int argc, char** argv) { return orvel::cli::run(argc, argv); }
