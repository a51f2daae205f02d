// driver.cpp — the server's lifecycle: start-up, serving, ordered shut-down.
#include <cstdint>

#include "console/console.h"
#include "driver/driver.h"
#include "httpapi/http.h"
#include "requests/requests.h"

namespace {

void PrintUsage(PCWSTR programName) {
  ConsolePrint(u"%ws: <Url1> [Url2] ... \n", programName);
  ConsolePrint(u"where Url must be Fully qualified, for example: %ws \n",
               u"http://127.0.0.1:88/test");
  ConsolePrint(u"besides you must run CMD.exe as administrator \n");
}

// The version, from the build (CMake's project version).
#ifndef ECHO_SERVER_VERSION
#error "ECHO_SERVER_VERSION must come from the build"
#endif
const WCHAR kVersion[] = u"" ECHO_SERVER_VERSION;

bool SameText(PCWSTR a, PCWSTR b) {
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

// The first argument that asks for help or the version, or null. No URL
// prefix starts with '-', so every other argument stays a prefix.
PCWSTR FindOption(int argc, PWSTR argv[]) {
  for (int i = 1; i < argc; i++) {
    if (SameText(argv[i], u"--help") || SameText(argv[i], u"-h") ||
        SameText(argv[i], u"--version")) {
      return argv[i];
    }
  }
  return nullptr;
}

// Serving ends only on a failure, so its status is the exit status; one
// whose low byte is 0 would reach the shell as success (statuses are taken
// modulo 256), so it becomes 1.
int ExitStatusAfterServing(ServerStatus status) {
  if ((status & 0xFFu) == 0) {
    return 1;
  }
  return static_cast<int>(status);
}

// Registers the prefixes argv[1] .. argv[argc - 1] in order, stopping at the
// first refusal; *registered gets how many were taken, so exactly those are
// removed again.
ServerStatus RegisterPrefixes(HANDLE requestQueue, int argc, PWSTR argv[], int* registered) {
  for (int i = 1; i < argc; i++) {
    ConsolePrint(u"listening for requests on the following url: %s\n", argv[i]);
    ServerStatus status = HttpAddUrl(requestQueue, argv[i], nullptr);
    if (status != NO_ERROR) {
      ConsolePrint(u"HttpAddUrl failed with %lu \n", status);
      return status;
    }
    (*registered)++;
  }
  return NO_ERROR;
}

}  // namespace

int RunServer(int argc, PWSTR argv[]) {
  HANDLE requestQueue = nullptr;
  int registered = 0;
  bool served = false;
  PCWSTR option = nullptr;
  ServerStatus status = NO_ERROR;

  if (argc < 2) {
    PrintUsage(argv[0]);
    return -1;
  }
  // Asked for, these are answers, not failures; the HTTP layer stays
  // untouched.
  option = FindOption(argc, argv);
  if (option != nullptr) {
    if (SameText(option, u"--version")) {
      ConsolePrint(u"echo-server %ws\n", kVersion);
    } else {
      PrintUsage(argv[0]);
    }
    return 0;
  }

  status = HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr);
  if (status != NO_ERROR) {
    // Nothing is up yet, so there is nothing to take down.
    ConsolePrint(u"HttpInitialize failed with %lu \n", status);
    return static_cast<int>(status);
  }
  ConsolePrint(u"HttpInitialize Success\n");

  status = HttpCreateHttpHandle(&requestQueue, 0);
  if (status != NO_ERROR) {
    ConsolePrint(u"HttpCreateHttpHandle failed with %lu \n", status);
    requestQueue = nullptr;  // whatever a failed create left there is not ours to close
    goto Cleanup;
  }
  // No line feed: the first prefix's line continues this one.
  ConsolePrint(u"Create a Request Queue, Handle = %lu ",
               static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(requestQueue)));

  status = RegisterPrefixes(requestQueue, argc, argv, &registered);
  if (status != NO_ERROR) {
    goto Cleanup;
  }
  // Serving ends only on a failure, which the loop or a handler has already
  // reported.
  status = RunRequestLoop(requestQueue);
  served = true;

Cleanup:
  ConsolePrint(u"HttpRemoveUrl for all added URLs...\n");
  for (int k = 1; k <= registered; k++) {
    HttpRemoveUrl(requestQueue, argv[k]);
  }
  if (requestQueue != nullptr) {
    CloseHandle(requestQueue);
  }
  ConsolePrint(u"HttpTerminate\n");
  HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
  return served ? ExitStatusAfterServing(status) : static_cast<int>(status);
}
