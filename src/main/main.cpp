// zavelscan: the scanner's window program. Start-up, the main loop and the
// ordered shutdown; the screens draw inside the loop.
#include "main/scanner.h"

int main(int argc, char** argv) { return orvel::scanner::run(argc, argv); }
