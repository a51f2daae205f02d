// driver.h — the server's lifecycle, from the command line to the exit status.
#pragma once

#include "kernel/kernel.h"

// Checks the command line (argument 0 is the program's name, the others URL
// prefixes), brings the HTTP Server API up, registers every prefix on one
// request queue, serves until the request loop ends and takes everything
// down again. Returns the exit status: -1 for usage, otherwise the status of
// the first failed start-up step, or 0 after serving.
int RunServer(int argc, PWSTR argv[]);
