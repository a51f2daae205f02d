// connection.cpp — one connection's way from bytes to a routed request, and
// from a finished response to the next request or to a clean close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "httpapi/engine.h"

namespace httpapi {
namespace {

USHORT PortOf(const sockaddr_storage& address) noexcept {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

std::string LocalAddressText(const Connection& c) {
  char text[INET6_ADDRSTRLEN + 2] = "";
  if (c.local.ss_family == AF_INET6) {
    text[0] = '[';
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&c.local)->sin6_addr, text + 1,
              INET6_ADDRSTRLEN);
    std::strcat(text, "]");
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&c.local)->sin_addr, text, sizeof text);
  }
  return text;
}

// The parser's views point into the input buffer, which moves on; the
// request keeps its own copy of the head and views into that.
std::string_view Rebase(std::string_view view, const char* from, const std::string& to) noexcept {
  if (view.data() == nullptr || view.empty()) return {};
  auto offset = reinterpret_cast<std::uintptr_t>(view.data()) - reinterpret_cast<std::uintptr_t>(from);
  if (offset > to.size() || view.size() > to.size() - offset) return {};
  return {to.data() + offset, view.size()};
}

void TakeHead(Connection& c, const RequestHead& head, const RequestSemantics& semantics,
              const CookedTarget& cooked) {
  Request& req = c.req;  // fresh: a connection starts with one, BeginNextRequest renews it
  const char* base = InputData(c);
  req.head.assign(base, head.headLength);
  req.parsed = head;
  req.parsed.method = Rebase(head.method, base, req.head);
  req.parsed.target = Rebase(head.target, base, req.head);
  for (HeaderField& f : req.parsed.fields) {
    f.name = Rebase(f.name, base, req.head);
    f.value = Rebase(f.value, base, req.head);
  }
  req.semantics = semantics;
  req.semantics.host = Rebase(semantics.host, base, req.head);
  req.verb = VerbFromMethod(req.parsed.method);
  if (!BuildFullUrl(cooked, "http", c.localPort, req.fullUrl)) throw std::bad_alloc();
  PrepareRequest(req);
  switch (semantics.framing) {
    case BodyFraming::None:
      req.bodyDone = true;
      break;
    case BodyFraming::Length:
      req.bodyLeft = semantics.contentLength;
      req.bodyDone = semantics.contentLength == 0;
      break;
    case BodyFraming::Chunked:
      req.bodyDone = false;
      break;
  }
  Consume(c, head.headLength);
  c.headScanned = 0;
}

// A cheap look for the blank line (CRLF or a bare LF, which the parser then
// refuses) in the bytes not yet looked at, so a client that sends its head a
// byte at a time costs one scan of it, not one parse per byte.
bool HeadMayBeComplete(Connection& c) noexcept {
  const std::size_t size = InputSize(c);
  if (size >= kMaxRequestHeadBytes) return true;
  const char* data = InputData(c);
  std::size_t i = c.headScanned > 2 ? c.headScanned - 2 : 0;
  for (; i < size; ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < size && data[i + 1] == '\n') return true;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return true;
  }
  c.headScanned = size;
  return false;
}

