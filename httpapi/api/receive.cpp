// receive.cpp — handing request records and bodies to the caller.
#include <cstdint>
#include <cstring>

#include "httpapi/api/boundary.h"

using namespace httpapi;

namespace {

// Writes the record, or reports the size it needs. A request handed out with
// 234 belongs to the caller all the same: it may fetch it again by id.
ServerStatus WriteOut(Queue& q, Request& r, bool fresh, PHTTP_REQUEST buffer, ULONG length,
                      PULONG bytesReturned) noexcept {
  auto report = [&](std::size_t bytes) {
    if (bytesReturned != nullptr) *bytesReturned = static_cast<ULONG>(bytes);
  };
  if (length < sizeof(HTTP_REQUEST)) {
    // No room even for the id: the request stays where it is, first in line.
    report(WriteRecord(r, nullptr, 0));
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (fresh) Deliver(q.requests, r);
  const std::size_t needed = WriteRecord(r, buffer, length);
  report(needed);
  if (needed <= length) return NO_ERROR;
  std::memset(buffer, 0, sizeof(HTTP_REQUEST));
  buffer->RequestId = r.id;
  buffer->ConnectionId = r.connectionId;
  return ERROR_MORE_DATA;
}

ServerStatus ReceiveNext(Queue& q, PHTTP_REQUEST buffer, ULONG length, PULONG bytesReturned) {
  for (;;) {
    if (Request* r = NextReady(q.requests)) return WriteOut(q, *r, true, buffer, length, bytesReturned);
    ServiceQueue(q, -1);
    SweepGraveyard(q);
  }
}

ServerStatus Refetch(Queue& q, HTTP_REQUEST_ID id, PHTTP_REQUEST buffer, ULONG length,
                     PULONG bytesReturned) {
  // Look at the sockets first: a client that went away since the 234 must show.
  ServiceQueue(q, 0);
  Request* r = FindDelivered(q.requests, id);
  if (r == nullptr || !r->exchange->StillWanted(q, *r)) return ERROR_CONNECTION_INVALID;
  return WriteOut(q, *r, false, buffer, length, bytesReturned);
}

}  // namespace

ServerStatus HttpReceiveHttpRequest(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                    PHTTP_REQUEST requestBuffer, ULONG requestBufferLength,
                                    PULONG bytesReturned, OVERLAPPED* overlapped) noexcept {
  const bool valid = flags == 0 && overlapped == nullptr && requestBuffer != nullptr &&
                     reinterpret_cast<std::uintptr_t>(requestBuffer) % alignof(HTTP_REQUEST) == 0;
  return AtQueue(requestQueue, valid, [&](Queue& q) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (requestId == HTTP_NULL_ID) return ReceiveNext(q, requestBuffer, requestBufferLength, bytesReturned);
    return Refetch(q, requestId, requestBuffer, requestBufferLength, bytesReturned);
  });
}

ServerStatus HttpReceiveRequestEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                          PVOID entityBuffer, ULONG entityBufferLength,
                                          PULONG bytesReturned, OVERLAPPED* overlapped) noexcept {
  const bool valid = flags == 0 && overlapped == nullptr && entityBuffer != nullptr && entityBufferLength > 0;
  if (valid && bytesReturned != nullptr) *bytesReturned = 0;
  return AtRequest(requestQueue, requestId, valid, [&](Queue&, Request& r) {
    std::size_t produced = 0;
    ServerStatus status = ReadBody(r, static_cast<char*>(entityBuffer), entityBufferLength, &produced);
    if (bytesReturned != nullptr) *bytesReturned = static_cast<ULONG>(produced);
    return status;
  });
}
