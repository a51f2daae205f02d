// requests.cpp — the queue's requests: ready in the order they came ready,
// then delivered to the caller until answered or gone.
#include "httpapi/engine/queue.h"

namespace httpapi {

void MakeReady(Queue& q, Request& r) {
  const HTTP_REQUEST_ID id = NextRequestId();
  q.requests.emplace(id, &r);
  try {
    q.ready.push_back(id);
  } catch (...) {
    q.requests.erase(id);
    throw;
  }
  r.id = id;
  r.delivered = false;
}

Request* NextReady(Queue& q) noexcept {
  // Entries whose request has gone meanwhile are dropped on the way.
  while (!q.ready.empty()) {
    auto it = q.requests.find(q.ready.front());
    if (it != q.requests.end() && !it->second->delivered) return it->second;
    q.ready.pop_front();
  }
  return nullptr;
}

void Deliver(Queue& q, Request& r) noexcept {
  if (!q.ready.empty() && q.ready.front() == r.id) q.ready.pop_front();
  r.delivered = true;
}

Request* FindDelivered(Queue& q, HTTP_REQUEST_ID id) noexcept {
  auto it = q.requests.find(id);
  if (it == q.requests.end() || !it->second->delivered) return nullptr;
  return it->second;
}

void ForgetRequest(Queue& q, Request& r) noexcept {
  if (r.id != HTTP_NULL_ID) q.requests.erase(r.id);
  r.id = HTTP_NULL_ID;
  r.delivered = false;
}

}  // namespace httpapi