// Parses what has arrived. True when the connection changed state.
bool TryParse(Queue& q, Connection& c) {
  if (!HeadMayBeComplete(c)) {
    if (c.peerClosed) KillConnection(q, c);
    return c.dead;
  }
  RequestHead head;
  std::string_view data(InputData(c), InputSize(c));
  RequestError error = ParseRequestHead(data, head);
  if (error == RequestError::Incomplete) {
    // Only empty lines so far: look for the next blank line from here on.
    c.headScanned = InputSize(c);
    // A half-sent head from a client that has left is nobody's request.
    if (c.peerClosed) KillConnection(q, c);
    return c.dead;
  }
  if (error != RequestError::None) {
    AnswerAndClose(q, c, HttpStatusOf(error));
    return true;
  }
  RequestSemantics semantics;
  error = AnalyzeRequestHead(head, semantics);
  CookedTarget cooked;
  std::string local;
  if (error == RequestError::None && semantics.host.empty()) {
    // HTTP/1.0 may leave the host out: the address it reached stands in.
    local = LocalAddressText(c);
    semantics.host = local;
  }
  if (error == RequestError::None) error = CookRequestTarget(head.target, semantics.host, cooked);
  if (error == RequestError::None &&
      MatchPrefix(q.prefixes, cooked.host, c.localPort, cooked.path) < 0) {
    // Nobody serves this host at all: 400; someone does, but not this path: 404.
    bool hostKnown = MatchPrefix(q.hostPrefixes, cooked.host, c.localPort, "/") >= 0;
    error = hostKnown ? RequestError::NoSuchPath : RequestError::NoSuchHost;
  }
  if (error != RequestError::None) {
    AnswerAndClose(q, c, HttpStatusOf(error));
    return true;
  }
  TakeHead(c, head, semantics, cooked);
  c.state = ConnState::Ready;
  c.stateDeadline = 0;
  q.ready.push_back(c.id);
  return true;
}

void BeginNextRequest(Queue& q, Connection& c) {
  c.req = Request{};
  c.headScanned = 0;
  c.state = ConnState::ReadingHead;
  c.awaitingFirstByte = InputSize(c) == 0;
  const Timeouts& t = CurrentTimeouts();
  SetStateDeadline(q, c, NowMillis() + (c.awaitingFirstByte ? t.idle : t.headerWait));
}

void StartClosing(Connection& c) noexcept {
  c.state = ConnState::Closing;
  c.closeAfter = true;
  c.stateDeadline = 0;  // the send window bounds the flush
}

// Drops the body nobody asked for, so the next request starts where it
// should. True when the connection changed state.
bool DiscardBody(Queue& q, Connection& c) {
  char scratch[kDiscardChunkBytes];
  while (!c.req.bodyDone && InputSize(c) > 0) {
    std::size_t before = InputSize(c);
    std::size_t produced = 0;
    if (!TakeBody(c, scratch, sizeof scratch, &produced) ||
        (c.req.discarded += produced) > kMaxDiscardBodyBytes) {
      StartClosing(c);
      return true;
    }
    if (InputSize(c) == before && produced == 0) break;
  }
  if (c.req.bodyDone) {
    BeginNextRequest(q, c);
    return true;
  }
  if (c.peerClosed) {
    // The body can't be completed any more, but the answer may still be on
    // its way out: let it go first.
    StartClosing(c);
    return true;
  }
  return false;
}

// Our last byte is out: stop sending, but keep reading a little, because
// closing with unread input makes the kernel reset the connection, and a
// reset can destroy the answer before the client has read it. Also when the
// client said this was its last request: a stray CRLF after its body, sent
// while the answer is still on its way, would do that as well.
void StartLingering(Queue& q, Connection& c) noexcept {
  shutdown(c.fd, SHUT_WR);
  c.state = ConnState::Lingering;
  Consume(c, InputSize(c));
  SetStateDeadline(q, c, NowMillis() + CurrentTimeouts().linger);
}

}  // namespace

