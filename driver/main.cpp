// main.cpp — the process entry point.
#include "driver/driver.h"

int main(int argc, char** argv) {
  PWSTR* wideArgv = nullptr;

  // Before anything is opened: no socket or file may land on descriptor 1,
  // where the console writes.
  ReserveStandardDescriptors();
  if (ConvertArgumentsToWide(argc, argv, &wideArgv) != NO_ERROR) {
    return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
  int exitStatus = RunServer(argc, wideArgv);
  HeapFree(GetProcessHeap(), 0, wideArgv);
  return exitStatus;
}
