// request_loop.cpp — serves the request queue one request at a time.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "requests/requests.h"

namespace {

constexpr ULONG kInitialRequestBufferLength = 2520;

const char kGreeting[] = "Hey! You hit the server \r\n";

// Prints the request's line and answers it through its one handler.
ServerStatus DispatchRequest(HANDLE requestQueue, PHTTP_REQUEST request) {
  switch (request->Verb) {
    case HttpVerbGET:
      ConsolePrint(u"Got a GET request for %ws \n", request->CookedUrl.pFullUrl);
      return SendFixedResponse(requestQueue, request, 200, "OK", kGreeting);
    case HttpVerbPOST:
      ConsolePrint(u"Got a POST request for %ws \n", request->CookedUrl.pFullUrl);
      return EchoRequestBody(requestQueue, request);
    default:
      ConsolePrint(u"Got a unknown request for %ws \n", request->CookedUrl.pFullUrl);
      return SendFixedResponse(requestQueue, request, 501, "Not Implemented", nullptr);
  }
}

// Writes one line to standard error, in one write: serving is ending on a
// failure that standard output has no message for, and the operator must
// still learn which step failed. Standard output keeps its exact texts.
[[gnu::format(printf, 1, 2)]] void ReportEnd(const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof(line) - 1, format, arguments);
  va_end(arguments);
  if (length < 0) {
    return;
  }
  // vsnprintf kept the last byte free; a text cut short still ends in its
  // line feed.
  std::size_t size = std::min(static_cast<std::size_t>(length), sizeof(line) - 2);
  line[size++] = '\n';
  std::size_t done = 0;
  while (done < size) {
    ssize_t written = write(STDERR_FILENO, line + done, size - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // nowhere to tell it: the exit status still does
    }
    done += static_cast<std::size_t>(written);
  }
}

// A request buffer of `length` bytes, or null (then the end is reported).
PHTTP_REQUEST AllocateRequestBuffer(ULONG length) {
  PHTTP_REQUEST request = static_cast<PHTTP_REQUEST>(HeapAlloc(GetProcessHeap(), 0, length));
  if (request == nullptr) {
    ReportEnd("echo-server: serving ends: the request buffer could not be allocated (%lu bytes)",
              static_cast<unsigned long>(length));
  }
  return request;
}

}  // namespace

ServerStatus RunRequestLoop(HANDLE requestQueue) {
  ULONG requestBufferLength = kInitialRequestBufferLength;
  PHTTP_REQUEST request = nullptr;
  HTTP_REQUEST_ID requestId = HTTP_NULL_ID;
  ULONG bytesReturned = 0;
  ServerStatus status = NO_ERROR;

  request = AllocateRequestBuffer(requestBufferLength);
  if (request == nullptr) {
    status = ERROR_NOT_ENOUGH_MEMORY;
    goto Cleanup;
  }

  for (;;) {
    // A reused buffer still holds the previous request's texts; the platform
    // writes only what the new request needs.
    memset(request, 0, requestBufferLength);

    status = HttpReceiveHttpRequest(requestQueue, requestId, 0, request, requestBufferLength,
                                    &bytesReturned, nullptr);
    if (status == NO_ERROR) {
      status = DispatchRequest(requestQueue, request);
      // One client whose connection has gone must not stop the server for
      // everyone else: that request is dropped, the handler has said why.
      if (status != NO_ERROR && status != ERROR_CONNECTION_INVALID) {
        break;
      }
      requestId = HTTP_NULL_ID;
    } else if (status == ERROR_MORE_DATA) {
      // The head did not fit. Fetch the same request again by its id, in a
      // buffer of exactly the size asked for; later requests keep it.
      requestId = request->RequestId;
      requestBufferLength = bytesReturned;
      HeapFree(GetProcessHeap(), 0, request);
      request = AllocateRequestBuffer(requestBufferLength);
      if (request == nullptr) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
    } else if (status == ERROR_CONNECTION_INVALID && requestId != HTTP_NULL_ID) {
      // The client left between the two receives: drop its request.
      requestId = HTTP_NULL_ID;
    } else {
      ReportEnd("echo-server: serving ends: HttpReceiveHttpRequest failed with %lu",
                static_cast<unsigned long>(status));
      break;
    }
  }

Cleanup:
  if (request != nullptr) {
    HeapFree(GetProcessHeap(), 0, request);
  }
  return status;
}
