// protocol.cpp — what a connection speaks, chosen once from what its
// transport agreed or from its first bytes.
#include "httpapi/engine/protocol.h"

#include <string_view>

#include "httpapi/engine/connection.h"
#include "httpapi/engine/http1.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queue.h"

namespace httpapi {

bool ChooseProtocol(Queue& q, Connection& c) {
  // TLS agrees the protocol in its handshake (ALPN).
  const std::string_view agreed = c.transport->ApplicationProtocol();
  if (agreed == "h2") return StartHttp2(q, c);
  if (!agreed.empty()) return StartHttp1(q, c);
  // On a plain port the first bytes tell: the client preface is HTTP/2
  // (prior knowledge), anything else HTTP/1. Only a connection's first
  // bytes can choose: a preface after an HTTP/1.1 request is that
  // request's 505.
  if (InputSize(c) == 0) {
    if (c.peerClosed) KillConnection(q, c);
    return false;
  }
  bool complete = false;
  if (LooksLikeHttp2Preface(std::string_view(InputData(c), InputSize(c)), &complete)) {
    if (complete) return StartHttp2(q, c);
    if (c.peerClosed) KillConnection(q, c, "client left before its preface was complete");
    return false;
  }
  return StartHttp1(q, c);
}

}  // namespace httpapi
