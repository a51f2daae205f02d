// boundary.h — the one way into the engine from an API call: the handle
// looked up, the arguments checked, the request found, and no exception
// let out (memory running out becomes ERROR_NOT_ENOUGH_MEMORY).
#pragma once

#include <exception>

#include "httpapi/engine/queue.h"
#include "httpapi/engine/request.h"

namespace httpapi {

// Runs `body(queue)` for the queue behind `handle`. Before HttpInitialize:
// ERROR_DLL_INIT_FAILED; not a queue: ERROR_INVALID_HANDLE; then
// ERROR_INVALID_PARAMETER unless `argumentsValid`. A failure ends the
// serving thread's output turn (kernel.h).
template <typename Body>
ServerStatus AtQueue(HANDLE handle, bool argumentsValid, Body&& body) noexcept {
  Queue* q = nullptr;
  ServerStatus status = LookupQueue(handle, &q);
  if (status == NO_ERROR && !argumentsValid) status = ERROR_INVALID_PARAMETER;
  if (status == NO_ERROR) {
    try {
      status = body(*q);
    } catch (const std::exception&) {
      status = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  // A caller told of a failure may report it at once, elsewhere than on
  // the console: what the turn gathered goes out first, in order.
  if (status != NO_ERROR && status != ERROR_MORE_DATA && status != ERROR_HANDLE_EOF) EndOutputTurn();
  return status;
}

// As AtQueue, for the delivered request `id`: ERROR_CONNECTION_INVALID when
// it was never given out, is answered, or its connection is gone.
template <typename Body>
ServerStatus AtRequest(HANDLE handle, HTTP_REQUEST_ID id, bool argumentsValid, Body&& body) noexcept {
  return AtQueue(handle, argumentsValid, [&](Queue& q) -> ServerStatus {
    Request* r = FindDelivered(q.requests, id);
    if (r == nullptr) return ERROR_CONNECTION_INVALID;
    return body(q, *r);
  });
}

}  // namespace httpapi