bool AdoptConnection(Queue& q, const Listener& l, int fd, const sockaddr_storage& remote,
                     socklen_t remoteLength) {
  try {
    auto conn = std::make_unique<Connection>();
    Connection& c = *conn;
    c.id = NextConnectionId();
    c.remote = remote;
    c.remoteLength = remoteLength;
    if (l.address.family == AF_INET && !l.address.IsWildcard()) {
      // A listener on one IPv4 address: that is where the connection arrived.
      auto* local = reinterpret_cast<sockaddr_in*>(&c.local);
      local->sin_family = AF_INET;
      local->sin_port = htons(l.address.port);
      std::memcpy(&local->sin_addr, l.address.bytes.data(), sizeof local->sin_addr);
      c.localLength = sizeof(sockaddr_in);
    } else {
      c.localLength = sizeof c.local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&c.local), &c.localLength) != 0) return false;
    }
    c.localPort = PortOf(c.local);
    auto [it, inserted] = q.connections.emplace(c.id, std::move(conn));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = c.id;
    if (!inserted || epoll_ctl(q.epfd, EPOLL_CTL_ADD, fd, &event) != 0) {
      if (inserted) q.connections.erase(it);
      return false;
    }
    c.fd = fd;
    c.interest = event.events;
    SetStateDeadline(q, c, NowMillis() + CurrentTimeouts().headerWait);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void AdvanceConnection(Queue& q, Connection& c) {
  bool changed = true;
  while (changed && !c.dead) {
    changed = false;
    switch (c.state) {
      case ConnState::ReadingHead:
        // One request at a time: the next head waits until the last answer is
        // out, or at least held back on purpose (corked), which is bounded.
        if (!c.out.empty() && !c.corked) break;
        if (InputSize(c) == 0) {
          if (c.peerClosed) KillConnection(q, c);
          break;
        }
        changed = TryParse(q, c);
        break;
      case ConnState::Discarding:
        changed = DiscardBody(q, c);
        break;
      case ConnState::Closing:
        if (c.out.empty()) {
          StartLingering(q, c);
          changed = true;
        }
        break;
      case ConnState::Lingering:
        Consume(c, InputSize(c));
        if (c.peerClosed) KillConnection(q, c);
        break;
      case ConnState::Ready:
      case ConnState::Delivered:
        break;  // the caller drives these
    }
  }
  UpdateInterest(q, c);
}

void AnswerAndClose(Queue& q, Connection& c, int httpStatus) {
  std::string answer = "HTTP/1.1 ";
  AppendDecimal(answer, static_cast<std::uint64_t>(httpStatus));
  answer += ' ';
  answer += ReasonPhrase(httpStatus);
  answer += "\r\n";
  AppendDate(answer);
  answer += "Connection: close\r\nContent-Length: 0\r\n\r\n";
  Consume(c, InputSize(c));
  StartClosing(c);
  QueueOwnedBytes(q, c, std::move(answer));
}

void FinishRequest(Queue& q, Connection& c) {
  Request& req = c.req;
  if (req.id != HTTP_NULL_ID) q.requests.erase(req.id);
  req.id = HTTP_NULL_ID;
  // Fewer bytes than announced: the client can't find the next response.
  if (req.framing == ResponseFraming::Length && req.responseLeft > 0) c.closeAfter = true;
  if (req.framing == ResponseFraming::UntilClose || PeerHasFinished(c)) c.closeAfter = true;
  if (!req.bodyDone && req.semantics.framing == BodyFraming::Length &&
      req.bodyLeft > kMaxDiscardBodyBytes)
    c.closeAfter = true;
  if (c.closeAfter) {
    StartClosing(c);
  } else if (!req.bodyDone) {
    c.state = ConnState::Discarding;
    c.stateDeadline = 0;
    SetStateDeadline(q, c, NowMillis() + CurrentTimeouts().entityBody);
  } else {
    BeginNextRequest(q, c);
  }
  AdvanceConnection(q, c);
}

bool TakeBody(Connection& c, char* out, std::size_t capacity, std::size_t* produced) noexcept {
  Request& req = c.req;
  *produced = 0;
  if (req.bodyDone) return true;
  if (req.semantics.framing == BodyFraming::Length) {
    std::size_t n = InputSize(c);
    if (n > capacity) n = capacity;
    if (n > req.bodyLeft) n = static_cast<std::size_t>(req.bodyLeft);
    std::memcpy(out, InputData(c), n);
    Consume(c, n);
    req.bodyLeft -= n;
    req.bodyDone = req.bodyLeft == 0;
    *produced = n;
    return true;
  }
  std::size_t consumed = 0;
  RequestError error =
      req.chunked.Decode(InputData(c), InputSize(c), out, capacity, &consumed, produced);
  Consume(c, consumed);
  if (error != RequestError::None) return false;
  req.bodyDone = req.chunked.done();
  return true;
}

}  // namespace httpapi
