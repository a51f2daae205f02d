// driver.h — the server's lifecycle, from the command line to the exit status.
#pragma once

#include "kernel/kernel.h"

// Checks the command line (argument 0 is the program's name, the others URL
// prefixes), brings the HTTP Server API up, registers every prefix on one
// request queue, serves until the request loop ends and takes everything
// down again. An argument "--help" or "-h" prints the usage text, one
// "--version" the line "echo-server <version>"; the first of them decides,
// before the HTTP Server API is touched. Returns the exit status: -1 for no
// prefixes (usage), 0 for help or the version, the status of the first
// failed start-up step, or after serving the status that ended it (1 where
// that status's low byte is 0, so the shell never sees success).
int RunServer(int argc, PWSTR argv[]);
