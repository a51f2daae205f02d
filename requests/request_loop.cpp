// request_loop.cpp — serves the request queue one request at a time.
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

}  // namespace

void RunRequestLoop(HANDLE requestQueue) {
  ULONG requestBufferLength = kInitialRequestBufferLength;
  PHTTP_REQUEST request = nullptr;
  HTTP_REQUEST_ID requestId = HTTP_NULL_ID;
  ULONG bytesReturned = 0;
  ServerStatus status = NO_ERROR;

  request = static_cast<PHTTP_REQUEST>(HeapAlloc(GetProcessHeap(), 0, requestBufferLength));
  if (request == nullptr) {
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
      request = static_cast<PHTTP_REQUEST>(HeapAlloc(GetProcessHeap(), 0, requestBufferLength));
      if (request == nullptr) {
        break;
      }
    } else if (status == ERROR_CONNECTION_INVALID && requestId != HTTP_NULL_ID) {
      // The client left between the two receives: drop its request.
      requestId = HTTP_NULL_ID;
    } else {
      break;
    }
  }

Cleanup:
  if (request != nullptr) {
    HeapFree(GetProcessHeap(), 0, request);
  }
}
