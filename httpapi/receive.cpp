// receive.cpp — handing request heads and bodies to the caller.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "httpapi/engine.h"

namespace httpapi {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The oldest connection with a parsed head; stale entries are dropped.
Connection* NextReady(Queue& q) noexcept {
  while (!q.ready.empty()) {
    auto it = q.connections.find(q.ready.front());
    if (it != q.connections.end() && it->second->state == ConnState::Ready) return it->second.get();
    q.ready.pop_front();
  }
  return nullptr;
}

// Writes the record, or reports the size it needs. A request handed out with
// 234 belongs to the caller all the same: it may fetch it again by id.
ServerStatus Deliver(Queue& q, Connection& c, bool fresh, PHTTP_REQUEST buffer, ULONG length,
                     PULONG bytesReturned) {
  auto report = [&](std::size_t bytes) {
    if (bytesReturned != nullptr) *bytesReturned = static_cast<ULONG>(bytes);
  };
  if (length < sizeof(HTTP_REQUEST)) {
    // No room even for the id: the request stays where it is, first in line.
    report(WriteRecord(c, nullptr, 0));
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (fresh) {
    HTTP_REQUEST_ID id = NextRequestId();
    q.requests.emplace(id, &c);
    q.ready.pop_front();
    c.req.id = id;
    c.state = ConnState::Delivered;
  }
  std::size_t needed = WriteRecord(c, buffer, length);
  report(needed);
  if (needed <= length) return NO_ERROR;
  std::memset(buffer, 0, sizeof(HTTP_REQUEST));
  buffer->RequestId = c.req.id;
  buffer->ConnectionId = c.id;
  return ERROR_MORE_DATA;
}

ServerStatus ReceiveNext(Queue& q, PHTTP_REQUEST buffer, ULONG length, PULONG bytesReturned) {
  for (;;) {
    if (Connection* c = NextReady(q)) return Deliver(q, *c, true, buffer, length, bytesReturned);
    ServiceQueue(q, -1);
    SweepGraveyard(q);
  }
}

ServerStatus Refetch(Queue& q, HTTP_REQUEST_ID id, PHTTP_REQUEST buffer, ULONG length,
                     PULONG bytesReturned) {
  // Look at the sockets first: a client that left since the 234 must show.
  ServiceQueue(q, 0);
  Connection* c = FindRequest(q, id);
  if (c == nullptr) return ERROR_CONNECTION_INVALID;
  if (c->peerClosed && c->req.framing == ResponseFraming::NotStarted) {
    KillConnection(q, *c);
    return ERROR_CONNECTION_INVALID;
  }
  return Deliver(q, *c, false, buffer, length, bytesReturned);
}

// A client that announced "Expect: 100-continue" waits for our word before
// it sends the body; the word goes out when the caller first wants the body,
// unless the body has started anyway or the answer is already on its way.
void SendContinueIfAwaited(Queue& q, Connection& c) {
  Request& req = c.req;
  if (req.bodyAsked) return;
  req.bodyAsked = true;
  if (!req.semantics.expectContinue || req.parsed.minorVersion == 0 ||
      req.framing != ResponseFraming::NotStarted || InputSize(c) > 0)
    return;
  req.continueSent = true;
  QueueOwnedBytes(q, c, std::string(kContinue));
}

// Counts one wait for body bytes; true once a whole window of waiting
// brought some bytes, but fewer than the floor asks for. A window of pure
// silence is the body timeout's to judge, with its own, longer bound.
bool BodyTooSlow(Request& req, Millis waited, std::uint64_t arrived) noexcept {
  const Millis window = CurrentTimeouts().sendWindow;
  req.bodyWaited += waited;
  req.bodyWaitBytes += arrived;
  if (req.bodyWaited < window) return false;
  const std::uint64_t floor = kMinSendBytesPerSecond * static_cast<std::uint64_t>(window) / 1000;
  if (req.bodyWaitBytes > 0 && req.bodyWaitBytes < floor) return true;
  req.bodyWaited = 0;
  req.bodyWaitBytes = 0;
  return false;
}

ServerStatus ReadBody(Queue& q, Connection& c, char* out, ULONG capacity, PULONG bytesReturned) {
  Request& req = c.req;
  if (req.bodyDone) return ERROR_HANDLE_EOF;
  SendContinueIfAwaited(q, c);
  Millis lastInput = NowMillis();
  for (;;) {
    if (c.dead) return ERROR_CONNECTION_INVALID;
    std::size_t produced = 0;
    if (!TakeBody(c, out, capacity, &produced)) {
      // Bad chunked syntax: the caller owns the request, so a 400 is moot.
      KillConnection(q, c);
      return ERROR_CONNECTION_INVALID;
    }
    if (produced == capacity && !req.bodyDone) {
      std::size_t none = 0;
      (void)TakeBody(c, out + produced, 0, &none);  // a chunked end already here
    }
    UpdateInterest(q, c);
    if (produced > 0 || req.bodyDone) {
      if (bytesReturned != nullptr) *bytesReturned = static_cast<ULONG>(produced);
      return req.bodyDone ? ERROR_HANDLE_EOF : NO_ERROR;
    }
    const Millis deadline = lastInput + CurrentTimeouts().entityBody;
    if (c.peerClosed || NowMillis() >= deadline) {
      KillConnection(q, c);
      return ERROR_CONNECTION_INVALID;
    }
    const std::uint64_t before = c.bytesRead;
    if (c.lastReadFilled && c.directReads < kMaxDirectBodyReads) {
      // The last read filled its buffer: more is most likely waiting in the
      // socket already, and asking epoll first would only cost a call.
      ++c.directReads;
      ReadInput(q, c);
      if (c.dead) return ERROR_CONNECTION_INVALID;
      if (c.bytesRead != before) {
        lastInput = NowMillis();
        continue;
      }
    }
    c.directReads = 0;
    const Millis waitStart = NowMillis();
    ServiceQueue(q, std::min(deadline, waitStart + CurrentTimeouts().sendWindow));
    if (c.dead) return ERROR_CONNECTION_INVALID;
    SweepGraveyard(q);
    if (c.bytesRead != before) lastInput = NowMillis();
    if (BodyTooSlow(req, NowMillis() - waitStart, c.bytesRead - before)) {
      KillConnection(q, c);
      return ERROR_CONNECTION_INVALID;
    }
  }
}

}  // namespace
}  // namespace httpapi

