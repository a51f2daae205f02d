// requests.cpp — the queue's requests: ready in the order they came ready,
// then delivered to the caller until answered or gone.
#include "httpapi/engine/request.h"

namespace httpapi {

void MakeReady(RequestTable& t, Request& r) {
  const HTTP_REQUEST_ID id = NextRequestId();
  t.byId.emplace(id, &r);
  try {
    t.ready.push_back(id);
  } catch (...) {
    t.byId.erase(id);
    throw;
  }
  r.id = id;
  r.delivered = false;
}

Request* NextReady(RequestTable& t) noexcept {
  // Entries whose request has gone meanwhile are dropped on the way.
  while (!t.ready.empty()) {
    auto it = t.byId.find(t.ready.front());
    if (it != t.byId.end() && !it->second->delivered) return it->second;
    t.ready.pop_front();
  }
  return nullptr;
}

void Deliver(RequestTable& t, Request& r) noexcept {
  if (!t.ready.empty() && t.ready.front() == r.id) t.ready.pop_front();
  r.delivered = true;
}

Request* FindDelivered(RequestTable& t, HTTP_REQUEST_ID id) noexcept {
  auto it = t.byId.find(id);
  if (it == t.byId.end() || !it->second->delivered) return nullptr;
  return it->second;
}

void ForgetRequest(RequestTable& t, Request& r) noexcept {
  if (r.id != HTTP_NULL_ID) t.byId.erase(r.id);
  r.id = HTTP_NULL_ID;
  r.delivered = false;
}

}  // namespace httpapi
