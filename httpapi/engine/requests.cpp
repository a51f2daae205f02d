// requests.cpp — the queue's requests: ready in the order they came ready,
// then delivered to the caller until answered or gone.
#include "httpapi/engine/request.h"

namespace httpapi {

std::size_t RequestIndex::Home(HTTP_REQUEST_ID id) const noexcept {
  // Fibonacci hashing: consecutive ids spread over the table.
  return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

void RequestIndex::Insert(HTTP_REQUEST_ID id, Request* r) {
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.swap(bigger);
    for (const Slot& s : old)
      if (s.id != HTTP_NULL_ID) {
        std::size_t at = Home(s.id);
        while (slots_[at].id != HTTP_NULL_ID) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = s;
      }
  }
  std::size_t at = Home(id);
  while (slots_[at].id != HTTP_NULL_ID && slots_[at].id != id) at = (at + 1) & (slots_.size() - 1);
  if (slots_[at].id == HTTP_NULL_ID) ++size_;
  slots_[at] = {id, r};
}

Request* RequestIndex::Find(HTTP_REQUEST_ID id) const noexcept {
  if (slots_.empty() || id == HTTP_NULL_ID) return nullptr;
  for (std::size_t at = Home(id);; at = (at + 1) & (slots_.size() - 1)) {
    if (slots_[at].id == id) return slots_[at].request;
    if (slots_[at].id == HTTP_NULL_ID) return nullptr;
  }
}

void RequestIndex::Erase(HTTP_REQUEST_ID id) noexcept {
  if (slots_.empty() || id == HTTP_NULL_ID) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = Home(id);
  while (slots_[at].id != id) {
    if (slots_[at].id == HTTP_NULL_ID) return;
    at = (at + 1) & mask;
  }
  // Backward shift: the entries after it that probed past it move up, so
  // no lookup ever stops at a hole that wasn't there when it was inserted.
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & mask; slots_[next].id != HTTP_NULL_ID; next = (next + 1) & mask) {
    const std::size_t home = Home(slots_[next].id);
    // Can `next` move to `hole`? Only if its home is not between hole and next (cyclically).
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = {};
  --size_;
}

void RequestIndex::clear() noexcept {
  std::vector<Slot>().swap(slots_);
  size_ = 0;
}

void MakeReady(RequestTable& t, Request& r) {
  const HTTP_REQUEST_ID id = NextRequestId();
  t.byId.Insert(id, &r);
  try {
    t.ready.push_back(id);
  } catch (...) {
    t.byId.Erase(id);
    throw;
  }
  r.id = id;
  r.delivered = false;
}

Request* NextReady(RequestTable& t) noexcept {
  // Entries whose request has gone meanwhile are dropped on the way.
  while (!t.ready.empty()) {
    Request* r = t.byId.Find(t.ready.front());
    if (r != nullptr && !r->delivered) return r;
    t.ready.pop_front();
  }
  return nullptr;
}

void Deliver(RequestTable& t, Request& r) noexcept {
  if (!t.ready.empty() && t.ready.front() == r.id) t.ready.pop_front();
  r.delivered = true;
}

Request* FindDelivered(RequestTable& t, HTTP_REQUEST_ID id) noexcept {
  Request* r = t.byId.Find(id);
  return r != nullptr && r->delivered ? r : nullptr;
}

void ForgetRequest(RequestTable& t, Request& r) noexcept {
  if (r.id != HTTP_NULL_ID) t.byId.Erase(r.id);
  r.id = HTTP_NULL_ID;
  r.delivered = false;
}

}  // namespace httpapi