using namespace httpapi;

ServerStatus HttpReceiveHttpRequest(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                    PHTTP_REQUEST requestBuffer, ULONG requestBufferLength,
                                    PULONG bytesReturned, OVERLAPPED* overlapped) noexcept {
  Queue* q = nullptr;
  ServerStatus status = LookupQueue(requestQueue, &q);
  if (status != NO_ERROR) return status;
  if (flags != 0 || overlapped != nullptr || requestBuffer == nullptr ||
      reinterpret_cast<std::uintptr_t>(requestBuffer) % alignof(HTTP_REQUEST) != 0)
    return ERROR_INVALID_PARAMETER;
  if (bytesReturned != nullptr) *bytesReturned = 0;
  try {
    if (requestId == HTTP_NULL_ID) return ReceiveNext(*q, requestBuffer, requestBufferLength, bytesReturned);
    return Refetch(*q, requestId, requestBuffer, requestBufferLength, bytesReturned);
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

ServerStatus HttpReceiveRequestEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                          PVOID entityBuffer, ULONG entityBufferLength,
                                          PULONG bytesReturned, OVERLAPPED* overlapped) noexcept {
  Queue* q = nullptr;
  ServerStatus status = LookupQueue(requestQueue, &q);
  if (status != NO_ERROR) return status;
  if (flags != 0 || overlapped != nullptr || entityBuffer == nullptr || entityBufferLength == 0)
    return ERROR_INVALID_PARAMETER;
  if (bytesReturned != nullptr) *bytesReturned = 0;
  try {
    Connection* c = FindRequest(*q, requestId);
    if (c == nullptr) return ERROR_CONNECTION_INVALID;
    return ReadBody(*q, *c, static_cast<char*>(entityBuffer), entityBufferLength, bytesReturned);
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
