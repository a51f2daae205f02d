// bounded_server.cpp — the server's own request loop on a queue whose bound
// on unfinished requests is set through the test hook, from
// ECHO_TEST_UNFINISHED_BYTES (bytes; unset or 0 keeps the engine's). Lets
// an end-to-end test hold a crowd of stalled clients the server would shed,
// and measure what each costs. Prints the console lines the server prints
// when it starts, so the test harness knows when it listens.
#include <cstdint>
#include <cstdlib>

#include "console/console.h"
#include "httpapi/http.h"
#include "httpapi/httpapi_testing.h"
#include "httpapi/limits.h"
#include "kernel/kernel.h"
#include "requests/requests.h"

int main(int argc, char** argv) {
  ReserveStandardDescriptors();
  PWSTR* wide = nullptr;
  if (argc < 2 || ConvertArgumentsToWide(argc, argv, &wide) != NO_ERROR) return 2;
  ServerStatus status = HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr);
  if (status != NO_ERROR) return static_cast<int>(status);
  HANDLE queue = nullptr;
  status = HttpCreateHttpHandle(&queue, 0);
  if (status != NO_ERROR) return static_cast<int>(status);
  const char* bound = std::getenv("ECHO_TEST_UNFINISHED_BYTES");
  HttpTestTimeouts t{};
  t.headerWaitMs = std::int64_t{httpapi::kHeaderWaitSeconds} * 1000;
  t.idleMs = std::int64_t{httpapi::kIdleConnectionSeconds} * 1000;
  t.entityBodyMs = std::int64_t{httpapi::kEntityBodySeconds} * 1000;
  t.sendWindowMs = std::int64_t{httpapi::kSendRateWindowSeconds} * 1000;
  t.lingerMs = std::int64_t{httpapi::kLingerSeconds} * 1000;
  t.partialHeadsBytes = bound != nullptr ? std::strtoull(bound, nullptr, 10) : 0;
  status = SetHttpTimeoutsForTesting(queue, t);
  if (status != NO_ERROR) return static_cast<int>(status);
  for (int i = 1; i < argc; i++) {
    ConsolePrint(u"listening for requests on the following url: %s\n", wide[i]);
    status = HttpAddUrl(queue, wide[i], nullptr);
    if (status != NO_ERROR) {
      ConsolePrint(u"HttpAddUrl failed with %lu \n", status);
      return static_cast<int>(status);
    }
  }
  status = RunRequestLoop(queue);
  CloseHandle(queue);
  HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
  HeapFree(GetProcessHeap(), 0, wide);
  return status == NO_ERROR ? 1 : static_cast<int>(status);
}
