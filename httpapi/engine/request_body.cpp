// request_body.cpp — a request's body read ahead and stored, whatever
// protocol brought it, and how it is read back by the caller.
#include <algorithm>

#include "httpapi/engine/body_store.h"
#include "httpapi/engine/queue.h"
#include "httpapi/engine/request.h"

namespace httpapi {

// A failure to store a body: the disk can't take it, the file passes the
// process's size limit, or the engine has no memory or descriptor left.
RequestError BodyRefusal(const Request& r) noexcept {
  if (r.stored == NO_ERROR) return r.body && r.body->refused() ? RequestError::InsufficientStorage : RequestError::None;
  if (r.stored == ERROR_DISK_FULL) return RequestError::InsufficientStorage;
  if (r.stored == ERROR_FILE_TOO_LARGE) return RequestError::BodyTooLarge;
  return RequestError::OutOfMemory;
}

namespace {

// Bodies that gave their room to an older one: their connections are woken
// at once (a deadline due now), and each refuses its body there, with 507.
void WakeRefusedOwners(Queue& q) noexcept {
  std::uint64_t owner = 0;
  while (TakeRefusedOwner(q.budgets, &owner)) {
    auto it = q.connections.live.find(owner);
    if (it != q.connections.live.end() && !it->second->dead()) SetDeadline(q, *it->second, NowMillis());
  }
}

}  // namespace

RequestError OpenBody(Queue& q, Request& r, std::uint64_t length) {
  const QueueSettings& s = q.settings;
  // In the line of bodies coming in from now on: the order heads completed.
  auto body = std::make_unique<BodyStore>(&q.budgets, r.connectionId);
  if (length != kLengthUnknown && length > 0) {
    // What won't fit in memory now must fit on disk: known up front, so
    // refused up front, before the client sends a byte of it.
    const std::uint64_t spilled = SpilledPart(length, q.budgets.bodyMemory, s.Bodies());
    if (spilled > 0 && !body->ReserveRoom(spilled, s.Bodies())) return RequestError::InsufficientStorage;
  }
  r.body = std::move(body);
  r.stored = NO_ERROR;
  r.arrival.Start(NowMillis(), s);
  return RequestError::None;
}

RequestError StoreBody(Queue& q, Request& r, const char* data, std::size_t size, std::uint64_t left) noexcept {
  if (r.stored == NO_ERROR) {
    r.stored = r.body ? r.body->Append(data, size, left, q.settings.Bodies()) : ERROR_NOT_ENOUGH_MEMORY;
    WakeRefusedOwners(q);
  }
  return BodyRefusal(r);
}

void CompleteBody(Request& r) noexcept {
  if (r.body) r.body->Complete();
}

void DropBody(Request& r) noexcept { r.body.reset(); }

std::uint64_t StoredBodyBytes(const Request& r) noexcept { return r.body ? r.body->size() : 0; }

ServerStatus ReadBody(Request& r, char* out, std::size_t capacity, std::size_t* produced) noexcept {
  // The body is all here: nothing the caller does waits on the client.
  *produced = 0;
  if (!r.body) return ERROR_HANDLE_EOF;
  const ServerStatus status = r.body->Read(out, capacity, produced);
  if (status != NO_ERROR) return status;
  return r.body->AtEnd() ? ERROR_HANDLE_EOF : NO_ERROR;
}

// ---- Its arrival ---------------------------------------------------------------

void BodyArrival::Start(Millis now, const QueueSettings& s) noexcept {
  lastInput = now;
  windowEnd = now + s.sendWindow;
  windowBytes = 0;
}

void BodyArrival::Note(std::uint64_t bytes, Millis now) noexcept {
  lastInput = now;
  windowBytes += bytes;
}

Millis BodyArrival::Deadline(const QueueSettings& s) const noexcept {
  return std::min(lastInput + s.entityBody, windowEnd);
}

BodyArrival::Verdict BodyArrival::Judge(Millis now, const QueueSettings& s) noexcept {
  if (lastInput + s.entityBody <= now) return Verdict::Silent;
  if (windowEnd > now) return Verdict::Fine;
  const bool slow = windowBytes > 0 && windowBytes < s.WindowFloor();
  windowBytes = 0;
  windowEnd = now + s.sendWindow;
  return slow ? Verdict::TooSlow : Verdict::Fine;
}

}  // namespace httpapi
